#pragma once
// What a conversion run needs from whoever started it: the window, the
// command line or a test. The run itself knows no toolkit.
#include <string>

namespace vexa {

class RunHost {
 public:
  virtual ~RunHost() = default;
  // Running state: Run disabled, Exit captioned "Прервать", hourglass cursor.
  virtual void runStarted() = 0;
  // Idle again: normal cursor, Run enabled, Exit "Выход" and enabled, abort
  // request cleared. Called on every way out of a run, errors included.
  virtual void runEnded() = 0;
  virtual void showCurrentFile(const std::string& fileName) = 0;  // LabelF
  virtual void setProgressMaximum(int maximum) = 0;               // Gauge, minimum 0
  virtual void setProgress(int progress) = 0;                     // repaints at once
  // Let the host handle every pending event once (clicks, repaints).
  virtual void processPendingEvents() = 0;
  virtual bool abortRequested() = 0;
  // Something the user should know that does not end the run (Russian).
  virtual void warn(const std::string& message) = 0;
};

}  // namespace vexa
