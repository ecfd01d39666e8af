#pragma once
// Puts a converted design in its source's place: the filled template is saved
// under the new name first, and only then is the source removed. At no moment
// is the folder without one complete copy of the design.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace vexa {

class FileSystem;
class OutputFile;
class Spreadsheet;
class RunHost;

class WorkbookReplacement {
 public:
  // What the new name's path holds before the save.
  enum class Target {
    Free,      // nothing: saved beside the source, then the source goes
    Source,    // the source itself: replaced in place, nothing removed
    Stranger,  // another file: never overwritten
    Leftover,  // the converted workbook of an interrupted replacement of this
               // very source, as its journal proves: replaced again
  };

  WorkbookReplacement(FileSystem& files, std::string sourcePath, std::string targetPath);
  // A replacement prepared and never finished takes its temporary with it.
  ~WorkbookReplacement();
  WorkbookReplacement(const WorkbookReplacement&) = delete;
  WorkbookReplacement& operator=(const WorkbookReplacement&) = delete;

  const std::string& sourcePath() const { return sourcePath_; }
  const std::string& targetPath() const { return targetPath_; }

  // Looks at the target's path now; no change on disk.
  Target inspect();
  // Throws a Russian error naming both files when the target is a stranger.
  void check();
  static std::string strangerMessage(const std::string& sourcePath, const std::string& targetPath);
  // Saves the active workbook (the filled template) under the target path and
  // closes it, then removes the source unless it was replaced in place. A
  // failed removal is reported through the host and does not stop the run.
  void commit(Spreadsheet& app, RunHost& host);

  // commit() in two halves, so that the wait for the disk can be another
  // thread's. prepare() checks the target and saves the active workbook to a
  // temporary beside it, written but not flushed, and closes the workbook:
  // nothing on disk but that temporary has changed. finish() flushes it and
  // puts it in the source's place as commit() does, from any one thread, with
  // what the host should hear (a failed removal) in `warnings`. Throws as
  // commit() does, leaving the source and any earlier target as they were.
  void prepare(Spreadsheet& app);
  void finish(std::vector<std::string>& warnings);

  // finish() in two halves again, so that several replacements share the
  // flushes of their folder. writeJournal() makes the temporary durable
  // and writes and flushes the journal (nothing for one in place), and
  // throws as finish() does. finishTogether() then takes the replacements
  // of `batch` through the rest at once: one flush of each folder before
  // the renames, one after them, one after the removals of the sources.
  // Each still takes every step of its own in the order finish() does; each
  // gets its own outcome, in `errors` (null: it is in its source's place)
  // and `warnings`, by position in `batch`. One whose error is set on entry
  // (its writeJournal() failed) is left alone. The replacements of a batch
  // share no name.
  void writeJournal();
  static void finishTogether(const std::vector<WorkbookReplacement*>& batch,
                             std::vector<std::vector<std::string>>& warnings,
                             std::vector<std::exception_ptr>& errors);
  // prepare() without its check, for a design converted ahead of its turn
  // on another thread: check() must come, in turn, before finish().
  void saveTemporary(Spreadsheet& app);
  // The temporary of a prepared replacement that will not be finished goes.
  void abandon() noexcept;

  // The temporary and the journal this replacement writes beside the target
  // (empty before commit()); for tests.
  const std::string& temporaryPath() const { return temporaryPath_; }
  const std::string& journalPath() const { return journalPath_; }

  // The source and the target are one file (same name, or names that differ
  // only in letter case on a file system that ignores it).
  bool inPlace() const { return inPlace_; }

 private:
  FileSystem& files_;
  std::string sourcePath_;
  std::string targetPath_;
  bool inPlace_ = false;
  std::vector<std::string> leftoverJournals_;  // journals that proved the target ours
  std::string temporaryPath_, journalPath_, tag_;
  std::unique_ptr<OutputFile> pending_;  // the prepared temporary, still open
  bool prepared_ = false, finished_ = false;
  bool journalWritten_ = false;

  // Before the rename, the replacement is given up: its temporary and
  // journal go, and the error names the new file.
  std::exception_ptr giveUp(const std::exception& cause);
};

// The names of the files a run keeps beside the designs for a moment: the
// engine's temporary save (".~vexaconv-" + ten of [0-9a-z] + ".tmp") and a
// replacement's journal (the same with ".journal"). Neither matches "*.xls".
bool isTemporaryName(const std::string& fileName);
bool isJournalName(const std::string& fileName);

// A deterministic 64-bit hash (word-at-a-time, fixed constants, the same on
// every machine): tells the bytes a run wrote from any other file's.
std::uint64_t contentHash(const std::vector<std::uint8_t>& bytes);

// The same hash of bytes given in pieces of any sizes, in order.
class ContentHasher {
 public:
  ContentHasher();
  void add(const std::uint8_t* data, std::size_t size);
  std::uint64_t value() const;  // of everything added so far

 private:
  void blocks(const std::uint8_t* data, std::size_t size);  // whole 32-byte blocks
  std::uint64_t a_, b_, c_, d_;
  std::uint8_t block_[32];
  std::size_t pending_ = 0;  // bytes of block_ not yet hashed
  std::size_t total_ = 0;
};

// Finishes in `folder` (ending in a separator, or empty for the working
// folder) what a run killed in the middle of a replacement left: removes
// stale temporaries, and removes a source whose converted workbook its
// journal proves complete. With `onlyFile` (a file name) only the journals
// whose source or new file it is are acted on (a torn journal, which proves
// nothing, always goes). Failures to remove are warnings; a folder that
// cannot be listed is an error.
// Returns the replacements it found finished, the source's removal included.
struct FinishedReplacement {
  std::string sourceName, targetName;
};
std::vector<FinishedReplacement> recoverInterruptedReplacements(FileSystem& files, const std::string& folder,
                                                                RunHost& host,
                                                                const std::string& onlyFile = std::string());

// Two paths name the same file as far as the file system's contents tell:
// the same text, or the same text but for letter case with identical bytes.
bool sameFile(FileSystem& files, const std::string& a, const std::string& b);

}  // namespace vexa
