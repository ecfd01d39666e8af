// A design is read in part: the container and the globals when it is
// opened, a worksheet's records when the sheet is first read, the whole file
// only when the workbook needs it (its formulas, a save). Whatever is asked
// of it, in whatever order, must give what the whole file gives; a file
// changed or cut short on disk while it is open must give an error, never a
// value of another file. Workbooks from the shared corpus (many writers) and
// from python3-xlwt (partial_read_fixture.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"
#include "automation/biff/Workbook.h"
#include "automation/cfb/CompoundFile.h"
#include "tests/automation/CorpusFiles.h"
#include "tests/automation/ShellSupport.h"
#include "tests/automation/WorkbookSupport.h"

namespace fs = std::filesystem;
using vexa::Variant;
using vexa::biff::Workbook;

namespace {

// A file's bytes as a source that counts what is read of it, and that a
// test may change under the reader.
class CountingSource : public vexa::cfb::ByteSource {
 public:
  explicit CountingSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::size_t size() const override { return bytes_.size(); }
  void read(std::size_t offset, std::uint8_t* into, std::size_t size) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offset > bytes_.size() || size > bytes_.size() - offset)
      throw vexa::biff::FormatError("прочитано за концом файла");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), size, into);
    read_ += size;
  }
  std::size_t bytesRead() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return read_;
  }
  void change(std::size_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_[at] ^= 0x01;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  mutable std::size_t read_ = 0;
};

using Cells = std::vector<std::tuple<int, int, Variant>>;

Cells cellsOf(Workbook& book, int sheet, bool stored) {
  Cells out;
  book.forEachCell(sheet, [&](int row, int column, const Variant& v) { out.emplace_back(row, column, v); }, stored);
  return out;
}

// Every sheet's cells as stored, the last sheet first so that the part
// grows out of order; a sheet that cannot be read gives its message.
std::vector<std::string> everySheet(Workbook& book, Cells& cells) {
  std::vector<std::string> damage;
  for (int sheet = book.sheetCount() - 1; sheet >= 0; --sheet) {
    if (!book.isWorksheet(sheet)) continue;
    try {
      Cells c = cellsOf(book, sheet, true);
      cells.insert(cells.end(), c.begin(), c.end());
    } catch (const vexa::biff::FormatError& e) {
      damage.push_back(e.what());
    }
  }
  return damage;
}

// The corpus and the example fleet's designs.
std::vector<std::string> workbooks() {
  std::vector<std::string> out = corpusWorkbooks();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(VEXA_SOURCE_DIR) / "examples" / "fleet", ec))
    if (e.path().extension() == ".xls") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ReadInPart : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadInPart, GivesWhatTheWholeFileGives) {
  const std::vector<std::uint8_t> bytes = vexa::localFileSystem().readFile(GetParam());
  std::unique_ptr<Workbook> whole;
  try {
    whole = Workbook::open(bytes, vexa::Locale::english());
  } catch (const vexa::biff::FormatError&) {
  }
  auto source = std::make_shared<CountingSource>(bytes);
  std::unique_ptr<Workbook> part;
  try {
    part = Workbook::openInPart(source, vexa::Locale::english());
  } catch (const vexa::biff::FormatError& e) {
    EXPECT_FALSE(whole) << "refused only when read in part: " << e.what();
    return;
  }
  if (!whole) {
    // A file refused whole may open in part, its damage lying in a sheet
    // not read yet; it must be refused by the time all of it is read.
    Cells cells;
    if (!everySheet(*part, cells).empty()) return;
    EXPECT_THROW(part->save(), vexa::biff::FormatError) << "read in part and saved, refused whole";
    return;
  }
  ASSERT_EQ(part->sheetCount(), whole->sheetCount());
  Cells fromPart, fromWhole;
  EXPECT_EQ(everySheet(*part, fromPart), everySheet(*whole, fromWhole));
  EXPECT_TRUE(fromPart == fromWhole) << fromPart.size() << " cells against " << fromWhole.size();
  // Current results: the formulas need every sheet, so the whole file.
  for (int sheet = 0; sheet < whole->sheetCount(); ++sheet) {
    if (!whole->isWorksheet(sheet)) continue;
    const std::string b = orError([&] { return std::to_string(cellsOf(*whole, sheet, false).size()); });
    const std::string a = orError([&] { return std::to_string(cellsOf(*part, sheet, false).size()); });
    EXPECT_EQ(a, b) << "sheet " << sheet;
  }
  auto savedText = [](Workbook& book) {
    const std::vector<std::uint8_t> out = book.save();
    return std::string(out.begin(), out.end());
  };
  const std::string savedWhole = orError([&] { return savedText(*whole); });
  const std::string savedPart = orError([&] { return savedText(*part); });
  EXPECT_TRUE(savedPart == savedWhole) << "the saves differ";
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReadInPart, ::testing::ValuesIn(workbooks()), corpusCaseName);

class DesignFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VEXA_PYTHON).empty()) GTEST_SKIP() << "no Python with xlwt for the fixture";
    dir_ = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "partial-read" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(run(std::string(VEXA_PYTHON) + " " +
                  quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/partial_read_fixture.py") + " " +
                  quote(design())),
              0);
  }
  std::string design() const { return (dir_ / "design.xls").string(); }
  fs::path dir_;
};

TEST_F(DesignFixture, ItsInputSheetIsReadWithoutTheRestOfTheFile) {
  const std::vector<std::uint8_t> bytes = vexa::localFileSystem().readFile(design());
  auto source = std::make_shared<CountingSource>(bytes);
  std::unique_ptr<Workbook> part = Workbook::openInPart(source, vexa::Locale::russian());
  std::unique_ptr<Workbook> whole = Workbook::open(bytes, vexa::Locale::russian());
  ASSERT_EQ(part->sheetName(0), "Ввод");
  EXPECT_TRUE(cellsOf(*part, 0, true) == cellsOf(*whole, 0, true));
  EXPECT_EQ(part->value(0, 0, 1), Variant::text("поле 1"));
  const std::size_t forInput = source->bytesRead();
  EXPECT_LT(forInput, bytes.size() / 4) << "the input sheet read " << forInput << " of " << bytes.size() << " bytes";
  // The last sheet needs the part up to its end, the formulas all of it.
  EXPECT_TRUE(cellsOf(*part, 2, true) == cellsOf(*whole, 2, true));
  EXPECT_GT(source->bytesRead(), forInput);
  EXPECT_EQ(part->value(0, 0, 2), whole->value(0, 0, 2));
  EXPECT_EQ(part->value(2, 10, 2), whole->value(2, 10, 2));
  EXPECT_EQ(part->value(2, 100, 1), Variant::text("строка 101 Таблица"));
  EXPECT_TRUE(part->save() == bytes);
}

// A byte changed on disk in what was read already is found when the rest is
// read; a file cut short while open cannot be read further. Either way an
// error, and a save never mixes the two files.
TEST_F(DesignFixture, AFileChangedOrCutShortWhileOpenGivesAnError) {
  const std::vector<std::uint8_t> bytes = vexa::localFileSystem().readFile(design());
  {
    auto source = std::make_shared<CountingSource>(bytes);
    std::unique_ptr<Workbook> part = Workbook::openInPart(source, vexa::Locale::russian());
    EXPECT_EQ(part->value(0, 0, 0), Variant::number(1.5));
    source->change(600);  // inside the globals, read at the opening
    try {
      part->save();
      ADD_FAILURE() << "saved a file that changed while it was open";
    } catch (const vexa::biff::FormatError& e) {
      EXPECT_NE(std::string(e.what()).find("изменился"), std::string::npos) << e.what();
    }
  }
  // Through the spreadsheet and the real file system: the design is the
  // second book, read in part, and is cut short before its last sheet is read.
  const std::string templatePath = (dir_ / "template.xls").string();
  fs::copy_file(fs::path(VEXA_SOURCE_DIR) / "examples" / "M-Vexa403.xls", templatePath);
  auto app = vexa::startEmbeddedSpreadsheet(vexa::localFileSystem(), vexa::Locale::russian());
  app->openWorkbook(templatePath);
  app->openWorkbook(design());
  EXPECT_EQ(app->worksheet(2, "Ввод").value(1, 2), Variant::text("поле 1"));
  fs::resize_file(design(), bytes.size() / 2);
  try {
    app->worksheet(2, "Таблица").value(3000, 1);
    ADD_FAILURE() << "read a sheet of a file cut short";
  } catch (const vexa::SpreadsheetError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Не удалось прочитать лист «Таблица»"), std::string::npos) << text;
    EXPECT_NE(text.find("короче"), std::string::npos) << text;
  }
  app->quit();
}

}  // namespace
