// One running spreadsheet opening the same workbook again and again, as a
// conversion opens the template once per design: every opening must give
// the file as it is on disk, whatever earlier openings wrote, and what is
// saved must be what a freshly started application saves. The template is
// the example one, written by LibreOffice; saved files are read back by
// python3-xlrd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "tests/automation/ShellSupport.h"

namespace fs = std::filesystem;
using vexa::Variant;

namespace {

class ReopenTest : public ::testing::Test {
 protected:
  static fs::path dir() {
    return fs::path(VEXA_BINARY_DIR) / "test-scratch" / "reopen" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void SetUp() override {
    fs::remove_all(dir());
    fs::create_directories(dir());
    fs::copy_file(fs::path(VEXA_SOURCE_DIR) / "examples" / "M-Vexa403.xls", templatePath());
  }
  static std::string templatePath() { return (dir() / "M-Vexa403.xls").string(); }
  static std::unique_ptr<vexa::Spreadsheet> start() {
    return vexa::startEmbeddedSpreadsheet(vexa::localFileSystem(), vexa::Locale::russian());
  }
  static std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string xlrd(const std::string& path) {
    int rc = 0;
    std::string cells = xlrdCells(path, dir() / "xlrd.txt", rc);
    EXPECT_EQ(rc, 0) << path;
    return cells;
  }
};

struct Edit {
  double displacement;  // Ввод!C4, which the summary in A34 shows
  std::string project;  // Ввод!B2
};

// Opens the template in `app`, checks it is the file as it came, writes the
// edit, reads the recomputed summary, saves under `out` and closes.
void convertOnce(vexa::Spreadsheet& app, const std::string& templatePath, const Edit& e, const std::string& out) {
  app.openWorkbook(templatePath);
  vexa::Worksheet& s = app.worksheet(1, "Ввод");
  EXPECT_EQ(s.value(4, 3), Variant::number(3000)) << out;
  EXPECT_EQ(s.value(2, 2), Variant::text("Образец")) << out;
  EXPECT_EQ(s.value(34, 1), Variant::text("Проект Образец: водоизмещение 3000 т, длина 120 м, обычный")) << out;
  s.setValue(4, 3, Variant::number(e.displacement));
  s.setValue(2, 2, Variant::text(e.project));
  const std::string summary = s.value(34, 1).asText();
  EXPECT_NE(summary.find("Проект " + e.project + ": водоизмещение " + std::to_string(static_cast<int>(e.displacement)) +
                         " т"),
            std::string::npos)
      << summary;
  app.saveActiveWorkbookAs(out);
  app.closeActiveWorkbook();
}

const std::vector<Edit> kEdits = {{5000, "Первый"}, {7000, "Второй"}, {1200, "Третий"}, {5000, "Первый"}};

TEST_F(ReopenTest, EachOpeningStartsFromTheFileAndSavesWhatAFreshApplicationSaves) {
  auto shared = start();
  for (std::size_t i = 0; i < kEdits.size(); ++i) {
    const std::string reused = (dir() / ("reused-" + std::to_string(i) + ".xls")).string();
    const std::string fresh = (dir() / ("fresh-" + std::to_string(i) + ".xls")).string();
    convertOnce(*shared, templatePath(), kEdits[i], reused);
    auto alone = start();
    convertOnce(*alone, templatePath(), kEdits[i], fresh);
    alone->quit();
    EXPECT_EQ(bytesOf(reused), bytesOf(fresh)) << "opening " << i + 1;
  }
  shared->quit();
  EXPECT_EQ(bytesOf((dir() / "reused-0.xls").string()), bytesOf((dir() / "reused-3.xls").string()));
  // The template itself is untouched by all of it.
  EXPECT_EQ(bytesOf(templatePath()), bytesOf((fs::path(VEXA_SOURCE_DIR) / "examples" / "M-Vexa403.xls").string()));
}

TEST_F(ReopenTest, EachSavedCopyHoldsItsOwnEditAsXlrdReadsIt) {
  auto app = start();
  for (std::size_t i = 0; i < 3; ++i)
    convertOnce(*app, templatePath(), kEdits[i], (dir() / ("reused-" + std::to_string(i) + ".xls")).string());
  app->quit();
  const std::string second = xlrd((dir() / "reused-1.xls").string());
  EXPECT_NE(second.find("Ввод\tC4\tnumber\t7000\n"), std::string::npos) << second;
  EXPECT_NE(second.find("Ввод\tB2\ttext\tВторой\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("Первый"), std::string::npos) << second;
  EXPECT_NE(second.find("Проект Второй: водоизмещение 7000 т"), std::string::npos) << second;
}

TEST_F(ReopenTest, TwoOpeningsOfTheSameFileAtOnceAreIndependent) {
  auto app = start();
  app->openWorkbook(templatePath());
  app->closeActiveWorkbook();
  app->openWorkbook(templatePath());  // from here on the prepared copy
  app->openWorkbook(templatePath());
  vexa::Worksheet& first = app->worksheet(1, "Ввод");
  vexa::Worksheet& second = app->worksheet(2, "Ввод");
  first.setValue(4, 3, Variant::number(4321));
  EXPECT_EQ(second.value(4, 3), Variant::number(3000));
  EXPECT_NE(first.value(34, 1).asText().find("4321"), std::string::npos);
  EXPECT_NE(second.value(34, 1).asText().find("3000"), std::string::npos);
  second.setValue(4, 3, Variant::number(1234));
  EXPECT_EQ(first.value(4, 3), Variant::number(4321));
  EXPECT_NE(second.value(34, 1).asText().find("1234"), std::string::npos);
  app->quit();
}

TEST_F(ReopenTest, AFileChangedOnDiskBetweenOpeningsIsReadAgain) {
  auto app = start();
  for (int i = 0; i < 3; ++i) {
    app->openWorkbook(templatePath());
    app->closeActiveWorkbook();
  }
  // Another workbook under the same name (same size is not required; a
  // design of the example fleet, written by LibreOffice).
  fs::remove(templatePath());
  fs::copy_file(fs::path(VEXA_SOURCE_DIR) / "examples" / "fleet" / "A.xls", templatePath());
  auto alone = start();
  alone->openWorkbook(templatePath());
  const Variant expected = alone->worksheet(1, "Ввод").value(4, 3);
  alone->quit();
  app->openWorkbook(templatePath());
  EXPECT_EQ(app->worksheet(1, "Ввод").value(4, 3), expected);
  EXPECT_NE(expected, Variant::number(3000));  // the two files differ where it is read
  app->quit();
}

// The file under the template's name changes after the template was kept,
// in ways that leave a long run of it equal to the kept bytes: each opening
// must still give what a freshly started application gives (a value and an
// unchanged save, or an error), never the kept file.
TEST_F(ReopenTest, AFileEqualToTheKeptOneOnlyInPartIsReadAsItIs) {
  const std::vector<std::uint8_t> original = [] {
    const std::string b = bytesOf(templatePath());
    return std::vector<std::uint8_t>(b.begin(), b.end());
  }();
  struct Variant_ {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  const std::size_t n = original.size();
  ASSERT_GT(n, 1024u);
  std::vector<std::uint8_t> shorter(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(n - 512));
  std::vector<std::uint8_t> longer = original;
  longer.resize(n + 512, 0);
  std::vector<std::uint8_t> lastByte = original;
  lastByte[n - 1] ^= 0x5A;
  std::vector<std::uint8_t> firstByte = original;
  firstByte[0] ^= 0x01;
  const std::vector<Variant_> variants = {
      {"the same bytes", original},      {"one sector shorter", shorter}, {"one sector longer", longer},
      {"its last byte changed", lastByte}, {"its first byte changed", firstByte},
  };
  auto write = [&](const std::vector<std::uint8_t>& bytes) {
    std::ofstream(templatePath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  // What an application makes of the file: C4 and an unchanged save, or the error.
  auto outcome = [&](vexa::Spreadsheet& app, const std::string& savedAs) -> std::string {
    try {
      app.openWorkbook(templatePath());
      const std::string c4 = app.worksheet(1, "Ввод").value(4, 3).asText();
      app.saveActiveWorkbookAs(savedAs);
      app.closeActiveWorkbook();
      return c4 + "\n" + bytesOf(savedAs);
    } catch (const vexa::SpreadsheetError& e) {
      return std::string("error: ") + e.what();
    }
  };
  for (const Variant_& v : variants) {
    SCOPED_TRACE(v.what);
    write(original);
    auto app = start();
    for (int i = 0; i < 2; ++i) {  // kept, then prepared
      app->openWorkbook(templatePath());
      app->closeActiveWorkbook();
    }
    write(v.bytes);
    auto alone = start();
    const std::string expected = outcome(*alone, (dir() / "fresh.xls").string());
    alone->quit();
    EXPECT_EQ(outcome(*app, (dir() / "reused.xls").string()), expected);
    app->quit();
  }
}

// Lookups into a table of constants (tests/automation/lookup_fixture.py,
// python3-xlwt): each opening must see the table as the file has it, though
// the openings before it changed the table or read it already.
TEST_F(ReopenTest, LookupsSeeTheTableOfTheirOwnOpening) {
  const std::string book = (dir() / "lookup.xls").string();
  ASSERT_EQ(run(std::string(VEXA_PYTHON) + " " + quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/lookup_fixture.py") +
                " " + quote(book)),
            0);
  auto app = start();
  auto lookups = [&](double key) {
    vexa::Worksheet& in = app->worksheet(1, "Ввод");
    in.setValue(1, 1, Variant::number(key));
    return std::make_pair(in.value(1, 2), in.value(1, 3));  // exact, approximate
  };
  const auto n = [](double v) { return Variant::number(v); };
  struct Step {
    const char* what;
    int tableRow;  // 0: leave the table as it is; else write `tableValue` into its key column
    double tableValue;
    double key;
    Variant exact, approximate;
  };
  const Step steps[] = {
      {"reads the table", 0, 0, 3, n(30), n(30)},
      {"reads it again", 0, 0, 4, n(40), n(40)},
      {"changes a key, then looks it up", 3, 99, 3, Variant::error(vexa::ErrorCode::NA), n(20)},
      {"after an opening that changed a key", 0, 0, 3, n(30), n(30)},
      {"changes a key after looking up", 0, 0, 5, n(50), n(50)},
      {"after it", 0, 0, 5, n(50), n(50)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    app->openWorkbook(book);
    if (step.tableRow) app->worksheet(1, "Таблица").setValue(step.tableRow, 1, Variant::number(step.tableValue));
    auto [exact, approximate] = lookups(step.key);
    EXPECT_EQ(exact, step.exact);
    EXPECT_EQ(approximate, step.approximate);
    if (std::string(step.what) == "changes a key after looking up") {
      app->worksheet(1, "Таблица").setValue(5, 1, Variant::number(9));
      auto [after, approximateAfter] = lookups(5);
      EXPECT_EQ(after, Variant::error(vexa::ErrorCode::NA));
      EXPECT_EQ(approximateAfter, n(40));
    }
    app->closeActiveWorkbook();
  }
  app->quit();
}

}  // namespace
