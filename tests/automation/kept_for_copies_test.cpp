// A template kept only to be copied lets go of its formulas' current state,
// which every copy remakes for itself from the stored results. A copy of it
// must be in every way a copy of the template as it was: the same values
// after the same write, the same saved file. Workbooks from the shared
// corpus (many writers) and the example template (LibreOffice).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/FileSystem.h"
#include "automation/biff/Workbook.h"
#include "tests/automation/CorpusFiles.h"
#include "tests/automation/WorkbookSupport.h"

namespace fs = std::filesystem;
using vexa::Variant;
using vexa::biff::Workbook;

namespace {

std::string show(const Variant& v) {
  if (v.kind() == Variant::Kind::Number || v.kind() == Variant::Kind::Date) {
    const double d = v.asNumber();
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return std::to_string(static_cast<int>(v.kind())) + ":" + std::to_string(bits);
  }
  return std::to_string(static_cast<int>(v.kind())) + ":" + (v.kind() == Variant::Kind::Text ? v.asText() : "") +
         (v.kind() == Variant::Kind::Error ? std::to_string(static_cast<int>(v.asError())) : "") +
         (v.kind() == Variant::Kind::Boolean ? (v.asBoolean() ? "1" : "0") : "");
}

std::string currentValues(Workbook& book) {
  std::string out;
  for (int sheet = 0; sheet < book.sheetCount(); ++sheet) {
    if (!book.isWorksheet(sheet)) continue;
    book.forEachCell(sheet, [&](int row, int column, const Variant& v) {
      out += std::to_string(sheet) + "!" + std::to_string(row) + "," + std::to_string(column) + "=" + show(v) + "\n";
    });
  }
  return out;
}

struct Where {
  int sheet, row, column;
};

// The first number constant of the workbook, which its formulas may read.
std::optional<Where> firstNumberConstant(Workbook& book) {
  for (int sheet = 0; sheet < book.sheetCount(); ++sheet) {
    if (!book.isWorksheet(sheet)) continue;
    std::optional<Where> found;
    book.forEachCell(sheet, [&](int row, int column, const Variant& v) {
      if (!found && v.kind() == Variant::Kind::Number && !book.isFormula(sheet, row, column))
        found = Where{sheet, row, column};
    }, true);
    if (found) return found;
  }
  return std::nullopt;
}

// What a copy of `origin` gives: its values, a write, its values after it
// and its save.
std::string useOfACopy(const std::shared_ptr<Workbook>& origin, double written) {
  std::unique_ptr<Workbook> copy = origin->copy();
  std::string out = orError([&] { return currentValues(*copy); });
  if (std::optional<Where> at = firstNumberConstant(*copy)) {
    copy->setValue(at->sheet, at->row, at->column, Variant::number(written));
    out += "--- written\n" + orError([&] { return currentValues(*copy); });
  }
  out += "--- saved\n" + orError([&] {
    const std::vector<std::uint8_t> bytes = copy->save();
    return std::string(bytes.begin(), bytes.end());
  });
  return out;
}

std::vector<std::string> workbooks() {
  std::vector<std::string> out = corpusWorkbooks();
  out.push_back((fs::path(VEXA_SOURCE_DIR) / "examples" / "M-Vexa403.xls").string());
  return out;
}

class KeptForCopies : public ::testing::TestWithParam<std::string> {};

TEST_P(KeptForCopies, ItsCopiesAreCopiesOfTheTemplateAsItWas) {
  const std::vector<std::uint8_t> bytes = vexa::localFileSystem().readFile(GetParam());
  std::shared_ptr<Workbook> plain, kept;
  try {
    plain = Workbook::open(bytes, vexa::Locale::english());
    kept = Workbook::open(bytes, vexa::Locale::english());
  } catch (const vexa::biff::FormatError&) {
    return;  // refused: nothing is kept
  }
  kept->keepOnlyForCopies();
  // Three copies each: the first has the kept one compile its formulas and
  // let go, the others are made from what it kept.
  for (double written : {4321.5, -2.0, 4321.5}) {
    const std::string fromPlain = useOfACopy(plain, written);
    const std::string fromKept = useOfACopy(kept, written);
    EXPECT_TRUE(fromKept == fromPlain) << "a copy writing " << written << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, KeptForCopies, ::testing::ValuesIn(workbooks()), corpusCaseName);

// The example template: Ввод!C4 (displacement) feeds the summary in Ввод!A34.
class ExampleTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    book_ = Workbook::open(vexa::localFileSystem().readFile(
                               (fs::path(VEXA_SOURCE_DIR) / "examples" / "M-Vexa403.xls").string()),
                           vexa::Locale::russian());
    for (int s = 0; s < book_->sheetCount(); ++s)
      if (book_->sheetName(s) == "Ввод") input_ = s;
    ASSERT_GE(input_, 0);
  }
  void setDisplacement(Workbook& book, double tonnes) { book.setValue(input_, 3, 2, Variant::number(tonnes)); }
  std::string summary(Workbook& book) { return book.value(input_, 33, 0).asText(); }

  std::shared_ptr<Workbook> book_;
  int input_ = -1;
};

TEST_F(ExampleTemplate, KeptAfterAWriteItsCopiesStartFromThatWrite) {
  struct Case {
    const char* what;
    bool readBefore;  // the summary recomputed before the template is kept
  };
  for (const Case& c : {Case{"written only", false}, Case{"written and recomputed", true}}) {
    SetUp();
    setDisplacement(*book_, 5000);
    const std::string before = c.readBefore ? summary(*book_) : std::string();
    book_->keepOnlyForCopies();
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<Workbook> copy = book_->copy();
      const std::string s = summary(*copy);
      EXPECT_NE(s.find("водоизмещение 5000 т"), std::string::npos) << c.what << ": " << s;
      if (c.readBefore) {
        EXPECT_EQ(s, before) << c.what;
      }
    }
  }
}

TEST_F(ExampleTemplate, KeptAndUsedItselfAnywayItGivesItsOwnResults) {
  book_->keepOnlyForCopies();
  std::unique_ptr<Workbook> copy = book_->copy();
  setDisplacement(*copy, 7000);
  EXPECT_NE(summary(*copy).find("водоизмещение 7000 т"), std::string::npos) << summary(*copy);
  // The kept one has let go of its formulas' state by now; used, it remakes it.
  EXPECT_NE(summary(*book_).find("водоизмещение 3000 т"), std::string::npos) << summary(*book_);
  setDisplacement(*book_, 1200);
  EXPECT_NE(summary(*book_).find("водоизмещение 1200 т"), std::string::npos) << summary(*book_);
  EXPECT_NE(summary(*copy).find("водоизмещение 7000 т"), std::string::npos) << summary(*copy);
}

}  // namespace
