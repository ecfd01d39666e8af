#pragma once
// A file system that forwards to another one and fails exactly one chosen
// operation, the N-th of a run or the one of a given identity, the way a real
// disk fails: a FileError with a Russian text naming the file and an errno
// value. A failed write has written part of its bytes first, as a real one on
// a full disk has. Safe to use from several threads at once.
//
// An operation's identity names it the same way in every run of the same
// folder, whatever order threads made the operations in: its kind, its path
// with the random temporary tags it made left out and only its last folder
// kept (each run works on a fresh copy), and how many operations of that
// kind and path came before it. A run that fails nothing else meets every
// identity a complete run met.
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "automation/FileSystem.h"

namespace vexa::test {

class FailingFileSystem : public FileSystem {
 public:
  struct Operation {
    std::string kind;  // "list", "exists", "isDirectory", "status", "lock", "read", "create", "write", "flush",
                       // "close", "rename", "remove", "flushFolder"
    std::string path;  // for a rename, the name it was given
    std::string identity;
    std::string before;  // the kind of the operation the same thread made before it
  };

  // failAt: the number (from 1) of the operation to fail; 0 fails none.
  FailingFileSystem(FileSystem& real, int failAt) : real_(real), failAt_(failAt) {}
  // Fails the operation of that identity (n: its number in the run that
  // recorded it, for the errno it fails with).
  FailingFileSystem(FileSystem& real, std::string identity, int n)
      : real_(real), failAt_(n), failIdentity_(std::move(identity)) {}

  const std::vector<Operation>& operations() const { return operations_; }
  bool failed() const { return failed_; }
  const Operation& failedOperation() const { return failedOperation_; }
  // The errno the N-th operation fails with: the three a user meets most.
  static int errorFor(int n) {
    static const int kErrors[] = {ENOSPC, EIO, EACCES};
    return kErrors[n % 3];
  }

  bool exists(const std::string& path) override {
    step("exists", path);
    return real_.exists(path);
  }
  bool isDirectory(const std::string& path) override {
    step("isDirectory", path);
    return real_.isDirectory(path);
  }
  std::vector<DirectoryEntry> list(const std::string& folder) override {
    step("list", folder);
    return real_.list(folder);
  }
  std::vector<std::uint8_t> readFile(const std::string& path) override {
    step("read", path);
    return real_.readFile(path);
  }
  std::unique_ptr<OutputFile> create(const std::string& path, bool exclusive) override {
    step("create", path);
    return std::make_unique<File>(*this, path, real_.create(path, exclusive));
  }
  void rename(const std::string& from, const std::string& to) override {
    step("rename", from, to);
    real_.rename(from, to);
  }
  void remove(const std::string& path) override {
    step("remove", path);
    real_.remove(path);
  }
  void flushFolder(const std::string& folder) override {
    step("flushFolder", folder);
    real_.flushFolder(folder);
  }
  FileStatus status(const std::string& path) override {
    step("status", path);
    return real_.status(path);
  }
  std::unique_ptr<FolderLock> lockFolder(const std::string& folder) override {
    step("lock", folder);
    return real_.lockFolder(folder);
  }

 private:
  class File : public OutputFile {
   public:
    File(FailingFileSystem& fs, std::string path, std::unique_ptr<OutputFile> real)
        : fs_(fs), path_(std::move(path)), real_(std::move(real)) {}
    void write(const void* data, std::size_t size) override {
      if (fs_.next("write", path_)) {
        real_->write(data, size / 2);
        fs_.fail("Не удалось записать файл", path_);
      }
      real_->write(data, size);
    }
    void flush() override {
      fs_.step("flush", path_);
      real_->flush();
    }
    void close() override {
      fs_.step("close", path_);
      real_->close();
    }

   private:
    FailingFileSystem& fs_;
    std::string path_;
    std::unique_ptr<OutputFile> real_;
  };

  // Counts the operation; true when it is the one to fail.
  bool next(const std::string& kind, const std::string& path, const std::string& to = std::string()) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string shown = to.empty() ? path : path + " -> " + to;
    std::string key =
        kind + " " + withoutTags(lastFolder(path) + (to.empty() ? "" : " -> " + lastFolder(to)), kind == "create");
    std::string identity = key + " #" + std::to_string(++seen_[key]);
    std::string& last = lastKind_[std::this_thread::get_id()];
    operations_.push_back({kind, shown, identity, last});
    last = kind;
    bool fail = failIdentity_.empty() ? static_cast<int>(operations_.size()) == failAt_ : identity == failIdentity_;
    if (fail) failedOperation_ = operations_.back();
    return fail;
  }
  static std::string lastFolder(const std::string& path) {
    std::size_t end = path.find_last_of('/');
    if (end == std::string::npos || end == 0) return path;
    std::size_t start = path.find_last_of('/', end - 1);
    return start == std::string::npos ? path : path.substr(start + 1);
  }
  // Paths with each temporary tag this run made as "<tag>" (which design
  // a temporary belongs to depends on which thread came first); the tags of
  // files that were there before stay as they are.
  std::string withoutTags(std::string path, bool creating) {
    const std::string prefix = kTemporaryPrefix;
    for (std::size_t at = 0; (at = path.find(prefix, at)) != std::string::npos;) {
      at += prefix.size();
      if (path.size() < at + 10) break;
      std::string tag = path.substr(at, 10);
      if (!tags_.count(tag)) {
        if (!creating) continue;
        tags_.insert(tag);
      }
      path.replace(at, 10, "<tag>");
      at += 5;
    }
    return path;
  }
  void step(const std::string& kind, const std::string& path, const std::string& to = std::string()) {
    if (next(kind, path, to)) fail(kind == "read" || kind == "list" ? "Не удалось прочитать файл" : "Ошибка файла", path);
  }
  [[noreturn]] void fail(const std::string& what, const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
    }
    int e = errorFor(failAt_);
    throw FileError(what + " «" + path + "»: " + describeErrno(e), e);
  }

  FileSystem& real_;
  int failAt_;
  std::string failIdentity_;
  std::mutex mutex_;
  bool failed_ = false;
  std::vector<Operation> operations_;
  Operation failedOperation_;
  std::map<std::string, int> seen_;
  std::set<std::string> tags_;
  // A replacement is finished by one thread from start to end: the kind of
  // its operation before one that fails is that thread's last.
  std::map<std::thread::id, std::string> lastKind_;
};

}  // namespace vexa::test
