#pragma once
// A fresh folder under the Windows temporary folder, removed with its files.
#include <windows.h>

#include <string>

#include "tests/windows/FakeExcel.h"

namespace fake {

class TempFolder {
 public:
  explicit TempFolder(const std::string& label) {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    // Process ids come round again under Wine: a folder left by an earlier
    // run is never taken over.
    static unsigned counter = 0;
    for (;;) {
      path_ = utf8(base) + "vexa-" + label + "-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount64()) + "-" + std::to_string(++counter) + "\\";
      if (CreateDirectoryW(wide(path_).c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
  }
  ~TempFolder() {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(wide(path_ + "*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        // A child process's handle may outlive the process for a moment.
        for (int i = 0; i < 100 && !DeleteFileW((wide(path_) + n).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND; ++i)
          Sleep(20);
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryW(wide(path_).c_str());
  }
  const std::string& path() const { return path_; }  // with the trailing "\"
  // Writes a file of a few bytes and returns its full path.
  std::string touch(const std::string& name, const std::string& bytes = "stand-in") const {
    std::string full = path_ + name;
    HANDLE h = CreateFileW(wide(full).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD n = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
    return full;
  }
  bool has(const std::string& name) const {
    return GetFileAttributesW(wide(path_ + name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  std::string read(const std::string& name) const {
    HANDLE h = CreateFileW(wide(path_ + name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    CloseHandle(h);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace fake
