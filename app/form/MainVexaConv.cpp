#include "app/form/MainVexaConv.h"

#include <stdexcept>
#include <utility>

#include "app/form/FormLayout.h"
#include "app/form/FormRules.h"

namespace vexa::form {

MainVexaConv::MainVexaConv(FormView& view, FileSystem& files, RunFunction run, std::string executablePath)
    : view_(view), files_(files), run_(std::move(run)), executablePath_(std::move(executablePath)) {}

std::string MainVexaConv::templatePath() const { return programFolder_ + kTemplateFileName; }

std::string MainVexaConv::title() const { return errorBoxCaption(fileNameOf(executablePath_)); }

bool MainVexaConv::FormCreate() {
  programFolder_ = programFolderOf(executablePath_);
  view_.setDirectoryText(programFolder_);
  view_.setFilenameInitialFolder(withoutTrailingSeparator(programFolder_));
  view_.setLabelF("");
  std::string tested = templatePath();
  // A folder of that name is no template.
  if (!files_.exists(tested) || files_.isDirectory(tested)) {
    view_.showStartupError(templateMissingText(tested));
    view_.endProgram();
    return false;
  }
  return true;
}

void MainVexaConv::rbFileDirClick() {
  bool oneFile = view_.rbFileChecked();
  view_.setFilenameVisible(oneFile);
  view_.setDirectoryVisible(!oneFile);
}

void MainVexaConv::DirectoryEditChange() {
  view_.setFilenameInitialFolder(withoutTrailingSeparator(view_.directoryText()));
}

void MainVexaConv::bbExitClick() {
  if (view_.bbRunEnabled()) {
    view_.endProgram();
    return;
  }
  abortRequested_ = true;
  view_.setBbExitEnabled(false);
}

void MainVexaConv::bbRunClick() {
  // A click queued before Run was disabled must not start a second run
  // inside the first.
  if (running_) return;
  RunRequest request;
  request.oneFile = view_.rbFileChecked();
  request.fileName = yieldedFileName(view_.filenameText(), files_);
  request.folderText = view_.directoryText();
  request.templatePath = templatePath();
  warnings_.clear();
  try {
    run_(request, *this);
  } catch (...) {
    // However the run fails, the window must come back to Idle: left in the
    // running state, Run stays disabled and Exit could only request aborts,
    // so the program could not even be ended.
    if (running_) runEnded();
    throw;
  }
  if (running_) runEnded();
  showWarnings();
}

MainVexaConv::Drop MainVexaConv::dropKind(const std::vector<std::string>& paths) const {
  // What a run works on is fixed when it starts; a drop then would only
  // seem to change it.
  if (running_ || paths.size() != 1 || paths[0].empty()) return Drop::Refused;
  const std::string& path = paths[0];
  if (files_.isDirectory(path)) return Drop::Folder;
  // A workbook by the name a folder run would take it by.
  if (files_.exists(path) && matchesWorkbookPattern(fileNameOf(path))) return Drop::Workbook;
  return Drop::Refused;
}

bool MainVexaConv::FormDropFiles(const std::vector<std::string>& paths) {
  switch (dropKind(paths)) {
    case Drop::Refused:
      return false;
    case Drop::Folder:
      view_.setRbFileChecked(false);
      rbFileDirClick();
      view_.setDirectoryText(withoutTrailingSeparator(paths[0]));
      return true;
    case Drop::Workbook:
      view_.setRbFileChecked(true);
      rbFileDirClick();
      view_.setFilenameText(quotedIfBlank(paths[0]));
      view_.setFilenameInitialFolder(withoutTrailingSeparator(folderOf(paths[0])));
      return true;
  }
  return false;
}

void MainVexaConv::invoke(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    showError(std::current_exception());
  }
  // Notes of a run that ended with an error come after its error box.
  showWarnings();
}

void MainVexaConv::showError(std::exception_ptr error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "Неизвестная ошибка";
  }
  view_.showErrorBox(title(), errorBoxText(text));
}

void MainVexaConv::showWarnings() {
  if (warnings_.empty()) return;
  std::string text = "Замечания при конвертации:";
  for (const std::string& w : warnings_) text += "\n" + w;
  warnings_.clear();
  view_.showInformation(title(), text);
}

void MainVexaConv::runStarted() {
  running_ = true;
  view_.setBbRunEnabled(false);
  view_.setBbExitCaption(kAbortCaption);
  view_.setWaitCursor(true);
}

void MainVexaConv::runEnded() {
  view_.setWaitCursor(false);
  view_.setBbRunEnabled(true);
  view_.setBbExitCaption(kExitCaption);
  view_.setBbExitEnabled(true);
  abortRequested_ = false;
  running_ = false;
}

void MainVexaConv::showCurrentFile(const std::string& fileName) { view_.setLabelF(fileName); }
void MainVexaConv::setProgressMaximum(int maximum) { view_.setGaugeMaximum(maximum); }
void MainVexaConv::setProgress(int progress) { view_.setGaugeProgress(progress); }
void MainVexaConv::processPendingEvents() { view_.processPendingEvents(); }
void MainVexaConv::warn(const std::string& message) { warnings_.push_back(message); }

}  // namespace vexa::form
