// The Windows build of the command line run as a process (under Wine in CI):
// wide arguments, the program folder from the executable's own path, Cyrillic
// folders and file names all the way through.
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Reads the bytes as UTF-8 whatever the system's narrow code page is. A path built straight from a
// char string would be decoded in that code page on Windows, so literals with Cyrillic in them
// have to pass through here.
fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string text(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

const fs::path kProgram = u8(VEXA_BINARY_DIR "/vexaconv.exe");
const fs::path kExamples = u8(VEXA_SOURCE_DIR "/examples");

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  // Backslashes are held back until the next character is known, because the parser treats them
  // specially only in front of a quote. In a\"b one backslash is pending when the quote comes, so
  // 1 * 2 + 1 = 3 are written before it: two read back as one backslash and the third escapes the
  // quote. Before an ordinary character the run goes out as it was.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

struct Result {
  // Stays at this value when the process could not be started, so it cannot pass for one of the
  // statuses 0, 1 or 2 that the tests expect.
  DWORD exitCode = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

// Runs the program to its end with both output streams sent to files in scratch, which must exist.
// Files need no reader while the program runs, so a long output cannot block it as a full pipe
// would. Each run overwrites the files of the one before; the text lives on in the Result.
Result runProgram(const fs::path& program, const std::vector<fs::path>& args, const fs::path& scratch) {
  // The program's name goes first because the C runtime takes the first item of the line as
  // argv[0], not as an argument.
  std::wstring line = quoted(program.wstring());
  for (const auto& a : args) line += L" " + quoted(a.wstring());
  // The child gets the two files only if the handles are inheritable and CreateProcessW is also
  // told to inherit, hence TRUE in both places.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  fs::path outFile = scratch / "stdout.txt", errFile = scratch / "stderr.txt";
  auto open = [&](const fs::path& p) {
    return CreateFileW(p.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE out = open(outFile), err = open(errFile);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  Result r;
  if (CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                     &pi)) {
    // The wait is limited to two minutes. A program still running then yields STILL_ACTIVE, 259,
    // which no test here expects.
    WaitForSingleObject(pi.hProcess, 120000);
    GetExitCodeProcess(pi.hProcess, &r.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
  }
  CloseHandle(out);
  CloseHandle(err);
  // Text-mode output ends its lines in CR LF here.
  auto lines = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
  };
  r.out = lines(readBytes(outFile));
  r.err = lines(readBytes(errFile));
  return r;
}

class Scratch {
 public:
  Scratch() {
    static int counter = 0;
    // The process id keeps concurrent test processes apart and the counter keeps apart the folders
    // of one process. The Cyrillic part puts the redirected output and the copied files on a
    // non-ASCII path in each test.
    path_ = fs::temp_directory_path() /
            u8("vexaconv-тест-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
    fs::create_directories(path_);
  }
  ~Scratch() {
    // With an error code remove_all reports a file it cannot delete instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Planned {
  std::string oldName, newName;
};

std::vector<Planned> parsePlan(const std::string& out) {
  std::vector<Planned> plan;
  // Takes lines such as «A.xls» → «B.xls», giving A.xls and B.xls, and passes over other output.
  // The whole line has to match, so a CR left at its end would lose it; runProgram has removed
  // those.
  static const std::regex head("^«(.*)» → «(.*)»$");
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, head)) plan.push_back({m[1], m[2]});
  }
  return plan;
}

class VexaconvWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kExamples / "M-Vexa403.xls")) GTEST_SKIP() << "no example fleet";
  }
};

TEST(VexaconvWindowsUsage, ExitStatusesAndVersion) {
  Scratch scratch;
  Result r = runProgram(kProgram, {}, scratch.path());
  EXPECT_EQ(r.exitCode, 2u);
  EXPECT_NE(r.err.find("не указан путь"), std::string::npos) << r.err;
  // Wrong usage ends with status 2, while a start-up failure such as the absent template in the
  // next test ends with 1.
  r = runProgram(kProgram, {"--engine", "lotus", "x"}, scratch.path());
  EXPECT_EQ(r.exitCode, 2u);
  r = runProgram(kProgram, {"--version"}, scratch.path());
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.out.rfind("vexaconv ", 0), 0u) << r.out;
}

TEST_F(VexaconvWindowsTest, FolderRunInACyrillicFolderWithTheTemplateBesideTheProgram) {
  Scratch scratch;
  fs::path bin = scratch.path() / u8("Программа");
  fs::path fleet = scratch.path() / u8("Флот проектов");
  fs::create_directories(bin);
  fs::copy(kExamples / "fleet", fleet, fs::copy_options::recursive);
  fs::copy_file(kProgram, bin / "vexaconv.exe");

  // No template beside the program: the start-up error names where it looked.
  Result r = runProgram(bin / "vexaconv.exe", {fleet}, scratch.path());
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_NE(r.err.find("В каталоге задачи нет образца Vexa для конвертации:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(text(bin.filename())), std::string::npos) << r.err;

  fs::copy_file(kExamples / "M-Vexa403.xls", bin / "M-Vexa403.xls");
  // The plan has to be taken before the real run, while the files still have their old names.
  r = runProgram(bin / "vexaconv.exe", {"--dry-run", fleet}, scratch.path());
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  std::vector<Planned> plan = parsePlan(r.out);
  ASSERT_FALSE(plan.empty()) << r.out;

  r = runProgram(bin / "vexaconv.exe", {fleet}, scratch.path());
  ASSERT_EQ(r.exitCode, 0u) << r.err;
  int renamed = 0;
  for (const Planned& p : plan) {
    EXPECT_TRUE(fs::exists(fleet / u8(p.newName))) << p.newName;
    if (p.newName != p.oldName) {
      // Windows matches names without regard to case: only a real rename counts.
      if (fs::exists(fleet / u8(p.oldName)) && !fs::equivalent(fleet / u8(p.oldName), fleet / u8(p.newName)))
        ADD_FAILURE() << p.oldName << " is still there";
      ++renamed;
    }
  }
  // Without this the loop would also pass on a fleet in which no name needed changing.
  EXPECT_GT(renamed, 0);
  // Read as raw bytes, since the line ends themselves are under test: one CR LF for each planned
  // design.
  std::string list = readBytes(fleet / u8("Флот.Ini"));
  std::size_t lines = 0;
  for (std::size_t at = list.find("\r\n"); at != std::string::npos; at = list.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, plan.size());
}

}  // namespace
#endif  // _WIN32
