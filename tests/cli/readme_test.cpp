// The README's command-line examples, run exactly as they are written there,
// in the surroundings the README describes: the template in ~/Vexa, three
// example designs in ~/Проекты/Флот-2024, one more book in ~/Проекты, and the
// program on PATH. A "console" block is a session: each "$ " line is a command
// and the lines under it are its output (stdout and stderr together), which
// must come out as written. An "sh" block is a script that must end with
// status 0. The blocks run in order, in one home, as a reader would type them.
// POSIX shell and programs: the Windows build of the tests leaves this out.
#ifndef _WIN32
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const fs::path kSource = VEXA_SOURCE_DIR;
const fs::path kProgram = fs::path(VEXA_BINARY_DIR) / "vexaconv";
// Where the README shows the program, as `cmake --install` puts it.
const std::string kShownProgramFolder = "/usr/local/bin";

struct Block {
  std::string language;
  int line = 0;  // of the opening fence, for the failure message
  std::vector<std::string> lines;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fenced blocks of one "## " section.
std::vector<Block> blocksOfSection(const std::string& readme, const std::string& heading) {
  std::vector<Block> blocks;
  bool inSection = false;
  Block* open = nullptr;
  int number = 0;
  for (const std::string& line : linesOf(readme)) {
    ++number;
    if (open) {
      if (line == "```") {
        open = nullptr;
      } else {
        open->lines.push_back(line);
      }
      continue;
    }
    if (line.rfind("## ", 0) == 0) inSection = line == "## " + heading;
    if (!inSection || line.rfind("```", 0) != 0) continue;
    blocks.push_back({line.substr(3), number, {}});
    open = &blocks.back();
  }
  return blocks;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Home {
 public:
  Home() {
    std::string pattern = (fs::temp_directory_path() / "vexaconv-readme-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    const fs::path fleet = kSource / "examples" / "fleet";
    fs::create_directories(path_ / "Vexa");
    fs::create_directories(path_ / "bin");
    fs::create_directories(path_ / "Проекты" / "Флот-2024");
    fs::copy_file(kSource / "examples" / "M-Vexa403.xls", path_ / "Vexa" / "M-Vexa403.xls");
    for (const char* name : {"BC-98 Шторм.xls", "CS-2010 Дозор.xls", "CL-2011 Сокол.xls"})
      fs::copy_file(fleet / name, path_ / "Проекты" / "Флот-2024" / name);
    fs::copy_file(fleet / "BB-2004 Ураган.xls", path_ / "Проекты" / "ВВ-1990-Смелый.xls");
    // A copy of its own, so that no template beside the build's program can
    // change what the README's error case shows.
    fs::copy_file(kProgram, path_ / "bin" / "vexaconv");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // Runs a script in this home as a reader's shell would: stdout and stderr
  // together, the exit status beside them.
  std::pair<int, std::string> run(const std::string& script) const {
    fs::path file = path_ / ".script.sh";
    std::ofstream(file, std::ios::binary) << "export HOME=" << quote(path_.string()) << "\n"
                                          << "export PATH=" << quote((path_ / "bin").string()) << ":\"$PATH\"\n"
                                          << "export LC_ALL=C.UTF-8\n"
                                          << "cd \"$HOME\"\n"
                                          << script;
    std::string command = "sh " + quote(file.string()) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (!pipe) return {-1, out};
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    fs::remove(file);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

 private:
  fs::path path_;
};

// What a run prints but the README cannot fix: how long it took, and in
// which order the file system lists a folder (so each "[k/n]" too).
std::string normalised(std::string line) {
  std::size_t time = line.find("время: ");
  if (time != std::string::npos) {
    std::size_t end = line.find(" с.", time);
    if (end != std::string::npos) line.replace(time, end - time, "время: ?");
  }
  if (line.size() > 1 && line[0] == '[') {
    std::size_t slash = line.find('/');
    if (slash != std::string::npos) line.replace(1, slash - 1, "?");
  }
  return line;
}

std::vector<std::string> sortedNormalised(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(normalised(l));
  std::sort(out.begin(), out.end());
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// One console block: the commands with a marker before each, the status of
// each kept across its marker so that "echo $?" answers for the command.
void runSession(const Home& home, const Block& block) {
  struct Step {
    std::string command;
    std::vector<std::string> expected;
  };
  std::vector<Step> steps;
  for (const std::string& line : block.lines) {
    if (line.rfind("$ ", 0) == 0) {
      steps.push_back({line.substr(2), {}});
    } else {
      ASSERT_FALSE(steps.empty()) << "output before the first command in the block at line " << block.line;
      steps.back().expected.push_back(line);
    }
  }
  const std::string marker = "@@ readme step @@";
  std::string script = "status=0\n";
  for (const Step& s : steps) script += "echo " + quote(marker) + "\n(exit $status)\n" + s.command + "\nstatus=$?\n";
  std::string out = home.run(script).second;
  std::string programFolder = (home.path() / "bin").string();
  std::vector<std::vector<std::string>> outputs;
  for (std::string line : linesOf(out)) {
    if (line == marker) {
      outputs.emplace_back();
      continue;
    }
    for (std::size_t at = line.find(programFolder); at != std::string::npos; at = line.find(programFolder, at))
      line.replace(at, programFolder.size(), kShownProgramFolder);
    ASSERT_FALSE(outputs.empty()) << "output before the first command: " << line;
    outputs.back().push_back(line);
  }
  ASSERT_EQ(outputs.size(), steps.size()) << out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("README line " + std::to_string(block.line) + ": $ " + steps[i].command);
    EXPECT_EQ(joined(sortedNormalised(outputs[i])), joined(sortedNormalised(steps[i].expected)))
        << "as run:\n" << joined(outputs[i]);
  }
}

TEST(Readme, CommandLineExamplesRunAsWritten) {
  if (!fs::exists(kSource / "README.md") || !fs::exists(kProgram))
    GTEST_SKIP() << "no README.md in " << kSource << " or no program at " << kProgram;
  std::vector<Block> blocks = blocksOfSection(readText(kSource / "README.md"), "Командная строка");
  int sessions = 0, scripts = 0;
  Home home;
  for (const Block& block : blocks) {
    if (block.language == "console") {
      runSession(home, block);
      ++sessions;
    } else if (block.language == "sh") {
      std::string script;
      for (const std::string& l : block.lines) script += l + "\n";
      auto [code, out] = home.run(script);
      EXPECT_EQ(code, 0) << "README line " << block.line << ":\n" << script << "gave:\n" << out;
      ++scripts;
    }
  }
  // The section shows sessions with errors and scripts that convert; a README
  // that lost them would pass here unseen.
  EXPECT_GE(sessions, 3);
  EXPECT_GE(scripts, 2);
}

// The comparison itself: what it forgives and what it does not.
TEST(Readme, TheComparisonForgivesOnlyTimeAndListingOrder) {
  EXPECT_EQ(normalised("Проектов к преобразованию: 3, пропущено: 0, время: 0,0 с."),
            normalised("Проектов к преобразованию: 3, пропущено: 0, время: 12,7 с."));
  EXPECT_NE(normalised("Проектов к преобразованию: 3, пропущено: 0, время: 0,0 с."),
            normalised("Проектов к преобразованию: 2, пропущено: 0, время: 0,0 с."));
  EXPECT_EQ(normalised("[1/3] a.xls"), normalised("[2/3] a.xls"));
  EXPECT_NE(normalised("[1/3] a.xls"), normalised("[1/4] a.xls"));
  EXPECT_EQ(sortedNormalised({"[1/2] a", "x", "[2/2] b", "y"}), sortedNormalised({"[1/2] b", "y", "[2/2] a", "x"}));
  EXPECT_NE(sortedNormalised({"a", "b"}), sortedNormalised({"a", "a"}));
}

}  // namespace
#endif  // _WIN32
