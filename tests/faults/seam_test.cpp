// The fault tests fail operations at the file-system seam; that proves
// something only while every file operation of a run goes through it. Here
// the conversion and the automation layer are searched for any other way to
// the disk (the machine's file system lives in platform/ alone).
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(Seam, NoFileAccessBesideTheFileSystemSeam) {
  const std::vector<std::pair<std::string, std::regex>> forbidden = {
      {"std::filesystem", std::regex(R"(std::filesystem|#\s*include\s*<(filesystem|fstream)>)")},
      {"C and POSIX file calls",
       std::regex(R"((^|[^A-Za-z0-9_.>])(fopen|freopen|fdopen|tmpfile|tmpnam|mkstemp|opendir|readdir|unlink|fsync|)"
                  R"(_wopen|_wfopen|_wunlink|_wrename|CreateFile[AW]?|DeleteFile[AW]?|MoveFileEx?[AW]?|)"
                  R"(FindFirstFile[AW]?|CopyFile[AW]?)\s*\()")},
      {"global-scope system calls", std::regex(R"((^|[^A-Za-z0-9_>])::(open|close|read|write|stat|rename|remove)\s*\()")},
      {"std::rename / std::remove of a file", std::regex(R"(std::(rename|remove)\s*\(\s*("|[A-Za-z_][A-Za-z0-9_]*\.c_str))")},
      {"POSIX and Windows file headers",
       std::regex(R"(#\s*include\s*<(unistd\.h|fcntl\.h|dirent\.h|sys/stat\.h|io\.h|direct\.h)>)")},
  };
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
        for (const auto& [what, pattern] : forbidden)
          EXPECT_FALSE(std::regex_search(code, pattern))
              << what << " in " << fs::relative(e.path(), VEXA_SOURCE_DIR).string() << ":" << number << ": " << line;
      }
    }
  }
  EXPECT_GT(files, 10);
}
