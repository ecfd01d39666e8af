// The machine's file system. POSIX here; the Windows build takes wide paths.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "automation/FileSystem.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vexa {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int e) {
  throw FileError(what + " «" + path + "»: " + describeErrno(e), e);
}

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}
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
    errno = 0;
    while (dirent* e = ::readdir(d)) {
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
    // The new name is durable only once its folder is.
    int dfd = ::open(folderOf(to).empty() ? "." : folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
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

 private:
  // The file in pieces of the buffer's size; `room`, when given, is made as
  // large as the file first.
  void readPieces(const std::string& path, std::vector<std::uint8_t>* room,
                  const std::function<void(const std::uint8_t*, std::size_t)>& piece) {
    int fd = openFile(path, O_RDONLY, 0);
    if (fd < 0) fail("Не удалось открыть файл", path, errno);
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail("Не удалось открыть файл", path, EISDIR);
      }
      if (room && st.st_size > 0) room->reserve(static_cast<std::size_t>(st.st_size));
    }
    std::uint8_t buffer[1 << 16];
    for (;;) {
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        fail("Не удалось прочитать файл", path, e);
      }
      if (n == 0) break;
      try {
        piece(buffer, static_cast<std::size_t>(n));
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
    ::close(fd);
  }
};

}  // namespace

FileSystem& localFileSystem() {
  static LocalFileSystem instance;
  return instance;
}

}  // namespace vexa
