// Designs converted side by side: the same folder converted with one job and
// with eight ends the same, byte for byte (workbooks, fleet list), and the
// user is shown the same lines; also when a broken workbook stops the run
// half-way.
#ifndef _WIN32
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "automation/Spreadsheet.h"
#include "conversion/ConversionRun.h"
#include "conversion/InputSheetTransfer.h"
#include "tests/faults/FailingFileSystem.h"
#include "tests/faults/Support.h"

namespace vexa::faults {
namespace {

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

// Every file of the folder with its bytes, by name.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename().string()] = readBytes(e.path());
  return files;
}

// What the program told the user, without the time it took and the folder's name.
std::string shown(std::string err, const fs::path& folder) {
  const std::string name = folder.string();
  for (std::size_t at; (at = err.find(name)) != std::string::npos;) err.replace(at, name.size(), "ПАПКА");
  return std::regex_replace(err, std::regex("время: [0-9,]+ с"), "время: …");
}

TEST(ParallelRun, OneJobOrEightGiveTheSameFilesTheSameListAndTheSameLines) {
  TempDir dir;
  fs::path master = copyDesigns(dir, "master");
  // Three copies of the fleet, each copy of a design told apart in its vessel part.
  for (const std::string& name : listing(master)) {
    fs::path p(name);
    if (p.stem().string().size() < 12) continue;
    for (int i = 1; i <= 2; ++i)
      fs::copy_file(master / name, master / (p.stem().string() + "-" + std::to_string(i) + p.extension().string()));
  }
  const std::vector<Design> plan = planOf(master);
  ASSERT_GE(plan.size(), 40u);

  struct Case {
    const char* label;
    const char* broken;  // a workbook that is none, put among the designs
  };
  for (const Case& c : {Case{"whole fleet", nullptr}, Case{"a broken workbook half-way", "BB-2005 Сломан.xls"}}) {
    SCOPED_TRACE(c.label);
    fs::path one = dir / (std::string(c.label) + " 1"), eight = dir / (std::string(c.label) + " 8");
    fs::copy(master, one);
    fs::copy(master, eight);
    if (c.broken) {
      writeBytes(one / c.broken, "not a workbook");
      writeBytes(eight / c.broken, "not a workbook");
    }
    const bool sameOrder = listing(one) == listing(eight);
    Process a = vexaconv({"--jobs", "1", one.string()});
    Process b = vexaconv({"--jobs", "8", eight.string()});
    EXPECT_EQ(a.exitCode, c.broken ? 1 : 0) << a.err;
    EXPECT_EQ(b.exitCode, a.exitCode) << b.err;
    std::map<std::string, std::string> x = contents(one), y = contents(eight);
    if (!sameOrder) {
      // The fleet list follows the folder's order, which the file system chose differently here.
      x.erase("Флот.Ini");
      y.erase("Флот.Ini");
      std::printf("[ faults ] (the two copies list in different orders: fleet lists not compared)\n");
    }
    EXPECT_EQ(x.size(), y.size());
    for (const auto& [name, bytes] : x) {
      ASSERT_TRUE(y.count(name)) << name << " only with one job";
      EXPECT_TRUE(bytes == y.at(name)) << name << " differs between one job and eight";
    }
    if (sameOrder) {
      EXPECT_EQ(shown(a.err, one), shown(b.err, eight));
    }
    FolderState s = expectNothingLost(eight, plan, c.broken ? std::set<std::string>{c.broken} : std::set<std::string>{});
    EXPECT_TRUE(s.temporaries.empty() && s.journals.empty());
    if (c.broken) {
      EXPECT_NE(b.err.find(c.broken), std::string::npos) << b.err;
      EXPECT_GT(s.converted, 0);
      EXPECT_LT(s.converted, static_cast<int>(plan.size()));
    }
  }
}

// Asks for an abort at one step of the gauge, and keeps what the run showed.
struct AbortingHost : RunHost {
  explicit AbortingHost(int at) : abortAt(at) {}
  void runStarted() override {}
  void runEnded() override {}
  void showCurrentFile(const std::string& name) override { labels.push_back(name); }
  void setProgressMaximum(int) override {}
  void setProgress(int p) override { progress.push_back(p); }
  void processPendingEvents() override {}
  bool abortRequested() override { return !progress.empty() && progress.back() >= abortAt; }
  void warn(const std::string& m) override { warnings.push_back(m); }
  void designConverted(const DesignReport& r) override { converted.push_back(r.oldName); }
  int abortAt;
  std::vector<std::string> labels, warnings, converted;
  std::vector<int> progress;
};

// Replacements finished together share their folder's flushes (one before
// the renames, one after, one after the removals, per batch), and end the
// same, byte for byte, as replacements finished one by one.
TEST(ParallelRun, ReplacementsFinishedTogetherShareTheirFolderFlushes) {
  TempDir dir;
  fs::path master = copyDesigns(dir, "master");
  const std::size_t designs = planOf(master).size();
  std::map<int, std::size_t> flushes;
  std::map<int, std::map<std::string, std::string>> ended;
  constexpr int kBatch = kDefaultCommitBatch;
  for (int batch : {1, kBatch}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    fs::path folder = dir / ("batch " + std::to_string(batch));
    fs::copy(master, folder);
    test::FailingFileSystem files(localFileSystem(), 0);  // fails nothing, records all
    QuietHost host;
    RunRequest request = folderRunRequest(folder, kTemplate, kDefaultCommitsInFlight, 1);
    request.commitBatch = batch;
    EmbeddedLauncher launcher(files, Locale::russian());
    RunSummary summary = runConversion(request, host, launcher, files, Locale::russian());
    EXPECT_EQ(static_cast<std::size_t>(summary.converted), designs);
    for (const auto& op : files.operations()) flushes[batch] += op.kind == "flushFolder";
    ended[batch] = contents(folder);
  }
  const std::size_t batches = (designs + kBatch - 1) / kBatch;
  EXPECT_LE(flushes[kBatch], 3 * batches);
  EXPECT_GE(flushes[1], designs);  // one for each in place, three for each renamed
  EXPECT_GT(flushes[1], 2 * flushes[kBatch]);
  EXPECT_EQ(ended[1], ended[kBatch]);
}

// An abort at the third checkpoint of the third design, with the designs
// before it still being replaced and (with jobs) the ones after it already
// converted ahead: the first two are finished and count, the third and
// every later one stay as they were, no temporary is left, and the gauge
// moved one step at a time.
TEST(ParallelRun, AnAbortWaitsForTheReplacementsInFlightAndStartsNoOther) {
  const std::vector<std::string> designs = {"BB-2004 Ураган.xls", "BB-2007-Молния.xls", "bb-2002 Бора.XLS",
                                            "2001-BO Бриз.xls", "CA-2012 Орёл.xls", "bb_2003_Вихрь.xls"};
  TempDir plans;
  const std::vector<Design> plan = planOf(copyDesigns(plans, "plan", designs));
  for (int jobs : {1, 4}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    TempDir dir;
    fs::path folder = copyDesigns(dir, "fleet", designs);
    AbortingHost host(2 * 5 + 3);
    const RunRequest request = folderRunRequest(folder, kTemplate, kDefaultCommitsInFlight, jobs);
    EmbeddedLauncher launcher(localFileSystem(), Locale::russian());
    RunSummary summary = runConversion(request, host, launcher, localFileSystem(), Locale::russian());
    EXPECT_TRUE(summary.aborted);
    EXPECT_EQ(summary.converted, 2);
    ASSERT_EQ(host.labels.size(), 3u);
    EXPECT_EQ(host.converted, (std::vector<std::string>{host.labels[0], host.labels[1]}));
    for (std::size_t i = 0; i < host.progress.size(); ++i) EXPECT_EQ(host.progress[i], static_cast<int>(i)) << i;
    FolderState s = expectNothingLost(folder, plan);
    EXPECT_TRUE(s.temporaries.empty() && s.journals.empty());
    EXPECT_EQ(s.both, 0);
    for (const Design& d : plan) {
      const bool first = d.oldName == host.labels[0] || d.oldName == host.labels[1];
      if (d.oldName == d.newName) {
        EXPECT_EQ(readBytes(folder / d.oldName) != d.bytes, first) << d.oldName;
      } else {
        EXPECT_EQ(fs::exists(folder / d.newName), first) << d.oldName;
        EXPECT_EQ(fs::exists(folder / d.oldName), !first) << d.oldName;
      }
    }
    expectListNamesTheConverted(folder, plan);
  }
}

// The local file system with a slow disk (every flush waits a little, so
// that replacements are still in flight when the run ends) and a record of
// when the folder's lock is let go: nothing may happen on the disk after it.
class LockWatchingFileSystem : public FileSystem {
 public:
  bool exists(const std::string& p) override { return note("exists"), real_.exists(p); }
  bool isDirectory(const std::string& p) override { return note("isDirectory"), real_.isDirectory(p); }
  std::vector<DirectoryEntry> list(const std::string& f) override { return note("list"), real_.list(f); }
  std::vector<std::uint8_t> readFile(const std::string& p) override { return note("read"), real_.readFile(p); }
  void readFileInPieces(const std::string& p, const std::function<void(const std::uint8_t*, std::size_t)>& piece) override {
    note("read");
    real_.readFileInPieces(p, piece);
  }
  std::unique_ptr<OutputFile> create(const std::string& p, bool exclusive) override {
    note("create");
    return std::make_unique<File>(*this, real_.create(p, exclusive));
  }
  void rename(const std::string& from, const std::string& to) override {
    note("rename");
    real_.rename(from, to);
  }
  void remove(const std::string& p) override {
    note("remove");
    real_.remove(p);
  }
  void flushFolder(const std::string& f) override {
    slow();
    note("flushFolder");
    real_.flushFolder(f);
  }
  FileStatus status(const std::string& p) override { return note("status"), real_.status(p); }
  std::unique_ptr<FolderLock> lockFolder(const std::string& f) override {
    note("lock");
    std::unique_ptr<FolderLock> real = real_.lockFolder(f);
    if (!real) return real;
    std::lock_guard<std::mutex> lock(mutex_);
    ++locks_;
    return std::make_unique<Lock>(*this, std::move(real));
  }

  // The operations made after the lock went.
  std::vector<std::string> afterRelease() {
    std::lock_guard<std::mutex> lock(mutex_);
    return late_;
  }
  int locksTaken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return locks_;
  }

 private:
  class Lock : public FolderLock {
   public:
    Lock(LockWatchingFileSystem& fs, std::unique_ptr<FolderLock> real) : fs_(fs), real_(std::move(real)) {}
    ~Lock() override {
      std::lock_guard<std::mutex> lock(fs_.mutex_);
      fs_.released_ = true;
    }

   private:
    LockWatchingFileSystem& fs_;
    std::unique_ptr<FolderLock> real_;
  };
  class File : public OutputFile {
   public:
    File(LockWatchingFileSystem& fs, std::unique_ptr<OutputFile> real) : fs_(fs), real_(std::move(real)) {}
    void write(const void* data, std::size_t size) override {
      fs_.note("write");
      real_->write(data, size);
    }
    void flush() override {
      slow();
      fs_.note("flush");
      real_->flush();
    }
    void close() override {
      fs_.note("close");
      real_->close();
    }

   private:
    LockWatchingFileSystem& fs_;
    std::unique_ptr<OutputFile> real_;
  };

  void note(const char* kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) late_.push_back(kind);
  }
  static void slow() { std::this_thread::sleep_for(std::chrono::milliseconds(15)); }

  FileSystem& real_ = localFileSystem();
  std::mutex mutex_;
  bool released_ = false;
  int locks_ = 0;
  std::vector<std::string> late_;
};

// Whichever way the run ends (through, aborted by the user, stopped by a
// broken workbook), with replacements still in flight and designs converted
// ahead, the folder's lock is let go only after the last of them is done.
TEST(ParallelRun, TheFolderLockOutlivesEveryReplacementInFlight) {
  const std::vector<std::string> designs = {"BB-2004 Ураган.xls", "BB-2007-Молния.xls", "bb-2002 Бора.XLS",
                                            "2001-BO Бриз.xls",   "CA-2012 Орёл.xls",   "bb_2003_Вихрь.xls"};
  struct Case {
    const char* label;
    int abortAt;         // the gauge's step the user aborts at; 0: never
    const char* broken;  // a workbook that is none, among the designs
  };
  const Case cases[] = {{"through", 0, nullptr},
                        {"aborted", 3 * kStepsPerDesign + 2, nullptr},
                        {"a broken workbook", 0, "CA-2013 Сломан.xls"}};
  for (const Case& c : cases) {
    for (int jobs : {1, 4}) {
      SCOPED_TRACE(std::string(c.label) + ", jobs " + std::to_string(jobs));
      TempDir dir;
      fs::path folder = copyDesigns(dir, "fleet", designs);
      if (c.broken) writeBytes(folder / c.broken, "not a workbook");
      AbortingHost host(c.abortAt > 0 ? c.abortAt : 1 << 30);
      const RunRequest request = folderRunRequest(folder, kTemplate, kDefaultCommitsInFlight, jobs);
      LockWatchingFileSystem files;
      EmbeddedLauncher launcher(files, Locale::russian());
      bool threw = false;
      try {
        runConversion(request, host, launcher, files, Locale::russian());
      } catch (const std::exception&) {
        threw = true;
      }
      EXPECT_EQ(threw, c.broken != nullptr);
      EXPECT_EQ(files.locksTaken(), 1);
      const std::vector<std::string> late = files.afterRelease();
      EXPECT_TRUE(late.empty()) << late.size() << " operations after the lock went, the first: " << late.front();
      for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(isTemporaryName(name) || isJournalName(name)) << name;
      }
    }
  }
}

}  // namespace
}  // namespace vexa::faults
#endif
