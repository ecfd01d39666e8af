// Two runs on one folder, as two windows, a window and the command line or
// two people on a share start them: the second stops before it changes
// anything and says why; a run killed while it holds the folder never
// blocks the next.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "conversion/ConversionRun.h"
#include "tests/faults/Support.h"

namespace vexa::faults {
namespace {

const std::vector<std::string> kDesigns = {"BB-2004 Ураган.xls", "BB-2007-Молния.xls", "CA-2012 Орёл.xls",
                                           "bb_2003_Вихрь.xls"};
const std::string kHeldName = "ВВ-2006 Гроза.xls";

// A run of the program the test does not wait for.
class StartedRun {
 public:
  explicit StartedRun(const std::vector<std::string>& args) {
    std::vector<std::string> all = {kProgram, "--template", kTemplate.string()};
    all.insert(all.end(), args.begin(), args.end());
    const std::string errPath = (io_ / "err").string();
    pid_ = fork();
    if (pid_ == 0) {
      if (!freopen("/dev/null", "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(126);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kProgram.c_str(), argv.data());
      _exit(127);
    }
  }
  ~StartedRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  void kill9() { kill(pid_, SIGKILL); }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string err() const { return readBytes(io_ / "err"); }

 private:
  TempDir io_;
  pid_t pid_ = -1;
};

// A design that is a pipe: the run that reaches it waits there, in the
// middle of its work and holding its folder, until the test hands it the
// design's bytes. So the second run meets the first one for certain. On
// release an ordinary file of the same bytes takes the pipe's name before
// the waiting reader is served, so every later reading of the design (the
// run hashes it for its journal) reads that file: serving a pipe again could
// meet a reader that has just closed it, or hand one reader the bytes twice.
class HeldDesign {
 public:
  HeldDesign(const fs::path& path, std::string bytes)
      : path_(path), copy_(path.parent_path().parent_path() / ("held-" + path.filename().string())),
        bytes_(std::move(bytes)) {
    made_ = mkfifo(path.c_str(), 0644) == 0;
    writeBytes(copy_, bytes_);
  }
  ~HeldDesign() {
    if (fd_ >= 0) close(fd_);
  }
  bool made() const { return made_; }
  // True once a run has opened the pipe to read the design.
  bool reached(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void release() {
    fs::rename(copy_, path_);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    for (std::size_t done = 0; done < bytes_.size();) {
      ssize_t n = write(fd_, bytes_.data() + done, bytes_.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_, copy_;
  std::string bytes_;
  int fd_ = -1;
  bool made_ = false;
};

// Names and bytes of the folder's entries; a pipe shows as a name only.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::directory_iterator(folder))
    entries[e.path().filename().string()] = e.is_regular_file() ? readBytes(e.path()) : "(not a file)";
  return entries;
}

// The folder once the run holding it has nothing left to do before the held
// design: the replacements it had in flight finished, no temporary or
// journal of theirs about. False if it never settles.
bool settled(const fs::path& folder, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::map<std::string, std::string> last = snapshot(folder);
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::map<std::string, std::string> now = snapshot(folder);
    bool busy = now != last;
    for (const auto& [name, bytes] : now) busy = busy || isTemporaryName(name) || isJournalName(name);
    if (busy) quietSince = std::chrono::steady_clock::now();
    else if (std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(500)) return true;
    last = std::move(now);
  }
  return false;
}

struct HeldFolder {
  TempDir dir;
  std::vector<Design> plan;
  fs::path folder;
  std::unique_ptr<HeldDesign> held;
};

// The designs and, among them, one the first run will wait at.
void prepare(HeldFolder& h) {
  std::vector<std::string> all = kDesigns;
  all.push_back(kHeldName);
  h.plan = planOf(copyDesigns(h.dir, "plan", all));
  ASSERT_EQ(h.plan.size(), all.size());
  h.folder = copyDesigns(h.dir, "fleet", kDesigns);
  h.held = std::make_unique<HeldDesign>(h.folder / kHeldName, readBytes(kFleet / kHeldName));
  if (!h.held->made()) GTEST_SKIP() << "cannot make a named pipe here";
}

TEST(OneRunPerFolder, ASecondRunOnTheFolderStopsBeforeItChangesAnything) {
  HeldFolder h;
  prepare(h);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  // One job, so that no design after the held one is under way beside it.
  StartedRun first({"--jobs", "1", h.folder.string()});
  ASSERT_TRUE(h.held->reached(60)) << "the first run never reached its design: " << first.err();
  ASSERT_TRUE(settled(h.folder, 60)) << "the first run's replacements in flight never finished";

  const std::map<std::string, std::string> before = snapshot(h.folder);
  const std::string busy = "В папке «" + h.folder.string() + "» уже идёт другая конвертация";
  // A folder run, and a one-file run on the very design the first one is
  // converting (it would wait at the pipe forever, were the lock not first).
  for (const fs::path& target : {h.folder, h.folder / kHeldName}) {
    SCOPED_TRACE(target.string());
    Process second = vexaconv({target.string()});
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_NE(second.err.find(busy), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("ничего не изменено"), std::string::npos) << second.err;
    EXPECT_EQ(snapshot(h.folder), before) << "the second run changed the folder";
  }
  // A dry run changes nothing and takes no lock: it still shows its plan.
  Process dry = vexaconv({"--dry-run", (h.folder / kDesigns[1]).string()});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;

  h.held->release();
  EXPECT_EQ(first.wait(), 0) << first.err();
  FolderState s = expectNothingLost(h.folder, h.plan);
  EXPECT_EQ(s.both, 0);
  EXPECT_EQ(s.converted + 1, static_cast<int>(h.plan.size()));  // one is in place already
  EXPECT_TRUE(s.journals.empty() && s.temporaries.empty());
  EXPECT_FALSE(s.lockFile) << "the run left its lock file";
  std::string list = readBytes(h.folder / "Флот.Ini");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = list.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, h.plan.size()) << "each design listed once";
}

TEST(OneRunPerFolder, ARunKilledWhileHoldingTheFolderNeverBlocksTheNext) {
  HeldFolder h;
  prepare(h);
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  {
    StartedRun first({h.folder.string()});
    ASSERT_TRUE(h.held->reached(60)) << "the first run never reached its design: " << first.err();
    first.kill9();
    first.wait();
  }
  EXPECT_TRUE(fs::exists(h.folder / kFolderLockName)) << "a killed run is expected to leave its lock file here";
  // What the killed run has not reached is whole: the pipe stands for it.
  fs::remove(h.folder / kHeldName);
  fs::copy_file(kFleet / kHeldName, h.folder / kHeldName);

  Process next = vexaconv({h.folder.string()});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  FolderState s = expectNothingLost(h.folder, h.plan);
  EXPECT_EQ(s.both, 0);
  EXPECT_EQ(s.converted + 1, static_cast<int>(h.plan.size()));
  EXPECT_TRUE(s.journals.empty() && s.temporaries.empty());
  EXPECT_FALSE(s.lockFile) << "the stale lock file outlived the next run";
}

// The lock is the file system's, not the program's: another process holding
// it (here the test itself) is enough, and a lock file nobody holds, even a
// read-only one of another run, is no obstacle.
TEST(OneRunPerFolder, TheLockIsHeldByWhoeverHasItAndOnlyThen) {
  TempDir dir;
  fs::path folder = copyDesigns(dir, "fleet", {kDesigns[0]});
  const std::string prefix = folder.string() + "/";
  {
    std::unique_ptr<FolderLock> held = localFileSystem().lockFolder(prefix);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(localFileSystem().lockFolder(prefix), nullptr) << "a second lock of one folder in one process";
    Process r = vexaconv({(folder / kDesigns[0]).string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("уже идёт другая конвертация"), std::string::npos) << r.err;
    EXPECT_TRUE(readBytes(folder / kDesigns[0]) == readBytes(kFleet / kDesigns[0]));
  }
  EXPECT_FALSE(fs::exists(folder / kFolderLockName)) << "the lock file stays after its lock";
  writeBytes(folder / kFolderLockName, "left by an older run");
  fs::permissions(folder / kFolderLockName, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Process r = vexaconv({folder.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(folder / kDesigns[0]));
  EXPECT_FALSE(fs::exists(folder / kFolderLockName));
}

}  // namespace
}  // namespace vexa::faults
#endif
