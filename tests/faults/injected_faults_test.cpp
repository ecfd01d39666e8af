// A folder run through a file system that fails its N-th operation, for every
// N until a run gets through: whatever fails, no design is lost, the template
// is untouched, nothing temporary stays behind, and the failure ends the run
// with an error, except a failed removal of an old workbook, which the run
// passes over with a warning.
#ifndef _WIN32
#include "automation/Spreadsheet.h"
#include "conversion/ConversionRun.h"
#include "tests/faults/FailingFileSystem.h"
#include "tests/faults/Support.h"

namespace vexa::faults {
namespace {

class RecordingHost : public RunHost {
 public:
  void runStarted() override {}
  void runEnded() override { ended = true; }
  void showCurrentFile(const std::string&) override {}
  void setProgressMaximum(int) override {}
  void setProgress(int) override {}
  void processPendingEvents() override {}
  bool abortRequested() override { return false; }
  void warn(const std::string& message) override { warnings.push_back(message); }
  std::vector<std::string> warnings;
  bool ended = false;
};

struct Outcome {
  bool threw = false;
  std::string error;
  std::vector<std::string> warnings;
  test::FailingFileSystem::Operation failed;
  std::string before;  // the kind of the operation before the failed one
  bool didFail = false;
  int operations = 0;
};

Outcome runFailingAt(const fs::path& folder, const fs::path& templatePath, int failAt) {
  test::FailingFileSystem files(localFileSystem(), failAt);
  RecordingHost host;
  RunRequest request;
  request.folderText = folder.string();
  request.templatePath = templatePath.string();
  EmbeddedLauncher launcher(files, Locale::russian());
  Outcome o;
  try {
    runConversion(request, host, launcher, files, Locale::russian());
  } catch (const std::exception& e) {
    o.threw = true;
    o.error = e.what();
  }
  EXPECT_TRUE(host.ended) << "the host was not put back to idle";
  o.warnings = host.warnings;
  o.didFail = files.failed();
  if (o.didFail) {
    o.failed = files.failedOperation();
    if (failAt > 1) o.before = files.operations()[failAt - 2].kind;
  }
  o.operations = static_cast<int>(files.operations().size());
  return o;
}

// The designs: renamed ones, one already in the normalised form (replaced in
// place), one with a short name, one with an upper-case extension.
const std::vector<std::string> kDesigns = {"BB-2004 Ураган.xls", "BB-2007-Молния.xls", "A.xls",
                                           "bb-2002 Бора.XLS", "2001-BO Бриз.xls"};

TEST(InjectedFaults, EveryFailingOperationOfAFolderRunLosesNothing) {
  TempDir plans;
  std::vector<Design> plan = planOf(copyDesigns(plans, "plan", kDesigns));
  ASSERT_EQ(plan.size(), kDesigns.size());
  const std::string templateBytes = readBytes(kTemplate);

  int n = 1;
  int errors = 0, warned = 0;
  for (;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    TempDir dir;
    fs::path folder = copyDesigns(dir, "fleet", kDesigns);
    // The template lives elsewhere, as in the program's folder.
    fs::create_directory(dir / "bin");
    fs::copy_file(kTemplate, dir / "bin" / kTemplateFileName);
    Outcome o = runFailingAt(folder, dir / "bin" / kTemplateFileName, n);
    if (!o.didFail) {
      // Past the run's last operation: this run is the complete one.
      EXPECT_FALSE(o.threw) << o.error;
      FolderState s = expectNothingLost(folder, plan);
      EXPECT_EQ(s.both, 0);
      EXPECT_TRUE(s.journals.empty() && s.temporaries.empty());
      break;
    }
    SCOPED_TRACE(o.failed.kind + " " + o.failed.path);
    EXPECT_TRUE(readBytes(dir / "bin" / kTemplateFileName) == templateBytes) << "the template changed";

    const bool removalOfSource =
        o.failed.kind == "remove" &&
        std::any_of(plan.begin(), plan.end(), [&](const Design& d) { return o.failed.path == (folder / d.oldName).string(); });
    const bool removalOfJournal = o.failed.kind == "remove" && isJournalName(fs::path(o.failed.path).filename().string());
    // The folder not flushed after the rename, or after the removal of the
    // old workbook: the run stops, the journal stays to let the next one
    // finish (a flush after the engine's own rename has no journal).
    const bool flushAfterRename = o.failed.kind == "flushFolder" && o.before == "rename";
    const bool flushAfterRemoval = o.failed.kind == "flushFolder" && o.before == "remove";
    if (removalOfSource || removalOfJournal) {
      // The converted design is safe; the run goes on and says so.
      EXPECT_FALSE(o.threw) << o.error;
      EXPECT_EQ(o.warnings.size(), 1u);
      if (!o.warnings.empty()) {
        EXPECT_NE(o.warnings[0].find(o.failed.path), std::string::npos) << o.warnings[0];
      }
      ++warned;
    } else {
      EXPECT_TRUE(o.threw) << "the failure was reported as a success";
      // A Russian error naming a file.
      auto open = o.error.find("«");
      EXPECT_TRUE(open != std::string::npos && o.error.find("»", open) != std::string::npos) << o.error;
      EXPECT_TRUE(o.error.find_first_of("\xD0\xD1") != std::string::npos) << o.error;  // Cyrillic in UTF-8
      ++errors;
    }

    FolderState s = expectNothingLost(folder, plan);
    EXPECT_TRUE(s.temporaries.empty()) << "a temporary was left: " << s.temporaries.front();
    // Old and new side by side only where the old one could not be removed;
    // its journal stays with it, so that the next run can finish the job.
    const bool journalKept = removalOfSource || removalOfJournal || flushAfterRemoval ||
                             (flushAfterRename && !s.journals.empty());
    EXPECT_EQ(s.both, removalOfSource || (flushAfterRename && journalKept) ? 1 : 0);
    EXPECT_EQ(s.journals.size(), journalKept ? 1u : 0u);
    if (journalKept) {
      Outcome again = runFailingAt(folder, dir / "bin" / kTemplateFileName, 0);
      EXPECT_FALSE(again.threw) << again.error;
      FolderState after = expectNothingLost(folder, plan);
      EXPECT_EQ(after.both, 0);
      EXPECT_TRUE(after.journals.empty() && after.temporaries.empty());
    }
    if (::testing::Test::HasFailure()) break;  // one failing N tells enough
  }
  std::printf("[ faults ] %d operations failed one at a time: %d ended with an error, %d with a warning\n", n - 1,
              errors, warned);
  EXPECT_GT(n, 50) << "a folder run of five designs has more operations than that";
}

// The run after an interrupted one, failing its N-th operation for every N:
// the folder holds a design left old and new with its journal, a stale
// temporary and converted designs. Finishing the job may fail anywhere; no
// design is lost, and a clean run afterwards still finishes it.
TEST(InjectedFaults, EveryFailingOperationOfTheRecoveringRunLosesNothing) {
  TempDir plans;
  std::vector<Design> plan = planOf(copyDesigns(plans, "plan", kDesigns));
  const std::string interrupted = "BB-2004 Ураган.xls";

  // Where a clean run removes that design's old file.
  int removal = 0;
  {
    TempDir dir;
    fs::path folder = copyDesigns(dir, "fleet", kDesigns);
    test::FailingFileSystem probe(localFileSystem(), 0);
    RecordingHost host;
    RunRequest request;
    request.folderText = folder.string();
    request.templatePath = kTemplate.string();
    EmbeddedLauncher launcher(probe, Locale::russian());
    runConversion(request, host, launcher, probe, Locale::russian());
    for (std::size_t i = 0; i < probe.operations().size(); ++i)
      if (probe.operations()[i].kind == "remove" && probe.operations()[i].path == (folder / interrupted).string())
        removal = static_cast<int>(i) + 1;
  }
  ASSERT_GT(removal, 0);

  int n = 1, errors = 0, warned = 0;
  for (;; ++n) {
    SCOPED_TRACE("operation " + std::to_string(n));
    TempDir dir;
    fs::path folder = copyDesigns(dir, "fleet", kDesigns);
    Outcome first = runFailingAt(folder, kTemplate, removal);
    ASSERT_FALSE(first.threw) << first.error;
    writeBytes(folder / ".~vexaconv-0000000000.tmp", "the half of a save");
    FolderState before = expectNothingLost(folder, plan);
    ASSERT_EQ(before.both, 1);
    ASSERT_EQ(before.journals.size(), 1u);

    Outcome o = runFailingAt(folder, kTemplate, n);
    if (!o.didFail) {
      EXPECT_FALSE(o.threw) << o.error;
      FolderState s = expectNothingLost(folder, plan);
      EXPECT_EQ(s.both, 0);
      EXPECT_TRUE(s.journals.empty() && s.temporaries.empty());
      break;
    }
    SCOPED_TRACE(o.failed.kind + " " + o.failed.path);
    // The recovery passes over a removal it could not make, or not make
    // durable, with a warning; the journal keeps the proof.
    const bool recoveryRemoval = o.failed.kind == "remove" || (o.failed.kind == "flushFolder" && o.before == "remove" &&
                                                               o.warnings.size() == 1);
    if (recoveryRemoval) {
      EXPECT_FALSE(o.threw) << o.error;
      EXPECT_FALSE(o.warnings.empty());
      ++warned;
    } else {
      EXPECT_TRUE(o.threw) << "the failure was reported as a success";
      ++errors;
    }
    expectNothingLost(folder, plan);
    Outcome again = runFailingAt(folder, kTemplate, 0);
    EXPECT_FALSE(again.threw) << again.error;
    FolderState after = expectNothingLost(folder, plan);
    EXPECT_EQ(after.both, 0);
    EXPECT_TRUE(after.journals.empty() && after.temporaries.empty());
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("[ faults ] recovering run: %d operations failed one at a time: %d ended with an error, %d with a warning\n",
              n - 1, errors, warned);
}

}  // namespace
}  // namespace vexa::faults
#endif
