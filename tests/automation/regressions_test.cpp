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

namespace {

std::vector<fs::path> inputsIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

void expectHandledCleanly(const std::vector<fs::path>& files) {
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(bytes.empty());
    try {
      EXPECT_EQ(vexa::fuzz::exerciseWorkbook(bytes), "");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "escaped: " << e.what();
    }
  }
}

const fs::path kDir = fs::path(VEXA_SOURCE_DIR) / "tests/automation/regressions";

}  // namespace

TEST(FuzzRegressions, EveryFoundInputIsHandledCleanly) {
  std::vector<fs::path> files = inputsIn(kDir);
  if (files.empty()) GTEST_SKIP() << "no regression inputs in " << kDir;
  expectHandledCleanly(files);
}

// Faults found but not fixed yet (regressions/README.md says what each one
// does); run with --gtest_also_run_disabled_tests. A file moves up to
// regressions/ with its fix.
TEST(FuzzRegressions, DISABLED_PendingFaults) { expectHandledCleanly(inputsIn(kDir / "pending")); }
