#pragma once
// Puts a converted design in its source's place: the filled template is saved
// under the new name first, and only then is the source removed. At no moment
// is the folder without one complete copy of the design.
#include <string>

namespace vexa {

class FileSystem;
class Spreadsheet;
class RunHost;

class WorkbookReplacement {
 public:
  // What the new name's path holds before the save.
  enum class Target {
    Free,      // nothing: saved beside the source, then the source goes
    Source,    // the source itself: replaced in place, nothing removed
    Stranger,  // another file: never overwritten
  };

  WorkbookReplacement(FileSystem& files, std::string sourcePath, std::string targetPath);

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

  // The source and the target are one file (same name, or names that differ
  // only in letter case on a file system that ignores it).
  bool inPlace() const { return inPlace_; }

 private:
  FileSystem& files_;
  std::string sourcePath_;
  std::string targetPath_;
  bool inPlace_ = false;
};

// Two paths name the same file as far as the file system's contents tell:
// the same text, or the same text but for letter case with identical bytes.
bool sameFile(FileSystem& files, const std::string& a, const std::string& b);

}  // namespace vexa
