#pragma once
// A file system that forwards to another one and fails exactly one chosen
// operation, the N-th of a run, the way a real disk fails: a FileError with a
// Russian text naming the file and an errno value. A failed write has written
// part of its bytes first, as a real one on a full disk has.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "automation/FileSystem.h"

namespace vexa::test {

class FailingFileSystem : public FileSystem {
 public:
  struct Operation {
    std::string kind;  // "list", "exists", "isDirectory", "status", "lock", "read", "create", "write", "flush",
                       // "close", "rename", "remove", "flushFolder"
    std::string path;  // for a rename, the name it was given
  };

  // failAt: the number (from 1) of the operation to fail; 0 fails none.
  FailingFileSystem(FileSystem& real, int failAt) : real_(real), failAt_(failAt) {}

  const std::vector<Operation>& operations() const { return operations_; }
  bool failed() const { return failed_; }
  const Operation& failedOperation() const { return operations_.at(failAt_ - 1); }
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
    operations_.push_back({kind, to.empty() ? path : path + " -> " + to});
    return static_cast<int>(operations_.size()) == failAt_;
  }
  void step(const std::string& kind, const std::string& path, const std::string& to = std::string()) {
    if (next(kind, path, to)) fail(kind == "read" || kind == "list" ? "Не удалось прочитать файл" : "Ошибка файла", path);
  }
  [[noreturn]] void fail(const std::string& what, const std::string& path) {
    failed_ = true;
    int e = errorFor(failAt_);
    throw FileError(what + " «" + path + "»: " + describeErrno(e), e);
  }

  FileSystem& real_;
  int failAt_;
  bool failed_ = false;
  std::vector<Operation> operations_;
};

}  // namespace vexa::test
