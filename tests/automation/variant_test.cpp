/*
 * Checks how a Variant turns into text and into fixed-point ticks, what it refuses, and when two
 * of them are equal. Tables of values and expected outcomes are walked by one loop each, so a new
 * case there is a new row. Refusals must arrive as a VariantError whose message is compared in
 * full. Conversions get their locale as an argument; only the environment test changes the
 * process's own variables, and it puts them back for the tests that run after it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "automation/Variant.h"

#ifdef _WIN32
// The C runtime of Windows has no setenv/unsetenv; an empty value removes.
static int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
static int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace vexa {
namespace {

struct TextCase {
  Variant value;
  const char* russian;
  const char* english;
};

// Numbers keep plain digits up to 1e14 and down to 0.00001; 1e15 and 0.000001 take an exponent.
// That choice has to follow the rounding to 15 digits, or 999999999999999.9 would come out with 16
// digits instead of as 1E15. Dates count days from 30 December 1899, so 60 is 28 February and 61
// is 1 March, and the time appears only when there is a fraction of a day.
TEST(Variant, ToTextUnderTheLocale) {
  const TextCase cases[] = {
      {Variant::number(4.03), "4,03", "4.03"},
      {Variant::number(4), "4", "4"},
      {Variant::number(0), "0", "0"},
      {Variant::number(-0.0), "0", "0"},
      {Variant::number(-2.5), "-2,5", "-2.5"},
      {Variant::number(1234.5), "1234,5", "1234.5"},  // never a thousands separator
      {Variant::number(0.1 + 0.2), "0,3", "0.3"},     // 15 significant digits
      {Variant::number(1.0 / 3), "0,333333333333333", "0.333333333333333"},
      {Variant::number(2.0 / 3 * 1e6), "666666,666666667", "666666.666666667"},
      {Variant::number(1e14), "100000000000000", "100000000000000"},
      {Variant::number(1e15), "1E15", "1E15"},
      {Variant::number(123456789012345678.0), "1,23456789012346E17", "1.23456789012346E17"},
      {Variant::number(999999999999999.9), "1E15", "1E15"},  // rounds up into the next decade
      {Variant::number(0.00001), "0,00001", "0.00001"},
      {Variant::number(0.000001), "1E-6", "1E-6"},
      {Variant::number(-2.5e-7), "-2,5E-7", "-2.5E-7"},
      {Variant::text("Vexa 4.00"), "Vexa 4.00", "Vexa 4.00"},
      {Variant(), "", ""},
      {Variant::boolean(true), "True", "True"},
      {Variant::boolean(false), "False", "False"},
      {Variant::date(45000), "15.03.2023", "3/15/2023"},
      {Variant::date(45000.5), "15.03.2023 12:00:00", "3/15/2023 12:00:00"},
      {Variant::date(61), "01.03.1900", "3/1/1900"},
      {Variant::date(60), "28.02.1900", "2/28/1900"},  // the sheet's 29 February 1900
      {Variant::date(1), "31.12.1899", "12/31/1899"},  // the sheet's 1 January 1900
      {Variant::error(ErrorCode::NA), "#N/A", "#N/A"},
      {Variant::error(ErrorCode::Div0), "#DIV/0!", "#DIV/0!"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(c.value.toText(Locale::russian()), c.russian) << c.english;
    EXPECT_EQ(c.value.toText(Locale::english()), c.english) << c.english;
  }
}

// The locale matters for text values, whose decimal separator it decides. A tick is a
// ten-thousandth, so 100.0001 is 1000001 ticks. The table of refusals fills ticks with 0 and its
// loop does not read it.
struct TicksCase {
  Variant value;
  Locale locale;
  std::int64_t ticks;
};

TEST(Variant, ToFourDecimalFixedPoint) {
  // Rounding to even shows in 0.00025, which is 2.5 ticks and gives 2, and in 0.00125, which is
  // 12.5 and gives 12. True counts as -1, hence -10000. The large currency value lies beyond 2^53,
  // where a double no longer holds every integer, so a detour through double would change it.
  const TicksCase cases[] = {
      {Variant(), Locale::russian(), 0},
      {Variant::number(100.0001), Locale::russian(), 1000001},
      {Variant::number(2500), Locale::russian(), 25000000},
      {Variant::number(2499.99999), Locale::russian(), 25000000},
      {Variant::number(-7.25), Locale::russian(), -72500},
      // Halves go to the even tick, as the platform's currency does.
      {Variant::number(0.00005), Locale::russian(), 0},
      {Variant::number(0.00025), Locale::russian(), 2},
      {Variant::number(2.50005), Locale::russian(), 25000},
      {Variant::number(0.00125), Locale::russian(), 12},
      {Variant::number(-0.00025), Locale::russian(), -2},
      {Variant::boolean(true), Locale::russian(), -10000},
      {Variant::boolean(false), Locale::russian(), 0},
      {Variant::date(40000.5), Locale::russian(), 400005000},
      {Variant::text("12,5"), Locale::russian(), 125000},
      {Variant::text(" 7 "), Locale::russian(), 70000},
      {Variant::text("-3"), Locale::russian(), -30000},
      {Variant::text("1e3"), Locale::russian(), 10000000},
      {Variant::text("12.5"), Locale::english(), 125000},
      // A currency value is its ticks, even where a double would round them.
      {Variant::currency(922337203685477807LL), Locale::russian(), 922337203685477807LL},
      {Variant::currency(-5), Locale::russian(), -5},
  };
  for (const TicksCase& c : cases)
    EXPECT_EQ(c.value.toCurrencyTicks(c.locale), c.ticks) << c.value.toText(Locale::english());
  // toFixed4 gives the rounded value back as a double: 1000001.4 ticks become 1000001, that is
  // 100.0001.
  EXPECT_DOUBLE_EQ(Variant::number(100.00014).toFixed4(Locale::russian()), 100.0001);
}

TEST(Variant, ToFixedPointRefusesWhatIsNotANumber) {
  // The whole text must be a plain decimal number in the given locale. Group separators,
  // hexadecimal, inf, nan and a trailing minus are refused, though strtod would accept several of
  // these. Empty text is refused too, while an empty Variant converts to 0.
  const TicksCase cases[] = {
      {Variant::text("12.5"), Locale::russian(), 0},  // a point under a decimal comma
      {Variant::text("12,5"), Locale::english(), 0},
      {Variant::text("1 000"), Locale::russian(), 0},
      {Variant::text("1\xC2\xA0" "000"), Locale::russian(), 0},
      {Variant::text(""), Locale::russian(), 0},
      {Variant::text("   "), Locale::russian(), 0},
      {Variant::text("две"), Locale::russian(), 0},
      {Variant::text("0x10"), Locale::english(), 0},
      {Variant::text("inf"), Locale::english(), 0},
      {Variant::text("nan"), Locale::english(), 0},
      {Variant::text("5-"), Locale::english(), 0},
      {Variant::text("1e400"), Locale::english(), 0},
      {Variant::number(1e300), Locale::english(), 0},  // beyond the fixed-point range
      {Variant::number(std::numeric_limits<double>::quiet_NaN()), Locale::english(), 0},
      {Variant::error(ErrorCode::Value), Locale::english(), 0},
  };
  for (const TicksCase& c : cases) {
    try {
      c.value.toCurrencyTicks(c.locale);
      // Reached only when the conversion did not throw.
      ADD_FAILURE() << "converted " << c.value.toText(Locale::english());
    } catch (const VariantError& e) {
      EXPECT_STREQ(e.what(), kInvalidTypeConversion);
    }
  }
}

TEST(Variant, TextJoinedWithAValue) {
  EXPECT_EQ(joinText("BB ", Variant::text("Проект")), "BB Проект");
  EXPECT_EQ(joinText("BB ", Variant::text("")), "BB ");
  // Only text can be joined. Numbers, dates and booleans are refused even though toText could show
  // them, and an empty value or an error gives a different message from these.
  const std::pair<Variant, const char*> refused[] = {
      {Variant(), kInvalidOperation},
      {Variant::error(ErrorCode::NA), kInvalidOperation},
      {Variant::number(1), kInvalidTypeConversion},
      {Variant::date(40000), kInvalidTypeConversion},
      {Variant::boolean(true), kInvalidTypeConversion},
  };
  for (auto& [value, error] : refused) {
    try {
      joinText("BB ", value);
      ADD_FAILURE() << "joined " << value.toText(Locale::english());
    } catch (const VariantError& e) {
      EXPECT_STREQ(e.what(), error);
    }
  }
}

// The kind is part of equality: a number, a date and a boolean never match across kinds, and empty
// text differs from an empty value.
TEST(Variant, EqualityByKindAndValue) {
  EXPECT_EQ(Variant::number(1), Variant::number(1));
  EXPECT_FALSE(Variant::number(1) == Variant::date(1));
  EXPECT_FALSE(Variant::number(1) == Variant::boolean(true));
  EXPECT_FALSE(Variant::text("") == Variant());
  EXPECT_EQ(Variant::error(ErrorCode::NA), Variant::error(ErrorCode::NA));
  EXPECT_FALSE(Variant::error(ErrorCode::NA) == Variant::error(ErrorCode::Ref));
}

// LC_ALL goes before LC_NUMERIC, and that before LANG: en_GB in LC_ALL gives a point although the
// other two are Russian. With none set, the separator is a point.
TEST(Variant, SystemLocaleFromTheEnvironment) {
  struct Env {
    const char* lcAll;
    const char* lcNumeric;
    const char* lang;
    const char* decimal;
  } const cases[] = {
      {"", "", "ru_RU.UTF-8", ","},
      {"", "", "en_US.UTF-8", "."},
      {"", "ru_RU.UTF-8", "en_US.UTF-8", ","},
      {"en_GB.UTF-8", "ru_RU.UTF-8", "ru_RU.UTF-8", "."},
      {"", "", "", "."},
      {"", "", "C.UTF-8", "."},
  };
  // An empty string in the table stands for a variable that is not set.
  auto set = [](const char* name, const char* value) {
    if (*value) setenv(name, value, 1);
    else unsetenv(name);
  };
  const char* names[] = {"LC_ALL", "LC_NUMERIC", "LANG"};
  // The values are copied because a later setenv may invalidate what getenv returned; had tells an
  // unset variable from an empty one.
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(names[i]);
    had[i] = v != nullptr;
    if (v) saved[i] = v;
  }
  for (const Env& e : cases) {
    set("LC_ALL", e.lcAll);
    set("LC_NUMERIC", e.lcNumeric);
    set("LANG", e.lang);
    // The locale has to be read from the environment on each call: one remembered from the first
    // row would fail the second. EXPECT, unlike ASSERT, lets the loop go on to the restoring
    // below.
    EXPECT_EQ(Locale::system().decimalSeparator, e.decimal) << e.lcAll << "|" << e.lcNumeric << "|" << e.lang;
  }
  for (int i = 0; i < 3; ++i) {
    if (had[i]) setenv(names[i], saved[i].c_str(), 1);
    else unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// A currency value as the spreadsheet application hands it over: its own
// kind, equal only to the same ticks, shown and joined as a number is.
TEST(Variant, CurrencyKeepsItsTicks) {
  Variant c = Variant::currency(12345678);
  EXPECT_EQ(c.kind(), Variant::Kind::Currency);
  EXPECT_EQ(c.asCurrency(), 12345678);
  EXPECT_DOUBLE_EQ(c.asNumber(), 1234.5678);
  EXPECT_EQ(c, Variant::currency(12345678));
  // The same amount as a number is still another kind.
  EXPECT_FALSE(c == Variant::number(1234.5678));
  EXPECT_FALSE(c == Variant::currency(12345679));
  EXPECT_EQ(c.toText(Locale::russian()), "1234,5678");
  Variant copy = c, moved = std::move(copy);
  EXPECT_EQ(moved.asCurrency(), 12345678);
  EXPECT_THROW(joinText("CA ", c), VariantError);
  // EXPECT_THROW checks only the type, so a second call reads the message. Alone, this block would
  // pass if nothing were thrown.
  try {
    joinText("CA ", c);
  } catch (const VariantError& e) {
    EXPECT_STREQ(e.what(), kInvalidTypeConversion);
  }
}

}  // namespace
}  // namespace vexa
