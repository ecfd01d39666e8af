// vexaconv-xls, the developer's tool over the engine: the dump's line format,
// copy with values of every kind, and its exit codes.
#include <gtest/gtest.h>

#ifdef _WIN32
// std::system gives the exit code itself on Windows.
#define WIFEXITED(rc) ((rc) != -1)
#define WEXITSTATUS(rc) (rc)
#else
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Wraps an argument in single quotes for a POSIX shell, so spaces, backslashes and exclamation
// marks arrive unchanged. A quote inside closes the string, adds an escaped quote and reopens it:
// a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Result {
  int code;
  std::string out, err;
};

// The running test's name keeps the tests' files apart. Call it only inside a test, since
// current_test_info() is null elsewhere. Repeated calls give the same directory, and files already
// in it stay.
fs::path dir() {
  fs::path d = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "engine-tool" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(d);
  return d;
}

// Binary mode keeps line ends as the tool wrote them. A file that cannot be opened reads as an
// empty string.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// args goes to the shell as it stands, so callers quote each path or value that needs it. Every
// call in a test overwrites the same two capture files, which is why Result carries their text and
// not their paths.
Result tool(const std::string& args) {
  const fs::path out = dir() / "stdout", err = dir() / "stderr";
  int rc = std::system((quote(std::string(VEXA_BINARY_DIR) + "/vexaconv-xls") + " " + args + " > " +
                        quote(out.string()) + " 2> " + quote(err.string()))
                           .c_str());
  // A run that did not exit normally gives -1, which matches none of the codes expected here.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readText(out), readText(err)};
}

// ASSERT_EQ needs a void function and returns from this helper only; the calling test goes on.
void makeFixtures() {
  ASSERT_EQ(std::system((std::string(VEXA_PYTHON) + " " +
                         quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/make_fixtures.py") + " " +
                         quote(dir().string()))
                            .c_str()),
            0);
}

TEST(EngineTool, DumpsEveryCellInItsLineFormat) {
  makeFixtures();
  Result r = tool("dump " + quote((dir() / "design.xls").string()));
  ASSERT_EQ(r.code, 0) << r.err;
  // The fields are sheet, cell, kind and value, parted by tabs. A tab or line break inside a text
  // is therefore expected as a backslash with t or n, and a date as its serial number.
  for (const char* line : {"Ввод\tA1\ttext\tКорабль «Ёж»", "Ввод\tB1\tnumber\t4.0300000000000002",
                           "Ввод\tC1\tdate\t45000", "Ввод\tD1\tbool\ttrue", "Ввод\tE1\terror\t#DIV/0!",
                           "Ввод\tA3\ttext\tтаб\\tи\\nперевод", "Ввод\tJ10\tnumber\t10", "Данные\tB1\tnumber\t120.5"})
    EXPECT_NE(r.out.find(std::string(line) + "\n"), std::string::npos) << line;
  EXPECT_EQ(r.out.find("Ввод\tA4\t"), std::string::npos);  // a blank is not a value
  // Sheets in order, rows in order.
  EXPECT_LT(r.out.find("Ввод\tJ10"), r.out.find("Данные\tA1"));
}

TEST(EngineTool, CopyWritesValuesOfEveryKind) {
  makeFixtures();
  const std::string in = (dir() / "design.xls").string(), out = (dir() / "copy.xls").string();
  // The letter before the colon picks the kind of value. The A1 text itself holds "=" and "!", so
  // only the first of each may separate; the lower-case sheet name must still find its sheet.
  Result r = tool("copy " + quote(in) + " " + quote(out) + " " + quote("Ввод!A1=s:back\\slash, a=b!") + " " +
                  quote("ввод!B1=n:-1.5e3") + " " + quote("Ввод!C5=b:false") + " " + quote("Данные!A1=e:"));
  ASSERT_EQ(r.code, 0) << r.err;
  Result d = tool("dump " + quote(out));
  ASSERT_EQ(d.code, 0) << d.err;
  // The one backslash passed in comes out doubled, as the dump escapes it.
  for (const char* line : {"Ввод\tA1\ttext\tback\\\\slash, a=b!", "Ввод\tB1\tnumber\t-1500", "Ввод\tC5\tbool\tfalse"})
    EXPECT_NE(d.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << d.out;
  // An e: value leaves the cell empty, so the dump has no line for it.
  EXPECT_EQ(d.out.find("Данные\tA1\t"), std::string::npos);
}

TEST(EngineTool, FailuresAndUsageErrorsHaveTheirExitCodes) {
  makeFixtures();
  const fs::path text = dir() / "text.xls";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // tool reads it.
  std::ofstream(text) << "не книга\n";
  // err is a fragment looked for anywhere in stderr. Code 2 stands for a malformed command line, 1
  // for a well-formed one that fails on its file or sheet.
  struct Case {
    std::string args;
    int code;
    std::string err;
  } cases[] = {
      {"", 2, "Использование"},
      {"frobnicate x", 2, "неизвестная команда"},
      {"dump", 2, "Использование"},
      {"copy " + quote((dir() / "design.xls").string()), 2, "Использование"},
      {"copy " + quote((dir() / "design.xls").string()) + " x.xls Ввод!A1", 2, "ЛИСТ!ЯЧЕЙКА=ЗНАЧЕНИЕ"},
      {"copy " + quote((dir() / "design.xls").string()) + " x.xls Ввод!A1=q:1", 2, "вид значения"},
      {"copy " + quote((dir() / "design.xls").string()) + " x.xls Ввод!A1=n:abc", 2, "не число"},
      {"dump " + quote(text.string()), 1, "Не удалось открыть книгу «" + text.string() + "»"},
      {"dump " + quote((dir() / "нет.xls").string()), 1, "нет такого файла"},
      {"copy " + quote((dir() / "design.xls").string()) + " " + quote((dir() / "y.xls").string()) + " Итоги!A1=n:1",
       1, "нет листа «Итоги»"},
      {"copy " + quote((dir() / "design.xls").string()) + " " + quote((dir() / "нет-папки" / "y.xls").string()), 1,
       "Не удалось сохранить книгу"},
  };
  for (const Case& c : cases) {
    Result r = tool(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
  }
}

// The function table as the tool prints it: a line a function, the reason
// beside those not evaluated, and the count at the end agreeing with the lines.
TEST(EngineTool, PrintsTheFunctionTable) {
  Result r = tool("functions");
  ASSERT_EQ(r.code, 0) << r.err;
  // Entries ending in a line break fix the last field whole; the others allow a note after it.
  for (const char* line : {"140\tDATEVALUE\t1\tдата и время\tда, поэлементно\n", "1\tIF\t1-3\tлогические\tда",
                           "74\tNOW\t0\tдата и время\tда, изменчивая\n",
                           "53\tGOTO\t1\tмакросы\tнет: только для листов макросов\n",
                           "по имени\tWEEKNUM\t1-2\tдата и время\tда", "по имени\tIMSUM\t1-29\tинженерные\tда"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  int lines = 0, evaluated = 0;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // the header
  // The loop stops with the totals still in line, ready for the comparison below.
  while (std::getline(in, line) && line.rfind("функций:", 0) != 0) {
    ++lines;
    const std::string last = line.substr(line.rfind('\t') + 1);  // "да..." or "нет: ..."
    // Searching from position 0 only tests the prefix, and a match adds 1.
    evaluated += last.rfind("да", 0) == 0;
  }
  EXPECT_EQ(line, "функций: " + std::to_string(lines) + ", вычисляются: " + std::to_string(evaluated));
  EXPECT_EQ(tool("functions extra").code, 2);
}

}  // namespace
