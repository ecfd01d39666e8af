// A sheet's cells whatever order its records come in: the store that keeps
// them in key order (against a std::map that sees the same arrivals), and
// workbooks whose cell and row records were reversed, with cells and a row
// stored twice, read and saved (python3-xlwt writes them, the fixture scripts
// reorder them, python3-xlrd is the oracle).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ShellSupport.h"
#include "automation/biff/CellStore.h"
#include "automation/biff/Workbook.h"

namespace fs = std::filesystem;

namespace vexa::biff {
namespace {

struct Probe {
  int value;
  int arrival;
  std::uint32_t key = 0;  // set by the store
};

// Arrivals as a sheet's records bring them: every key once or more, in
// order, reversed, shuffled, with repeats. The store must end as a map that
// took each arrival in turn, and hand every replaced cell to `replaced`.
TEST(CellStore, EndsInKeyOrderWithTheLaterCellOfAKey) {
  std::mt19937 random(20261222);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> keys;
  };
  std::vector<Case> cases = {{"empty", {}}, {"in order", {1, 2, 5, 9}}, {"reversed", {9, 5, 2, 1}},
                             {"repeat of the last", {1, 2, 2, 2}}, {"repeat of an earlier", {1, 5, 9, 5, 1}},
                             {"late before the first", {7, 8, 0, 3, 0}}};
  for (int n : {50, 2000}) {
    Case shuffled{"shuffled with repeats", {}};
    for (int i = 0; i < n; ++i) shuffled.keys.push_back(static_cast<std::uint32_t>(random() % (n / 2)));
    cases.push_back(shuffled);
    Case mostly{"in order with a few late", {}};
    for (int i = 0; i < n; ++i) mostly.keys.push_back(static_cast<std::uint32_t>(i % 97 == 0 ? random() % (i + 1) : i * 3));
    cases.push_back(mostly);
  }
  for (const Case& c : cases) {
    CellStore<Probe> store;
    std::map<std::uint32_t, Probe> model;
    std::vector<int> replacedExpected;
    for (int i = 0; i < static_cast<int>(c.keys.size()); ++i) {
      const std::uint32_t key = c.keys[i];
      Probe p{static_cast<int>(key) * 10, i};
      if (store.empty() || key > store.back().key)
        store.append(key, p);
      else
        store.addLate(key, p);
      auto [it, inserted] = model.try_emplace(key, p);
      if (!inserted) replacedExpected.push_back(it->second.arrival), it->second = p;
    }
    std::vector<int> replaced;
    store.settle([&](const Probe& old) { replaced.push_back(old.arrival); });
    std::vector<std::pair<std::uint32_t, int>> got, want;
    for (const Probe& p : store) got.emplace_back(p.key, p.arrival);
    for (const auto& [k, p] : model) want.emplace_back(k, p.arrival);
    EXPECT_EQ(got, want) << c.name;
    std::sort(replaced.begin(), replaced.end());
    std::sort(replacedExpected.begin(), replacedExpected.end());
    EXPECT_EQ(replaced, replacedExpected) << c.name;
    // Found where the map finds them; a new key goes to its place.
    for (const auto& [k, p] : model) ASSERT_NE(store.find(k), store.end()) << c.name;
    EXPECT_EQ(store.find(1000000), store.end());
    auto [at, added] = store.emplace(1000000, Probe{1, -1});
    EXPECT_TRUE(added);
    EXPECT_EQ(at->key, 1000000u);
    EXPECT_FALSE(store.emplace(1000000, Probe{2, -1}).second);
    EXPECT_TRUE(std::is_sorted(store.begin(), store.end(),
                               [](const auto& a, const auto& b) { return a.key < b.key; }));
  }
}

fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(VEXA_BINARY_DIR) / "test-scratch" / "cell-order";
  fs::create_directories(dir);
  return dir / name;
}

fs::path fixture() {
  fs::path out = scratch("reversed.xls");
  const std::string command = std::string(VEXA_PYTHON) + " " +
                              quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/cell_order_fixture.py") + " " +
                              quote(out.string());
  EXPECT_EQ(run(command), 0) << command;
  return out;
}

std::vector<std::uint8_t> bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path saveAs(Workbook& book, const std::string& name) {
  const fs::path out = scratch(name);
  std::vector<std::uint8_t> bytes = book.save();
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  return out;
}

// A number as xlrd_dump.py writes the few in the fixture (%.17g of values
// with one decimal at most).
std::string numberText(double v) {
  std::string n = std::to_string(v);
  n.erase(n.find_last_not_of('0') + 1);
  if (n.back() == '.') n.pop_back();
  return n;
}

// Every cell as "A1\tkind\tvalue" lines of the first sheet, as xlrd's listing has them.
std::vector<std::string> firstSheet(const std::string& listing) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(at, end - at);
    at = end + 1;
    if (line.rfind("Ввод\t", 0) == 0) out.push_back(line.substr(std::string("Ввод\t").size()));
  }
  return out;
}

TEST(CellOrder, ReversedRecordsAndCellsStoredTwiceReadAndSaveAsXlrdReadsThem) {
  const fs::path file = fixture();
  int rc = 0;
  const std::vector<std::string> oracle = firstSheet(xlrdCells(file.string(), scratch("before.txt"), rc));
  ASSERT_EQ(rc, 0);
  // The fixture's doing, as xlrd reads it: the later record of a cell counts.
  ASSERT_NE(std::find(oracle.begin(), oracle.end(), "A40\ttext\tстрока 0"), oracle.end());
  ASSERT_NE(std::find(oracle.begin(), oracle.end(), "B40\tnumber\t39"), oracle.end());
  ASSERT_NE(std::find(oracle.begin(), oracle.end(), "A21\tnumber\t0.5"), oracle.end());

  auto book = Workbook::open(bytesOf(file), Locale::english());
  std::vector<std::string> ours;
  book->forEachCell(0, [&](int row, int column, const Variant& v) {
    const std::string a1 = std::string(1, static_cast<char>('A' + column)) + std::to_string(row + 1);
    if (v.kind() == Variant::Kind::Number) {
      ours.push_back(a1 + "\tnumber\t" + numberText(v.asNumber()));
    } else {
      ours.push_back(a1 + "\ttext\t" + v.asText());
    }
  }, true);
  EXPECT_EQ(ours, oracle);

  // Edits: a new cell before every other (the store moves them all), and
  // one of the two cells of the MULRK that came late (row 1's, now row 21).
  // The MULRK of row 40 lost A40 to the text: B40 must be written alone.
  book->setValue(0, 0, 3, Variant::text("новая"));
  book->setValue(0, 20, 0, Variant::number(7));
  // A41 = SUM(A1:A40): A2:A39 hold 10r + 0.5 (r from 1), but A21 is 7 now; A40 is text.
  double sum = 0;
  for (int r = 1; r < 39; ++r) sum += r == 20 ? 7 : r * 10 + 0.5;
  EXPECT_EQ(book->value(0, 40, 0), Variant::number(sum));
  const fs::path saved = saveAs(*book, "saved.xls");
  const std::vector<std::string> after = firstSheet(xlrdCells(saved.string(), scratch("after.txt"), rc));
  ASSERT_EQ(rc, 0);
  std::vector<std::string> want;
  for (const std::string& line : oracle) {
    if (line.rfind("A21\t", 0) == 0) want.push_back("A21\tnumber\t7");
    else if (line.rfind("A41\t", 0) == 0) want.push_back("A41\tnumber\t" + numberText(sum));
    else want.push_back(line);
  }
  want.insert(want.begin(), "D1\ttext\tновая");
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = after;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // The ROW records came in reverse, row 3's twice: each row keeps its own,
  // the later of row 3's counting (row 1 had none; the new D1 gives it one).
  auto rowHeights = [&](const fs::path& book, const char* name) {
    const fs::path listing = scratch(name);
    EXPECT_EQ(run(std::string(VEXA_PYTHON) + " " + quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/xlrd_rows.py") +
                  " " + quote(book.string()) + " > " + quote(listing.string())),
              0);
    std::map<int, int> heights;
    std::istringstream in(readText(listing));
    for (int row, height; in >> row >> height;) heights[row] = height;
    return heights;
  };
  const std::map<int, int> rowsBefore = rowHeights(file, "rows-before.txt"), rowsAfter = rowHeights(saved, "rows-after.txt");
  ASSERT_EQ(rowsBefore.size(), 40u);
  EXPECT_EQ(rowsBefore.at(2), 900);
  EXPECT_EQ(rowsBefore.at(34), 700);
  for (const auto& [row, height] : rowsBefore) {
    ASSERT_TRUE(rowsAfter.count(row)) << "row " << row + 1;
    EXPECT_EQ(rowsAfter.at(row), height) << "row " << row + 1;
  }
}

// A workbook of cells_stored_twice_fixture.py, and its first sheet as xlrd reads it.
fs::path storedTwice(const std::string& kind, std::vector<std::string>& oracle) {
  const fs::path file = scratch(kind + ".xls");
  const std::string command = std::string(VEXA_PYTHON) + " " +
                              quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/cells_stored_twice_fixture.py") +
                              " " + kind + " " + quote(file.string());
  EXPECT_EQ(run(command), 0) << command;
  int rc = 0;
  oracle = firstSheet(xlrdCells(file.string(), scratch(kind + "-cells.txt"), rc));
  EXPECT_EQ(rc, 0);
  return file;
}

// The first sheet of a saved workbook as xlrd reads it.
std::vector<std::string> savedAsXlrdReadsIt(const fs::path& saved) {
  int rc = 0;
  std::vector<std::string> cells = firstSheet(xlrdCells(saved.string(), fs::path(saved.string() + ".txt"), rc));
  EXPECT_EQ(rc, 0) << saved;
  return cells;
}

// A formula cell stored twice, each record with its own text result in a
// STRING record after it: the later counts, and must still count once the
// sheet is written anew, where the cell's record is followed by what
// followed either of its records.
TEST(CellOrder, AFormulaStoredTwiceKeepsTheTextResultOfItsLaterRecord) {
  std::vector<std::string> oracle;
  const fs::path file = storedTwice("text-results", oracle);
  ASSERT_EQ(oracle, (std::vector<std::string>{"A1\ttext\tlater-text!", "D10\tnumber\t10"}));

  auto book = Workbook::open(bytesOf(file), Locale::english());
  EXPECT_EQ(book->value(0, 0, 0), Variant::text("later-text!"));
  book->setValue(0, 11, 4, Variant::number(5));  // the sheet is written anew
  const fs::path saved = saveAs(*book, "text-results-saved.xls");
  EXPECT_EQ(savedAsXlrdReadsIt(saved), (std::vector<std::string>{"A1\ttext\tlater-text!", "D10\tnumber\t10", "E12\tnumber\t5"}));
  EXPECT_EQ(Workbook::open(bytesOf(saved), Locale::english())->value(0, 0, 0), Variant::text("later-text!"));
}

// A1 stored twice, a formula first and a number later: the number counts,
// for the cell and for the formula B1 = A1 + C1 that reads it, before and
// after saving.
TEST(CellOrder, AConstantStoredAfterAFormulaOfItsCellIsWhatFormulasRead) {
  std::vector<std::string> oracle;
  const fs::path file = storedTwice("constant-after-formula", oracle);
  ASSERT_NE(std::find(oracle.begin(), oracle.end(), "A1\tnumber\t3.25"), oracle.end());

  auto book = Workbook::open(bytesOf(file), Locale::english());
  EXPECT_FALSE(book->isFormula(0, 0, 0));
  book->setValue(0, 0, 2, Variant::number(2));
  EXPECT_EQ(book->value(0, 0, 1), Variant::number(5.25));  // 3.25 + 2, not 5 + 5 + 2
  const fs::path saved = saveAs(*book, "constant-after-formula-saved.xls");
  EXPECT_EQ(savedAsXlrdReadsIt(saved), (std::vector<std::string>{"A1\tnumber\t3.25", "B1\tnumber\t5.25", "C1\tnumber\t2"}));
}

}  // namespace
}  // namespace vexa::biff
