// The machine's file system. POSIX here; the Windows build takes wide paths.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "platform/WindowsPath.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vexa {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int e) {
  throw FileError(what + " «" + pathText(path) + "»: " + describeErrno(e), e);
}

#ifdef _WIN32
// Beyond this length the Win32 calls refuse a path (MAX_PATH, less the room
// CreateDirectory keeps for an 8.3 name) unless it is given in the form that
// bypasses the limit.
constexpr std::size_t kShortPathLimit = 240;

}  // namespace

std::wstring windowsPath(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  if (w.size() < kShortPathLimit || w.rfind(L"\\\\?\\", 0) == 0) return w;
  // "\\?\" paths are taken literally: no "/", "." or doubled separators, so
  // the full path is formed first.
  DWORD size = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (size == 0) return w;
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(w.c_str(), size, full.data(), nullptr);
  if (size == 0 || size >= full.size()) return w;
  full.resize(size);
  // A folder text ending in a separator, joined to a name with another one.
  for (std::size_t at = 2; (at = full.find(L"\\\\", at)) != std::wstring::npos;) full.erase(at, 1);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // a share: \\server\share
  return L"\\\\?\\" + full;
}

namespace {

std::wstring wide(const std::string& utf8) { return windowsPath(utf8); }
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
// The errno value that describeErrno words for a failure of the Win32 calls.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:  // open in another program, Excel among them
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
  }
}
// Paths stay UTF-8 inside the program and become UTF-16 only here.
int openFile(const std::string& path, int flags, int mode) {
  return _wopen(wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode & (_S_IREAD | _S_IWRITE));
}
int syncFile(int fd) { return _commit(fd); }
#else
int openFile(const std::string& path, int flags, int mode) { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }
int syncFile(int fd) { return ::fsync(fd); }
#endif

class LocalInputFile : public InputFile {
 public:
  LocalInputFile(std::string path, int fd, std::uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
  ~LocalInputFile() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  void read(std::uint64_t offset, void* into, std::size_t size) override {
    auto* to = static_cast<std::uint8_t*>(into);
    while (size > 0) {
      const std::size_t want = std::min<std::size_t>(size, 1u << 30);
#ifdef _WIN32
      // One reader per file: seeking, then reading, is as good as a positioned read.
      if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) fail("Не удалось прочитать файл", path_, errno);
      const auto n = ::_read(fd_, to, static_cast<unsigned>(want));
#else
      const auto n = ::pread(fd_, to, want, static_cast<off_t>(offset));
#endif
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("Не удалось прочитать файл", path_, errno);
      }
      if (n == 0) throw fileCutShort(path_);
      to += n, offset += static_cast<std::uint64_t>(n), size -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::string path_;
  int fd_;
  std::uint64_t size_;
};

class LocalOutputFile : public OutputFile {
 public:
  LocalOutputFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~LocalOutputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const void* data, std::size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      auto n = ::write(fd_, p, static_cast<unsigned>(size > (1u << 30) ? (1u << 30) : size));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("Не удалось записать файл", path_, errno);
      }
      if (n == 0) fail("Не удалось записать файл", path_, ENOSPC);
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void flush() override {
    if (syncFile(fd_) != 0) fail("Не удалось сохранить на диск файл", path_, errno);
  }
  void close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) fail("Не удалось закрыть файл", path_, errno);
  }

 private:
  std::string path_;
  int fd_;
};

#ifdef _WIN32
// A file opened without sharing and removed by the system as the handle
// closes, also when the process is killed.
class LocalFolderLock : public FolderLock {
 public:
  explicit LocalFolderLock(HANDLE handle) : handle_(handle) {}
  ~LocalFolderLock() override { CloseHandle(handle_); }

 private:
  HANDLE handle_;
};
#else
// An advisory lock on an open file: the kernel drops it with the process.
class LocalFolderLock : public FolderLock {
 public:
  LocalFolderLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~LocalFolderLock() override {
    // Removed while still held: a run that opened the file before the
    // removal sees, once it has the lock, that the name leads elsewhere now.
    ::unlink(path_.c_str());
    ::close(fd_);
  }

 private:
  std::string path_;
  int fd_;
};
#endif

class LocalFileSystem : public FileSystem {
 public:
  bool exists(const std::string& path) override {
#ifdef _WIN32
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
#endif
  }
  bool isDirectory(const std::string& path) override {
#ifdef _WIN32
    DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
  }
  std::vector<DirectoryEntry> list(const std::string& folder) override {
    std::vector<DirectoryEntry> out;
#ifdef _WIN32
    WIN32_FIND_DATAW fd;
    std::wstring pattern = wide(folder);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) return out;  // an empty folder
      fail("Не удалось прочитать каталог", folder, e == ERROR_DIRECTORY ? ENOTDIR : errnoOf(e));
    }
    do {
      std::wstring n = fd.cFileName;
      if (n == L"." || n == L"..") continue;
      out.push_back({narrow(n), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(h, &fd));
    DWORD e = GetLastError();
    FindClose(h);
    if (e != ERROR_NO_MORE_FILES) fail("Не удалось прочитать каталог", folder, errnoOf(e));
#else
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) fail("Не удалось прочитать каталог", folder, errno);
    // readdir tells its end from a failure only by errno, which the stat of
    // a link below (a dangling one fails) may have set: cleared before each.
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) break;
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      bool dir = false;
      if (e->d_type == DT_DIR) {
        dir = true;
      } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        std::string full = folder;
        if (!full.empty() && full.back() != '/') full += '/';
        dir = isDirectory(full + n);
      }
      out.push_back({n, dir});
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) fail("Не удалось прочитать каталог", folder, e);
#endif
    return out;
  }
  std::vector<std::uint8_t> readFile(const std::string& path) override {
    std::vector<std::uint8_t> data;
    readPieces(path, &data, [&data](const std::uint8_t* p, std::size_t n) { data.insert(data.end(), p, p + n); });
    return data;
  }
  void readFileInPieces(const std::string& path,
                        const std::function<void(const std::uint8_t*, std::size_t)>& piece) override {
    readPieces(path, nullptr, piece);
  }
  std::unique_ptr<InputFile> openForReading(const std::string& path) override {
    struct stat st;
    bool known = false;
    const int fd = openToRead(path, st, known);
    if (!known) {
      const int e = errno;
      ::close(fd);
      fail("Не удалось открыть файл", path, e);
    }
    if (!S_ISREG(st.st_mode)) {
      // A pipe or a device tells no size and cannot be read at an offset:
      // read through to its end, as a whole file is.
      std::vector<std::uint8_t> bytes;
      try {
        readToEnd(fd, path, [&bytes](const std::uint8_t* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); });
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
      return std::make_unique<BytesInputFile>(path, std::move(bytes));
    }
    return std::make_unique<LocalInputFile>(path, fd, static_cast<std::uint64_t>(st.st_size));
  }
  std::unique_ptr<OutputFile> create(const std::string& path, bool exclusive) override {
    int flags = O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
    int fd = openFile(path, flags, 0666);
    if (fd < 0) fail("Не удалось создать файл", path, errno);
    return std::make_unique<LocalOutputFile>(path, fd);
  }
  void rename(const std::string& from, const std::string& to) override {
#ifdef _WIN32
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      fail("Не удалось переименовать файл", from, errnoOf(GetLastError()));
#else
    if (std::rename(from.c_str(), to.c_str()) != 0) fail("Не удалось переименовать файл", from, errno);
#endif
  }
  void remove(const std::string& path) override {
#ifdef _WIN32
    if (!DeleteFileW(wide(path).c_str()))
      fail("Не удалось удалить файл", path, errnoOf(GetLastError()));
#else
    if (::unlink(path.c_str()) != 0) fail("Не удалось удалить файл", path, errno);
#endif
  }
  void flushFolder(const std::string& folder) override {
#ifdef _WIN32
    // NTFS journals the entries of folders in order, and renames are
    // written through, so each rename makes the changes before it durable;
    // a folder cannot be flushed there without administrator rights.
    (void)folder;
#else
    // A folder that cannot be opened for reading (no read permission) can
    // still be worked in; its entries reach the disk with the next commit
    // of the file system, as they did before folders were flushed at all.
    int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    int result = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    // Some file systems (network ones among them) do not flush folders and
    // say so; only a failure of the disk is news.
    if (result != 0 && e != EINVAL && e != ENOTSUP && e != EROFS && e != EBADF)
      fail("Не удалось сохранить на диск каталог", folder, e);
#endif
  }

  FileStatus status(const std::string& path) override {
    FileStatus s;
#ifdef _WIN32
    const std::wstring w = wide(path);
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return s;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // Only a symbolic link: cloud placeholders and dedup stubs are
      // reparse points too, and are the user's ordinary files.
      WIN32_FIND_DATAW found;
      HANDLE h = FindFirstFileW(w.c_str(), &found);
      if (h != INVALID_HANDLE_VALUE) {
        s.symbolicLink = found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
        FindClose(h);
      }
    }
    // Opened through any link, with every sharing allowed: the file itself.
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (s.symbolicLink) return s;  // a dangling link
      s.exists = true;
      s.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      s.readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
      return s;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
      // The link's own attributes or its target's: read-only either way.
      attributes = info.dwFileAttributes | (attributes & FILE_ATTRIBUTE_READONLY);
      s.links = info.nNumberOfLinks;
      s.volume = info.dwVolumeSerialNumber;
      s.fileId = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    CloseHandle(h);
    s.exists = true;
    s.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    s.readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (!s.isDirectory) {
      // Removing needs a handle that asks for deletion; a program that holds
      // the file without sharing deletion (Excel holds its workbooks so)
      // refuses it.
      HANDLE d = CreateFileW(w.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      if (d != INVALID_HANDLE_VALUE) CloseHandle(d);
      else s.inUse = GetLastError() == ERROR_SHARING_VIOLATION;
    }
#else
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.symbolicLink = S_ISLNK(st.st_mode);
    if (s.symbolicLink && ::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.isDirectory = S_ISDIR(st.st_mode);
    // The mark, whoever runs: root may write anything, and read-only copies
    // from old media carry read bits and no write bit. Without any bit the
    // file is unreadable, which opening it says.
    s.readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 && (st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) != 0;
    s.links = static_cast<unsigned>(st.st_nlink);
    s.volume = static_cast<std::uint64_t>(st.st_dev);
    s.fileId = static_cast<std::uint64_t>(st.st_ino);
#endif
    return s;
  }

  std::unique_ptr<FolderLock> lockFolder(const std::string& folder) override {
    const std::string path = folder + kFolderLockName;
#ifdef _WIN32
    const std::wstring w = wide(path);
    for (int attempt = 0;; ++attempt) {
      HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (h != INVALID_HANDLE_VALUE) return std::make_unique<LocalFolderLock>(h);
      DWORD e = GetLastError();
      if (e == ERROR_SHARING_VIOLATION) return nullptr;
      // The file of a run that has just ended is refused while its removal
      // is pending; a moment later it is gone.
      constexpr int kPendingRemovalRetries = 20;
      if (e == ERROR_ACCESS_DENIED && attempt < kPendingRemovalRetries &&
          GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) {
        Sleep(50);
        continue;
      }
      fail("Не удалось создать файл", path, errnoOf(e));
    }
#else
    // The file of a run that ends removes itself just before its lock goes:
    // a few rounds always find either a held lock or a file of one's own.
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0 && errno == EACCES) {
        // Another user's lock file in a shared folder locks as well read-only.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      }
      if (fd < 0) fail("Не удалось создать файл", path, errno);
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return nullptr;
        if (e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL) {
          // A file system without locks (some shares): the run goes ahead
          // unguarded rather than not at all.
          ::unlink(path.c_str());
          return std::make_unique<FolderLock>();
        }
        fail("Не удалось заблокировать файл", path, e);
      }
      struct stat held, named;
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino)
        return std::make_unique<LocalFolderLock>(path, fd);
      ::close(fd);
    }
    fail("Не удалось заблокировать файл", path, EBUSY);
#endif
  }

 private:
  // The file in pieces of the buffer's size; `room`, when given, is made as
  // large as the file first.
  void readPieces(const std::string& path, std::vector<std::uint8_t>* room,
                  const std::function<void(const std::uint8_t*, std::size_t)>& piece) {
    struct stat st;
    bool known = false;
    const int fd = openToRead(path, st, known);
    if (known && room && st.st_size > 0) room->reserve(static_cast<std::size_t>(st.st_size));
    try {
      readToEnd(fd, path, piece);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }
  // The file open for reading and what fstat tells of it (`known`: false
  // when it tells nothing, errno saying why); a folder is refused.
  static int openToRead(const std::string& path, struct stat& st, bool& known) {
    const int fd = openFile(path, O_RDONLY, 0);
    if (fd < 0) fail("Не удалось открыть файл", path, errno);
    known = ::fstat(fd, &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
      ::close(fd);
      fail("Не удалось открыть файл", path, EISDIR);
    }
    return fd;
  }
  // What is left of an open file, in pieces of the buffer's size.
  static void readToEnd(int fd, const std::string& path, const std::function<void(const std::uint8_t*, std::size_t)>& piece) {
    std::uint8_t buffer[1 << 16];
    for (;;) {
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("Не удалось прочитать файл", path, errno);
      }
      if (n == 0) break;
      piece(buffer, static_cast<std::size_t>(n));
    }
  }
};

}  // namespace

FileSystem& localFileSystem() {
  static LocalFileSystem instance;
  return instance;
}

}  // namespace vexa
