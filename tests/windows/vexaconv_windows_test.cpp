// The command line of the Windows build as a user meets it: vexaconv.exe
// started as a process of its own with wide arguments, on a copy of the
// example fleet in a folder with a Cyrillic name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "tests/windows/FakeExcel.h"
#include "tests/windows/TempFolder.h"

namespace {

struct Result {
  DWORD code = 0xFFFFFFFF;
  std::string output;  // standard output and error, UTF-8
};

// As CommandLineToArgvW takes it apart: backslashes before the closing
// quote doubled, or "C:\dir\" would end in a quote.
std::string inQuotes(const std::string& argument) {
  std::string trailing;
  for (auto it = argument.rbegin(); it != argument.rend() && *it == '\\'; ++it) trailing += '\\';
  return "\"" + argument + trailing + "\"";
}

Result run(const std::vector<std::string>& args, const fake::TempFolder& scratch) {
  std::string program = std::string(VEXA_BINARY_DIR) + "/vexaconv.exe";
  std::string line = inQuotes(program);
  for (const std::string& a : args) line += " " + inQuotes(a);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  std::wstring log = fake::wide(scratch.path() + "output.txt");
  HANDLE out = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring command = fake::wide(line);
  Result r;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    CloseHandle(out);
    ADD_FAILURE() << "cannot start " << program;
    return r;
  }
  CloseHandle(out);
  if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 99);
    ADD_FAILURE() << "vexaconv.exe did not end";
  }
  GetExitCodeProcess(pi.hProcess, &r.code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  r.output = scratch.read("output.txt");
  return r;
}

class VexaconvWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    vexa::FileSystem& fs = vexa::localFileSystem();
    examples = std::string(VEXA_SOURCE_DIR) + "/examples/";
    if (!fs.exists(examples + "M-Vexa403.xls")) GTEST_SKIP() << "no example fleet";
    for (const auto& e : fs.list(examples + "fleet")) {
      if (e.isDirectory) continue;
      auto bytes = fs.readFile(examples + "fleet/" + e.name);
      auto file = fs.create(fleet.path() + e.name);
      file->write(bytes.data(), bytes.size());
      file->close();
      ++designs;
    }
  }

  fake::TempFolder fleet{"флот"};
  fake::TempFolder scratch{"scratch"};
  std::string examples;
  int designs = 0;
};

TEST_F(VexaconvWindows, ConvertsOneDesignGivenByAWidePath) {
  Result r = run({"--template", examples + "M-Vexa403.xls", fleet.path() + "BB-2004 Ураган.xls"}, scratch);
  EXPECT_EQ(r.code, 0u) << r.output;
  EXPECT_TRUE(fleet.has("BB-2004-Ураган.xls")) << r.output;
  EXPECT_FALSE(fleet.has("BB-2004 Ураган.xls"));
  EXPECT_FALSE(fleet.has("Флот.Ini"));  // one-file runs keep no list
  EXPECT_NE(r.output.find("Преобразовано проектов: 1"), std::string::npos) << r.output;
}

TEST_F(VexaconvWindows, ConvertsTheFolderAndWritesTheFleetListInCodePage1251) {
  Result r = run({"--template", examples + "M-Vexa403.xls", fleet.path()}, scratch);
  EXPECT_EQ(r.code, 0u) << r.output;
  EXPECT_NE(r.output.find("Преобразовано проектов: " + std::to_string(designs)), std::string::npos) << r.output;
  std::string list = fleet.read("Флот.Ini");
  int lines = 0;
  for (std::size_t at = 0; (at = list.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, designs);
  // Code page 1251 both ways: the bytes read back as the same text.
  EXPECT_EQ(vexa::utf8ToCp1251(vexa::cp1251ToUtf8(list)), list);
  EXPECT_NE(vexa::cp1251ToUtf8(list).find("Проект Ураган"), std::string::npos);
  EXPECT_TRUE(fleet.has("BB-2004-Ураган.xls"));
}

TEST_F(VexaconvWindows, TheExcelEngineWithoutExcelIsAClearErrorAndChangesNothing) {
  CLSID clsid;
  if (SUCCEEDED(CLSIDFromProgID(L"Excel.Application", &clsid))) GTEST_SKIP() << "Excel is installed here";
  Result r = run({"--engine", "excel", "--template", examples + "M-Vexa403.xls", fleet.path() + "BB-2004 Ураган.xls"},
                 scratch);
  EXPECT_EQ(r.code, 1u) << r.output;
  EXPECT_NE(r.output.find("Не удалось запустить Microsoft Excel"), std::string::npos) << r.output;
  EXPECT_TRUE(fleet.has("BB-2004 Ураган.xls"));
  EXPECT_FALSE(fleet.has("BB-2004-Ураган.xls"));
}

TEST_F(VexaconvWindows, BadUsageExitsWithTwo) {
  Result r = run({"--engine", "lotus", fleet.path()}, scratch);
  EXPECT_EQ(r.code, 2u) << r.output;
  EXPECT_NE(r.output.find("неизвестный движок «lotus»"), std::string::npos) << r.output;
}

// Another run holds the folder (this process stands in for it): the run
// stops before it changes anything; once the holder is gone, so is its
// lock file, and the next run converts.
TEST_F(VexaconvWindows, AFolderAnotherRunHoldsIsLeftAlone) {
  const std::string templatePath = examples + "M-Vexa403.xls";
  {
    std::unique_ptr<vexa::FolderLock> other = vexa::localFileSystem().lockFolder(fleet.path());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(vexa::localFileSystem().lockFolder(fleet.path()), nullptr);
    EXPECT_TRUE(fleet.has(vexa::kFolderLockName));
    for (const std::string& target : {fleet.path(), fleet.path() + "BB-2004 Ураган.xls"}) {
      Result r = run({"--template", templatePath, target}, scratch);
      EXPECT_EQ(r.code, 1u) << r.output;
      EXPECT_NE(r.output.find("уже идёт другая конвертация"), std::string::npos) << r.output;
      EXPECT_TRUE(fleet.has("BB-2004 Ураган.xls"));
      EXPECT_FALSE(fleet.has("Флот.Ini"));
    }
  }
  EXPECT_FALSE(fleet.has(vexa::kFolderLockName)) << "the lock file outlived its lock";
  Result r = run({"--template", templatePath, fleet.path()}, scratch);
  EXPECT_EQ(r.code, 0u) << r.output;
  EXPECT_TRUE(fleet.has("BB-2004-Ураган.xls"));
  EXPECT_FALSE(fleet.has(vexa::kFolderLockName));
}

// A design Excel has open (it holds its workbooks without sharing writes or
// removal) and one marked read-only: Windows would refuse to remove either
// after the conversion; the run refuses them before it converts anything.
TEST_F(VexaconvWindows, ADesignOpenElsewhereOrReadOnlyIsRefusedByName) {
  const std::string templatePath = examples + "M-Vexa403.xls";
  // Two designs, one for each case: under Wine a handle just closed may
  // still hold its file for a moment in another process's eyes.
  const std::string readOnly = fleet.path() + "BB-2007-Молния.xls";
  ASSERT_TRUE(SetFileAttributesW(fake::wide(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
  Result r = run({"--template", templatePath, readOnly}, scratch);
  for (int i = 0; i < 100 && (GetFileAttributesW(fake::wide(readOnly).c_str()) & FILE_ATTRIBUTE_READONLY); ++i) {
    SetFileAttributesW(fake::wide(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
    Sleep(20);
  }
  EXPECT_EQ(r.code, 1u) << r.output;
  EXPECT_NE(r.output.find("«" + readOnly + "» доступна только для чтения"), std::string::npos) << r.output;
  EXPECT_TRUE(fleet.has("BB-2007-Молния.xls"));

  const std::string design = fleet.path() + "CA-2012 Орёл.xls";
  HANDLE open = CreateFileW(fake::wide(design).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  Result held = run({"--template", templatePath, design}, scratch);
  CloseHandle(open);
  EXPECT_EQ(held.code, 1u) << held.output;
  EXPECT_NE(held.output.find("«" + design + "» открыта в другой программе"), std::string::npos) << held.output;
  EXPECT_TRUE(fleet.has("CA-2012 Орёл.xls"));
  EXPECT_FALSE(fleet.has("CA-2012-Орёл.xls"));
}

// Two names of one file (NTFS hard links): refused by both names before
// anything is converted.
TEST_F(VexaconvWindows, TwoNamesOfOneFileAreRefused) {
  const std::string design = fleet.path() + "BB-2004 Ураган.xls", copy = fleet.path() + "BB-2005 Копия.xls";
  if (!CreateHardLinkW(fake::wide(copy).c_str(), fake::wide(design).c_str(), nullptr))
    GTEST_SKIP() << "no hard links on this file system (error " << GetLastError() << ")";
  if (vexa::localFileSystem().status(design).links < 2) GTEST_SKIP() << "the file system does not count the names of a file";
  Result r = run({"--template", examples + "M-Vexa403.xls", fleet.path()}, scratch);
  EXPECT_EQ(r.code, 1u) << r.output;
  EXPECT_NE(r.output.find("два имени одного файла"), std::string::npos) << r.output;
  EXPECT_TRUE(fleet.has("BB-2004 Ураган.xls") && fleet.has("BB-2005 Копия.xls"));
  EXPECT_FALSE(fleet.has("BB-2004-Ураган.xls"));
}

// Where letter case does not tell names apart (every Windows folder), two
// designs heading for names that differ only in it: the first is converted,
// the second stops the run and is kept.
TEST_F(VexaconvWindows, NewNamesDifferingOnlyInCaseNeverOverwriteEachOther) {
  fake::TempFolder folder{"case"};
  auto bytes = vexa::localFileSystem().readFile(fleet.path() + "BB-2004 Ураган.xls");
  for (const char* name : {"BB-2004 Storm.xls", "bb_2004_storm.xls"}) {
    auto file = vexa::localFileSystem().create(folder.path() + name);
    file->write(bytes.data(), bytes.size());
    file->close();
  }
  Result r = run({"--template", examples + "M-Vexa403.xls", folder.path()}, scratch);
  EXPECT_EQ(r.code, 1u) << r.output;
  EXPECT_NE(r.output.find("но файл с таким именем уже есть"), std::string::npos) << r.output;
  int designs = 0;
  for (const auto& e : vexa::localFileSystem().list(folder.path())) designs += vexa::equalsIgnoreCase(e.name.substr(e.name.size() - 4), ".xls");
  EXPECT_EQ(designs, 2) << "one design overwrote the other";
}

// A design deeper than MAX_PATH characters: reached, converted and removed.
TEST_F(VexaconvWindows, PathsLongerThanMaxPathAreConverted) {
  std::string deep = fleet.path();
  std::vector<std::string> made;
  for (int level = 0; deep.size() < 300; ++level) {
    deep += std::string(60, static_cast<char>('a' + level)) + "\\";
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + fake::wide(deep)).c_str(), nullptr)) << deep;
    made.push_back(deep);
  }
  const std::string design = deep + "BB-2004 Ураган.xls";
  ASSERT_GT(design.size(), static_cast<std::size_t>(MAX_PATH));
  ASSERT_TRUE(CopyFileW(fake::wide(fleet.path() + "BB-2004 Ураган.xls").c_str(),
                        (L"\\\\?\\" + fake::wide(design)).c_str(), TRUE));
  Result one = run({"--template", examples + "M-Vexa403.xls", design}, scratch);
  EXPECT_EQ(one.code, 0u) << one.output;
  auto exists = [](const std::string& p) {
    return GetFileAttributesW((L"\\\\?\\" + fake::wide(p)).c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  EXPECT_TRUE(exists(deep + "BB-2004-Ураган.xls")) << one.output;
  EXPECT_FALSE(exists(design));
  Result all = run({"--template", examples + "M-Vexa403.xls", deep}, scratch);
  EXPECT_EQ(all.code, 0u) << all.output;
  EXPECT_TRUE(exists(deep + "Флот.Ini")) << all.output;
  for (const char* name : {"BB-2004-Ураган.xls", "Флот.Ini"}) DeleteFileW((L"\\\\?\\" + fake::wide(deep + name)).c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW((L"\\\\?\\" + fake::wide(*it)).c_str());
}

}  // namespace
