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
  // Without folder, as the folder holds it: UTF-8, except on Linux media
  // written elsewhere, whose bytes fileNameText() reads as text.
  std::string name;
  bool isDirectory = false;
};

// What a run must know of a name before it replaces the file behind it.
struct FileStatus {
  bool exists = false;        // the name leads to a file or folder (through a link too)
  bool isDirectory = false;
  bool symbolicLink = false;  // the name itself is a symbolic link, dangling or not
  bool readOnly = false;      // marked so: no write permission bit, or the read-only attribute
  bool inUse = false;         // open in another program that forbids removing it (Windows)
  unsigned links = 1;         // names the file has (hard links)
  // Equal for two names of one file; both 0 when the file system does not tell.
  std::uint64_t volume = 0, fileId = 0;
  bool sameFileAs(const FileStatus& other) const {
    return exists && other.exists && (volume | fileId) != 0 && volume == other.volume && fileId == other.fileId;
  }
};

// One run per folder: held while it lives, and gone with its process however
// that ends, so that a killed run never blocks the next.
class FolderLock {
 public:
  virtual ~FolderLock() = default;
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

// A file open for reading at any offset, held open while it lives, so that
// a reader that needs a few parts of a large file never holds the rest.
class InputFile {
 public:
  virtual ~InputFile() = default;
  virtual std::uint64_t size() const = 0;  // as it was when opened
  // Exactly `size` bytes from `offset` on; a FileError when the file has
  // fewer there (it was cut short since it was opened).
  virtual void read(std::uint64_t offset, void* into, std::size_t size) = 0;
};

// What a read past the end of a file cut short since it was opened throws.
FileError fileCutShort(const std::string& path);

// An input file over bytes already in memory.
class BytesInputFile : public InputFile {
 public:
  BytesInputFile(std::string path, std::vector<std::uint8_t> bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read(std::uint64_t offset, void* into, std::size_t size) override;

 private:
  std::string path_;
  std::vector<std::uint8_t> bytes_;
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
  // The file open for reading in parts; one operation, as readFile is (the
  // reads that follow are not operations of their own). By default it is
  // read whole, into memory.
  virtual std::unique_ptr<InputFile> openForReading(const std::string& path) {
    return std::make_unique<BytesInputFile>(path, readFile(path));
  }
  // exclusive: fail when the file exists (for temporary names).
  virtual std::unique_ptr<OutputFile> create(const std::string& path, bool exclusive = false) = 0;
  // Replaces `to` atomically when it exists. Like a removal or a creation,
  // the change of the folder's entries is durable only once flushFolder
  // has returned: after a power loss it may or may not have happened.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  virtual void remove(const std::string& path) = 0;
  // Puts the entries of `folder` (ending in a separator, or empty for the
  // working folder) on stable storage: every creation, rename and removal
  // in it so far survives a power loss.
  virtual void flushFolder(const std::string& folder) = 0;

  // The status of a name; a missing one reads as !exists, never as an error.
  // The default knows only what exists() and isDirectory() tell.
  virtual FileStatus status(const std::string& path);
  // Takes the lock of a folder (ending in a separator, or empty for the
  // working folder), kept in its file kFolderLockName. Null when another
  // process holds it; a FileError when the lock file cannot be made. The
  // default is a lock nobody else can hold.
  virtual std::unique_ptr<FolderLock> lockFolder(const std::string& folder);
};

// A file system that hands every call to another: the base of wrappers
// that change a few calls (delay them, record them), so that a call the
// seam gains later reaches the real file system instead of a default.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& real) : real_(real) {}
  bool exists(const std::string& path) override { return real_.exists(path); }
  bool isDirectory(const std::string& path) override { return real_.isDirectory(path); }
  std::vector<DirectoryEntry> list(const std::string& folder) override { return real_.list(folder); }
  std::vector<std::uint8_t> readFile(const std::string& path) override { return real_.readFile(path); }
  void readFileInPieces(const std::string& path,
                        const std::function<void(const std::uint8_t*, std::size_t)>& piece) override {
    real_.readFileInPieces(path, piece);
  }
  std::unique_ptr<InputFile> openForReading(const std::string& path) override { return real_.openForReading(path); }
  std::unique_ptr<OutputFile> create(const std::string& path, bool exclusive = false) override {
    return real_.create(path, exclusive);
  }
  void rename(const std::string& from, const std::string& to) override { real_.rename(from, to); }
  void remove(const std::string& path) override { real_.remove(path); }
  void flushFolder(const std::string& folder) override { real_.flushFolder(folder); }
  FileStatus status(const std::string& path) override { return real_.status(path); }
  std::unique_ptr<FolderLock> lockFolder(const std::string& folder) override { return real_.lockFolder(folder); }

 protected:
  FileSystem& real_;
};

// The real file system of the machine.
FileSystem& localFileSystem();

// Russian text of an errno value ("нет такого файла или каталога", ...).
std::string describeErrno(int errorNumber);

// This program's temporary files beside a user's: hidden, never "*.xls",
// ".~vexaconv-" + ten of [0-9a-z] + a suffix (".tmp" for saves, ".journal"),
// so that a run can tell the ones a killed run left from anybody's files.
inline constexpr const char kTemporaryPrefix[] = ".~vexaconv-";
// The folder lock's file: the same prefix, and a fixed name, so that every
// run of any process finds the one of its folder.
inline constexpr const char kFolderLockName[] = ".~vexaconv-lock";
std::string randomTemporaryTag();  // distinct on every call within a process
bool hasTemporaryName(const std::string& fileName, const std::string& suffix);

// Path helpers on the platform's separator ('/' here, '\\' on Windows).
char pathSeparator();
std::string folderOf(const std::string& path);    // up to and including the last separator
std::string fileNameOf(const std::string& path);  // after the last separator

}  // namespace vexa
