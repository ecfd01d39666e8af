/*
 * These tests run transferInputSheet between in-memory sheets, checking both the cells that result
 * and the order of reads and writes in each sheet's log. The transfer puts the given name in B2,
 * reads A1 of the source to choose between two tables of cells, then copies group by group, asking
 * a callback between groups whether to stop. The first two tests pin the tables and the version
 * test, on which the counts in the later ones rest.
 */
#include <gtest/gtest.h>

#include <set>

#include "Fakes.h"
#include "conversion/InputSheetTransfer.h"

namespace vexa {
namespace {

using test::MapSheet;

// A source with a distinct number in every cell the table may copy.
MapSheet fullSource(const Variant& a1) {
  MapSheet s;
  s.cells["A1"] = a1;
  // The version 4 table fills the source even where A1 names an older version, so the cells an
  // older transfer must skip do hold values. The number encodes the address: P5 is row 5, column
  // 16, hence 516.
  for (int g = 1; g <= kTransferGroups; ++g)
    for (const CellAddress& c : transferGroup(g, true)) s.cells[cellName(c)] = Variant::number(c.row * 100 + c.column);
  return s;
}

std::vector<std::string> writes(const MapSheet& s) {
  std::vector<std::string> out;
  // Matching at position 0 keeps only entries that begin with "write "; dropping those six
  // characters leaves the cell name, in the order written.
  for (auto& e : s.log)
    if (e.rfind("write ", 0) == 0) out.push_back(e.substr(6));
  return out;
}

TEST(Transfer, TableSizesAndAddresses) {
  // The two tables differ in group 2 (22 against 18) and group 5 (30 against 29), which accounts
  // for the five cells between 128 and 123.
  const int version4[] = {8, 22, 26, 24, 30, 18};
  const int older[] = {8, 18, 26, 24, 29, 18};
  std::set<std::string> all;
  int total4 = 0, totalOld = 0;
  for (int g = 1; g <= kTransferGroups; ++g) {
    EXPECT_EQ(static_cast<int>(transferGroup(g, true).size()), version4[g - 1]) << "group " << g;
    EXPECT_EQ(static_cast<int>(transferGroup(g, false).size()), older[g - 1]) << "group " << g;
    total4 += version4[g - 1];
    totalOld += older[g - 1];
    // The set outlives the loop over groups, so a cell listed twice fails here even when its two
    // entries are in different groups.
    for (const CellAddress& c : transferGroup(g, true)) EXPECT_TRUE(all.insert(cellName(c)).second) << cellName(c);
  }
  EXPECT_EQ(total4, 128);
  EXPECT_EQ(totalOld, 123);
  EXPECT_EQ(cellName(transferGroup(1, true).front()), "K2");
  EXPECT_EQ(cellName(transferGroup(5, true).front()), "E19");
  EXPECT_EQ(cellName(transferGroup(6, false).back()), "R32");
  EXPECT_EQ(cellName(transferGroup(2, true)[4]), "P5");
  EXPECT_EQ(parseCellAddress("R32"), (CellAddress{32, 18}));
  // Column 26 is Z, so 27 is the first that needs two letters.
  EXPECT_EQ(cellName({1, 27}), "AA1");
}

struct VersionCase {
  Variant a1;
  Locale locale;
  bool version4;
};

TEST(Transfer, VersionTestReadsA1AsTextUnderTheLocale) {
  const VersionCase cases[] = {
      {Variant::text("Vexa v 4.00"), Locale::russian(), true},
      {Variant::text("Версия 4.0"), Locale::russian(), true},
      {Variant::text("14.2"), Locale::russian(), true},  // "4." anywhere
      {Variant::text("Vexa v 3.10"), Locale::russian(), false},
      {Variant::text("Vexa 4"), Locale::russian(), false},
      {Variant::text("4,00"), Locale::russian(), false},
      {Variant(), Locale::russian(), false},
      {Variant::number(4.03), Locale::russian(), false},  // reads "4,03"
      {Variant::number(4.03), Locale::english(), true},
      {Variant::number(4), Locale::english(), false},
      {Variant::boolean(true), Locale::english(), false},
  };
  for (const VersionCase& c : cases) {
    MapSheet source;
    // An empty case leaves A1 out of the map altogether instead of storing an empty value there.
    if (!c.a1.isEmpty()) source.cells["A1"] = c.a1;
    EXPECT_EQ(isVersion4Source(source, c.locale), c.version4) << c.a1.toText(c.locale);
  }
}

TEST(Transfer, Version4SourceCopies128CellsInOrder) {
  MapSheet source = fullSource(Variant::text("Vexa 4.00")), target;
  // Values put straight into cells bypass the log, so this one doesn't count among the writes; it
  // is there to be overwritten.
  target.cells["P5"] = Variant::text("из образца");
  int checkpoints = 0;
  TransferResult r = transferInputSheet(source, target, "Ураган", Locale::russian(), [&] {
    ++checkpoints;
    return false;
  });
  EXPECT_TRUE(r.completed);
  EXPECT_TRUE(r.version4);
  // Six groups give five checkpoints: none follows the last group.
  EXPECT_EQ(checkpoints, 5);
  std::vector<std::string> w = writes(target);
  // A fatal check, because front() on an empty vector would be undefined.
  ASSERT_EQ(w.size(), 129u);  // B2 and the table
  EXPECT_EQ(w.front(), "B2");
  EXPECT_EQ(target.cells["B2"], Variant::text("Ураган"));
  EXPECT_EQ(target.cells["P5"], Variant::number(516));
  EXPECT_EQ(target.cells["E19"], Variant::number(1905));
  // Each copy is a read at once followed by the write of the same cell.
  EXPECT_EQ(source.log.front(), "read A1");
  // Entry 0 is the read of A1, so the table's reads start at 1; at() throws if the log is too
  // short.
  std::size_t i = 1;
  for (int g = 1; g <= kTransferGroups; ++g)
    for (const CellAddress& c : transferGroup(g, true)) EXPECT_EQ(source.log.at(i++), "read " + cellName(c));
  EXPECT_EQ(i, source.log.size());
}

TEST(Transfer, OlderSourceLeavesVersion4CellsAndWritesKm) {
  MapSheet source = fullSource(Variant::text("Vexa 3.10")), target;
  target.cells["P5"] = Variant::text("из образца");
  target.cells["E19"] = Variant::text("Мили");
  TransferResult r = transferInputSheet(source, target, "Бриз", Locale::russian(), [] { return false; });
  EXPECT_TRUE(r.completed);
  EXPECT_FALSE(r.version4);
  EXPECT_EQ(writes(target).size(), 125u);  // B2, 123 copies, E19
  EXPECT_EQ(target.cells["P5"], Variant::text("из образца"));
  // count() looks without inserting, whereas cells["P6"] would create the entry being tested for.
  EXPECT_FALSE(target.cells.count("P6"));
  EXPECT_EQ(target.cells["E19"], Variant::text("Км"));
  for (auto& e : source.log) {
    EXPECT_NE(e, "read E19");
    EXPECT_NE(e, "read P5");
  }
}

TEST(Transfer, EmptyAndFormulaSourceCellsArriveAsTheyRead) {
  MapSheet source = fullSource(Variant::text("4.00")), target;
  source.cells.erase("C5");                         // empty in the old design
  source.cells["C6"] = Variant::text("  12,5 ");    // text is never trimmed or parsed
  source.cells["C7"] = Variant::error(ErrorCode::NA);
  target.cells["C5"] = Variant::number(99);         // the template's default
  transferInputSheet(source, target, "", Locale::russian(), [] { return false; });
  // Copying an empty cell clears the target's entry, so the default 99 doesn't survive.
  EXPECT_FALSE(target.cells.count("C5"));
  EXPECT_EQ(target.cells["C6"], Variant::text("  12,5 "));
  EXPECT_EQ(target.cells["C7"], Variant::error(ErrorCode::NA));
  EXPECT_EQ(target.cells["B2"], Variant::text(""));
}

TEST(Transfer, AbortAtEachCheckpointStopsAfterThatGroup) {
  for (int stopAt = 1; stopAt <= 5; ++stopAt) {
    MapSheet source = fullSource(Variant::text("4.00")), target;
    int checkpoints = 0;
    TransferResult r = transferInputSheet(source, target, "X", Locale::russian(),
                                          [&] { return ++checkpoints == stopAt; });
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(checkpoints, stopAt);
    // Starts at one for B2, written before any group; stopping at the second checkpoint gives 1 +
    // 8 + 22 = 31.
    std::size_t expected = 1;
    for (int g = 1; g <= stopAt; ++g) expected += transferGroup(g, true).size();
    EXPECT_EQ(writes(target).size(), expected) << "stopped at " << stopAt;
  }
  // After group 1: B2 and K2 .. C7 only.
  MapSheet source = fullSource(Variant::text("4.00")), target;
  transferInputSheet(source, target, "X", Locale::russian(), [] { return true; });
  EXPECT_EQ(writes(target), (std::vector<std::string>{"B2", "K2", "B3", "G3", "H2", "C4", "C5", "C6", "C7"}));
}

TEST(Transfer, AFailedWriteEndsTheTransfer) {
  class Refusing : public test::MapSheet {
   public:
    void setValue(int row, int column, const Variant& v) override {
      // Row 10, column 3 is C10. Throwing before the base call means the refused value is never
      // stored.
      if (row == 10 && column == 3) throw SpreadsheetError("Лист «Ввод» защищён");
      MapSheet::setValue(row, column, v);
    }
  };
  MapSheet source = fullSource(Variant::text("4.00"));
  Refusing target;
  int checkpoints = 0;
  // The comma expression counts the checkpoint and then yields false, so only the exception can
  // end this transfer early.
  EXPECT_THROW(transferInputSheet(source, target, "X", Locale::russian(), [&] { return ++checkpoints, false; }),
               SpreadsheetError);
  EXPECT_EQ(checkpoints, 2);  // groups 1 and 2 written; C10 heads group 3
}

}  // namespace
}  // namespace vexa
