// The command line of the Windows build as a user meets it: vexaconv.exe
// started as a process of its own with wide arguments, on a copy of the
// example fleet in a folder with a Cyrillic name.
#include <gtest/gtest.h>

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

}  // namespace
