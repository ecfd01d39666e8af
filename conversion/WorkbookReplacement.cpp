#include "conversion/WorkbookReplacement.h"

#include <stdexcept>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "conversion/RunHost.h"

namespace vexa {

bool sameFile(FileSystem& files, const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (!equalsIgnoreCase(a, b)) return false;
  // Names that differ only in case are one file on Windows and two files
  // here. One file shows the same bytes under both names; two different
  // files do not, and an identical copy loses nothing by being taken as one.
  if (!files.exists(a) || !files.exists(b)) return false;
  return files.readFile(a) == files.readFile(b);
}

WorkbookReplacement::WorkbookReplacement(FileSystem& files, std::string sourcePath, std::string targetPath)
    : files_(files), sourcePath_(std::move(sourcePath)), targetPath_(std::move(targetPath)) {}

WorkbookReplacement::Target WorkbookReplacement::inspect() {
  inPlace_ = false;
  if (targetPath_ == sourcePath_) {
    inPlace_ = true;
    return Target::Source;
  }
  if (!files_.exists(targetPath_)) return Target::Free;
  if (sameFile(files_, sourcePath_, targetPath_)) {
    inPlace_ = true;
    return Target::Source;
  }
  return Target::Stranger;
}

std::string WorkbookReplacement::strangerMessage(const std::string& sourcePath, const std::string& targetPath) {
  return "Файл «" + sourcePath + "» должен быть сохранён под именем «" + targetPath +
         "», но файл с таким именем уже есть; он не перезаписан, а «" + sourcePath +
         "» не изменён. Переименуйте или уберите один из них и запустите конвертацию снова.";
}

void WorkbookReplacement::check() {
  if (inspect() == Target::Stranger) throw std::runtime_error(strangerMessage(sourcePath_, targetPath_));
}

void WorkbookReplacement::commit(Spreadsheet& app, RunHost& host) {
  check();
  // The engine saves through a temporary file renamed over the target, so a
  // failed save leaves the source, and any file of the new name, untouched.
  app.saveActiveWorkbookAs(targetPath_);
  app.closeActiveWorkbook();
  if (inPlace_) return;
  try {
    files_.remove(sourcePath_);
  } catch (const std::exception& e) {
    // The converted design is safe under its new name; an old copy left
    // behind costs the user nothing but tidying up.
    host.warn("Не удалось удалить исходный файл «" + sourcePath_ + "» после конвертации в «" + targetPath_ +
              "»: " + e.what());
  }
}

}  // namespace vexa
