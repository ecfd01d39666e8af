#include "conversion/ConversionRun.h"

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "conversion/FleetList.h"
#include "conversion/FileChecks.h"
#include "conversion/InputSheetTransfer.h"
#include "conversion/OutputName.h"
#include "conversion/WorkbookReplacement.h"

namespace vexa {

bool matchesWorkbookPattern(const std::string& name) {
  // "*.xls" as Windows matches it, letter case ignored, but only names that
  // really end in ".xls": the 8.3 short-name quirk that lets "*.xls" catch
  // ".xlsx" would hand the engine workbooks of another format.
  static const std::string ext = ".xls";
  if (name.size() < ext.size()) return false;
  return equalsIgnoreCase(name.substr(name.size() - ext.size()), ext);
}

namespace {

// The folder part without "." components, doubled separators or "x/.."
// pairs, for comparing two spellings of one folder.
std::vector<std::string> folderParts(const std::string& path) {
  std::vector<std::string> parts;
  std::string folder = folderOf(path), part;
  auto flush = [&] {
    if (part.empty() || part == ".") {
    } else if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : folder) {
    if (c == '/' || c == pathSeparator()) flush();
    else part.push_back(c);
  }
  flush();
  if (!folder.empty() && (folder[0] == '/' || folder[0] == pathSeparator())) parts.insert(parts.begin(), "/");
  return parts;
}

bool sameFolderIgnoringCase(const std::string& a, const std::string& b) {
  std::vector<std::string> x = folderParts(a), y = folderParts(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!equalsIgnoreCase(x[i], y[i])) return false;
  return true;
}

class Run {
 public:
  Run(const RunRequest& request, RunHost& host, SpreadsheetLauncher& launcher, FileSystem& files,
      const Locale& locale)
      : request_(request), host_(host), launcher_(launcher), files_(files), locale_(locale) {}

  RunSummary execute() {
    host_.runStarted();
    try {
      body();
    } catch (...) {
      // The error is the user's news; what the clean-up might add to it is not.
      try {
        if (fleet_) fleet_->close();
      } catch (...) {
      }
      try {
        if (app_) app_->quit();
      } catch (...) {
      }
      app_.reset();
      host_.runEnded();
      throw;
    }
    return summary_;
  }

 private:
  void body() {
    // Before anything is looked at: another run in this folder would convert
    // the same designs under this one's hands. A dry run changes nothing, so
    // it neither needs nor leaves a lock.
    if (!request_.dryRun) takeFolderLock();
    // What a killed run left half-done is finished before anything is
    // listed, so that the list sees each design once. A dry run changes
    // nothing on disk, so it leaves that to the next real run.
    if (!request_.dryRun) {
      if (!request_.oneFile)
        recoverInterruptedReplacements(files_, joinFolder(request_.folderText, ""), host_);
      else if (!request_.fileName.empty())
        finished_ = recoverInterruptedReplacements(files_, folderOf(request_.fileName), host_,
                                                   fileNameOf(request_.fileName));
    }
    std::vector<std::string> paths = buildFileList();
    if (!request_.oneFile && !request_.dryRun) fleet_.emplace(files_, request_.folderText);
    host_.setProgressMaximum(kStepsPerDesign * static_cast<int>(paths.size()));
    host_.setProgress(0);
    app_ = launcher_.start();

    for (const std::string& path : paths)
      if (!convert(path)) {
        summary_.aborted = true;
        break;
      }

    if (fleet_) fleet_->close();
    passWarnings();
    std::unique_ptr<Spreadsheet> app = std::move(app_);
    app->quit();
    app.reset();
    host_.runEnded();
  }

  void takeFolderLock() {
    std::string folder;
    if (!request_.oneFile) {
      folder = joinFolder(request_.folderText, "");
    } else if (!request_.fileName.empty()) {
      folder = folderOf(request_.fileName);
    } else {
      return;  // nothing to convert: opening the empty name fails in its own words
    }
    const std::string design = request_.oneFile ? request_.fileName : std::string();
    try {
      lock_ = files_.lockFolder(folder);
    } catch (const FileError& e) {
      // A folder that is not there: listing it or opening the design says so.
      if (e.errorNumber() == ENOENT || e.errorNumber() == ENOTDIR) return;
      throw FileError(folderNotWritableMessage(folder, design, e), e.errorNumber());
    }
    if (!lock_) throw std::runtime_error(folderBusyMessage(folder));
  }

  // The template is never a design: a folder run over the program folder
  // meets it, and converting it would remove it.
  bool isTemplate(const std::string& path, const FileStatus& status) {
    const std::string& tpl = request_.templatePath;
    // Reached through a link or under another name, it is the same file.
    if (!templateStatus_) templateStatus_ = files_.status(tpl);
    if (status.sameFileAs(*templateStatus_)) return true;
    if (!equalsIgnoreCase(fileNameOf(path), fileNameOf(tpl))) return false;
    if (sameFolderIgnoringCase(path, tpl)) return true;
    // Another spelling of the same folder (relative, through a link) shows
    // the same bytes under the same name.
    return files_.exists(path) && files_.exists(tpl) && files_.readFile(path) == files_.readFile(tpl);
  }

  std::vector<std::string> buildFileList() {
    std::vector<std::string> paths;
    std::map<std::string, FileStatus> statuses;
    if (request_.oneFile) {
      for (const FinishedReplacement& f : finished_) {
        // An interrupted run had converted it already; the recovery just
        // removed the old file, so there is nothing left to convert.
        if (f.sourceName != fileNameOf(request_.fileName)) continue;
        const std::string target = folderOf(request_.fileName) + f.targetName;
        skip(request_.fileName, "уже сконвертирован в «" + target + "»");
        host_.warn("Файл «" + request_.fileName + "» уже был сконвертирован в «" + target +
                   "» прерванным запуском конвертации; этот запуск довёл замену до конца.");
        return paths;
      }
      // Even an empty name: opening it fails with the engine's own error.
      const FileStatus status = request_.fileName.empty() ? FileStatus() : files_.status(request_.fileName);
      if (!request_.fileName.empty() && isTemplate(request_.fileName, status)) {
        skip(request_.fileName, "это образец Vexa 4.03");
        host_.warn("Файл «" + pathText(request_.fileName) + "» — образец Vexa 4.03; он не конвертируется.");
      } else {
        if (!request_.fileName.empty()) checkDesignFile(request_.fileName, status);
        paths.push_back(request_.fileName);
        if (status.links > 1) checkOtherNames(files_, request_.fileName, status);
      }
      return paths;
    }
    std::string prefix = joinFolder(request_.folderText, "");
    for (const DirectoryEntry& entry : files_.list(prefix)) {
      if (!matchesWorkbookPattern(entry.name)) continue;
      std::string path = prefix + entry.name;
      if (entry.isDirectory) {
        skip(path, "это папка");
        continue;
      }
      const FileStatus status = files_.status(path);
      if (isTemplate(path, status)) {
        skip(path, "это образец Vexa 4.03");
        continue;
      }
      // Every design is looked at before the first is converted, so that
      // the run refuses a folder before it has changed anything in it.
      checkDesignFile(path, status);
      checkNamesOfOneFile(statuses, path, status);
      statuses[path] = status;
      paths.push_back(path);
    }
    return paths;
  }

  void skip(const std::string& path, const std::string& reason) {
    ++summary_.skipped;
    host_.entrySkipped(path, reason);
  }

  bool checkpoint() {
    host_.setProgress(++progress_);
    return host_.abortRequested();
  }

  void passWarnings() {
    if (!app_) return;
    for (const std::string& w : app_->takeWarnings()) host_.warn(w);
  }

  // One design, steps 5 to 14. False when a checkpoint asked to stop.
  bool convert(const std::string& path) {
    // The name as text: the new name, the class code and the vessel name
    // come from it, and a name of code page 1251 gives them as a Windows
    // machine would.
    const std::string fileName = fileNameText(fileNameOf(path));
    host_.showCurrentFile(fileName);
    host_.processPendingEvents();

    app_->openWorkbook(request_.templatePath);
    app_->openWorkbook(path);
    Worksheet& target = app_->worksheet(1, kInputSheetName);
    Worksheet& source = app_->worksheet(2, kInputSheetName);

    const std::string folder = folderOf(path);
    OutputName name = deriveOutputName(fileName, source, locale_);
    checkNewName(path, name.newFileName);
    WorkbookReplacement replacement(files_, path, folder + name.newFileName);
    // A name taken by another file stops the run before anything is written.
    checkTarget(replacement);

    TransferResult transfer =
        transferInputSheet(source, target, name.vesselName, locale_, [this] { return checkpoint(); });
    if (!transfer.completed) return false;

    DesignReport report;
    report.sourcePath = path;
    report.oldName = fileName;
    report.newName = name.newFileName;
    report.targetPath = replacement.targetPath();
    report.classCode = name.classCode;
    report.vesselName = name.vesselName;
    report.version4 = transfer.version4;
    report.dryRun = request_.dryRun;
    if (!request_.oneFile) {
      // Formed here, from the filled sheet; written only once the design is
      // saved, so that the list never names a design that was not converted.
      report.fleetLine = FleetList::lineFor(name.classCode, target);
      report.listed = true;
    }

    app_->closeActiveWorkbook();  // the source, unchanged
    if (request_.dryRun) {
      app_->closeActiveWorkbook();  // the filled template, unsaved
      report.inPlace = replacement.inPlace();
      planned_.insert(replacement.targetPath());
      if (!report.inPlace) gone_.insert(path);
    } else {
      replacement.commit(*app_, host_);
      report.inPlace = replacement.inPlace();
      if (fleet_) fleet_->append(report.fleetLine);
    }
    passWarnings();
    ++summary_.converted;
    host_.designConverted(report);
    return !checkpoint();
  }

  void checkTarget(WorkbookReplacement& replacement) {
    if (!request_.dryRun) {
      replacement.check();
      return;
    }
    // A dry run changes nothing, so it keeps its own account of the names its
    // earlier designs would have taken and given up.
    const std::string& to = replacement.targetPath();
    if (to != replacement.sourcePath()) {
      // Where letter case does not tell names apart, two new names that
      // differ only in it would be one file.
      const bool oneInCase = ignoresCase(replacement.sourcePath());
      for (const std::string& earlier : planned_)
        if (earlier == to || (oneInCase && equalsIgnoreCase(earlier, to)))
          throw std::runtime_error(WorkbookReplacement::strangerMessage(replacement.sourcePath(), to));
    }
    if (gone_.count(to)) return;
    replacement.check();
  }

  // The folder of an existing file takes its name in another letter case
  // for the same file (a Windows share, a vfat stick).
  bool ignoresCase(const std::string& path) {
    auto known = ignoresCase_.find(folderOf(path));
    if (known != ignoresCase_.end()) return known->second;
    const std::string name = fileNameOf(path);
    std::u32string other = utf8ToU32(fileNameText(name));
    bool changed = false;
    for (char32_t& c : other) {
      char32_t flipped = upperCp1251(c) != c ? upperCp1251(c) : lowerCp1251(c);
      changed = changed || flipped != c;
      c = flipped;
    }
    if (!changed || !isValidUtf8(name)) return false;  // nothing to tell by: asked again at the next design
    const std::string otherPath = folderOf(path) + u32ToUtf8(other);
    return ignoresCase_[folderOf(path)] = files_.exists(otherPath) && sameFile(files_, path, otherPath);
  }

  const RunRequest& request_;
  RunHost& host_;
  SpreadsheetLauncher& launcher_;
  FileSystem& files_;
  const Locale& locale_;
  // Declared first of what the run owns, so released last: after the fleet
  // list and the application, however the run ends.
  std::unique_ptr<FolderLock> lock_;
  std::optional<FleetList> fleet_;
  std::unique_ptr<Spreadsheet> app_;
  RunSummary summary_;
  std::optional<FileStatus> templateStatus_;
  int progress_ = 0;
  std::set<std::string> planned_, gone_;  // dry runs only
  std::vector<FinishedReplacement> finished_;  // by the recovery of a one-file run
  std::map<std::string, bool> ignoresCase_;  // by folder, dry runs only
};

}  // namespace

RunSummary runConversion(const RunRequest& request, RunHost& host, SpreadsheetLauncher& launcher,
                         FileSystem& files, const Locale& locale) {
  Run run(request, host, launcher, files, locale);
  return run.execute();
}

}  // namespace vexa
