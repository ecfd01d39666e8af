// The fault tests fail operations at the file-system seam; that proves
// something only while every file operation of a run goes through it. Here
// the conversion and the automation layer are searched for any other way to
// the disk (the machine's file system lives in platform/ alone).
// Matched by hand rather than with <regex>: a handful of fixed words needs no
// engine, and gcc's <regex> floods the sanitizer build with false
// maybe-uninitialized warnings.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

bool isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::size_t skipSpaces(const std::string& code, std::size_t at) {
  while (at < code.size() && (code[at] == ' ' || code[at] == '\t')) ++at;
  return at;
}

// Where `name` stands in `code` as a whole word, not preceded by a word
// character or one of `notAfter`; `at` is set past the name.
bool findWord(const std::string& code, const std::string& name, const std::string& notAfter, std::size_t from,
              std::size_t& start, std::size_t& at) {
  for (std::size_t p = code.find(name, from); p != std::string::npos; p = code.find(name, p + 1)) {
    if (p > 0 && (isWordChar(code[p - 1]) || notAfter.find(code[p - 1]) != std::string::npos)) continue;
    std::size_t end = p + name.size();
    if (end < code.size() && isWordChar(code[end]) && isWordChar(name.back())) continue;
    start = p;
    at = end;
    return true;
  }
  return false;
}

// `name (` as a call, with the boundary rule of findWord.
bool calls(const std::string& code, const std::vector<std::string>& names, const std::string& notAfter) {
  for (const std::string& name : names) {
    std::size_t start = 0, at = 0;
    for (std::size_t from = 0; findWord(code, name, notAfter, from, start, at); from = start + 1) {
      std::size_t open = skipSpaces(code, at);
      if (open < code.size() && code[open] == '(') return true;
    }
  }
  return false;
}

// `#include <header>` for any of the headers.
bool includes(const std::string& code, const std::vector<std::string>& headers) {
  for (std::size_t hash = code.find('#'); hash != std::string::npos; hash = code.find('#', hash + 1)) {
    std::size_t at = skipSpaces(code, hash + 1);
    if (code.compare(at, 7, "include") != 0) continue;
    at = skipSpaces(code, at + 7);
    if (at >= code.size() || code[at] != '<') continue;
    std::size_t close = code.find('>', at);
    if (close == std::string::npos) continue;
    std::string header = code.substr(at + 1, close - at - 1);
    for (const std::string& h : headers)
      if (header == h) return true;
  }
  return false;
}

// std::rename or std::remove given a file name: a literal or x.c_str().
bool removesAFile(const std::string& code) {
  for (const char* name : {"std::rename", "std::remove"}) {
    std::size_t start = 0, at = 0;
    for (std::size_t from = 0; findWord(code, name, "", from, start, at); from = start + 1) {
      at = skipSpaces(code, at);
      if (at >= code.size() || code[at] != '(') continue;
      at = skipSpaces(code, at + 1);
      if (at < code.size() && code[at] == '"') return true;
      std::size_t word = at;
      while (at < code.size() && isWordChar(code[at])) ++at;
      if (at > word && !(code[word] >= '0' && code[word] <= '9') && code.compare(at, 6, ".c_str") == 0) return true;
    }
  }
  return false;
}

std::vector<std::string> withSuffixes(const std::vector<std::string>& stems) {
  std::vector<std::string> names;
  for (const std::string& s : stems)
    for (const char* suffix : {"", "A", "W"}) names.push_back(s + suffix);
  return names;
}

struct Rule {
  const char* what;
  bool (*matches)(const std::string& code);
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {"std::filesystem",
       [](const std::string& code) {
         return code.find("std::filesystem") != std::string::npos || includes(code, {"filesystem", "fstream"});
       }},
      {"C and POSIX file calls",
       [](const std::string& code) {
         static const std::vector<std::string> names = [] {
           std::vector<std::string> n = {"fopen", "freopen", "fdopen", "tmpfile", "tmpnam", "mkstemp", "opendir",
                                         "readdir", "unlink", "fsync", "_wopen", "_wfopen", "_wunlink", "_wrename"};
           for (const std::string& w :
                withSuffixes({"CreateFile", "DeleteFile", "MoveFile", "MoveFileEx", "FindFirstFile", "CopyFile"}))
             n.push_back(w);
           return n;
         }();
         return calls(code, names, ".>");
       }},
      {"global-scope system calls",
       [](const std::string& code) {
         return calls(code, {"::open", "::close", "::read", "::write", "::stat", "::rename", "::remove"}, ">");
       }},
      {"std::rename / std::remove of a file", removesAFile},
      {"POSIX and Windows file headers",
       [](const std::string& code) {
         return includes(code, {"unistd.h", "fcntl.h", "dirent.h", "sys/stat.h", "io.h", "direct.h"});
       }},
  };
  return table;
}

// The first rule a line of code breaks, or nullptr.
const char* brokenRule(const std::string& code) {
  for (const Rule& r : rules())
    if (r.matches(code)) return r.what;
  return nullptr;
}

}  // namespace

TEST(Seam, TheSearchKnowsEveryWayToTheDiskAndNothingElse) {
  const std::vector<std::string> caught = {
      "#include <filesystem>",
      "# include <fstream>",
      "namespace fs = std::filesystem;",
      "FILE* f = fopen(name, \"rb\");",
      "auto f = std::fopen (name, \"rb\");",
      "if (unlink(path.c_str()) != 0)",
      "HANDLE h = CreateFileW(path, GENERIC_READ);",
      "MoveFileExW(a, b, 0);",
      "int fd = ::open(path, O_RDONLY);",
      "(::write (fd, p, n))",
      "std::remove(\"x.tmp\");",
      "std::rename(from.c_str(), to.c_str());",
      "#include <sys/stat.h>",
      "#include <unistd.h>",
  };
  const std::vector<std::string> allowed = {
      "files.remove(path);",
      "std::remove(v.begin(), v.end(), 0);",
      "std::remove_if(v.begin(), v.end(), pred);",
      "fs_.open(path);",
      "stream->read(buffer);",
      "x.fopen(name);",
      "p->unlink(name);",
      "myfopen(name);",
      "std::vector<std::string> opendirs;",
      "#include <string>",
      "#include \"automation/FileSystem.h\"",
      "CreateFileMapping(h);",
      "tmpfiles(3);",
  };
  for (const std::string& line : caught) EXPECT_NE(brokenRule(line), nullptr) << line;
  for (const std::string& line : allowed) {
    const char* what = brokenRule(line);
    EXPECT_EQ(what, nullptr) << line << ": " << (what ? what : "");
  }
}

TEST(Seam, NoFileAccessBesideTheFileSystemSeam) {
  if (!fs::exists(fs::path(VEXA_SOURCE_DIR) / "conversion"))
    GTEST_SKIP() << "the sources are not reachable from here (" << VEXA_SOURCE_DIR << ")";
  int files = 0;
  for (const char* area : {"conversion", "automation"}) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(VEXA_SOURCE_DIR) / area)) {
      std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".inc")) continue;
      ++files;
      std::ifstream in(e.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::string code = line.substr(0, line.find("//"));
        const char* what = brokenRule(code);
        EXPECT_EQ(what, nullptr) << (what ? what : "") << " in "
                                 << fs::relative(e.path(), VEXA_SOURCE_DIR).string() << ":" << number << ": "
                                 << line;
      }
    }
  }
  EXPECT_GT(files, 10);
}
