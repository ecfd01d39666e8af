// `vexaconv-xls recalc FILE` run as a process on workbooks LibreOffice wrote.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Wraps the text in single quotes, so that the shell takes spaces and dollar signs as they are. A
// single quote cannot stand inside such a string: each one closes it, adds an escaped quote and
// opens it again, so a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard output of a command and its exit status.
std::pair<std::string, int> capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose waits for the command and returns a wait status, not the exit code, so it has to be
  // unpacked. A command ended by a signal gives -1, which matches none of the statuses expected
  // below, so a crash fails the test.
  int rc = ::pclose(p);
  return {out, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

std::string tool() { return quote(std::string(VEXA_BINARY_DIR) + "/vexaconv-xls"); }
std::string fixture() { return std::string(VEXA_SOURCE_DIR) + "/tests/automation/formula_roundtrip.xls"; }

TEST(FormulaRecalcCommand, AgreesWithTheApplicationsResults) {
  auto [out, rc] = capture(tool() + " recalc " + quote(fixture()) + " 2>/dev/null");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "formulas 36, evaluated 36, agree 36\n");
}

TEST(FormulaRecalcCommand, ListsEachDisagreement) {
  fs::path dir = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "formula-recalc";
  fs::create_directories(dir);
  fs::path patched = dir / "patched.xls";
  // Расчёт!B1 (= Ввод!A1 * Ввод!A2 = 40) made to claim 99.
  std::string patch = std::string(VEXA_PYTHON) + " " +
                      quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/formula_patch_result.py") + " " +
                      quote(fixture()) + " " + quote(patched.string()) + " 0 0 1 99";
  ASSERT_EQ(capture(patch).second, 0) << patch;
  auto [out, rc] = capture(tool() + " recalc " + quote(patched.string()) + " 2>/dev/null");
  EXPECT_EQ(rc, 0);
  // The stored 99 comes before the computed 40, separated by tabs, and the count of agreements
  // drops by one. The status stays 0: a disagreement is a finding, not a failure of the command.
  EXPECT_EQ(out, "Расчёт\tB1\t99\t40\nformulas 36, evaluated 36, agree 35\n");
}

TEST(FormulaRecalcCommand, RefusesWhatIsNoWorkbook) {
  auto [out, rc] = capture(tool() + " recalc /nonexistent/Книга.xls 2>&1");
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("Не удалось открыть книгу «/nonexistent/Книга.xls»"), std::string::npos) << out;
  // A missing argument gives 2, apart from the 1 for a file that cannot be read.
  auto usage = capture(tool() + " recalc 2>/dev/null");
  EXPECT_EQ(usage.second, 2);
  // A workbook that opens, with a sheet whose cell records are damaged: the
  // formulas, read only now, cannot be; a refusal, not an abort.
  const std::string damaged =
      std::string(VEXA_SOURCE_DIR) + "/tests/automation/regressions/biff-save-reserve-length-error-2.xls";
  auto [said, code] = capture(tool() + " recalc " + quote(damaged) + " 2>&1");
  EXPECT_EQ(code, 1) << said;
  EXPECT_NE(said.find("Не удалось прочитать формулы книги «" + damaged + "»: лист «IF»: запись ячейки повреждена"),
            std::string::npos)
      << said;
}

}  // namespace
