#pragma once
// The file-system seam: every file operation of the engine and of a run goes
// through it, so that tests can fail any one of them and check nothing is lost.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {

// An input/output failure; the text is Russian and names the file.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, int errorNumber = 0)
      : std::runtime_error(message), errorNumber_(errorNumber) {}
  int errorNumber() const { return errorNumber_; }  // errno-like, 0 when unknown
 private:
  int errorNumber_;
};

struct DirectoryEntry {
  std::string name;  // without folder, UTF-8
  bool isDirectory = false;
};

// A file being written. close() must be called for the data to count; the
// destructor of an unclosed file only releases it.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual void write(const void* data, std::size_t size) = 0;
  virtual void flush() = 0;  // to stable storage (fsync)
  virtual void close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual bool exists(const std::string& path) = 0;  // a file or folder is there
  virtual bool isDirectory(const std::string& path) = 0;
  // Entries of a folder in the order the file system returns them, without "." and "..".
  virtual std::vector<DirectoryEntry> list(const std::string& folder) = 0;
  virtual std::vector<std::uint8_t> readFile(const std::string& path) = 0;
  // The file handed to `piece` in order, a piece at a time, so that it need
  // not be held whole; one operation, as readFile is. By default read whole.
  virtual void readFileInPieces(const std::string& path,
                                const std::function<void(const std::uint8_t* data, std::size_t size)>& piece) {
    std::vector<std::uint8_t> bytes = readFile(path);
    piece(bytes.data(), bytes.size());
  }
  // exclusive: fail when the file exists (for temporary names).
  virtual std::unique_ptr<OutputFile> create(const std::string& path, bool exclusive = false) = 0;
  // Replaces `to` atomically when it exists.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  virtual void remove(const std::string& path) = 0;
};

// The real file system of the machine.
FileSystem& localFileSystem();

// Russian text of an errno value ("нет такого файла или каталога", ...).
std::string describeErrno(int errorNumber);

// This program's temporary files beside a user's: hidden, never "*.xls",
// ".~vexaconv-" + ten of [0-9a-z] + a suffix (".tmp" for saves, ".journal"),
// so that a run can tell the ones a killed run left from anybody's files.
inline constexpr const char kTemporaryPrefix[] = ".~vexaconv-";
std::string randomTemporaryTag();  // distinct on every call within a process
bool hasTemporaryName(const std::string& fileName, const std::string& suffix);

// Path helpers on the platform's separator ('/' here, '\\' on Windows).
char pathSeparator();
std::string folderOf(const std::string& path);    // up to and including the last separator
std::string fileNameOf(const std::string& path);  // after the last separator

}  // namespace vexa
