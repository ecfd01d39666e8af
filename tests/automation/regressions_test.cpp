// Inputs the fuzzer once found a fault with (tests/automation/regressions/):
// each is opened, read, written, saved and reopened exactly as the fuzz
// target does (fuzz/OpenWorkbook.h), and must come through cleanly: either
// refused with a Russian message or read and kept intact. Under the
// sanitizer build a memory error in any of them fails here as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/OpenWorkbook.h"

namespace fs = std::filesystem;

TEST(FuzzRegressions, EveryFoundInputIsHandledCleanly) {
  const fs::path dir = fs::path(VEXA_SOURCE_DIR) / "tests/automation/regressions";
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) GTEST_SKIP() << "no regression inputs in " << dir;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(vexa::fuzz::exerciseWorkbook(bytes), "");
  }
}
