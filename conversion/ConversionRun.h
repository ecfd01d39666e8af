#pragma once
// The conversion run behind the Run button and the command line.
#include <string>

#include "automation/Variant.h"
#include "conversion/RunHost.h"

namespace vexa {

class FileSystem;
class SpreadsheetLauncher;

inline constexpr const char* kTemplateFileName = "M-Vexa403.xls";
inline constexpr const char* kFleetListFileName = "Флот.Ini";

// Replacements put in their sources' places together, by default.
inline constexpr int kDefaultCommitBatch = 8;

struct RunRequest {
  bool oneFile = false;      // rbFile checked when the run started
  std::string fileName;      // what the file field yields (one-file runs)
  std::string folderText;    // the folder field's text (folder runs)
  std::string templatePath;  // program folder + kTemplateFileName
  // Everything up to the save, in memory only: each design is reported through
  // RunHost::designConverted and its workbooks closed unsaved; no fleet list
  // is written and no file is saved or removed.
  bool dryRun = false;
  // How many designs' replacements may be finishing (flushed, renamed, their
  // sources removed) on other threads while the run converts the next ones.
  // 0: each replacement is finished before the next design is opened.
  int commitsInFlight = 0;
  // How many of those are put in their sources' places together, sharing
  // the flushes of their folder (at most commitsInFlight). A design counts
  // once its batch is through, so a slow application takes 1.
  int commitBatch = kDefaultCommitBatch;
  // Designs converted side by side, each by an instance of the application
  // of its own, when the launcher's instances allow it (the embedded engine
  // does; a real spreadsheet application does not), for real runs only.
  // What the host sees is as with one: every call in the file list's order.
  int jobs = 1;
};

// What the window and the command line let finish at once: enough that a
// slow disk's flushes overlap, few enough that open files stay few.
inline constexpr int kDefaultCommitsInFlight = 32;

struct RunSummary {
  int converted = 0;
  int skipped = 0;  // entries that are not designs (the template itself, folders)
  bool aborted = false;
};

// An entry name a folder run takes for a workbook: "*.xls", letter case ignored.
bool matchesWorkbookPattern(const std::string& name);

// Converts what the request names. Returns when the run has ended; an error
// that ends it propagates to the caller after the host is back to idle, the
// fleet list is closed with the lines written so far and the application ended.
RunSummary runConversion(const RunRequest& request, RunHost& host, SpreadsheetLauncher& launcher,
                         FileSystem& files, const Locale& locale);

}  // namespace vexa
