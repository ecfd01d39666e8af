// The formula engine on hand-written token arrays (laid out as the workbook
// format documents them) over a small in-test workbook.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "automation/formula/FormulaEngine.h"

namespace vexa::formula {
namespace {

// Token array builder; each call appends one token.
struct Rgce {
  std::vector<std::uint8_t> b;
  enum Cls : std::uint8_t { R = 0x20, V = 0x40, A = 0x60 };
  Rgce& u8(int v) { b.push_back(static_cast<std::uint8_t>(v)); return *this; }
  Rgce& u16(int v) { u8(v & 0xFF); return u8((v >> 8) & 0xFF); }
  Rgce& num(double d) {
    u8(0x1F);
    std::uint8_t x[8];
    std::memcpy(x, &d, 8);
    b.insert(b.end(), x, x + 8);
    return *this;
  }
  Rgce& integer(int v) { return u8(0x1E).u16(v); }
  Rgce& str(const std::string& latin1) {
    u8(0x17).u8(static_cast<int>(latin1.size())).u8(0);
    for (char c : latin1) u8(static_cast<unsigned char>(c));
    return *this;
  }
  Rgce& wstr(const std::u16string& s) {
    u8(0x17).u8(static_cast<int>(s.size())).u8(1);
    for (char16_t c : s) u16(c);
    return *this;
  }
  Rgce& boolean(bool v) { return u8(0x1D).u8(v ? 1 : 0); }
  Rgce& err(ErrorCode e) { return u8(0x1C).u8(static_cast<int>(e)); }
  Rgce& missing() { return u8(0x16); }
  Rgce& ref(int row, int col, Cls c = V) { return u8(0x04 | c).u16(row).u16(col | 0xC000); }
  Rgce& area(int r1, int c1, int r2, int c2, Cls c = R) {
    return u8(0x05 | c).u16(r1).u16(r2).u16(c1 | 0xC000).u16(c2 | 0xC000);
  }
  Rgce& refN(int dr, int dc, Cls c = V) { return u8(0x0C | c).u16(dr & 0xFFFF).u16((dc & 0xFF) | 0xC000); }
  Rgce& ref3d(int ixti, int row, int col, Cls c = V) { return u8(0x1A | c).u16(ixti).u16(row).u16(col | 0xC000); }
  Rgce& area3d(int ixti, int r1, int c1, int r2, int c2, Cls c = R) {
    return u8(0x1B | c).u16(ixti).u16(r1).u16(r2).u16(c1 | 0xC000).u16(c2 | 0xC000);
  }
  Rgce& name(int idx, Cls c = R) { return u8(0x03 | c).u16(idx).u16(0); }
  Rgce& op(int ptg) { return u8(ptg); }
  Rgce& add() { return op(0x03); }
  Rgce& sub() { return op(0x04); }
  Rgce& mul() { return op(0x05); }
  Rgce& div() { return op(0x06); }
  Rgce& concat() { return op(0x08); }
  Rgce& func(int fn, Cls c = V) { return u8(0x01 | c).u16(fn); }
  Rgce& funcVar(int fn, int argc, Cls c = V) { return u8(0x02 | c).u8(argc).u16(fn); }
  Rgce& attrSum() { return u8(0x19).u8(0x10).u16(0); }
  Rgce& attrSpace() { return u8(0x19).u8(0x40).u16(0x0100); }
  Rgce& exp(int row, int col) { return u8(0x01).u16(row).u16(col); }
  Rgce& nameX(int ixti, int idx) { return u8(0x39).u16(ixti).u16(idx).u16(0); }
};

// A workbook of constants: sheets, names and EXTERNSHEET entries as a test sets them.
class View : public WorkbookView {
 public:
  int biff = 8;
  bool is1904 = false;
  std::vector<std::string> sheets{"Ввод", "Расчёт"};
  std::map<std::tuple<int, int, int>, Variant> cells;
  std::vector<DefinedName> names;
  // ixti -> span; -1 for a deleted sheet, -2 for another workbook.
  std::vector<int> extern3d{0, 1, -1, -2};

  int biffVersion() const override { return biff; }
  bool date1904() const override { return is1904; }
  int sheetCount() const override { return static_cast<int>(sheets.size()); }
  std::string sheetName(int s) const override { return sheets.at(s); }
  std::optional<SheetSpan> externSheet(int i) const override {
    if (i < 0 || i >= static_cast<int>(extern3d.size()) || extern3d[i] < 0) return std::nullopt;
    return SheetSpan{extern3d[i], extern3d[i]};
  }
  bool externSheetDeleted(int i) const override { return i >= 0 && i < static_cast<int>(extern3d.size()) && extern3d[i] == -1; }
  const DefinedName* definedName(int i) const override {
    return i >= 1 && i <= static_cast<int>(names.size()) ? &names[i - 1] : nullptr;
  }
  Variant constantValue(int s, int r, int c) const override {
    auto it = cells.find({s, r, c});
    return it == cells.end() ? Variant() : it->second;
  }
  void forEachConstant(int s, const CellRange& g, const std::function<void(int, int, const Variant&)>& f) const override {
    for (const auto& [k, v] : cells) {
      auto [ks, kr, kc] = k;
      if (ks == s && kr >= g.firstRow && kr <= g.lastRow && kc >= g.firstColumn && kc <= g.lastColumn) f(kr, kc, v);
    }
  }
  void set(int s, int r, int c, Variant v) { cells[{s, r, c}] = std::move(v); }
  // EXTERNNAME records of the add-in reached through EXTERNSHEET index 3.
  std::vector<std::string> addinNames{"EOMONTH", "MROUND", "WEEKNUM", "COMPLEX", "IMABS", "BIN2DEC"};
  std::string externalName(int ixti, int idx) const override {
    return ixti == 3 && idx >= 1 && idx <= static_cast<int>(addinNames.size()) ? addinNames[idx - 1] : "";
  }
};

Variant N(double v) { return Variant::number(v); }
Variant S(const std::string& v) { return Variant::text(v); }
Variant B(bool v) { return Variant::boolean(v); }
Variant E(ErrorCode e) { return Variant::error(e); }

// Evaluates one formula placed at Расчёт!J10 (sheet 1, row 9, column 9).
Variant evalAt(View& v, const Rgce& r, const Locale& loc = Locale::english(), CellAddress at = {1, 9, 9}) {
  FormulaEngine e(v, loc);
  e.addFormula(at, r.b, Variant::text("stored"));
  e.finishLoading();
  e.recalculateAll();
  return e.value(at);
}

void expectValue(const Variant& got, const Variant& want, const std::string& what) {
  if (want.kind() == Variant::Kind::Number && got.kind() == Variant::Kind::Number) {
    EXPECT_NEAR(got.asNumber(), want.asNumber(), 1e-12 * std::max(1.0, std::fabs(want.asNumber()))) << what;
  } else {
    EXPECT_EQ(got, want) << what << ": got " << got.toText(Locale::english());
  }
}

struct Case {
  const char* what;
  Rgce r;
  Variant want;
};

TEST(FormulaEngine, OperatorsCoercionAndErrors) {
  View v;
  v.set(1, 0, 0, N(2));            // Расчёт!A1 = 2
  v.set(1, 1, 0, S("3"));          // A2 = "3"
  v.set(1, 2, 0, S("abc"));        // A3
  v.set(1, 3, 0, B(true));         // A4
  v.set(1, 4, 0, E(ErrorCode::NA));  // A5; A6 empty
  std::vector<Case> cases = {
      {"1+2", Rgce().integer(1).integer(2).add(), N(3)},
      {"text number joins arithmetic", Rgce().ref(1, 0).ref(0, 0).add(), N(5)},
      {"text that is no number", Rgce().ref(2, 0).integer(1).add(), E(ErrorCode::Value)},
      {"boolean counts as 1", Rgce().ref(3, 0).integer(1).add(), N(2)},
      {"empty cell is 0", Rgce().ref(5, 0).integer(1).add(), N(1)},
      {"empty cell is \"\" in a join", Rgce().ref(5, 0).str("x").concat(), S("x")},
      {"division by zero", Rgce().integer(1).integer(0).div(), E(ErrorCode::Div0)},
      {"error propagates", Rgce().ref(4, 0).integer(1).add(), E(ErrorCode::NA)},
      {"left error first", Rgce().integer(1).integer(0).div().ref(4, 0).add(), E(ErrorCode::Div0)},
      {"0^0", Rgce().integer(0).integer(0).op(0x07), E(ErrorCode::Num)},
      {"percent", Rgce().integer(50).op(0x14), N(0.5)},
      {"unary minus of text", Rgce().str("2").op(0x13), N(-2)},
      {"texts compare without case", Rgce().str("a").str("B").op(0x09), B(true)},
      {"equal without case", Rgce().str("A").str("a").op(0x0B), B(true)},
      {"numbers before texts", Rgce().integer(100).str("a").op(0x09), B(true)},
      {"texts before booleans", Rgce().str("z").boolean(true).op(0x09), B(true)},
      {"empty equals 0", Rgce().ref(5, 0).integer(0).op(0x0B), B(true)},
      {"empty equals \"\"", Rgce().ref(5, 0).str("").op(0x0B), B(true)},
      {"15 significant digits", Rgce().integer(1).integer(3).div().str("").concat(), S("0.333333333333333")},
      {"binary noise is not shown", Rgce().num(0.1).num(0.2).add().str("").concat(), S("0.3")},
      {"large numbers in scientific notation", Rgce().num(1e20).str("").concat(), S("1E+20")},
      {"boolean as text", Rgce().boolean(true).str("").concat(), S("TRUE")},
      {"parentheses and spaces", Rgce().integer(2).attrSpace().integer(3).add().op(0x15).integer(4).mul(), N(20)},
      {"formula giving an empty cell gives 0", Rgce().ref(5, 0), N(0)},
      {"unicode string token", Rgce().wstr(u"Ввод"), S("Ввод")},
  };
  for (auto& c : cases) expectValue(evalAt(v, c.r), c.want, c.what);
}

TEST(FormulaEngine, FunctionLibrary) {
  View v;
  for (int i = 0; i < 4; ++i) v.set(1, i, 1, N(i + 1));  // B1:B4 = 1..4
  v.set(1, 4, 1, S("x"));                                // B5 text
  v.set(1, 0, 2, S("Корпус"));                           // C1..C3 keys, D1..D3 values
  v.set(1, 1, 2, S("Палуба"));
  v.set(1, 2, 2, S("Мачта"));
  v.set(1, 0, 3, N(10));
  v.set(1, 1, 3, N(20));
  v.set(1, 2, 3, N(30));
  std::vector<Case> cases = {
      {"ROUND half away from zero", Rgce().num(2.5).integer(0).func(27), N(3)},
      {"ROUND negative", Rgce().num(-2.5).integer(0).func(27), N(-3)},
      {"ROUND decimal, not binary", Rgce().num(1.005).integer(2).func(27), N(1.01)},
      {"ROUNDDOWN", Rgce().num(-1.99).integer(1).func(213), N(-1.9)},
      {"ROUNDUP", Rgce().num(1.01).integer(0).func(212), N(2)},
      {"INT rounds down", Rgce().num(-1.5).func(25), N(-2)},
      {"MOD takes the divisor's sign", Rgce().integer(3).op(0x13).integer(2).func(39), N(1)},
      {"SQRT of negative", Rgce().integer(4).op(0x13).func(20), E(ErrorCode::Num)},
      {"SUM skips texts in references", Rgce().area(0, 1, 4, 1).attrSum(), N(10)},
      {"SUM counts text given directly", Rgce().str("5").integer(1).funcVar(4, 2), N(6)},
      {"COUNT and COUNTA", Rgce().area(0, 1, 9, 1).funcVar(0, 1).area(0, 1, 9, 1).funcVar(169, 1).sub(), N(-1)},
      {"AVERAGE", Rgce().area(0, 1, 4, 1).funcVar(5, 1), N(2.5)},
      {"MAX", Rgce().area(0, 1, 4, 1).funcVar(7, 1), N(4)},
      {"COUNTIF criterion text", Rgce().area(0, 1, 4, 1).str(">2").func(346), N(2)},
      {"SUMIF", Rgce().area(0, 2, 2, 2).str(">=M").area(0, 3, 2, 3).funcVar(345, 3), N(60)},
      {"SUMPRODUCT of array-class areas",
       Rgce().area(0, 1, 2, 1, Rgce::A).area(0, 3, 2, 3, Rgce::A).funcVar(228, 2), N(140)},
      {"VLOOKUP exact, case-insensitive",
       Rgce().wstr(u"мачта").area(0, 2, 2, 3).integer(2).boolean(false).funcVar(102, 4), N(30)},
      {"VLOOKUP missing", Rgce().str("nothing").area(0, 2, 2, 3).integer(2).boolean(false).funcVar(102, 4),
       E(ErrorCode::NA)},
      {"MATCH approximate", Rgce().num(2.5).area(0, 1, 3, 1).funcVar(64, 2), N(2)},
      {"INDEX", Rgce().area(0, 2, 2, 3).integer(2).integer(2).funcVar(29, 3), N(20)},
      {"IF takes one branch", Rgce().boolean(false).integer(1).integer(0).div().integer(7).funcVar(1, 3), N(7)},
      {"CHOOSE", Rgce().integer(2).str("a").str("b").funcVar(100, 3), S("b")},
      {"AND with a reference", Rgce().area(0, 1, 3, 1).boolean(true).funcVar(36, 2), B(true)},
      {"ISERROR", Rgce().integer(1).integer(0).div().func(3), B(true)},
      {"LEFT counts characters, not bytes", Rgce().ref(0, 2).integer(3).funcVar(115, 2), S("Кор")},
      {"MID", Rgce().ref(1, 2).integer(2).integer(3).func(31), S("алу")},
      {"LEN", Rgce().ref(0, 2).func(32), N(6)},
      {"UPPER of Cyrillic", Rgce().ref(2, 2).func(113), S("МАЧТА")},
      {"PROPER", Rgce().str("hello wORLD").func(114), S("Hello World")},
      {"TRIM", Rgce().str("  a   b ").func(118), S("a b")},
      {"FIND is case-sensitive", Rgce().str("B").str("abcB").funcVar(124, 2), N(4)},
      {"SEARCH with wildcard", Rgce().str("b?d").str("abcbxd").funcVar(82, 2), N(4)},
      {"SUBSTITUTE second occurrence", Rgce().str("a-b-c").str("-").str("+").integer(2).funcVar(120, 4), S("a-b+c")},
      {"REPLACE", Rgce().str("abcdef").integer(2).integer(3).str("X").func(119), S("aXef")},
      {"REPT", Rgce().str("ab").integer(3).func(30), S("ababab")},
      {"VALUE", Rgce().str(" 1,234.5 ").func(33), N(1234.5)},
      {"EXACT", Rgce().str("a").str("A").func(117), B(false)},
      {"CONCATENATE with number", Rgce().str("N=").num(2.5).funcVar(336, 2), S("N=2.5")},
      {"CHAR and CODE of the ANSI code page", Rgce().integer(192).func(111).func(121), N(192)},
      {"DATE of the fictitious leap day", Rgce().integer(1900).integer(2).integer(29).func(65), N(60)},
      {"DATE after it", Rgce().integer(1900).integer(3).integer(1).func(65), N(61)},
      {"DATE carries months", Rgce().integer(2023).integer(13).integer(1).func(65), N(45292)},
      {"DAY of serial 60", Rgce().integer(60).func(67), N(29)},
      {"YEAR", Rgce().integer(45292).func(69), N(2024)},
      {"TEXT number format", Rgce().num(1234.567).str("#,##0.00").func(48), S("1,234.57")},
      {"TEXT percent", Rgce().num(0.256).str("0.0%").func(48), S("25.6%")},
      {"TEXT date", Rgce().integer(45292).str("dd.mm.yyyy").func(48), S("01.01.2024")},
      {"FIXED", Rgce().num(1234.567).integer(1).funcVar(14, 2), S("1,234.6")},
      {"ROW and COLUMN", Rgce().ref(4, 6, Rgce::R).funcVar(8, 1).ref(4, 6, Rgce::R).funcVar(9, 1).add(), N(12)},
      {"ROWS", Rgce().area(0, 0, 9, 3).func(76), N(10)},
      {"OFFSET", Rgce().ref(0, 1, Rgce::R).integer(2).integer(0).funcVar(78, 3, Rgce::R), N(3)},
      {"INDIRECT", Rgce().wstr(u"Расчёт!B4").funcVar(148, 1, Rgce::R), N(4)},
      {"SUBTOTAL 9", Rgce().integer(9).area(0, 1, 3, 1).funcVar(344, 2), N(10)},
      {"POWER", Rgce().integer(2).integer(10).func(337), N(1024)},
      {"LOG with base", Rgce().integer(8).integer(2).funcVar(109, 2), N(3)},
      // Arguments far outside any sensible range end quickly with a result.
      {"ROUND to 1E300 digits", Rgce().num(1.5).num(1e300).func(27), N(1.5)},
      {"FACT of a huge number", Rgce().num(1e9).func(184), E(ErrorCode::Num)},
      {"COMBIN of huge numbers", Rgce().num(1e9).num(5e8).func(276), E(ErrorCode::Num)},
      {"MID beyond the text", Rgce().str("abc").num(1e300).num(1e300).func(31), S("")},
      {"REPT too long", Rgce().str("a").num(1e300).func(30), E(ErrorCode::Value)},
      {"DATE with huge months", Rgce().integer(2000).num(1e300).integer(1).func(65), E(ErrorCode::Num)},
      {"INDEX far outside", Rgce().area(0, 2, 2, 3).num(1e300).integer(1).funcVar(29, 3), E(ErrorCode::Ref)},
  };
  for (auto& c : cases) expectValue(evalAt(v, c.r), c.want, c.what);
  // Cyrillic criterion: built from UTF-16.
  expectValue(evalAt(v, Rgce().area(0, 2, 2, 2).wstr(u"П*").area(0, 3, 2, 3).funcVar(345, 3)), N(20), "SUMIF Cyrillic");
  expectValue(evalAt(v, Rgce().integer(192).func(111)), S("А"), "CHAR(192) is Cyrillic A in 1251");
}

TEST(FormulaEngine, TextFormatsFollowTheLocale) {
  View v;
  Locale ru = Locale::russian();
  // TEXT reads the format code as the Russian application's user writes it.
  expectValue(evalAt(v, Rgce().num(1234.567).str("# ##0,00").func(48), ru), S("1\xC2\xA0" "234,57"), "TEXT ru");
  expectValue(evalAt(v, Rgce().num(0.25).str("0,0").func(48), ru), S("0,3"), "TEXT ru decimals");
  expectValue(evalAt(v, Rgce().integer(45292).wstr(u"ДД.ММ.ГГГГ").func(48), ru), S("01.01.2024"), "TEXT ru date");
  // A letter outside ASCII among the date codes is copied (it once made TEXT loop forever).
  expectValue(evalAt(v, Rgce().integer(45292).wstr(u"ДД.ММ.ГГГГ ж").func(48), ru), S("01.01.2024 ж"), "TEXT ru date, letter");
  expectValue(evalAt(v, Rgce().num(1234.567).str("#,##0.00").func(48)), S("1,234.57"), "TEXT en");
  expectValue(evalAt(v, Rgce().num(1234.567).integer(1).funcVar(14, 2), ru), S("1\xC2\xA0" "234,6"), "FIXED ru");
  expectValue(evalAt(v, Rgce().num(2.5).str("").concat(), ru), S("2,5"), "number to text ru");
  expectValue(evalAt(v, Rgce().str("2,5").integer(1).add(), ru), N(3.5), "text to number ru");
  // The currency of the locale: roubles after the sum, the minus before it;
  // USDOLLAR writes dollars under any locale.
  expectValue(evalAt(v, Rgce().num(1234.567).funcVar(13, 1), ru), S("1\xC2\xA0" "234,57 \xE2\x82\xBD"), "DOLLAR ru");
  expectValue(evalAt(v, Rgce().num(-1234.567).integer(2).op(0x13).funcVar(13, 2), ru), S("-1\xC2\xA0" "200 \xE2\x82\xBD"), "DOLLAR ru negative");
  expectValue(evalAt(v, Rgce().num(-1234.567).funcVar(204, 1), ru), S("($1,234.57)"), "USDOLLAR ru");
  FormulaEngine e(v, Locale::english());  // dollars or pounds: the stored result stays
  e.addFormula({0, 0, 0}, Rgce().integer(1).funcVar(13, 1).b, S("\xC2\xA3" "1.00"));
  e.finishLoading();
  e.recalculateAll();
  EXPECT_EQ(e.value({0, 0, 0}), S("\xC2\xA3" "1.00"));
  EXPECT_EQ(e.unevaluable().size(), 1u);
}

// Dates written as text are read in the user's order: the day first where a
// decimal comma is written (dots allowed), the month first in English.
TEST(FormulaEngine, DatesAsTextFollowTheLocale) {
  View v;
  const Locale ru = Locale::russian(), en = Locale::english();
  const struct {
    const char* text;
    const Locale& loc;
    Variant want;
  } cases[] = {
      {"18.01.2019", ru, N(43483)},         {"18/01/2019", ru, N(43483)},
      {"1/18/2019", ru, E(ErrorCode::Value)}, {"18.01.2019", en, E(ErrorCode::Value)},
      {"1/18/2019", en, N(43483)},          {"2019-01-18", ru, N(43483)},
      {"15.43.09", ru, E(ErrorCode::Value)}, {"15.43.09", en, E(ErrorCode::Value)},
      {"18.01.2019 15:43", ru, N(43483 + (15 * 60 + 43) / 1440.0)},
      {"3:43 PM", ru, N((15 * 60 + 43) / 1440.0)},
  };
  for (const auto& c : cases)
    expectValue(evalAt(v, Rgce().str(c.text).funcVar(33 /* VALUE */, 1), c.loc), c.want,
                std::string("VALUE(\"") + c.text + "\") " + (&c.loc == &ru ? "ru" : "en"));
}

// Excel 5.0/95 token arrays: 3-byte cell references, 3-D references with
// sheet indexes, 14-byte name tokens, 8-bit strings in the workbook's code page.
TEST(FormulaEngine, Biff5TokenArrays) {
  struct View5 : View {
    int codePage() const override { return 1251; }
  } v;
  v.biff = 5;
  v.set(0, 1, 2, N(4));   // Ввод!C2
  v.set(1, 0, 0, N(10));  // Расчёт!A1
  DefinedName dn;
  dn.name = "Шаг";
  dn.rgce = {0x1E, 0x05, 0x00};  // =5
  v.names.push_back(dn);
  auto ref5 = [](int row, int col) { return std::vector<std::uint8_t>{0x44, static_cast<std::uint8_t>(row), static_cast<std::uint8_t>((row >> 8) | 0xC0), static_cast<std::uint8_t>(col)}; };
  std::vector<std::uint8_t> r = ref5(0, 0);  // Расчёт!A1 (same sheet)
  // + Ввод!C2 as a BIFF5 Ref3d: ixals -1 (this workbook), 8 reserved bytes, sheets 0..0, row, column.
  std::vector<std::uint8_t> ref3d = {0x5A, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x02};
  r.insert(r.end(), ref3d.begin(), ref3d.end());
  r.push_back(0x03);  // +
  // + name 1 (BIFF5: index and 12 reserved bytes)
  std::vector<std::uint8_t> name = {0x43, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  r.insert(r.end(), name.begin(), name.end());
  r.push_back(0x03);
  Rgce sum;
  sum.b = r;
  expectValue(evalAt(v, sum), N(19), "BIFF5 references and name");
  // An 8-bit string in code page 1251: "Ввод" = C2 E2 EE E4.
  Rgce text;
  text.b = {0x17, 0x04, 0xC2, 0xE2, 0xEE, 0xE4};
  expectValue(evalAt(v, text), S("Ввод"), "BIFF5 string");
}

TEST(FormulaEngine, DateSystem1904) {
  View v;
  v.is1904 = true;
  expectValue(evalAt(v, Rgce().integer(1904).integer(1).integer(2).func(65)), N(1), "DATE in 1904 system");
  expectValue(evalAt(v, Rgce().integer(0).func(69)), N(1904), "YEAR of 0");
  // Dates read from texts count in the workbook's system too; times do not move.
  expectValue(evalAt(v, Rgce().str("1/18/2019").func(140)), N(43483 - 1462), "DATEVALUE in 1904 system");
  expectValue(evalAt(v, Rgce().str("1/18/2019 12:00").func(33)), N(43483.5 - 1462), "VALUE of a date");
  expectValue(evalAt(v, Rgce().str("12:00").func(33)), N(0.5), "VALUE of a time");
  expectValue(evalAt(v, Rgce().str("2.5").func(33)), N(2.5), "VALUE of a number");
  expectValue(evalAt(v, Rgce().str("12/31/1903").func(140)), E(ErrorCode::Value), "DATEVALUE before 1904");
}

TEST(FormulaEngine, ReferencesAcrossSheetsNamesAndIntersection) {
  View v;
  v.set(0, 0, 0, N(5));   // Ввод!A1
  v.set(0, 1, 0, N(7));   // Ввод!A2
  v.set(1, 0, 0, N(100)); // Расчёт!A1
  DefinedName dn;
  dn.name = "Длина";
  dn.rgce = Rgce().area3d(0, 0, 0, 1, 0).b;  // Ввод!A1:A2
  v.names.push_back(dn);
  expectValue(evalAt(v, Rgce().ref3d(0, 1, 0)), N(7), "3-D reference");
  expectValue(evalAt(v, Rgce().name(1).funcVar(4, 1)), N(12), "name in SUM");
  expectValue(evalAt(v, Rgce().ref3d(2, 0, 0)), E(ErrorCode::Ref), "deleted sheet");
  // Implicit intersection: a column area in a row it covers, and in one it does not.
  expectValue(evalAt(v, Rgce().area3d(0, 0, 0, 1, 0, Rgce::V), Locale::english(), {1, 1, 5}), N(7), "same row");
  expectValue(evalAt(v, Rgce().area3d(0, 0, 0, 1, 0, Rgce::V), Locale::english(), {1, 7, 5}), E(ErrorCode::Value),
              "no common row");
  // Another workbook: not evaluable, the stored result stands.
  FormulaEngine e(v, Locale::english());
  e.addFormula({1, 3, 3}, Rgce().ref3d(3, 0, 0).b, N(42));
  e.finishLoading();
  e.recalculateAll();
  EXPECT_EQ(e.value({1, 3, 3}), N(42));
  ASSERT_EQ(e.unevaluable().size(), 1u);
  EXPECT_FALSE(e.unevaluableReason({1, 3, 3}).empty());
}

TEST(FormulaEngine, SharedAndArrayFormulas) {
  View v;
  for (int r = 0; r < 3; ++r) v.set(0, r, 0, N(r + 1));  // Ввод!A1:A3 = 1,2,3
  FormulaEngine e(v, Locale::english());
  // B1:B3 share =A(n)*10 written with a relative reference.
  e.addFormula({0, 0, 1}, Rgce().exp(0, 1).b, N(0));
  e.addSharedFormula(0, CellRange{0, 1, 2, 1}, Rgce().refN(0, -1).integer(10).mul().b);
  e.addFormula({0, 1, 1}, Rgce().exp(0, 1).b, N(0));
  e.addFormula({0, 2, 1}, Rgce().exp(0, 1).b, N(0));
  // C1:C3 = {A1:A3*2} as one array formula.
  for (int r = 0; r < 3; ++r) e.addFormula({0, r, 2}, Rgce().exp(0, 2).b, N(0));
  e.addArrayFormula(0, CellRange{0, 2, 2, 2}, Rgce().area(0, 0, 2, 0, Rgce::A).integer(2).mul().b);
  e.finishLoading();
  e.recalculateAll();
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(e.value({0, r, 1}), N((r + 1) * 10)) << "shared row " << r;
    EXPECT_EQ(e.value({0, r, 2}), N((r + 1) * 2)) << "array row " << r;
  }
  EXPECT_TRUE(e.unevaluable().empty());
  // The array is computed once for all its cells: after a write each cell
  // takes its element of the new array, not of the one before.
  v.set(0, 1, 0, N(50));
  e.constantChanged({0, 1, 0});
  EXPECT_EQ(e.value({0, 2, 2}), N(6));
  EXPECT_EQ(e.value({0, 1, 2}), N(100));
  EXPECT_EQ(e.value({0, 0, 2}), N(2));
  v.set(0, 0, 0, N(-1));
  e.constantChanged({0, 0, 0});
  EXPECT_EQ(e.value({0, 1, 2}), N(100));
  EXPECT_EQ(e.value({0, 0, 2}), N(-2));
}

TEST(FormulaEngine, WritesRecomputeOnlyTheirDependents) {
  View v;
  v.set(0, 0, 0, N(1));  // A1
  FormulaEngine e(v, Locale::english());
  e.addFormula({0, 0, 1}, Rgce().ref(0, 0).integer(2).mul().b, N(2));        // B1 = A1*2
  e.addFormula({0, 1, 1}, Rgce().area(0, 1, 0, 1).ref(0, 0).add().b, N(3));  // B2 = B1 + A1 (area of one cell)
  e.addFormula({0, 0, 2}, Rgce().area(0, 1, 9, 1).attrSum().b, N(5));       // C1 = SUM(B1:B10)
  // D1 reads nothing that changes; its stored result is deliberately not what it computes.
  e.addFormula({0, 0, 3}, Rgce().integer(1).integer(1).add().b, N(99));
  e.finishLoading();
  EXPECT_EQ(e.value({0, 0, 2}), N(5)) << "stored results stand until a precedent changes";
  v.set(0, 0, 0, N(10));
  e.constantChanged({0, 0, 0});
  EXPECT_EQ(e.value({0, 0, 1}), N(20));
  EXPECT_EQ(e.value({0, 1, 1}), N(30));
  EXPECT_EQ(e.value({0, 0, 2}), N(50)) << "through the range";
  std::map<int, std::pair<Variant, bool>> seen;
  e.forEachResult([&](const CellAddress& at, const Variant& r, bool ok) { seen[at.row * 10 + at.column] = {r, ok}; });
  EXPECT_EQ(seen[3].first, N(99)) << "a formula the write does not reach is not recomputed";
  EXPECT_TRUE(seen[3].second);
  // A write inside the summed range, below the formulas.
  v.set(0, 5, 1, N(1000));
  e.constantChanged({0, 5, 1});
  EXPECT_EQ(e.value({0, 0, 2}), N(1050));
  // Replacing a formula by a constant.
  e.removeFormula({0, 0, 1});
  v.set(0, 0, 1, N(1));
  e.constantChanged({0, 0, 1});
  EXPECT_FALSE(e.isFormula({0, 0, 1}));
  EXPECT_EQ(e.value({0, 1, 1}), N(11));
  EXPECT_EQ(e.value({0, 0, 2}), N(1012));
}

TEST(FormulaEngine, CircularReferencesEnd) {
  View v;
  FormulaEngine e(v, Locale::english());
  e.addFormula({0, 0, 0}, Rgce().ref(0, 1).integer(1).add().b, N(0));  // A1 = B1+1
  e.addFormula({0, 0, 1}, Rgce().ref(0, 0).integer(1).add().b, N(0));  // B1 = A1+1
  e.addFormula({0, 0, 2}, Rgce().ref(0, 2).b, N(0));                    // C1 = C1
  e.finishLoading();
  e.recalculateAll();
  // One pass around the loop from the last values: no iteration, no hang.
  Variant a = e.value({0, 0, 0}), b = e.value({0, 0, 1});
  ASSERT_EQ(a.kind(), Variant::Kind::Number);
  ASSERT_EQ(b.kind(), Variant::Kind::Number);
  EXPECT_LE(std::fabs(a.asNumber() - b.asNumber()), 2.0);
  EXPECT_EQ(e.value({0, 0, 2}), N(0));
}

// Recalculation goes by the dependencies, not by the order of the records:
// a chain stored last row first, a sum loaded before the cells it adds up,
// and a formula reading a member of a cycle all see their precedents'
// new results.
TEST(FormulaEngine, RecalculationFollowsDependenciesWhateverTheLoadingOrder) {
  View v;
  v.set(0, 0, 0, N(1));  // A1
  FormulaEngine e(v, Locale::english());
  e.addFormula({0, 0, 3}, Rgce().area(0, 1, 9, 1).attrSum().b, N(0));  // D1 = SUM(B1:B10), first
  for (int r = 9; r >= 1; --r)                                         // A10 = A9+1 ... A2 = A1+1
    e.addFormula({0, r, 0}, Rgce().ref(r - 1, 0).integer(1).add().b, N(0));
  for (int r = 0; r < 10; ++r) e.addFormula({0, r, 1}, Rgce().ref(r, 0).integer(2).mul().b, N(0));  // Bn = An*2
  e.addFormula({0, 0, 5}, Rgce().ref(0, 6).integer(100).add().b, N(0));  // F1 = G1+100, G1 in a cycle
  e.addFormula({0, 0, 6}, Rgce().ref(0, 7).ref(0, 0).add().b, N(0));     // G1 = H1+A1
  e.addFormula({0, 0, 7}, Rgce().ref(0, 6).b, N(0));                     // H1 = G1
  e.finishLoading();
  v.set(0, 0, 0, N(10));
  e.constantChanged({0, 0, 0});
  EXPECT_EQ(e.value({0, 0, 3}), N(2 * (10 + 11 + 12 + 13 + 14 + 15 + 16 + 17 + 18 + 19)));
  EXPECT_EQ(e.value({0, 9, 0}), N(19));
  const Variant g = e.value({0, 0, 6});
  ASSERT_EQ(g.kind(), Variant::Kind::Number);
  EXPECT_EQ(e.value({0, 0, 5}), N(g.asNumber() + 100)) << "the reader of the cycle comes after it";
  std::map<int, Variant> seen;
  e.forEachResult([&](const CellAddress& at, const Variant& r, bool) { seen[at.row * 10 + at.column] = r; });
  EXPECT_EQ(seen[91], N(38));
  EXPECT_EQ(seen[3], N(290));
}

TEST(FormulaEngine, LongChainsDoNotExhaustTheStack) {
  View v;
  v.set(0, 0, 0, N(0));
  FormulaEngine e(v, Locale::english());
  const int n = 60000;
  for (int r = 1; r < n; ++r) e.addFormula({0, r, 0}, Rgce().ref(r - 1, 0).integer(1).add().b, N(r));
  e.finishLoading();
  v.set(0, 0, 0, N(5));
  e.constantChanged({0, 0, 0});
  EXPECT_EQ(e.value({0, n - 1, 0}), N(n - 1 + 5));
}

// Functions newer than the format or from the analysis add-in: called as
// function 255 with the function's name first, through a NAME ("_xlfn.")
// or an EXTERNNAME.
TEST(FormulaEngine, NamedFunctions) {
  View v;
  for (int r = 0; r < 3; ++r) v.set(1, r, 0, N(r + 1)), v.set(1, r, 1, S(r == 1 ? "b" : "a"));
  DefinedName iferror, sumifs;
  iferror.name = "_xlfn.IFERROR";
  iferror.isFunction = true;
  sumifs.name = "_xlfn.SUMIFS";
  sumifs.isFunction = true;
  v.names = {iferror, sumifs};
  expectValue(evalAt(v, Rgce().name(1).integer(1).integer(0).div().integer(9).funcVar(255, 3)), N(9), "IFERROR");
  expectValue(evalAt(v, Rgce().name(1).integer(4).integer(9).funcVar(255, 3)), N(4), "IFERROR without error");
  expectValue(evalAt(v, Rgce().name(2).area(0, 0, 2, 0).area(0, 1, 2, 1).str("a").funcVar(255, 4)), N(4), "SUMIFS");
  expectValue(evalAt(v, Rgce().nameX(3, 1).integer(45292).integer(1).funcVar(255, 3)), N(45351), "EOMONTH");
  expectValue(evalAt(v, Rgce().nameX(3, 2).integer(17).integer(5).funcVar(255, 3)), N(15), "MROUND");
}

// The later names workbooks of this format carry as "_xlfn." names, and the
// analysis functions: each reached by name through the same table.
TEST(FormulaEngine, LaterAndAnalysisFunctionsByName) {
  View v;
  for (int r = 0; r < 4; ++r) v.set(1, r, 0, N(r + 1)), v.set(1, r, 1, S(r % 2 ? "b" : "a"));
  const char* names[] = {"_xlfn.IFNA", "_xlfn.STDEV.S", "_xlfn.MAXIFS", "_xlfn.IFS", "_xlfn.TEXTJOIN",
                         "_xlfn.NORM.S.DIST", "_xlfn.DAYS", "_xlfn.SWITCH"};
  for (const char* n : names) {
    DefinedName d;
    d.name = n;
    d.isFunction = true;
    v.names.push_back(d);
  }
  struct Case {
    Rgce r;
    Variant want;
    const char* what;
  };
  const Case cases[] = {
      {Rgce().name(1).err(ErrorCode::NA).integer(7).funcVar(255, 3), N(7), "IFNA catches #N/A"},
      {Rgce().name(1).integer(1).integer(0).div().integer(7).funcVar(255, 3), Variant::error(ErrorCode::Div0),
       "IFNA passes other errors"},
      {Rgce().name(1).integer(3).integer(1).integer(0).div().funcVar(255, 3), N(3), "IFNA without an error"},
      {Rgce().name(2).area(0, 0, 3, 0).funcVar(255, 2), N(std::sqrt(5.0 / 3)), "STDEV.S"},
      {Rgce().name(3).area(0, 0, 3, 0).area(0, 1, 3, 1).str("a").funcVar(255, 4), N(3), "MAXIFS"},
      {Rgce().name(4).boolean(false).integer(1).boolean(true).integer(2).funcVar(255, 5), N(2), "IFS"},
      {Rgce().name(4).boolean(false).integer(1).funcVar(255, 3), Variant::error(ErrorCode::NA), "IFS, none holds"},
      {Rgce().name(5).str("-").boolean(true).area(0, 1, 3, 1).funcVar(255, 4), S("a-b-a-b"), "TEXTJOIN"},
      {Rgce().name(6).integer(0).boolean(true).funcVar(255, 3), N(0.5), "NORM.S.DIST"},
      {Rgce().name(7).integer(45300).integer(45292).funcVar(255, 3), N(8), "DAYS"},
      {Rgce().name(8).integer(2).integer(1).str("x").integer(2).str("y").str("z").funcVar(255, 7), S("y"), "SWITCH"},
      {Rgce().nameX(3, 3).integer(39448).integer(2).funcVar(255, 3), N(1), "WEEKNUM"},
      {Rgce().nameX(3, 4).integer(3).integer(4).funcVar(255, 3), S("3+4i"), "COMPLEX"},
      {Rgce().nameX(3, 5).str("3+4i").funcVar(255, 2), N(5), "IMABS"},
      {Rgce().nameX(3, 6).str("1010").funcVar(255, 2), N(10), "BIN2DEC"},
  };
  for (const Case& c : cases) expectValue(evalAt(v, c.r), c.want, c.what);
}

// A function of the workbook's own code keeps the result the application
// stored; a function name nothing defines, or a function number no function
// has, is #NAME? as the application computes it. A number whose arguments
// cannot be counted leaves the formula unread.
TEST(FormulaEngine, UnknownFunctions) {
  View v;
  DefinedName udf, undefined, macroSheet;
  udf.name = "МояФункция";
  udf.isFunction = udf.inVbaProject = true;
  undefined.name = "НетТакой";
  undefined.isFunction = true;
  macroSheet.name = "НаЛистеМакросов";
  macroSheet.isFunction = true;
  macroSheet.rgce = Rgce().ref(0, 0).b;
  v.names = {udf, undefined, macroSheet};
  FormulaEngine e(v, Locale::english());
  e.addFormula({0, 0, 0}, Rgce().name(1).integer(3).funcVar(255, 2).b, N(17));  // VBA
  e.addFormula({0, 1, 0}, Rgce().integer(3).func(9999).b, S("x"));             // unknown, fixed arguments
  e.addFormula({0, 2, 0}, Rgce().ref(0, 0).integer(1).add().b, N(18));         // reads the first
  e.addFormula({0, 3, 0}, Rgce().name(2).integer(3).funcVar(255, 2).b, N(5));   // defined by nothing
  e.addFormula({0, 4, 0}, Rgce().integer(3).funcVar(9999, 1).b, N(6));         // unknown, counted arguments
  e.addFormula({0, 5, 0}, Rgce().name(3).funcVar(255, 1).b, N(7));              // a macro sheet's
  e.addFormula({0, 6, 0}, Rgce().ref(3, 0).func(3).b, N(8));                    // ISERROR of the #NAME?
  e.finishLoading();
  e.recalculateAll();
  EXPECT_EQ(e.value({0, 0, 0}), N(17));
  EXPECT_EQ(e.value({0, 1, 0}), S("x"));
  EXPECT_EQ(e.value({0, 2, 0}), N(18));
  EXPECT_EQ(e.value({0, 3, 0}), Variant::error(ErrorCode::Name));
  EXPECT_EQ(e.value({0, 4, 0}), Variant::error(ErrorCode::Name));
  EXPECT_EQ(e.value({0, 5, 0}), N(7));
  EXPECT_EQ(e.value({0, 6, 0}), B(true));
  EXPECT_EQ(e.unevaluable().size(), 3u);
  std::vector<bool> flags;
  e.forEachResult([&](const CellAddress&, const Variant&, bool ok) { flags.push_back(ok); });
  EXPECT_EQ(flags, (std::vector<bool>{false, false, true, true, true, false, true}));
}

// INFO about the machine where the workbook is open keeps what was stored
// there; what the application answers everywhere is computed.
TEST(FormulaEngine, InfoAboutTheMachineKeepsItsStoredResult) {
  View v;
  FormulaEngine e(v, Locale::english());
  e.addFormula({0, 0, 0}, Rgce().str("osversion").func(244).b, S("Windows (64-bit) NT 10.00"));
  e.addFormula({0, 1, 0}, Rgce().str("System").func(244).b, S("mac"));
  e.addFormula({0, 2, 0}, Rgce().str("directory").func(244).b, S("C:\\Vexa\\"));
  e.finishLoading();
  e.recalculateAll();
  EXPECT_EQ(e.value({0, 0, 0}), S("Windows (64-bit) NT 10.00"));
  EXPECT_EQ(e.value({0, 1, 0}), S("pcdos"));
  EXPECT_EQ(e.value({0, 2, 0}), S("C:\\Vexa\\"));
  EXPECT_EQ(e.unevaluable().size(), 2u);
}

TEST(FormulaEngine, MalformedTokenArraysAreNeverTrusted) {
  View v;
  std::vector<std::vector<std::uint8_t>> bad = {
      {},                                   // empty
      {0x1F, 0x00, 0x00},                   // number cut short
      {0x03},                               // operator without operands
      {0x1E, 0x01, 0x00, 0x1E, 0x02, 0x00}, // two values left
      {0x17, 0x10, 0x00, 'a'},              // string longer than the array
      {0x42, 0x05, 0x04, 0x00},             // FuncVar with more arguments than values
      {0x01, 0x05, 0x00, 0x05, 0x00},       // PtgExp to nothing
      {0x19, 0x04, 0xFF, 0xFF},             // CHOOSE jump table beyond the end
      {0xFF, 0xFF},                         // unknown tokens
  };
  std::mt19937 gen(42);
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> r(gen() % 24);
    for (auto& x : r) x = static_cast<std::uint8_t>(gen());
    bad.push_back(r);
  }
  FormulaEngine e(v, Locale::english());
  for (size_t i = 0; i < bad.size(); ++i) e.addFormula({0, static_cast<int>(i), 0}, bad[i], N(static_cast<double>(i)));
  e.finishLoading();
  e.recalculateAll();
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(e.value({0, static_cast<int>(i), 0}), N(static_cast<double>(i))) << i;
  EXPECT_GE(e.unevaluable().size(), 9u);
}

// Nesting that would run the evaluation out of stack is refused: the formula
// keeps its stored result and is reported, the program goes on.
TEST(FormulaEngine, DeepNestingIsRefusedNotOverflowing) {
  View v;
  FormulaEngine e(v, Locale::english());
  Rgce deep;
  deep.integer(1);
  for (int i = 0; i < 8000; ++i) deep.op(0x13);  // -(-(-(...)))
  e.addFormula({0, 0, 0}, deep.b, N(7));
  // 3000 cells each reading the one above through INDIRECT, a chain the
  // dependency index cannot see, loaded bottom first so that evaluating the
  // first one reaches all the others.
  const int n = 3000;
  for (int r = n - 1; r >= 1; --r)
    e.addFormula({0, r, 1}, Rgce().str("B" + std::to_string(r)).funcVar(148, 1, Rgce::R).integer(1).add().b, N(0));
  e.addFormula({0, 0, 1}, Rgce().integer(1).b, N(1));
  e.finishLoading();
  e.recalculateAll();
  EXPECT_EQ(e.value({0, 0, 0}), N(7));
  EXPECT_FALSE(e.unevaluableReason({0, 0, 0}).empty());
  Variant last = e.value({0, n - 1, 1});
  EXPECT_EQ(last.kind(), Variant::Kind::Number);
  EXPECT_GT(e.unevaluable().size(), 1u) << "the cells where the chain was cut are reported";
}

TEST(FormulaEngine, VolatileFunctionsAndTheirReadersAreMarked) {
  View v;
  FormulaEngine e(v, Locale::english());
  e.addFormula({0, 0, 0}, Rgce().func(221).b, N(1));                   // TODAY()
  e.addFormula({0, 1, 0}, Rgce().ref(0, 0).integer(1).add().b, N(2));  // reads it
  e.addFormula({0, 2, 0}, Rgce().integer(1).b, N(1));
  e.finishLoading();
  EXPECT_TRUE(e.isVolatile({0, 0, 0}));
  EXPECT_TRUE(e.isVolatile({0, 1, 0}));
  EXPECT_FALSE(e.isVolatile({0, 2, 0}));
  EXPECT_GT(e.value({0, 0, 0}).asNumber(), 40000) << "recomputed on opening, as the application does";
}

}  // namespace
}  // namespace vexa::formula
