// The example fleet converted by the embedded engine on the real file system,
// then read back by independent readers (python3-xlrd, LibreOffice).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "Fakes.h"
#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "conversion/ConversionRun.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

const fs::path kExamples = fs::path(VEXA_SOURCE_DIR) / "examples";

// The names are compared with the files on disk and the other fields with the report of the
// design.
struct Expected {
  const char* oldName;
  const char* newName;
  const char* classCode;
  const char* vesselName;
  bool version4;  // under Russian settings
};

// Every design of the example fleet and what the naming rule makes of it.
const Expected kFleet[] = {
    {"BB-2004 Ураган.xls", "BB-2004-Ураган.xls", "BB", "Ураган", true},
    {"2001-BO Бриз.xls", "BO-2001-Бриз.xls", "BO", "Бриз", false},
    {"BC-98 Шторм.xls", "BC-1898-Шторм.xls", "BC", "Шторм", false},
    {"bb_2003_Вихрь.xls", "BB-2003-Вихрь.xls", "BB", "Вихрь", true},
    {"_CA-2005 Крейсер.xls", "-CA-2005-Крейсер.xls", "CA", "Крейсер", true},
    {"ВВ-2006 Гроза.xls", "BB-2006-Гроза.xls", "BB", "Гроза", false},
    {"BB-2007-Молния.xls", "BB-2007-Молния.xls", "BB", "Молния", true},
    {"A.xls", "A.-ls-", "A.", "", false},  // A1 is the number 4.03: "4,03"
    {"bb-2002 Бора.XLS", "BB-2002-Бора.XLS", "BB", "Бора", true},
    {"СL-2008 Лидер.xls", "CL-2008-Лидер.xls", "CL", "Лидер", true},
    {"CS-2009 Страж.xls", "CS-2009-Страж.xls", "CS", "Страж", true},
    {"CS-2010 Дозор.xls", "CA-2010-Дозор.xls", "CA", "Дозор", true},
    {"CL-2011 Сокол.xls", "CS-2011-Сокол.xls", "CS", "Сокол", false},
    {"CA-2012 Орёл.xls", "CA-2012-Орёл.xls", "CA", "Орёл", true},
    {"CA-2014 Беркут.xls", "CS-2014-Беркут.xls", "CS", "Беркут", true},
    {"2013 СЛ Барс.xls", "СЛ-2013-Барс.xls", "СЛ", "Барс", true},
    {"BO-1999 Тайфун.xls", "BO-1999-Тайфун.xls", "BO", "Тайфун", false},
};

// Paths inside the program are UTF-8; std::filesystem takes the system's
// narrow code page on Windows, so the two are converted explicitly.
fs::path u8path(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Binary mode keeps CR LF and the cp1251 bytes as they are on disk. A file that cannot be opened
// reads as empty.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Comparing two of these finds added, removed, renamed and changed files at once.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out[utf8(e.path().filename())] = slurp(e.path());
  return out;
}

// A fresh copy of the example template and fleet, removed afterwards.
struct Workspace {
  fs::path root, program, fleet, originals;
  Workspace() {
    // create_directory returns false for a folder that is already there, so the loop draws another
    // number and never shares a folder with another test process.
    std::random_device random;
    do root = fs::temp_directory_path() / ("vexa-conv-e2e-" + std::to_string(random()));
    while (!fs::create_directory(root));
    program = root / "program";
    fleet = root / "fleet";
    // Points at the examples themselves, not at the copy, so the untouched sources stay at hand
    // after the copies are renamed.
    originals = kExamples / "fleet";
    fs::create_directories(program);
    fs::copy_file(kExamples / "M-Vexa403.xls", program / "M-Vexa403.xls");
    fs::copy(originals, fleet);
  }
  ~Workspace() { fs::remove_all(root); }
  // Asks for the whole folder; tests for a dry run or a single file change the returned copy.
  RunRequest request() const {
    RunRequest r;
    r.folderText = utf8(fleet);
    r.templatePath = utf8(program / "M-Vexa403.xls");
    return r;
  }
};

// The readers live on the Linux side only; the Windows build has no Python.
bool haveReaders() {
  // The check for Python comes first, so no shell command is run where none was configured.
  return std::string(VEXA_PYTHON).size() > 0 && std::system("command -v soffice >/dev/null 2>&1") == 0;
}

class ExampleFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kExamples / "M-Vexa403.xls")) GTEST_SKIP() << "no example template";
  }
  // Each call starts from a new launcher, so no application state passes from one run to the next.
  // The Russian settings decide the expected results: the number 4.03 reads as "4,03". The host
  // belongs to the caller and keeps its records even when the run throws.
  RunSummary run(const RunRequest& r, test::FakeHost& host) {
    EmbeddedLauncher launcher(localFileSystem(), Locale::russian());
    return runConversion(r, host, launcher, localFileSystem(), Locale::russian());
  }
  // Made anew with the fixture for each test, so a test may change the files freely.
  Workspace ws;
};

TEST_F(ExampleFleet, ConvertsEveryDesignAsIndependentReadersSeeIt) {
  test::FakeHost host;
  RunSummary s = run(ws.request(), host);
  ASSERT_EQ(s.converted, static_cast<int>(std::size(kFleet)));
  // Six steps for each design: 17 designs end at 102.
  EXPECT_EQ(host.progress, 6 * s.converted);
  // The template is used by every conversion and must not be saved over.
  EXPECT_EQ(slurp(ws.program / "M-Vexa403.xls"), slurp(kExamples / "M-Vexa403.xls"));
  // The example's formulas are all within what the engine recomputes.
  EXPECT_TRUE(host.warnings.empty()) << host.warnings.front();

  // The reports come in the order of conversion, not in that of the table, so each is looked up by
  // its old name.
  std::map<std::string, const Expected*> byOld;
  for (const Expected& e : kFleet) byOld[e.oldName] = &e;
  std::set<std::string> wantNames = {"Флот.Ini"};
  for (const Expected& e : kFleet) wantNames.insert(e.newName);
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(ws.fleet)) names.insert(utf8(e.path().filename()));
  // Equal sets also rule out old names left behind and stray temporary files.
  EXPECT_EQ(names, wantNames);

  // The list, line by line in the order of conversion.
  std::string list = cp1251ToUtf8(slurp(ws.fleet / u8path("Флот.Ini")));
  std::ofstream manifest(ws.root / "manifest");
  // Position in the list. Each report takes one line and its CR LF, and the check after the loop
  // that it has reached the end shows there is no line too many.
  std::size_t at = 0;
  ASSERT_EQ(host.reports.size(), std::size(kFleet));
  for (const DesignReport& r : host.reports) {
    const Expected* e = byOld.at(r.oldName);
    EXPECT_EQ(r.newName, e->newName);
    EXPECT_EQ(r.classCode, e->classCode) << r.oldName;
    EXPECT_EQ(r.vesselName, e->vesselName) << r.oldName;
    EXPECT_EQ(r.version4, e->version4) << r.oldName;
    // A design whose name already follows the rule, such as BB-2007-Молния.xls, is saved over
    // itself.
    EXPECT_EQ(r.inPlace, r.oldName == r.newName);
    std::size_t end = list.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(list.substr(at, end - at), r.fleetLine);
    EXPECT_EQ(r.fleetLine.rfind(std::string(e->classCode) + " Проект " + e->vesselName + ": водоизмещение ", 0), 0u)
        << r.fleetLine;
    at = end + 2;
    // One line for the outside checker: the original, the result, the version flag, the name and
    // the list line, parted by tabs. The original is taken from the examples because the copy may
    // be gone by now.
    manifest << utf8(ws.originals / u8path(r.oldName)) << '\t' << r.targetPath << '\t' << (r.version4 ? 1 : 0) << '\t'
             << r.vesselName << '\t' << r.fleetLine << '\n';
  }
  EXPECT_EQ(at, list.size());
  // Closed here so that the buffered lines are on disk before the script reads them.
  manifest.close();

  // Everything above has been checked by now; the skip concerns only the reading by other
  // programs.
  if (!haveReaders()) GTEST_SKIP() << "python3-xlrd or soffice not at hand";
  fs::path work = ws.root / "check";
  fs::create_directories(work);
  // The script's output goes to a file, so a failure can show it in the test's message.
  std::string cmd = std::string(VEXA_PYTHON) + " " + VEXA_SOURCE_DIR + "/tests/conversion/e2e_check.py '" +
                    utf8(ws.program / "M-Vexa403.xls") + "' '" + utf8(ws.root / "manifest") + "' '" + utf8(work) +
                    "' > '" + utf8(work / "out.txt") + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::string out = slurp(work / "out.txt");
  EXPECT_EQ(rc, 0) << out;
  std::cout << out;
}

TEST_F(ExampleFleet, DryRunChangesNothingAndForeseesTheRealRun) {
  auto before = snapshot(ws.fleet);
  RunRequest r = ws.request();
  r.dryRun = true;
  test::FakeHost dry;
  RunSummary s = run(r, dry);
  EXPECT_EQ(s.converted, static_cast<int>(std::size(kFleet)));
  EXPECT_EQ(snapshot(ws.fleet), before);

  test::FakeHost real;
  // The real run can use the same workspace, since the dry one has just been shown to leave it
  // alone.
  run(ws.request(), real);
  EXPECT_EQ(slurp(ws.program / "M-Vexa403.xls"), slurp(kExamples / "M-Vexa403.xls"));
  // An assertion, because the loop indexes both lists with one counter.
  ASSERT_EQ(dry.reports.size(), real.reports.size());
  for (std::size_t i = 0; i < dry.reports.size(); ++i) {
    EXPECT_EQ(dry.reports[i].newName, real.reports[i].newName);
    EXPECT_EQ(dry.reports[i].classCode, real.reports[i].classCode);
    EXPECT_EQ(dry.reports[i].version4, real.reports[i].version4);
    EXPECT_EQ(dry.reports[i].inPlace, real.reports[i].inPlace);
    EXPECT_EQ(dry.reports[i].fleetLine, real.reports[i].fleetLine);
  }
}

TEST_F(ExampleFleet, AbortLeavesEveryDesignCompleteOrUntouched) {
  test::FakeHost host;
  host.onEvents = [](int round, test::FakeHost& h) {
    // The third round belongs to the third design, so two are complete when the abort is asked
    // for.
    if (round == 3) h.abort = true;
  };
  RunSummary s = run(ws.request(), host);
  EXPECT_TRUE(s.aborted);
  EXPECT_EQ(slurp(ws.program / "M-Vexa403.xls"), slurp(kExamples / "M-Vexa403.xls"));
  ASSERT_EQ(host.reports.size(), 2u);
  // Two whole designs make 2 * 6 = 12 steps, and one more was counted for the third.
  EXPECT_EQ(host.progress, 13);
  std::string list = cp1251ToUtf8(slurp(ws.fleet / u8path("Флот.Ini")));
  EXPECT_EQ(list, host.reports[0].fleetLine + "\r\n" + host.reports[1].fleetLine + "\r\n");
  // Converted: the two reported; every other source byte for byte as it was.
  std::set<std::string> converted;
  for (auto& r : host.reports) converted.insert(r.oldName);
  for (const Expected& e : kFleet) {
    if (converted.count(e.oldName)) {
      EXPECT_TRUE(fs::exists(ws.fleet / u8path(e.newName))) << e.newName;
      // A design converted in place has one name for both, and that file has to be there.
      if (std::string(e.oldName) != e.newName) {
        EXPECT_FALSE(fs::exists(ws.fleet / u8path(e.oldName)));
      }
    } else {
      EXPECT_EQ(slurp(ws.fleet / u8path(e.oldName)), slurp(ws.originals / u8path(e.oldName))) << e.oldName;
      if (std::string(e.oldName) != e.newName) {
        EXPECT_FALSE(fs::exists(ws.fleet / u8path(e.newName))) << e.newName;
      }
    }
  }
  // No temporary file of an interrupted save is left behind.
  for (auto& e : fs::directory_iterator(ws.fleet)) {
    std::string n = utf8(e.path().filename());
    // A.-ls- is the new name of A.xls, let through by name because it no longer ends in .xls.
    EXPECT_TRUE(n == "Флот.Ini" || matchesWorkbookPattern(n) || n == "A.-ls-") << n;
  }
}

TEST_F(ExampleFleet, EngineErrorsEndTheRunAndLeaveTheFileAsItWas) {
  fs::path broken = ws.fleet / u8path("BB-1999-БезВвода.xls");
  fs::copy_file(fs::path(VEXA_SOURCE_DIR) / "tests" / "cli" / "fixtures" / u8path("BB-1999-БезВвода.xls"), broken);
  // Taken after the broken workbook was added, so that file is compared too.
  auto before = snapshot(ws.fleet);
  RunRequest r = ws.request();
  r.oneFile = true;
  r.fileName = utf8(broken);
  test::FakeHost host;
  try {
    run(r, host);
    // Records the failure and returns from the test; it is not an exception the handler below
    // would take for the expected one.
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Ввод"), std::string::npos) << e.what();
  }
  // The host was told of the end although the run left by an exception.
  EXPECT_FALSE(host.running);
  EXPECT_EQ(snapshot(ws.fleet), before);  // no temporary file, no fleet list, nothing changed
  EXPECT_EQ(slurp(ws.program / "M-Vexa403.xls"), slurp(kExamples / "M-Vexa403.xls"));

  // The file field left empty: the application's own error.
  r.fileName.clear();
  test::FakeHost empty;
  EXPECT_THROW(run(r, empty), std::exception);
  EXPECT_FALSE(empty.running);
  // One design's six steps: the run had set up its progress before the opening failed.
  EXPECT_EQ(empty.maximum, 6);
  EXPECT_EQ(snapshot(ws.fleet), before);
}

}  // namespace
}  // namespace vexa
