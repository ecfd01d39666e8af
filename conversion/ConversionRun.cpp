#include "conversion/ConversionRun.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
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

// Threads that finish replacements handed to them, in any order; made on
// first use, joined once every task handed over has ended.
class CommitPool {
 public:
  explicit CommitPool(int threads) : size_(threads) {}
  ~CommitPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
      if (static_cast<int>(threads_.size()) < size_ && idle_ == 0) {
        try {
          threads_.emplace_back([this] { work(); });
        } catch (...) {
          // With no thread to run it, the task must not wait in the queue.
          if (threads_.empty()) {
            tasks_.pop_back();
            throw;
          }
        }
      }
    }
    wake_.notify_one();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping, and nothing left to do
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();  // never throws: its outcome goes to its future
      lock.lock();
    }
  }

  const int size_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

// Replacements finished together, so that they share their folder's
// flushes: each made durable on a thread of the pool (its temporary and
// journal flushed beside the others'), then all put in their sources'
// places by one task. Closed (no member added, its task handed over) when
// full or when the run waits for one of its members, never on a clock, so
// that the same run always makes the same batches.
struct CommitBatch {
  std::vector<WorkbookReplacement*> members;   // owned by their InFlight
  std::vector<std::future<void>> journals;     // each member's writeJournal()
  // By member, written by the batch's task before `done` is ready.
  std::vector<std::vector<std::string>> warnings;
  std::vector<std::exception_ptr> errors;
  std::shared_future<void> done;  // valid once closed
};

// A design saved to its temporary whose replacement other threads are
// finishing; it counts as converted once that is done.
struct InFlight {
  DesignReport report;
  std::unique_ptr<WorkbookReplacement> replacement;
  std::vector<std::string> engineWarnings;  // the application's, as the design left it
  std::shared_ptr<CommitBatch> batch;
  std::size_t slot = 0;  // its place among the batch's members
};

// A design converted ahead of its turn by an instance of the application of
// its own: everything up to its temporary, with nothing shown to the host.
// Its turn replays what the host sees, in order.
struct Converted {
  std::exception_ptr error;    // what ended the conversion
  int checkpoints = 0;         // passed before it ended (5 once transferred)
  std::unique_ptr<WorkbookReplacement> replacement;  // once the new name is known
  DesignReport report;
  std::vector<std::string> engineWarnings;
};

// Threads converting the designs of the file list ahead, each with its own
// instance of the application, never more than a few designs ahead of the
// run's turn; joined before anything they use goes away.
class Ahead {
 public:
  using Work = std::function<Converted(Spreadsheet& app, const std::string& path)>;

  // Its own copy of the paths: an error may unwind the run's list while the
  // threads are still being stopped.
  Ahead(std::vector<Spreadsheet*> apps, std::vector<std::string> paths, Work work)
      : paths_(std::move(paths)), results_(paths_.size()), work_(std::move(work)) {
    lookahead_ = apps.size();
    try {
      for (Spreadsheet* app : apps) threads_.emplace_back([this, app] { run(*app); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Ahead() { stop(); }

  // The design's conversion, once it is done (waited for).
  Converted take(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return results_[index].has_value(); });
    Converted c = std::move(*results_[index]);
    results_[index].reset();
    taken_ = index + 1;
    wake_.notify_all();
    return c;
  }

  // No more designs are taken up; those under way end, and the ones done
  // and never taken are dropped with their temporaries.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    results_.clear();
  }

 private:
  void run(Spreadsheet& app) {
    for (;;) {
      std::size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || next_ >= paths_.size() || next_ < taken_ + lookahead_; });
        if (stopping_ || next_ >= paths_.size()) return;
        index = next_++;
      }
      Converted c = work_(app, paths_[index]);
      const bool failed = c.error != nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[index] = std::move(c);
        // The run ends at this design at the latest, and this instance may
        // still hold its workbooks: nothing after it is worth converting.
        if (failed) stopping_ = true;
      }
      ready_.notify_all();
      wake_.notify_all();
      if (failed) return;
    }
  }

  const std::vector<std::string> paths_;
  std::vector<std::optional<Converted>> results_;
  Work work_;
  std::size_t lookahead_ = 2;
  std::mutex mutex_;
  std::condition_variable wake_, ready_;
  std::size_t next_ = 0, taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Two paths that may name one file, letter case ignored as Windows does.
bool mayBeOneFile(const std::string& a, const std::string& b) { return equalsIgnoreCase(a, b); }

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
      // The replacements in flight end before the run does, and those that
      // got through count as converted, so that when the run returns every
      // design is old or new and the list names every new one.
      ahead_.reset();
      drainAfterError();
      // The error is the user's news; what the clean-up might add to it is not.
      try {
        if (fleet_) fleet_->close();
      } catch (...) {
      }
      quitExtraInstances();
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
    startAhead(paths);

    for (const std::string& path : paths) {
      // A bounded number in flight: the oldest is waited for first.
      while (!abortSeen_ && static_cast<int>(inFlight_.size()) >= request_.commitsInFlight && !inFlight_.empty())
        finishOldest();
      if (abortSeen_ || !convert(path)) {
        summary_.aborted = true;
        break;
      }
    }
    ahead_.reset();
    while (!inFlight_.empty()) finishOldest();
    if (abortSeen_) summary_.aborted = true;

    if (fleet_) fleet_->close();
    for (auto& app : extra_)
      for (const std::string& w : app->takeWarnings()) host_.warn(w);
    passWarnings(*app_);
    quitExtraInstances();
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

  void passWarnings(Spreadsheet& app) {
    for (const std::string& w : app.takeWarnings()) host_.warn(w);
  }

  // The oldest replacement in flight, once finished: its warnings, its
  // fleet-list line, its report and its sixth checkpoint, in the order of the
  // file list, as if it had been finished in line. An abort asked for there
  // lets those in flight behind it finish, and starts no other.
  void finishOldest() {
    InFlight f = std::move(inFlight_.front());
    inFlight_.pop_front();
    if (f.batch == openBatch_) closeBatch();  // waited for: its batch goes now
    CommitBatch& b = *f.batch;
    std::exception_ptr error;
    try {
      b.done.get();
      error = b.errors[f.slot];
    } catch (...) {
      error = std::current_exception();
    }
    // Its replacement is let go only once no thread uses it any more.
    if (b.journals[f.slot].valid()) b.journals[f.slot].wait();
    if (f.slot < b.warnings.size())
      for (const std::string& w : b.warnings[f.slot]) host_.warn(w);
    if (error) std::rethrow_exception(error);
    counted(f.report, f.engineWarnings);
  }

  // A design whose replacement is durable: listed, reported, counted.
  void counted(const DesignReport& report, const std::vector<std::string>& engineWarnings) {
    if (fleet_ && report.listed) fleet_->append(report.fleetLine);
    for (const std::string& w : engineWarnings) host_.warn(w);
    ++summary_.converted;
    host_.designConverted(report);
    if (checkpoint()) abortSeen_ = true;
  }

  // After an error: every replacement in flight is waited for; those that
  // got through are counted as usual, and a second error is not news.
  void drainAfterError() noexcept {
    while (!inFlight_.empty()) {
      try {
        finishOldest();
      } catch (...) {
      }
    }
  }

  // A design about to read or change these names waits for the replacements
  // in flight that may touch them (their sources, their targets), so that
  // it sees the folder as it would after them, and no two replacements of
  // one name are ever in flight together.
  void finishThoseTouching(const std::string& source, const std::string& target) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < inFlight_.size(); ++i) {
      const WorkbookReplacement& r = *inFlight_[i].replacement;
      for (const std::string& name : {r.sourcePath(), r.targetPath()})
        if (mayBeOneFile(name, source) || mayBeOneFile(name, target)) last = i + 1;
    }
    while (last-- > 0) finishOldest();
  }

  // With more than one job, instances of the application beside the run's
  // own, and threads that convert the designs ahead with all of them.
  void startAhead(const std::vector<std::string>& paths) {
    const int jobs = std::min<int>(request_.jobs, static_cast<int>(paths.size()));
    if (jobs <= 1 || request_.dryRun || !launcher_.supportsParallelInstances()) return;
    std::vector<Spreadsheet*> apps = {app_.get()};
    while (static_cast<int>(apps.size()) < jobs) {
      extra_.push_back(launcher_.start());
      apps.push_back(extra_.back().get());
    }
    ahead_.emplace(apps, paths, [this](Spreadsheet& app, const std::string& path) { return convertAhead(app, path); });
  }

  void quitExtraInstances() noexcept {
    for (auto& app : extra_) {
      try {
        app->quit();
      } catch (...) {
      }
    }
    extra_.clear();
    inLine_ = nullptr;
  }

  // What the host is told of a design, from its filled sheet.
  DesignReport reportOf(const std::string& path, const std::string& fileName, const OutputName& name,
                        const WorkbookReplacement& replacement, const TransferResult& transfer,
                        Worksheet& target) const {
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
    return report;
  }

  // Steps 6 to 13 of one design on a thread of its own, up to its
  // temporary: the same calls in the same order as in line, with every
  // checkpoint passed (the run replays them in turn) and the target checked
  // in turn too.
  Converted convertAhead(Spreadsheet& app, const std::string& path) {
    Converted c;
    try {
      const std::string fileName = fileNameText(fileNameOf(path));
      app.openWorkbook(request_.templatePath);
      app.openWorkbook(path);
      Worksheet& target = app.worksheet(1, kInputSheetName);
      Worksheet& source = app.worksheet(2, kInputSheetName);
      OutputName name = deriveOutputName(fileName, source, locale_);
      checkNewName(path, name.newFileName);
      c.replacement = std::make_unique<WorkbookReplacement>(files_, path, folderOf(path) + name.newFileName);
      TransferResult transfer = transferInputSheet(source, target, name.vesselName, locale_, [&c] {
        ++c.checkpoints;
        return false;
      });
      c.report = reportOf(path, fileName, name, *c.replacement, transfer, target);
      app.closeActiveWorkbook();  // the source, unchanged
      c.replacement->saveTemporary(app);
      c.engineWarnings = app.takeWarnings();
    } catch (...) {
      c.error = std::current_exception();
    }
    return c;
  }

  // A design's turn when it was converted ahead: what the host sees of
  // steps 5 to 14, in the order a conversion in line shows it.
  bool convertedAhead(std::size_t index, const std::string& path) {
    if (written_.count(upperCp1251(path))) {
      // An earlier design of this run gave this file new bytes (it is that
      // design's new name), perhaps after a job had read it ahead: the
      // conversion of what it held before is dropped with its temporary,
      // and the file converted here as that replacement leaves it.
      Converted stale = ahead_->take(index);
      if (stale.error) {
        // The jobs stopped at it, and its instance may still hold its
        // workbooks: the rest of the run is converted in line.
        ahead_.reset();
      }
      return convertInLine(inLineApp(), path);
    }
    host_.showCurrentFile(fileNameText(fileNameOf(path)));
    host_.processPendingEvents();
    Converted c = ahead_->take(index);
    if (!c.replacement) std::rethrow_exception(c.error);
    WorkbookReplacement& replacement = *c.replacement;
    finishThoseTouching(replacement.sourcePath(), replacement.targetPath());
    if (abortSeen_) return false;
    replacement.check();
    written_.insert(upperCp1251(replacement.targetPath()));
    for (int k = 0; k < c.checkpoints; ++k)
      if (checkpoint()) return false;  // its temporary goes with it
    if (c.error) std::rethrow_exception(c.error);
    c.report.inPlace = replacement.inPlace();
    if (request_.commitsInFlight <= 0) {
      std::vector<std::string> warnings;
      try {
        replacement.finish(warnings);
      } catch (...) {
        for (const std::string& w : warnings) host_.warn(w);
        throw;
      }
      for (const std::string& w : warnings) host_.warn(w);
      counted(c.report, c.engineWarnings);
      return !abortSeen_;
    }
    handOver(std::move(c.report), std::move(c.replacement), std::move(c.engineWarnings));
    return true;
  }

  // The replacement goes to the pool; the design counts once it is finished.
  void handOver(DesignReport report, std::unique_ptr<WorkbookReplacement> owned,
                std::vector<std::string> engineWarnings) {
    if (!pool_) pool_.emplace(request_.commitsInFlight + request_.commitsInFlight / batchSize() + 1);
    if (!openBatch_) openBatch_ = std::make_shared<CommitBatch>();
    // Made durable at once, while the run converts on: its flushes overlap
    // the next designs' work (waiting for the batch to close was slower).
    auto task = std::make_shared<std::packaged_task<void()>>([r = owned.get()] { r->writeJournal(); });
    InFlight f;
    f.report = std::move(report);
    f.engineWarnings = std::move(engineWarnings);
    f.batch = openBatch_;
    f.slot = openBatch_->members.size();
    openBatch_->journals.push_back(task->get_future());
    openBatch_->members.push_back(owned.get());
    // Handed over last: from here the replacement is the pool's until its
    // batch is done, and nothing before could leave it behind unfinished.
    f.replacement = std::move(owned);
    inFlight_.push_back(std::move(f));
    dispatch(task);
    if (static_cast<int>(openBatch_->members.size()) >= batchSize()) closeBatch();
  }

  int batchSize() const { return std::max(1, std::min(request_.commitBatch, request_.commitsInFlight)); }

  // On the pool, or here when it has no thread to give: a task never waits
  // in vain, so every member of every batch is finished one way or another.
  void dispatch(const std::shared_ptr<std::packaged_task<void()>>& task) {
    try {
      pool_->submit([task] { (*task)(); });
    } catch (...) {
      (*task)();
    }
  }

  // The open batch's task: once each member's journal is durable (or its
  // writing failed, which is that member's outcome), the rest for all.
  void closeBatch() {
    std::shared_ptr<CommitBatch> batch = std::move(openBatch_);
    // By address: the task's state, which `done` holds, keeps the task's
    // function, so holding the batch there would keep it for ever. Its
    // members' InFlight hold it until `done`.
    auto task = std::make_shared<std::packaged_task<void()>>([b = batch.get()] {
      b->errors.assign(b->members.size(), nullptr);
      for (std::size_t i = 0; i < b->members.size(); ++i) {
        try {
          b->journals[i].get();
        } catch (...) {
          b->errors[i] = std::current_exception();
        }
      }
      WorkbookReplacement::finishTogether(b->members, b->warnings, b->errors);
    });
    batch->done = task->get_future().share();
    dispatch(task);
  }

  // One design, steps 5 to 14. False when a checkpoint asked to stop.
  bool convert(const std::string& path) {
    if (ahead_) return convertedAhead(turn_++, path);
    return convertInLine(inLine_ ? *inLine_ : *app_, path);
  }

  // An instance of the application for designs converted on the run's
  // thread while the jobs' instances are theirs; started when first needed.
  Spreadsheet& inLineApp() {
    if (!inLine_) {
      extra_.push_back(launcher_.start());
      inLine_ = extra_.back().get();
    }
    return *inLine_;
  }

  // One design on the run's thread, in `app`.
  bool convertInLine(Spreadsheet& app, const std::string& path) {
    // The name as text: the new name, the class code and the vessel name
    // come from it, and a name of code page 1251 gives them as a Windows
    // machine would.
    const std::string fileName = fileNameText(fileNameOf(path));
    host_.showCurrentFile(fileName);
    host_.processPendingEvents();

    if (!request_.dryRun) {
      // The design's file may be the new name of one in flight (the leftover
      // of an interrupted run, replaced by its edited old file): it is read
      // only as that replacement leaves it, or it would be converted in
      // place from its bytes before, over the edit.
      finishThoseTouching(path, path);
      if (abortSeen_) return false;
    }
    app.openWorkbook(request_.templatePath);
    app.openWorkbook(path);
    Worksheet& target = app.worksheet(1, kInputSheetName);
    Worksheet& source = app.worksheet(2, kInputSheetName);

    const std::string folder = folderOf(path);
    OutputName name = deriveOutputName(fileName, source, locale_);
    checkNewName(path, name.newFileName);
    auto owned = std::make_unique<WorkbookReplacement>(files_, path, folder + name.newFileName);
    WorkbookReplacement& replacement = *owned;
    if (!request_.dryRun) {
      finishThoseTouching(replacement.sourcePath(), replacement.targetPath());
      if (abortSeen_) return false;
    }
    // A name taken by another file stops the run before anything is written.
    checkTarget(replacement);
    if (ahead_) written_.insert(upperCp1251(replacement.targetPath()));  // for the designs jobs read ahead

    TransferResult transfer =
        transferInputSheet(source, target, name.vesselName, locale_, [this] { return checkpoint(); });
    if (!transfer.completed) return false;

    DesignReport report = reportOf(path, fileName, name, replacement, transfer, target);
    app.closeActiveWorkbook();  // the source, unchanged
    if (request_.dryRun) {
      app.closeActiveWorkbook();  // the filled template, unsaved
      report.inPlace = replacement.inPlace();
      planned_.insert(replacement.targetPath());
      if (!report.inPlace) gone_.insert(path);
    } else if (request_.commitsInFlight <= 0) {
      replacement.commit(app, host_);
      report.inPlace = replacement.inPlace();
      if (fleet_) fleet_->append(report.fleetLine);
    } else {
      replacement.prepare(app);
      report.inPlace = replacement.inPlace();
      handOver(std::move(report), std::move(owned), app.takeWarnings());
      return true;  // counted, with its sixth checkpoint, once finished
    }
    passWarnings(app);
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
  std::deque<InFlight> inFlight_;          // in the order of the file list
  std::shared_ptr<CommitBatch> openBatch_;  // of the newest in flight, while members may join
  bool abortSeen_ = false;                 // at the sixth checkpoint of one in flight
  std::vector<std::unique_ptr<Spreadsheet>> extra_;  // the other jobs' instances
  std::size_t turn_ = 0;                   // the design whose turn it is, with ahead_
  Spreadsheet* inLine_ = nullptr;          // one of extra_, see inLineApp()
  // The new names this run has given (or is giving) new bytes, letter case
  // ignored: a design read ahead under one of them was read too early.
  std::set<std::string> written_;
  // Last, so that they are joined before anything their threads use goes away.
  std::optional<CommitPool> pool_;
  std::optional<Ahead> ahead_;
};

}  // namespace

RunSummary runConversion(const RunRequest& request, RunHost& host, SpreadsheetLauncher& launcher,
                         FileSystem& files, const Locale& locale) {
  Run run(request, host, launcher, files, locale);
  return run.execute();
}

}  // namespace vexa
