// Power lost at any moment of a run: the run's changes to the folder are
// recorded, every state the disk may be left in is built from the record
// (CrashModel: ext4 and NTFS), and the next run is started on each: no
// design lost or left twice, the template untouched, no service file left,
// and the fleet list naming only designs that are there.
#ifndef _WIN32
#include <chrono>
#include <cstdio>
#include <functional>
#include <unordered_set>

#include "automation/Codepage.h"
#include "automation/Spreadsheet.h"
#include "conversion/ConversionRun.h"
#include "conversion/FleetList.h"
#include "conversion/InputSheetTransfer.h"
#include "tests/faults/CrashModel.h"
#include "tests/faults/FailingFileSystem.h"
#include "tests/faults/RecordingFileSystem.h"
#include "tests/faults/Support.h"

namespace vexa::faults {
namespace {

using test::CrashModel;
using test::DiskImage;
using test::DiskKind;

// The states are many and each is written out and run on: a folder in
// memory where there is one, so that the flushes cost nothing.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    fs::path root = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                        : fs::temp_directory_path();
    std::string pattern = (root / "vexaconv-crash-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};


// The cells of "Ввод" a conversion fills, and around them, as the engine
// reads them.
constexpr int kRows = 40, kColumns = 16;

std::vector<Variant> inputSheetOf(const fs::path& path) {
  EmbeddedLauncher launcher(localFileSystem(), Locale::russian());
  std::unique_ptr<Spreadsheet> app = launcher.start();
  app->openWorkbook(path.string());
  Worksheet& sheet = app->worksheet(1, kInputSheetName);
  std::vector<Variant> cells;
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kColumns; ++c) cells.push_back(sheet.value(r, c));
  app->quit();
  return cells;
}

// The folder lock's file outlives a run only where the system removes it
// late: tolerated, never required.
bool isFolderLock(const std::string& name) { return name == kFolderLockName; }

struct DesignFacts {
  std::string oldName, newName;
  std::string oldBytes;
  std::set<std::string> newBytes;  // each converted workbook it may be (a leftover's, the run's)
  std::vector<Variant> newCells;
  std::string fleetLine;  // as the fleet list holds it: code page 1251
  bool converted = false;  // by the recorded run (else a bystander of a one-file run)
};

struct Scenario {
  std::string title;
  std::vector<std::string> designs;  // copied from the example fleet
  std::string oneFile;               // for a one-file run: the design it converts
  // A design whose replacement an earlier run left half-done (converted,
  // the old file not removed, the journal kept), beside a stale temporary.
  std::string interrupted = {};
  bool templateInFolder = false;  // the template among the designs, as in a run over the program's folder
  bool dropJournalFlushes = false, dropFolderFlushes = false;
  // The recorded run's and the next one's: replacements finishing on other
  // threads while the run converts on, and designs converted side by side.
  int commitsInFlight = 0, jobs = 1;
  int commitBatch = kDefaultCommitBatch;  // replacements finished together
};

struct Exploration {
  std::size_t crashPoints = 0;
  std::uint64_t states = 0, distinct = 0, sampled = 0, folderStates = 0, bounded = 0;
  std::size_t problems = 0;
  std::vector<std::string> firstProblems;  // the first state of each kind, described
  std::string problemKinds;  // every distinct kind of problem, one per line
};

class Explorer {
 public:
  Explorer(const Scenario& s, const fs::path& root) : s_(s), root_(root) {}

  Exploration run() {
    Exploration result;
    fs::create_directories(root_ / "bin");
    fs::copy_file(kTemplate, root_ / "bin" / kTemplateFileName);
    templateBytes_ = readBytes(kTemplate);
    const fs::path recorded = root_ / "recorded";
    fs::create_directories(recorded);
    if (s_.templateInFolder) fs::copy_file(kTemplate, recorded / kTemplateFileName);
    for (const std::string& name : s_.designs) fs::copy_file(kFleet / name, recorded / name);
    if (!s_.interrupted.empty()) interrupt(recorded);

    test::RecordingFileSystem files(localFileSystem(), recorded.string() + "/");
    files.dropJournalFlushes = s_.dropJournalFlushes;
    files.dropFolderFlushes = s_.dropFolderFlushes;
    QuietHost host;
    EmbeddedLauncher launcher(files, Locale::russian());
    runConversion(request(recorded, s_.oneFile), host, launcher, files, Locale::russian());
    EXPECT_TRUE(host.warnings.empty()) << host.warnings.front();
    EXPECT_TRUE(files.foreignChanges().empty()) << files.foreignChanges().front();
    learnDesigns(recorded, host);

    for (DiskKind kind : {DiskKind::Ext4, DiskKind::Ntfs}) {
      CrashModel model(files.initialFiles(), files.operations(), kind);
      CrashModel::Counts counts;
      result.crashPoints = model.crashPoints();
      for (std::size_t done = 0; done < model.crashPoints(); ++done) {
        model.statesAfter(
            done,
            [&](const DiskImage& image) {
              std::string key;
              for (const auto& [name, bytes] : image) key += name + '\0' + std::to_string(bytes.size()) + '\0' + bytes;
              if (!seen_.insert(std::hash<std::string>{}(key)).second) return;
              ++result.distinct;
              for (const std::string& p : check(image)) {
                if (!kinds_.insert(p).second) {
                  ++result.problems;
                  continue;
                }
                result.problemKinds += p + "\n";
                result.firstProblems.push_back(std::string(test::diskName(kind)) + ", " + model.describe(done) +
                                                 ", " + summary(image) + ": " + p);
                ++result.problems;
              }
            },
            counts);
      }
      result.states += counts.states;
      result.sampled += counts.sampled;
      result.folderStates += counts.folderStates;
      result.bounded += counts.bounded;
    }
    return result;
  }

 private:
  RunRequest request(const fs::path& folder, const std::string& oneFile) const {
    RunRequest r;
    r.templatePath = templateFor(folder).string();
    r.commitsInFlight = s_.commitsInFlight;
    r.jobs = s_.jobs;
    r.commitBatch = s_.commitBatch;
    if (oneFile.empty()) {
      r.folderText = folder.string();
    } else {
      r.oneFile = true;
      r.fileName = (folder / oneFile).string();
    }
    return r;
  }

  // What a folder run killed between saving the interrupted design's new
  // file and removing its old one leaves (old, new, journal, the fleet list
  // naming it), with a stale temporary beside: made in a folder of its own
  // whose removal of the old file fails, then moved in with the others.
  void interrupt(const fs::path& folder) {
    auto runOn = [&](const fs::path& where, int failAt, QuietHost& host) {
      fs::create_directories(where);
      fs::copy_file(kFleet / s_.interrupted, where / s_.interrupted);
      test::FailingFileSystem files(localFileSystem(), failAt);
      EmbeddedLauncher launcher(files, Locale::russian());
      RunRequest r;
      r.folderText = where.string();
      r.templatePath = (root_ / "bin" / kTemplateFileName).string();
      runConversion(r, host, launcher, files, Locale::russian());
      int removal = 0;
      for (std::size_t i = 0; i < files.operations().size(); ++i)
        if (files.operations()[i].kind == "remove" && fileNameOf(files.operations()[i].path) == s_.interrupted)
          removal = static_cast<int>(i) + 1;
      return removal;
    };
    QuietHost probe, host;
    const int removal = runOn(root_ / "probe", 0, probe);
    ASSERT_GT(removal, 0);
    const fs::path interrupted = root_ / "interrupted";
    runOn(interrupted, removal, host);
    ASSERT_EQ(host.reports.size(), 1u);
    ASSERT_EQ(host.warnings.size(), 1u);
    leftoverName_ = host.reports[0].newName;
    leftoverBytes_ = readBytes(interrupted / leftoverName_);
    fs::remove(folder / s_.interrupted);
    for (const auto& e : fs::directory_iterator(interrupted)) fs::copy_file(e.path(), folder / e.path().filename());
    writeBytes(folder / ".~vexaconv-0000000000.tmp", "the half of a save");
  }

  fs::path templateFor(const fs::path& folder) const {
    return s_.templateInFolder ? folder / kTemplateFileName : root_ / "bin" / kTemplateFileName;
  }

  void learnDesigns(const fs::path& recorded, const QuietHost& host) {
    for (const std::string& name : s_.designs) {
      DesignFacts d;
      d.oldName = d.newName = name;
      d.oldBytes = readBytes(kFleet / name);
      std::string convertedAs = name;  // the name the recorded run converted it under
      if (name == s_.interrupted) {
        d.newName = convertedAs = leftoverName_;
        d.newBytes.insert(leftoverBytes_);
      }
      for (const DesignReport& r : host.reports)
        if (r.oldName == convertedAs) {
          d.converted = true;
          d.newName = r.newName;
          d.newBytes.insert(readBytes(recorded / r.newName));
          d.newCells = inputSheetOf(recorded / r.newName);
          d.fleetLine = utf8ToCp1251(r.fleetLine);
        }
      designs_.push_back(d);
    }
  }

  static std::string summary(const DiskImage& image) {
    std::string text = "{";
    for (const auto& [name, bytes] : image) text += (text.size() > 1 ? ", " : "") + name + ": " + std::to_string(bytes.size());
    return text + "}";
  }

  // The problems of one state: as the power loss left it, then after the next run.
  std::vector<std::string> check(const DiskImage& image) {
    std::vector<std::string> problems;
    const bool folderRun = s_.oneFile.empty();
    std::set<std::string> present;  // converted designs whole under their new names
    for (const DesignFacts& d : designs_) {
      auto old = image.find(d.oldName), now = image.find(d.newName);
      bool hasOld = old != image.end() && old->second == d.oldBytes;
      bool hasNew = d.converted && now != image.end() && d.newBytes.count(now->second);
      if (hasNew) present.insert(d.fleetLine);
      if (!hasOld && !hasNew) problems.push_back("«" + d.oldName + "» is lost: neither the old nor the new workbook is whole");
      if (old != image.end() && !hasOld && !(d.newName == d.oldName && hasNew))
        problems.push_back("«" + d.oldName + "» is damaged");
      if (d.newName != d.oldName && now != image.end() && !hasNew)
        problems.push_back("a damaged file under the new name «" + d.newName + "»");
    }
    if (s_.templateInFolder) {
      auto t = image.find(kTemplateFileName);
      if (t == image.end() || t->second != templateBytes_) problems.push_back("the template was changed");
    }
    if (auto list = image.find(kFleetListFileName); list != image.end())
      for (const std::string& line : fleetLines(list->second))
        if (!present.count(line)) problems.push_back("the fleet list names a design that is not there: " + line);
    if (!problems.empty()) return problems;

    // The next run, on the real disk.
    const fs::path folder = root_ / "next";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    for (const auto& [name, bytes] : image) writeBytes(folder / name, bytes);
    std::string target = s_.oneFile;
    if (!folderRun && !image.count(target)) {
      // Already converted: what the user runs again is the new file.
      for (const DesignFacts& d : designs_)
        if (d.oldName == s_.oneFile) target = d.newName;
    }
    QuietHost host;
    EmbeddedLauncher launcher(localFileSystem(), Locale::russian());
    try {
      runConversion(request(folder, target), host, launcher, localFileSystem(), Locale::russian());
    } catch (const std::exception& e) {
      problems.push_back(std::string("the next run failed: ") + e.what());
    }
    for (const std::string& w : host.warnings)
      // The one news a one-file run may bring: its design was converted already.
      if (folderRun || w.find("уже был сконвертирован") == std::string::npos)
        problems.push_back("the next run warned: " + w);

    std::set<std::string> expected;
    if (folderRun) expected.insert(kFleetListFileName);
    if (s_.templateInFolder) expected.insert(kTemplateFileName);
    for (const DesignFacts& d : designs_) {
      const bool mustBeNew = d.converted;
      const std::string& keep = mustBeNew ? d.newName : d.oldName;
      expected.insert(keep);
      if (!fs::exists(folder / keep)) {
        problems.push_back("after the next run «" + keep + "» is missing");
        continue;
      }
      if (!mustBeNew) {
        if (readBytes(folder / keep) != d.oldBytes) problems.push_back("«" + keep + "» was changed");
        continue;
      }
      try {
        if (inputSheetOf(folder / keep) != d.newCells)
          problems.push_back("after the next run «" + keep + "» does not hold the converted values");
      } catch (const std::exception& e) {
        problems.push_back("after the next run «" + keep + "» does not open: " + e.what());
      }
    }
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename().string();
      if (!expected.count(name) && !isFolderLock(name)) problems.push_back("after the next run a stray file: " + name);
    }
    if (folderRun && fs::exists(folder / kFleetListFileName)) {
      std::string listed;
      for (const DesignReport& r : host.reports) listed += utf8ToCp1251(r.fleetLine) + "\r\n";
      const std::string list = readBytes(folder / kFleetListFileName);
      if (list != listed) problems.push_back("after the next run the fleet list is not the converted designs' lines");
      for (const std::string& line : fleetLines(list)) {
        bool named = false;
        for (const DesignFacts& d : designs_) named = named || (d.converted && d.fleetLine == line);
        if (!named) problems.push_back("after the next run the fleet list names a design that is not there: " + line);
      }
    }
    if (readBytes(templateFor(folder)) != templateBytes_) problems.push_back("the template was changed");
    return problems;
  }

  // Whole lines only: a line cut short, or bytes that never reached the
  // disk and read as zeros, name nothing.
  static std::vector<std::string> fleetLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = bytes.find("\r\n", from)) != std::string::npos; from = at + 2) {
      std::string line = bytes.substr(from, at - from);
      if (line.find('\0') == std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  const Scenario& s_;
  fs::path root_;
  std::string templateBytes_;
  std::vector<DesignFacts> designs_;
  std::string leftoverName_, leftoverBytes_;
  std::unordered_set<std::size_t> seen_;
  std::set<std::string> kinds_;
};

Exploration explore(const Scenario& s) {
  ScratchDir scratch;
  if (scratch.path().empty()) {
    ADD_FAILURE() << "no scratch folder";
    return {};
  }
  auto start = std::chrono::steady_clock::now();
  Exploration e = Explorer(s, scratch.path()).run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string sampling = e.sampled == 0 && e.bounded == 0 ? std::string("every combination") : std::string();
  if (e.bounded > 0)
    sampling += std::to_string(e.bounded) + " crash points with a bounded set of entry changes";
  if (e.sampled > 0)
    sampling += (sampling.empty() ? "" : ", ") + std::to_string(e.sampled) + " folder states sampled to " +
                std::to_string(CrashModel::kMostStatesPerFolderState) + " each";
  std::printf("[ crash  ] %s: %zu crash points on ext4 and on NTFS: %llu folder states, %llu states (%s), "
              "%llu distinct ones run on, %zu problems, %.1f s\n",
              s.title.c_str(), e.crashPoints, static_cast<unsigned long long>(e.folderStates),
              static_cast<unsigned long long>(e.states), sampling.c_str(),
              static_cast<unsigned long long>(e.distinct), e.problems, seconds);
  return e;
}

// Renamed designs and one already in the new form, replaced in place.
const std::vector<std::string> kFolder = {"BB-2004 Ураган.xls", "BB-2007-Молния.xls", "2001-BO Бриз.xls",
                                          "bb-2002 Бора.XLS"};

// The model itself, on records small enough to list every state by hand.
TEST(CrashStates, TheModelGivesTheStatesEachDiskMayLeave) {
  using K = test::DiskOperation::Kind;
  auto op = [](K kind, int file = -1, std::string name = {}, std::string to = {}, std::string data = {}) {
    test::DiskOperation o = test::DiskOperation::of(kind, file, std::move(name), std::move(to));
    o.data = std::move(data);
    return o;
  };
  const std::string kilo(1000, 'x');
  auto cut = [&](std::size_t n) { return kilo.substr(0, n); };
  auto zeros = [&](std::size_t n) { return cut(n) + std::string(1000 - n, '\0'); };
  struct Case {
    const char* what;
    std::map<std::string, std::string> initial;
    std::vector<test::DiskOperation> record;
    DiskKind kind;
    std::set<DiskImage> states;
  };
  const std::vector<Case> cases = {
      {"a flushed file renamed, the folder not flushed: on ext4 either entry change may be lost",
       {},
       {op(K::Create, 0, "a"), op(K::Write, 0, {}, {}, "new"), op(K::FlushFile, 0), op(K::Rename, 0, "a", "b")},
       DiskKind::Ext4,
       {{}, {{"a", "new"}}, {{"b", "new"}}}},
      {"the same on NTFS: the rename is written through with what came before it",
       {},
       {op(K::Create, 0, "a"), op(K::Write, 0, {}, {}, "new"), op(K::FlushFile, 0), op(K::Rename, 0, "a", "b")},
       DiskKind::Ntfs,
       {{{"b", "new"}}}},
      {"an unflushed file in a flushed folder on ext4: cut short, never garbage",
       {},
       {op(K::Create, 0, "a"), op(K::Write, 0, {}, {}, kilo), op(K::FlushFolder)},
       DiskKind::Ext4,
       {{{"a", cut(0)}}, {{"a", cut(500)}}, {{"a", cut(512)}}, {{"a", kilo}}}},
      {"the same on NTFS, where a folder is not flushed and data may read as zeros",
       {},
       {op(K::Create, 0, "a"), op(K::Write, 0, {}, {}, kilo), op(K::FlushFolder)},
       DiskKind::Ntfs,
       {{},
        {{"a", cut(0)}},
        {{"a", cut(500)}},
        {{"a", cut(512)}},
        {{"a", kilo}},
        {{"a", zeros(0)}},
        {{"a", zeros(500)}},
        {{"a", zeros(512)}}}},
      {"removals on ext4 in any combination, on NTFS in order",
       {{"a", "1"}, {"b", "2"}},
       {op(K::Remove, 0, "a"), op(K::Remove, 1, "b")},
       DiskKind::Ext4,
       {{{"a", "1"}, {"b", "2"}}, {{"b", "2"}}, {{"a", "1"}}, {}}},
      {"removals on NTFS",
       {{"a", "1"}, {"b", "2"}},
       {op(K::Remove, 0, "a"), op(K::Remove, 1, "b")},
       DiskKind::Ntfs,
       {{{"a", "1"}, {"b", "2"}}, {{"b", "2"}}, {}}},
      {"a rename over a file on ext4 carries the renamed file's bytes (auto_da_alloc)",
       {{"b", "old"}},
       {op(K::Create, 1, "a"), op(K::Write, 1, {}, {}, "new"), op(K::FlushFolder), op(K::Rename, 1, "a", "b")},
       DiskKind::Ext4,
       {{{"a", ""}, {"b", "old"}},
        {{"a", "n"}, {"b", "old"}},
        {{"a", "new"}, {"b", "old"}},
        {{"b", "new"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrashModel model(c.initial, c.record, c.kind);
    std::set<DiskImage> states;
    CrashModel::Counts counts;
    model.statesAfter(c.record.size(), [&](const DiskImage& image) { states.insert(image); }, counts);
    EXPECT_EQ(states, c.states);
  }
}

TEST(CrashStates, PowerLostAnywhereInAFolderRunLosesNothing) {
  Exploration e = explore({"folder run of " + std::to_string(kFolder.size()) + " designs", kFolder, ""});
  EXPECT_GT(e.crashPoints, 30u);
  EXPECT_EQ(e.problems, 0u) << e.problemKinds << "for example:\n"
                            << (e.firstProblems.empty() ? "" : e.firstProblems.front());
}

// Several replacements in flight at once, finished by the pool's threads in
// whatever order they come, while the next designs are converted (by four
// jobs side by side, or by one): the record is one such interleaving, and
// every state of it is run on as above, the next run in the same way.
// With one job six designs finish as one batch. With four, five designs in
// batches of two, so that two batches finish at once: the designs converted
// ahead keep many unflushed files at every crash point, and six of them in
// batches of three would make some 170,000 states to run on.
void exploreInFlight(const std::string& title, int jobs, const std::string& interrupted = std::string()) {
  std::vector<std::string> designs = {"BB-2004 Ураган.xls", "BB-2007-Молния.xls", "2001-BO Бриз.xls",
                                      "bb-2002 Бора.XLS",   "A.xls",              "CA-2012 Орёл.xls"};
  if (jobs > 1) designs.pop_back();
  Scenario s{"folder run of " + std::to_string(designs.size()) + " designs, " + title, designs, ""};
  s.commitsInFlight = kDefaultCommitsInFlight;
  s.jobs = jobs;
  s.commitBatch = jobs > 1 ? 2 : kDefaultCommitBatch;
  s.interrupted = interrupted;
  Exploration e = explore(s);
  EXPECT_GT(e.crashPoints, 50u);
  EXPECT_EQ(e.problems, 0u) << e.problemKinds << "for example:\n"
                            << (e.firstProblems.empty() ? "" : e.firstProblems.front());
}

TEST(CrashStates, PowerLostAnywhereWithReplacementsInFlightLosesNothing) {
  exploreInFlight("replacements in flight, one job", 1);
}

TEST(CrashStates, PowerLostAnywhereWithDesignsSideBySideLosesNothing) {
  exploreInFlight("replacements in flight, four jobs", 4);
}

TEST(CrashStates, PowerLostAnywhereWithDesignsSideBySideAfterAnInterruptedRunLosesNothing) {
  exploreInFlight("replacements in flight, four jobs, after an interrupted run", 4, "bb-2002 Бора.XLS");
}

TEST(CrashStates, PowerLostAnywhereInARunFinishingAnInterruptedOneLosesNothing) {
  // In the program's folder, beside the template, which it never touches.
  Scenario s{"folder run after an interrupted one, the template in the folder", kFolder, ""};
  s.interrupted = "BB-2004 Ураган.xls";
  s.templateInFolder = true;
  Exploration e = explore(s);
  EXPECT_GT(e.crashPoints, 30u);
  EXPECT_EQ(e.problems, 0u) << e.problemKinds << "for example:\n"
                            << (e.firstProblems.empty() ? "" : e.firstProblems.front());
}

TEST(CrashStates, PowerLostAnywhereInAOneFileRunLosesNothing) {
  // Another design in the folder: a one-file run leaves it alone, whatever happens.
  Exploration e = explore({"one-file run", {"BB-2004 Ураган.xls", "CA-2012 Орёл.xls"}, "BB-2004 Ураган.xls"});
  EXPECT_GT(e.crashPoints, 10u);
  EXPECT_EQ(e.problems, 0u) << e.problemKinds << "for example:\n"
                            << (e.firstProblems.empty() ? "" : e.firstProblems.front());
}

// The explorer earns its keep only if it sees the faults it is for: the same
// run with the flushes a power loss depends on left out of the record.
TEST(CrashStates, TheExplorerFindsAFolderFlushLeftOut) {
  Scenario s{"folder run without folder flushes", kFolder, ""};
  s.dropFolderFlushes = true;
  Exploration e = explore(s);
  EXPECT_GT(e.problems, 0u);
  EXPECT_NE(e.problemKinds.find("is lost"), std::string::npos) << e.problemKinds;
  for (const std::string& p : e.firstProblems)
    if (p.find("is lost") != std::string::npos) {
      std::printf("[ crash  ] for example: %s\n", p.c_str());
      break;
    }
}

TEST(CrashStates, TheExplorerFindsAJournalWrittenWithoutItsFlush) {
  Scenario s{"folder run without journal flushes", kFolder, ""};
  s.dropJournalFlushes = true;
  Exploration e = explore(s);
  // A torn journal proves nothing, so no design is lost; but the new file
  // stands beside its source with nothing to tell it from a stranger's, and
  // the next run stops.
  EXPECT_GT(e.problems, 0u);
  EXPECT_NE(e.problemKinds.find("the next run failed"), std::string::npos) << e.problemKinds;
  if (!e.firstProblems.empty()) std::printf("[ crash  ] for example: %s\n", e.firstProblems.front().c_str());
}

}  // namespace
}  // namespace vexa::faults
#endif
