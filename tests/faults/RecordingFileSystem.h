#pragma once
// A file system that forwards to another one and records every operation of
// a run that changes one folder on the disk: creations, truncations, writes
// with their bytes, flushes of files and of the folder, renames, removals.
// With what the folder held before, the record is all a model of the disk
// needs to say what a power loss after any of those operations may leave.
// Safe to use from several threads at once: each change is made and recorded
// under one lock, so the record holds the changes in the order the disk got
// them.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/FileSystem.h"
#include "conversion/WorkbookReplacement.h"

namespace vexa::test {

struct DiskOperation {
  enum class Kind { Create, Truncate, Write, FlushFile, Close, Rename, Remove, FlushFolder };
  Kind kind = Kind::Create;
  int file = -1;         // the file (inode) it acts on; -1 for a folder flush
  std::string name, to;  // entry names in the folder; `to` for a rename
  std::string data;      // a write's bytes
  std::size_t offset = 0;

  static DiskOperation of(Kind kind, int file = -1, std::string name = {}, std::string to = {}) {
    DiskOperation op;
    op.kind = kind;
    op.file = file;
    op.name = std::move(name);
    op.to = std::move(to);
    return op;
  }
};

class RecordingFileSystem : public ForwardingFileSystem {
 public:
  // folder: the watched folder, ending in a separator. Its files are read
  // now, through `real`, as the durable state the run starts from.
  RecordingFileSystem(FileSystem& real, std::string folder) : ForwardingFileSystem(real), folder_(std::move(folder)) {
    for (const DirectoryEntry& e : real_.list(folder_)) {
      if (e.isDirectory) continue;
      const std::vector<std::uint8_t> bytes = real_.readFile(folder_ + e.name);
      initial_[e.name] = std::string(bytes.begin(), bytes.end());
    }
    for (const auto& [name, bytes] : initial_) names_[name] = fileCount_++;
  }

  // Faults of the program under test, made here instead of in its code: the
  // record leaves out the flushes of journals, or of the folder, as if the
  // program never asked for them.
  bool dropJournalFlushes = false;
  bool dropFolderFlushes = false;

  const std::map<std::string, std::string>& initialFiles() const { return initial_; }
  // The files of initialFiles() are numbered 0.. in the order of the map.
  const std::vector<DiskOperation>& operations() const { return operations_; }
  // A change outside the watched folder (the template's, say), which no run may make.
  const std::vector<std::string>& foreignChanges() const { return foreign_; }

  // Reads, status and the folder lock pass through unrecorded: none changes
  // what a power loss can leave (the lock's file vanishes with its process).

  std::unique_ptr<OutputFile> create(const std::string& path, bool exclusive) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<OutputFile> real = real_.create(path, exclusive);
    std::string name;
    if (!watched(path, "create", name)) return real;
    int file;
    auto it = names_.find(name);
    if (it != names_.end()) {
      file = it->second;  // opened with truncation: the same file, emptied
      add(DiskOperation::of(DiskOperation::Kind::Truncate, file, name));
    } else {
      file = fileCount_++;
      names_[name] = file;
      add(DiskOperation::of(DiskOperation::Kind::Create, file, name));
    }
    return std::make_unique<File>(*this, std::move(real), file, isJournalName(name));
  }
  void rename(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(mutex_);
    real_.rename(from, to);
    std::string fromName, toName;
    if (!watched(from, "rename", fromName) || !watched(to, "rename", toName)) return;
    int file = names_.at(fromName);
    names_.erase(fromName);
    names_[toName] = file;
    add(DiskOperation::of(DiskOperation::Kind::Rename, file, fromName, toName));
  }
  void remove(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    real_.remove(path);
    std::string name;
    if (!watched(path, "remove", name)) return;
    int file = names_.at(name);
    names_.erase(name);
    add(DiskOperation::of(DiskOperation::Kind::Remove, file, name));
  }
  void flushFolder(const std::string& folder) override {
    std::lock_guard<std::mutex> lock(mutex_);
    real_.flushFolder(folder);
    if (folder != folder_) return;  // a folder nothing is changed in
    if (!dropFolderFlushes) add(DiskOperation::of(DiskOperation::Kind::FlushFolder));
  }

 private:
  class File : public OutputFile {
   public:
    File(RecordingFileSystem& fs, std::unique_ptr<OutputFile> real, int file, bool journal)
        : fs_(fs), real_(std::move(real)), file_(file), journal_(journal) {}
    void write(const void* data, std::size_t size) override {
      std::lock_guard<std::mutex> lock(fs_.mutex_);
      real_->write(data, size);
      DiskOperation op = DiskOperation::of(DiskOperation::Kind::Write, file_);
      op.data.assign(static_cast<const char*>(data), size);
      op.offset = written_;
      written_ += size;
      fs_.add(std::move(op));
    }
    void flush() override {
      std::lock_guard<std::mutex> lock(fs_.mutex_);
      real_->flush();
      if (!(journal_ && fs_.dropJournalFlushes)) fs_.add(DiskOperation::of(DiskOperation::Kind::FlushFile, file_));
    }
    void close() override {
      std::lock_guard<std::mutex> lock(fs_.mutex_);
      real_->close();
      fs_.add(DiskOperation::of(DiskOperation::Kind::Close, file_));
    }

   private:
    RecordingFileSystem& fs_;
    std::unique_ptr<OutputFile> real_;
    int file_;
    bool journal_;
    std::size_t written_ = 0;
  };

  bool watched(const std::string& path, const char* what, std::string& name) {
    if (folderOf(path) != folder_) {
      foreign_.push_back(std::string(what) + " " + path);
      return false;
    }
    name = fileNameOf(path);
    return true;
  }
  void add(DiskOperation op) { operations_.push_back(std::move(op)); }

  std::string folder_;
  std::mutex mutex_;  // over every change and its record
  std::map<std::string, std::string> initial_;
  std::map<std::string, int> names_;  // the folder's entries as the run sees them
  int fileCount_ = 0;
  std::vector<DiskOperation> operations_;
  std::vector<std::string> foreign_;
};

}  // namespace vexa::test
