#pragma once
// The main window's behaviour: its handlers, its two states and the services
// a conversion run takes from it. A toolkit draws the controls behind FormView
// and wires their events to the handlers here; nothing here knows the toolkit.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "automation/FileSystem.h"
#include "conversion/ConversionRun.h"
#include "conversion/RunHost.h"

namespace vexa::form {

// The controls as the handlers see them.
class FormView {
 public:
  virtual ~FormView() = default;
  virtual std::string directoryText() = 0;
  // Fires the folder field's change event like any other change of its text.
  virtual void setDirectoryText(const std::string& text) = 0;
  virtual std::string filenameText() = 0;
  // The folder in which the file field's browse dialog starts.
  virtual void setFilenameInitialFolder(const std::string& folder) = 0;
  virtual bool rbFileChecked() = 0;
  // Checks one of the pair and unchecks the other, as a click does, but
  // without the click's event.
  virtual void setRbFileChecked(bool checked) = 0;
  virtual void setFilenameText(const std::string& text) = 0;
  virtual void setFilenameVisible(bool visible) = 0;
  virtual void setDirectoryVisible(bool visible) = 0;
  virtual bool bbRunEnabled() = 0;
  virtual void setBbRunEnabled(bool enabled) = 0;
  virtual void setBbExitEnabled(bool enabled) = 0;
  virtual void setBbExitCaption(const std::string& caption) = 0;
  virtual void setLabelF(const std::string& text) = 0;
  virtual void setGaugeMaximum(int maximum) = 0;
  virtual void setGaugeProgress(int progress) = 0;  // repaints at once
  virtual void setWaitCursor(bool wait) = 0;        // application-wide hourglass
  virtual void processPendingEvents() = 0;
  // Modal, caption "Error", stop icon, one "OK" button, no sound.
  virtual void showStartupError(const std::string& text) = 0;
  // Modal, stop icon, one OK button.
  virtual void showErrorBox(const std::string& caption, const std::string& text) = 0;
  // Modal, information icon, one OK button.
  virtual void showInformation(const std::string& caption, const std::string& text) = 0;
  // Ends the program with exit code 0 without asking anything; the caller
  // does nothing after it.
  virtual void endProgram() = 0;
};

// The run behind the Run button; tests put a double in its place.
using RunFunction = std::function<RunSummary(const RunRequest&, RunHost&)>;
// The real conversion over the machine's file system and the user's locale.
RunFunction conversionRun();

class MainVexaConv : public RunHost {
 public:
  // executablePath: the running program's full path; it gives the program
  // folder and the error boxes' caption.
  MainVexaConv(FormView& view, FileSystem& files, RunFunction run, std::string executablePath);

  // Handlers. Wire every control event through invoke() so that an error
  // escaping a handler is shown by the standard error box.
  // FormCreate returns false when the program has been ended (template missing):
  // the window must then never be shown.
  bool FormCreate();
  void rbFileDirClick();
  void DirectoryEditChange();
  void bbExitClick();
  void bbRunClick();

  // Something dragged over the window or dropped on it: one folder switches
  // to converting a folder and fills the folder field, one workbook (.xls)
  // to converting a file and fills the file field, as their browse dialogs
  // would. Anything else, and anything during a run, is refused and changes
  // nothing.
  enum class Drop { Refused, Folder, Workbook };
  Drop dropKind(const std::vector<std::string>& paths) const;
  // True when the drop was taken.
  bool FormDropFiles(const std::vector<std::string>& paths);

  // Runs a handler; an error escaping it is shown by the standard error box
  // and swallowed, so that the message loop goes on.
  void invoke(const std::function<void()>& handler);
  void showError(std::exception_ptr error);

  const std::string& programFolder() const { return programFolder_; }
  std::string templatePath() const;
  std::string title() const;  // the error boxes' caption
  bool running() const { return running_; }

  // RunHost
  void runStarted() override;
  void runEnded() override;
  void showCurrentFile(const std::string& fileName) override;
  void setProgressMaximum(int maximum) override;
  void setProgress(int progress) override;
  void processPendingEvents() override;
  bool abortRequested() override { return abortRequested_; }
  void warn(const std::string& message) override;

 private:
  void showWarnings();

  FormView& view_;
  FileSystem& files_;
  RunFunction run_;
  std::string executablePath_;
  std::string programFolder_;
  bool abortRequested_ = false;
  bool running_ = false;
  std::vector<std::string> warnings_;
};

}  // namespace vexa::form
