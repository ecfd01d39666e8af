// A folder run through a file system that fails one of its operations, for
// every operation a complete run makes: whatever fails, no design is lost,
// the template is untouched, nothing temporary stays behind, and the failure
// ends the run with an error, except a failed removal of an old workbook,
// which the run passes over with a warning. Each run once with every
// replacement finished before the next design, once with replacements
// finished on other threads while the run goes on, and once with designs
// converted side by side as well.
#ifndef _WIN32
#include "automation/Spreadsheet.h"
#include "conversion/ConversionRun.h"
#include "tests/faults/FailingFileSystem.h"
#include "tests/faults/Support.h"

namespace vexa::faults {
namespace {


struct Outcome {
  bool threw = false;
  std::string error;
  std::vector<std::string> warnings;
  test::FailingFileSystem::Operation failed;
  std::string before;  // the kind of the operation its thread made before the failed one
  bool didFail = false;
  int operations = 0;
};

// Which operation fails: none, or the one of that identity (n: its number in
// the complete run, which picks its errno).
struct Failure {
  std::string identity;
  int n = 0;
};

struct Mode {
  const char* name;
  int commitsInFlight;
  int jobs;
};
const Mode kModes[] = {{"one replacement at a time", 0, 1},
                       {"replacements in flight", kDefaultCommitsInFlight, 1},
                       {"designs side by side", kDefaultCommitsInFlight, 4}};

std::vector<test::FailingFileSystem::Operation> recordedOperations;  // of the last run

Outcome runFailing(const fs::path& folder, const fs::path& templatePath, const Failure& failure, const Mode& mode) {
  test::FailingFileSystem files(localFileSystem(), failure.identity, failure.n);
  QuietHost host;
  const RunRequest request = folderRunRequest(folder, templatePath, mode.commitsInFlight, mode.jobs);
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
    o.before = o.failed.before;
  }
  o.operations = static_cast<int>(files.operations().size());
  recordedOperations = files.operations();
  return o;
}

// The operations of a complete run of a fresh copy of the designs.
std::vector<test::FailingFileSystem::Operation> operationsOfACompleteRun(const Mode& mode,
                                                                          const std::vector<std::string>& designs) {
  TempDir dir;
  fs::path folder = copyDesigns(dir, "fleet", designs);
  fs::create_directory(dir / "bin");
  fs::copy_file(kTemplate, dir / "bin" / kTemplateFileName);
  Outcome o = runFailing(folder, dir / "bin" / kTemplateFileName, {}, mode);
  EXPECT_FALSE(o.threw) << o.error;
  return recordedOperations;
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

  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const auto operations = operationsOfACompleteRun(mode, kDesigns);
    int errors = 0, warned = 0;
    for (std::size_t i = 0; i < operations.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      SCOPED_TRACE("operation " + std::to_string(n) + ": " + operations[i].identity);
      TempDir dir;
      fs::path folder = copyDesigns(dir, "fleet", kDesigns);
      // The template lives elsewhere, as in the program's folder.
      fs::create_directory(dir / "bin");
      fs::copy_file(kTemplate, dir / "bin" / kTemplateFileName);
      Outcome o = runFailing(folder, dir / "bin" / kTemplateFileName, {operations[i].identity, n}, mode);
      ASSERT_TRUE(o.didFail) << "the operation was not made again";
      SCOPED_TRACE(o.failed.kind + " " + o.failed.path);
      EXPECT_TRUE(readBytes(dir / "bin" / kTemplateFileName) == templateBytes) << "the template changed";

      const bool removalOfSource =
          o.failed.kind == "remove" && std::any_of(plan.begin(), plan.end(), [&](const Design& d) {
            return o.failed.path == (folder / d.oldName).string();
          });
      const bool removalOfJournal =
          o.failed.kind == "remove" && isJournalName(fs::path(o.failed.path).filename().string());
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
      // A design counts once its replacement is durable, and every one that
      // is counts (unless the list itself is what failed, or the flush that
      // makes a replacement durable).
      if (o.failed.path.find("Флот.Ini") == std::string::npos && o.failed.kind != "flushFolder")
        expectListNamesTheConverted(folder, plan);
      // Old and new side by side only where the old one could not be removed;
      // its journal stays with it, so that the next run can finish the job.
      // A folder flush is shared by the replacements finishing together, so
      // its failure leaves each of them where it was: every one renamed old
      // and new with its journal, every one whose old file went with its
      // journal alone (a flush after the engine's own rename has no journal).
      if (o.failed.kind == "flushFolder") {
        EXPECT_LE(static_cast<std::size_t>(s.both), s.journals.size());
        if (flushAfterRename && !s.journals.empty()) {
          EXPECT_GE(s.both, 1);
        }
        if (flushAfterRemoval) {
          EXPECT_EQ(s.both, 0);
        }
        if (!flushAfterRename && !flushAfterRemoval) {
          EXPECT_TRUE(s.journals.empty());
        }
      } else {
        const bool kept = removalOfSource || removalOfJournal;
        EXPECT_EQ(s.both, removalOfSource ? 1 : 0);
        EXPECT_EQ(s.journals.size(), kept ? 1u : 0u);
      }
      if (!s.journals.empty()) {
        Outcome again = runFailing(folder, dir / "bin" / kTemplateFileName, {}, mode);
        EXPECT_FALSE(again.threw) << again.error;
        FolderState after = expectNothingLost(folder, plan);
        EXPECT_EQ(after.both, 0);
        EXPECT_TRUE(after.journals.empty() && after.temporaries.empty());
      }
      if (::testing::Test::HasFailure()) break;  // one failing operation tells enough
    }
    std::printf("[ faults ] %s: %zu operations failed one at a time: %d ended with an error, %d with a warning\n",
                mode.name, operations.size(), errors, warned);
    std::fflush(stdout);  // before the next fork, which would print it again
    EXPECT_GT(operations.size(), 50u) << "a folder run of five designs has more operations than that";
    if (::testing::Test::HasFailure()) break;
  }
}

// The run after an interrupted one, failing each of its operations in turn:
// the folder holds a design left old and new with its journal, a stale
// temporary and converted designs. Finishing the job may fail anywhere; no
// design is lost, and a clean run afterwards still finishes it.
TEST(InjectedFaults, EveryFailingOperationOfTheRecoveringRunLosesNothing) {
  TempDir plans;
  std::vector<Design> plan = planOf(copyDesigns(plans, "plan", kDesigns));
  const std::string interrupted = "BB-2004 Ураган.xls";

  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    // Where a clean run removes that design's old file.
    std::string removal;
    for (const auto& op : operationsOfACompleteRun(mode, kDesigns))
      if (op.kind == "remove" && fs::path(op.path).filename() == interrupted) removal = op.identity;
    ASSERT_FALSE(removal.empty());

    // The folder the interrupted run leaves, and the operations of the run after it.
    auto interruptedFolder = [&](const TempDir& dir) {
      fs::path folder = copyDesigns(dir, "fleet", kDesigns);
      Outcome first = runFailing(folder, kTemplate, {removal, 1}, mode);
      EXPECT_FALSE(first.threw) << first.error;
      writeBytes(folder / ".~vexaconv-0000000000.tmp", "the half of a save");
      FolderState before = expectNothingLost(folder, plan);
      EXPECT_EQ(before.both, 1);
      EXPECT_EQ(before.journals.size(), 1u);
      // Under a name of its own for every copy, so that each run makes the same operations.
      if (!before.journals.empty()) fs::rename(folder / before.journals[0], folder / ".~vexaconv-1111111111.journal");
      return folder;
    };
    std::vector<test::FailingFileSystem::Operation> operations;
    {
      TempDir dir;
      fs::path folder = interruptedFolder(dir);
      Outcome clean = runFailing(folder, kTemplate, {}, mode);
      ASSERT_FALSE(clean.threw) << clean.error;
      operations = recordedOperations;
      FolderState s = expectNothingLost(folder, plan);
      EXPECT_EQ(s.both, 0);
      EXPECT_TRUE(s.journals.empty() && s.temporaries.empty());
    }

    int errors = 0, warned = 0;
    for (std::size_t i = 0; i < operations.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      SCOPED_TRACE("operation " + std::to_string(n) + ": " + operations[i].identity);
      TempDir dir;
      fs::path folder = interruptedFolder(dir);
      Outcome o = runFailing(folder, kTemplate, {operations[i].identity, n}, mode);
      ASSERT_TRUE(o.didFail) << "the operation was not made again";
      SCOPED_TRACE(o.failed.kind + " " + o.failed.path);
      // The recovery passes over a removal it could not make, or not make
      // durable, with a warning; the journal keeps the proof.
      const bool recoveryRemoval =
          o.failed.kind == "remove" ||
          (o.failed.kind == "flushFolder" && o.before == "remove" && o.warnings.size() == 1);
      if (recoveryRemoval) {
        EXPECT_FALSE(o.threw) << o.error;
        EXPECT_FALSE(o.warnings.empty());
        ++warned;
      } else {
        EXPECT_TRUE(o.threw) << "the failure was reported as a success";
        ++errors;
      }
      expectNothingLost(folder, plan);
      Outcome again = runFailing(folder, kTemplate, {}, mode);
      EXPECT_FALSE(again.threw) << again.error;
      FolderState after = expectNothingLost(folder, plan);
      EXPECT_EQ(after.both, 0);
      EXPECT_TRUE(after.journals.empty() && after.temporaries.empty());
      if (::testing::Test::HasFailure()) break;
    }
    std::printf(
        "[ faults ] recovering run, %s: %zu operations failed one at a time: %d ended with an error, %d with a "
        "warning\n",
        mode.name, operations.size(), errors, warned);
    std::fflush(stdout);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace vexa::faults
#endif
