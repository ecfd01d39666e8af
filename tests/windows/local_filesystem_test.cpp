// The machine's file system on Windows: UTF-8 paths inside the program
// reach the system as UTF-16, and failures come back as errno-like codes
// with Russian texts that name the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "automation/FileSystem.h"
#include "platform/WindowsPath.h"
#include "tests/windows/TempFolder.h"

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(WindowsFileSystem, CyrillicAndWideNamesRoundTrip) {
  vexa::FileSystem& fs = vexa::localFileSystem();
  fake::TempFolder folder("fs");
  // Cyrillic, a character outside code page 1251 and one beyond the BMP.
  const std::vector<std::string> names = {"Флот.Ini", "ВВ-1999 Варяг.xls", "Ωmega ß.xls", "\xF0\x9F\x9A\xA2.xls"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string path = folder.path() + name;
    auto out = fs.create(path, true);
    out->write("данные", std::string("данные").size());
    out->flush();
    out->close();
    EXPECT_TRUE(fs.exists(path));
    EXPECT_FALSE(fs.isDirectory(path));
    EXPECT_EQ(fs.readFile(path), bytes("данные"));
    // What another program sees under the same name.
    EXPECT_EQ(folder.read(name), "данные");
  }
  std::vector<std::string> listed;
  for (const auto& e : fs.list(folder.path())) listed.push_back(e.name);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // Without the trailing separator, as the folder field holds it.
  EXPECT_EQ(fs.list(folder.path().substr(0, folder.path().size() - 1)).size(), names.size());
  EXPECT_TRUE(fs.isDirectory(folder.path()));

  fs.rename(folder.path() + names[1], folder.path() + "BB-1999-Варяг.xls");
  EXPECT_FALSE(fs.exists(folder.path() + names[1]));
  EXPECT_EQ(folder.read("BB-1999-Варяг.xls"), "данные");
  for (const auto& e : fs.list(folder.path())) fs.remove(folder.path() + e.name);
  EXPECT_TRUE(fs.list(folder.path()).empty());
}

TEST(WindowsFileSystem, ReplacingRenameAndExclusiveCreate) {
  vexa::FileSystem& fs = vexa::localFileSystem();
  fake::TempFolder folder("fs");
  std::string a = folder.touch("новый.xls", "new"), b = folder.touch("старый.xls", "old");
  fs.rename(a, b);
  EXPECT_EQ(folder.read("старый.xls"), "new");
  EXPECT_FALSE(folder.has("новый.xls"));
  try {
    fs.create(b, true);
    FAIL() << "an exclusive create went over a file";
  } catch (const vexa::FileError& e) {
    EXPECT_EQ(e.errorNumber(), EEXIST);
  }
  EXPECT_EQ(folder.read("старый.xls"), "new");
  auto out = fs.create(b);  // not exclusive: truncates
  out->close();
  EXPECT_EQ(folder.read("старый.xls"), "");
}

TEST(WindowsFileSystem, FailuresNameTheFileInRussian) {
  vexa::FileSystem& fs = vexa::localFileSystem();
  fake::TempFolder folder("fs");
  std::string missing = folder.path() + "нет.xls";
  struct Case {
    const char* what;
    std::function<void()> action;
    int errorNumber;
    std::string text;
  } cases[] = {
      {"read", [&] { fs.readFile(missing); }, ENOENT, "Не удалось открыть файл «" + missing + "»: нет такого файла или каталога"},
      {"remove", [&] { fs.remove(missing); }, ENOENT, "Не удалось удалить файл «" + missing + "»: нет такого файла или каталога"},
      {"rename", [&] { fs.rename(missing, missing + "2"); }, ENOENT, "Не удалось переименовать файл «" + missing + "»: нет такого файла или каталога"},
      {"list", [&] { fs.list(folder.path() + "нет\\"); }, ENOENT, "Не удалось прочитать каталог «" + folder.path() + "нет\\»: нет такого файла или каталога"},
      {"create", [&] { fs.create(folder.path() + "нет\\Флот.Ini"); }, ENOENT, "Не удалось создать файл «" + folder.path() + "нет\\Флот.Ini»: нет такого файла или каталога"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.action();
      ADD_FAILURE() << "no error";
    } catch (const vexa::FileError& e) {
      EXPECT_EQ(e.errorNumber(), c.errorNumber);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_FALSE(fs.exists(missing));
}

TEST(WindowsFileSystem, AFileHeldOpenByAnotherProgramIsRefusedNotLost) {
  vexa::FileSystem& fs = vexa::localFileSystem();
  fake::TempFolder folder("fs");
  std::string path = folder.touch("Варяг.xls", "design");
  // Held the way the spreadsheet application holds an open workbook.
  HANDLE h = CreateFileW(fake::wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  try {
    fs.remove(path);
    ADD_FAILURE() << "removed while held";
  } catch (const vexa::FileError& e) {
    EXPECT_EQ(e.errorNumber(), EACCES) << e.what();
  }
  CloseHandle(h);
  EXPECT_EQ(folder.read("Варяг.xls"), "design");
}

// Past MAX_PATH the calls take a path only in the "\\?\" form, which is
// read literally: full, with backslashes alone, no "." or "..", no doubled
// separators. Shorter paths reach the system as they are.
TEST(WindowsFileSystem, LongPathsTakeTheFormWithoutALimit) {
  const std::string deep(250, 'a');
  const struct {
    std::string path;
    std::wstring expected;
  } cases[] = {
      {"C:\\Проекты\\Флот.Ini", L"C:\\Проекты\\Флот.Ini"},
      {"C:\\" + deep + "\\\\b/./c\\..\\Флот.Ini", L"\\\\?\\C:\\" + std::wstring(250, L'a') + L"\\b\\Флот.Ini"},
      {"\\\\server\\share\\" + deep + "\\x.xls", L"\\\\?\\UNC\\server\\share\\" + std::wstring(250, L'a') + L"\\x.xls"},
      {"\\\\?\\C:\\" + deep + "\\x.xls", L"\\\\?\\C:\\" + std::wstring(250, L'a') + L"\\x.xls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(vexa::windowsPath(c.path) == c.expected) << fake::utf8(vexa::windowsPath(c.path));
  }
}

}  // namespace
