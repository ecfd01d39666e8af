// A folder run killed outright (SIGKILL: no handler, no clean-up) at random
// moments, and the run after it: every design survives whole as old, new or
// both; the next run finishes the job and leaves each design once; a file
// that merely bears a design's new name is never destroyed. The killed runs
// convert designs side by side, or one at a time, with replacements in
// flight either way.
#ifndef _WIN32
#include <chrono>
#include <random>

#include "automation/Spreadsheet.h"
#include "conversion/ConversionRun.h"
#include "tests/faults/FailingFileSystem.h"
#include "tests/faults/Support.h"

namespace vexa::faults {
namespace {

constexpr int kCopies = 48;  // designs in the killed folder
constexpr int kTrials = 60;

// kCopies designs with distinct names: the examples whose name keeps ".xls",
// each copy told apart by a suffix in the vessel part, which the new name keeps.
fs::path makeManyDesigns(const TempDir& dir) {
  std::vector<Design> examples = planOf(copyDesigns(dir, "examples"));
  std::vector<std::string> usable;
  for (const Design& d : examples) {
    bool keepsExtension = d.newName.size() > 4 && matchesWorkbookPattern(d.newName);
    bool longName = fs::path(d.oldName).stem().string().size() >= 12;  // the vessel part starts at character 9
    if (keepsExtension && longName) usable.push_back(d.oldName);
  }
  fs::path many = dir / "many";
  fs::create_directory(many);
  for (int i = 0; i < kCopies; ++i) {
    fs::path old(usable[i % usable.size()]);
    fs::copy_file(dir / "examples" / old, many / (old.stem().string() + "-" + std::to_string(i) + old.extension().string()));
  }
  return many;
}

TEST(InterruptedRun, KilledAtRandomMomentsAndRunAgainNothingIsLost) {
  TempDir dir;
  const fs::path master = makeManyDesigns(dir);
  const std::vector<Design> plan = planOf(master);
  ASSERT_EQ(plan.size(), static_cast<std::size_t>(kCopies));
  std::set<std::string> names;
  int renamed = 0;
  for (const Design& d : plan) {
    names.insert(d.oldName);
    names.insert(d.newName);
    renamed += d.oldName != d.newName;
  }
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kCopies + renamed)) << "the copies must not collide";
  ASSERT_GT(renamed, kCopies / 2);
  const std::string templateBytes = readBytes(kTemplate);

  // The kills are spread over the time a whole run takes here, with each
  // number of jobs: the quicker of two runs, since a busy machine makes one
  // of them slow.
  const std::string jobs[2] = {"4", "1"};
  double seconds[2] = {1e9, 1e9};
  for (int mode = 0; mode < 2; ++mode)
    for (int i = 0; i < 2; ++i) {
      fs::path timed = dir / ("timed-" + std::to_string(mode) + "-" + std::to_string(i));
      fs::copy(master, timed);
      auto start = std::chrono::steady_clock::now();
      Process r = vexaconv({"--jobs", jobs[mode], timed.string()});
      seconds[mode] =
          std::min(seconds[mode], std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      ASSERT_EQ(r.exitCode, 0) << r.err;
      FolderState s = expectNothingLost(timed, plan);
      ASSERT_EQ(s.converted, renamed);
    }

  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937 random(seed);
  int untouched = 0, partly = 0, finished = 0, withBoth = 0, withTemporary = 0, withJournal = 0, oneJobTrials = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    // Every other run one design at a time, the rest four side by side.
    const int mode = trial % 2;
    double& runSeconds = seconds[mode];
    double at = std::uniform_real_distribution<double>(0, runSeconds)(random);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed) + ", --jobs " + jobs[mode] +
                 ", killed after " + std::to_string(at) + " s of " + std::to_string(runSeconds));
    fs::path folder = dir / ("trial-" + std::to_string(trial));
    fs::copy(master, folder);
    ProcessOptions kill;
    kill.killAfterSeconds = at;
    oneJobTrials += mode;
    Process r = vexaconv({"--jobs", jobs[mode], folder.string()}, kill);

    FolderState s = expectNothingLost(folder, plan);
    // What a kill leaves besides the designs is the run's own, and no run
    // takes it for a design.
    for (const auto& n : s.temporaries) EXPECT_FALSE(matchesWorkbookPattern(n)) << n;
    for (const auto& n : s.journals) EXPECT_FALSE(matchesWorkbookPattern(n)) << n;
    withBoth += s.both > 0;
    withTemporary += !s.temporaries.empty();
    withJournal += !s.journals.empty();
    if (r.exitCode == 0) {
      ++finished;
      runSeconds *= 0.9;  // the run is quicker than measured: keep the kills inside it
    }
    else if (s.converted == 0 && s.both == 0) ++untouched;
    else ++partly;
    EXPECT_TRUE(readBytes(kTemplate) == templateBytes) << "the template changed";

    // The next run finishes the job: no error, each design once, converted.
    Process again = vexaconv({folder.string()});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    FolderState after = expectNothingLost(folder, plan);
    EXPECT_EQ(after.both, 0);
    EXPECT_EQ(after.converted, renamed);
    EXPECT_TRUE(after.temporaries.empty() && after.journals.empty());
    EXPECT_FALSE(after.lockFile) << "the lock a killed run left outlived the next run";
    for (const Design& d : plan) {
      if (d.oldName == d.newName) continue;
      EXPECT_FALSE(fs::exists(folder / d.oldName)) << d.oldName;
    }
    fs::remove_all(folder);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf(
      "[ faults ] %d kills at random within a run of at most %.3f s with four jobs and %.3f s with one (%d designs; %d "
      "with one job): %d before any change, %d in the middle, %d after the end; %d left old and new side by side, %d a "
      "temporary, %d a journal\n",
      kTrials, seconds[0], seconds[1], kCopies, oneJobTrials, untouched, partly, finished, withBoth, withTemporary,
      withJournal);
}

// The run of one folder through the seam, in process.

void runFolder(FileSystem& files, const fs::path& folder, QuietHost& host) {
  RunRequest request;
  request.folderText = folder.string();
  request.templatePath = kTemplate.string();
  EmbeddedLauncher launcher(files, Locale::russian());
  runConversion(request, host, launcher, files, Locale::russian());
}

// Leaves what a run killed between saving the new file and removing the old
// one leaves: the source, its converted file and the journal.
void interruptBeforeRemoval(const fs::path& folder, const std::string& oldName) {
  test::FailingFileSystem probe(localFileSystem(), 0);
  {
    TempDir scratch;
    fs::path copy = scratch / "f";
    fs::copy(folder, copy);
    QuietHost host;
    runFolder(probe, copy, host);
  }
  int removal = 0;
  for (std::size_t i = 0; i < probe.operations().size(); ++i)
    if (probe.operations()[i].kind == "remove" && fs::path(probe.operations()[i].path).filename() == oldName)
      removal = static_cast<int>(i) + 1;
  ASSERT_GT(removal, 0);
  test::FailingFileSystem failing(localFileSystem(), removal);
  QuietHost host;
  runFolder(failing, folder, host);
  ASSERT_EQ(host.warnings.size(), 1u);
}

TEST(InterruptedRun, ALeftoverIsToldApartFromAStrangerBearingTheNewName) {
  const std::string oldName = "BB-2004 Ураган.xls", newName = "BB-2004-Ураган.xls";
  const std::string strangerBytes = readBytes(kFleet / "CA-2012 Орёл.xls");

  // A stranger's file under the new name and no journal: the run stops with
  // an error naming both, and both stay as they were. (One-file runs: a
  // folder run would take the stranger, an ".xls" too, for a design of its own.)
  {
    TempDir dir;
    fs::path folder = copyDesigns(dir, "f", {oldName});
    writeBytes(folder / newName, strangerBytes);
    Process r = vexaconv({(folder / oldName).string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(oldName), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(newName), std::string::npos) << r.err;
    EXPECT_TRUE(readBytes(folder / newName) == strangerBytes) << "the stranger's file changed";
    EXPECT_TRUE(readBytes(folder / oldName) == readBytes(kFleet / oldName)) << "the source changed";
  }

  // The leftover of an interrupted replacement: finished by the next run.
  {
    TempDir dir;
    fs::path folder = copyDesigns(dir, "f", {oldName});
    interruptBeforeRemoval(folder, oldName);
    ASSERT_TRUE(fs::exists(folder / oldName) && fs::exists(folder / newName));
    Process r = vexaconv({folder.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(folder / oldName));
    EXPECT_EQ(xlrdComplaints({folder / newName}).begin()->second, "");
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_FALSE(isServiceName(e.path().filename().string())) << e.path();
  }

  // The same, but the file under the new name has changed hands since (its
  // bytes no longer match the journal): a stranger, never destroyed.
  {
    TempDir dir;
    fs::path folder = copyDesigns(dir, "f", {oldName});
    interruptBeforeRemoval(folder, oldName);
    writeBytes(folder / newName, strangerBytes);
    Process r = vexaconv({(folder / oldName).string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(newName), std::string::npos) << r.err;
    EXPECT_TRUE(readBytes(folder / newName) == strangerBytes) << "the stranger's file changed";
    EXPECT_TRUE(readBytes(folder / oldName) == readBytes(kFleet / oldName)) << "the source changed";
  }

  // The old file was edited after the interrupted run: it is newer work and
  // is converted again over the run's own earlier result.
  {
    TempDir dir;
    fs::path folder = copyDesigns(dir, "f", {oldName});
    interruptBeforeRemoval(folder, oldName);
    fs::path other = dir / "o";
    fs::create_directory(other);
    fs::copy_file(kFleet / "BB-2007-Молния.xls", other / oldName);  // another design's values under the old name
    fs::copy_file(other / oldName, folder / oldName, fs::copy_options::overwrite_existing);
    Process r = vexaconv({folder.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(folder / oldName));
    // The new file holds the edited source's values, not the first conversion's.
    Process reference = vexaconv({(other / oldName).string()});
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    std::string got = xlrdDumps({folder / newName})[newName], want = xlrdDumps({other / newName})[newName];
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

// Lists a folder in name order, so that a design's old name (with a blank)
// comes before its new one (with a hyphen), as on an NTFS disk.
class ListedInNameOrder : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::vector<DirectoryEntry> list(const std::string& folder) override {
    std::vector<DirectoryEntry> entries = real_.list(folder);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
  }
};

// The old file edited after an interrupted run, listed before its leftover
// new file: the run converts the edit over the leftover, and must not then
// take the leftover as it was read before that (a design of its own, in
// place) and convert it over the result. In every mode: replacements
// finishing while the run reads the next design, and designs read ahead by
// other jobs.
TEST(InterruptedRun, AnEditedOldFileListedBeforeItsLeftoverKeepsTheEdit) {
  const std::string oldName = "BB-2004 Ураган.xls", newName = "BB-2004-Ураган.xls";
  struct Mode {
    const char* name;
    int commitsInFlight, jobs;
  };
  TempDir dir;
  fs::path edited = dir / "edited", reference = dir / "reference";
  fs::create_directory(edited);
  fs::create_directory(reference);
  fs::copy_file(kFleet / "BB-2007-Молния.xls", edited / oldName);  // another design's values under the old name
  fs::copy_file(edited / oldName, reference / oldName);
  Process r = vexaconv({(reference / oldName).string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string want = xlrdDumps({reference / newName})[newName];
  ASSERT_FALSE(want.empty());
  for (const Mode& mode : {Mode{"one at a time", 0, 1}, Mode{"replacements in flight", kDefaultCommitsInFlight, 1},
                           Mode{"designs side by side", kDefaultCommitsInFlight, 4}}) {
    SCOPED_TRACE(mode.name);
    fs::path folder = copyDesigns(dir, mode.name, {oldName, "A.xls", "CA-2012 Орёл.xls"});
    interruptBeforeRemoval(folder, oldName);
    fs::copy_file(edited / oldName, folder / oldName, fs::copy_options::overwrite_existing);
    // Later designs in name order, so that other jobs read ahead.
    for (const char* later : {"ZZ-2001 Первый.xls", "ZZ-2002 Второй.xls"})
      fs::copy_file(kFleet / "CA-2012 Орёл.xls", folder / later);
    ListedInNameOrder files(localFileSystem());
    QuietHost host;
    EmbeddedLauncher launcher(files, Locale::russian());
    runConversion(folderRunRequest(folder, kTemplate, mode.commitsInFlight, mode.jobs), host, launcher, files,
                  Locale::russian());
    EXPECT_FALSE(fs::exists(folder / oldName));
    EXPECT_EQ(xlrdDumps({folder / newName})[newName], want) << "the edit of the old file was lost";
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_FALSE(isServiceName(e.path().filename().string())) << e.path();
  }
}

// A one-file run after an interrupted one, on either name of the design:
// it finishes the replacement instead of failing on the old file its own
// recovery removed, and clears a torn journal (which a power loss before its
// flush leaves, and which proves nothing).
TEST(InterruptedRun, AOneFileRunFinishesAnInterruptedReplacementOfItsDesign) {
  const std::string oldName = "BB-2004 Ураган.xls", newName = "BB-2004-Ураган.xls";
  for (const std::string& chosen : {oldName, newName}) {
    SCOPED_TRACE(chosen);
    TempDir dir;
    fs::path folder = copyDesigns(dir, "f", {oldName});
    interruptBeforeRemoval(folder, oldName);
    writeBytes(folder / ".~vexaconv-0123456789.journal", "vexaconv journal 2\nBB-2004 Ур");
    Process r = vexaconv({(folder / chosen).string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (chosen == oldName) {
      EXPECT_NE((r.out + r.err).find("уже был сконвертирован"), std::string::npos) << r.out << r.err;
    }
    EXPECT_FALSE(fs::exists(folder / oldName));
    EXPECT_EQ(xlrdComplaints({folder / newName}).begin()->second, "");
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_FALSE(isServiceName(e.path().filename().string())) << e.path();
  }
}

TEST(InterruptedRun, OnlyTheEnginesOwnTemporariesAreCleanedUp) {
  TempDir dir;
  fs::path folder = copyDesigns(dir, "f", {"BB-2004 Ураган.xls"});
  const std::vector<std::string> ours = {".~vexaconv-0123456789.tmp", ".~vexaconv-abcdefghij.tmp"};
  const std::vector<std::string> notOurs = {".~vexaconv-abc.tmp",     ".~vexaconv-ABCDEFGHIJ.tmp", "x.tmp",
                                            ".~vexaconv-0123456789.tmpx", "~vexaconv-0123456789.tmp",
                                            ".~vexaconv-0123456789.journal.bak"};
  for (const auto& n : ours) writeBytes(folder / n, "partial");
  for (const auto& n : notOurs) writeBytes(folder / n, "someone's");
  // A journal that is torn (never flushed whole) is dropped.
  writeBytes(folder / ".~vexaconv-zzzzzzzzzz.journal", "vexaconv journal 1\nBB-2004 Ураган.xls\n");
  Process r = vexaconv({folder.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const auto& n : ours) EXPECT_FALSE(fs::exists(folder / n)) << n;
  EXPECT_FALSE(fs::exists(folder / ".~vexaconv-zzzzzzzzzz.journal"));
  for (const auto& n : notOurs) EXPECT_EQ(readBytes(folder / n), "someone's") << n;
  EXPECT_TRUE(fs::exists(folder / "BB-2004-Ураган.xls"));
}

TEST(InterruptedRun, ConvertingAConvertedDesignAgainChangesNoCellValue) {
  TempDir dir;
  fs::path folder = copyDesigns(dir, "f");
  Process r = vexaconv({folder.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<fs::path> converted;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename() != "Флот.Ini") converted.push_back(e.path());
  ASSERT_GE(converted.size(), 10u);
  auto before = xlrdDumps(converted);
  const std::string fleetBefore = readBytes(folder / "Флот.Ini");

  r = vexaconv({folder.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<fs::path> again;
  for (const auto& e : fs::directory_iterator(folder))
    if (matchesWorkbookPattern(e.path().filename().string())) again.push_back(e.path());
  auto after = xlrdDumps(again);
  for (const auto& [name, cells] : after) {
    ASSERT_TRUE(before.count(name)) << name << " appeared";
    EXPECT_EQ(cells, before.at(name)) << name;
  }
  // Every converted design that still matches "*.xls" was converted again,
  // and the fleet list says the same of it.
  EXPECT_EQ(after.size(), again.size());
  std::string fleetAfter = readBytes(folder / "Флот.Ini");
  EXPECT_FALSE(fleetAfter.empty());
  for (std::size_t at = 0, end; (end = fleetAfter.find("\r\n", at)) != std::string::npos; at = end + 2)
    EXPECT_NE(fleetBefore.find(fleetAfter.substr(at, end - at + 2)), std::string::npos)
        << "a fleet-list line that the first run did not write";
}

}  // namespace
}  // namespace vexa::faults
#endif
