#pragma once
// What a conversion run needs from whoever started it: the window, the
// command line or a test. The run itself knows no toolkit.
#include <string>

namespace vexa {

// One design as a run converted it (or, in a dry run, would convert it).
struct DesignReport {
  std::string sourcePath;
  std::string oldName;     // the source's file name
  std::string newName;     // the normalised name it is saved under
  std::string targetPath;  // source folder + newName
  std::string classCode;
  std::string vesselName;
  bool version4 = false;   // A1 of the source marks version 4
  bool inPlace = false;    // the converted workbook took the source's own place
  bool listed = false;     // a fleet-list line was (or would be) written
  std::string fleetLine;   // that line, UTF-8, without CR LF
  bool dryRun = false;     // nothing was saved, removed or listed on disk
};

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
  // After a design's step of replacement (or where it would be, in a dry run).
  virtual void designConverted(const DesignReport& /*report*/) {}
  // An entry of the folder that is not converted (the template, a folder).
  virtual void entrySkipped(const std::string& /*path*/, const std::string& /*reason*/) {}
};

}  // namespace vexa
