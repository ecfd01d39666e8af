/*
 * Keeps file contents as byte vectors in one map keyed by path text, with no folder entries of
 * their own. Reads return copies, while writes gather in an output object that shares the map and
 * must be closed for its bytes to count. A missing file raises FileError with ENOENT.
 */
#pragma once
// A file system in memory for the fuzz targets: no disk traffic per input.
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "automation/FileSystem.h"

namespace vexa::fuzz {

class MemoryFileSystem : public FileSystem {
 public:
  // Keys match byte for byte, so paths differing only in letter case are two files.
  std::map<std::string, std::vector<std::uint8_t>> files;

  bool exists(const std::string& path) override { return files.count(path) != 0; }
  bool isDirectory(const std::string&) override { return false; }
  std::vector<DirectoryEntry> list(const std::string& folder) override {
    std::vector<DirectoryEntry> out;
    // Scans the whole map; `folder` must be spelled exactly as folderOf() returns it.
    for (const auto& [path, data] : files)
      if (folderOf(path) == folder) out.push_back({fileNameOf(path), false});
    return out;
  }
  std::vector<std::uint8_t> readFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) throw FileError(path + ": " + describeErrno(ENOENT), ENOENT);
    return it->second;
  }
  std::unique_ptr<OutputFile> create(const std::string& path, bool exclusive) override {
    if (exclusive && exists(path)) throw FileError(path + ": " + describeErrno(EEXIST), EEXIST);
    // Makes a new name visible at once as an empty file; an existing one keeps its old bytes until
    // close().
    files[path];
    return std::make_unique<Output>(*this, path);
  }
  void rename(const std::string& from, const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) throw FileError(from + ": " + describeErrno(ENOENT), ENOENT);
    // Taken out before the erase destroys the entry, so renaming a path to itself keeps its data.
    std::vector<std::uint8_t> data = std::move(it->second);
    files.erase(it);
    files[to] = std::move(data);
  }
  void remove(const std::string& path) override {
    if (files.erase(path) == 0) throw FileError(path + ": " + describeErrno(ENOENT), ENOENT);
  }
  void flushFolder(const std::string&) override {}

 private:
  // Written data lands in the map only on close, as a real file counts only then.
  class Output : public OutputFile {
   public:
    Output(MemoryFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    void write(const void* data, std::size_t size) override {
      const auto* p = static_cast<const std::uint8_t*>(data);
      buffer_.insert(buffer_.end(), p, p + size);
    }
    void flush() override {}
    void close() override { fs_.files[path_] = std::move(buffer_); }

   private:
    // The file system must outlive its open outputs.
    MemoryFileSystem& fs_;
    std::string path_;
    std::vector<std::uint8_t> buffer_;
  };
};

}  // namespace vexa::fuzz
