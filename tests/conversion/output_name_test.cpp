#include <gtest/gtest.h>

#include "Fakes.h"
#include "automation/Codepage.h"
#include "conversion/OutputName.h"

namespace vexa {
namespace {

using test::MapSheet;

struct NameCase {
  const char* fileName;
  const char* newFileName;
  const char* classCode;
  const char* vesselName;
};

// Each form of old name with concrete years, then the edge cases of short,
// odd and Cyrillic names. Codes that are not CA/CL/CS never read the sheet.
const NameCase kNames[] = {
    {"BB-2004 Ураган.xls", "BB-2004-Ураган.xls", "BB", "Ураган"},
    {"2004-BB Ураган.xls", "BB-2004-Ураган.xls", "BB", "Ураган"},
    {"BB-98 Ураган.xls", "BB-1898-Ураган.xls", "BB", "Ураган"},
    {"bb_2004_Ураган.xls", "BB-2004-Ураган.xls", "BB", "Ураган"},
    {"_BB-2004 Ураган.xls", "-BB-2004-Ураган.xls", "BB", "Ураган"},
    {"-BB-2004 Ураган.xls", "-BB-2004-Ураган.xls", "BB", "Ураган"},
    {"ВВ-2004 Ураган.xls", "BB-2004-Ураган.xls", "BB", "Ураган"},   // Cyrillic В В
    {"вв-2004 Ураган.xls", "BB-2004-Ураган.xls", "BB", "Ураган"},   // upper-cased first
    {"ВО-2004 Бриз.xls", "BO-2004-Бриз.xls", "BO", "Бриз"},
    {"вс-2004 Бриз.xls", "BC-2004-Бриз.xls", "BC", "Бриз"},
    {"BB-2004-Ураган.xls", "BB-2004-Ураган.xls", "BB", "Ураган"},   // already normalised
    {"-BB-2004-Ураган.xls", "-BB-2004-Ураган.xls", "BB", "Ураган"},
    {"A.xls", "A.-ls-", "A.", ""},
    {"BB-2004.xls", "BB-2004-xls", "BB", ""},                        // the dot goes with the first eight
    {"bb-2004 x.XLS", "BB-2004-x.XLS", "BB", "x"},                   // only the code is upper-cased
    {"BB2004 Name.xls", "BB-004 -ame.xls", "BB", "ame"},             // cut at fixed positions
    {"2004 СЛ Барс.xls", "СЛ-2004-Барс.xls", "СЛ", "Барс"},         // Cyrillic Л: not in the table
    {"2004_ab_Name.v2.xls", "AB-2004-Name.v2.xls", "AB", "Name"},    // vessel ends at the first dot
    {"BB-2004 Имя без точки", "BB-2004-Имя без точки", "BB", ""},
    {"", "--", "", ""},
    {"_", "---", "", ""},
    {"BB-98", "BB-98-", "BB", ""},                                    // no sixth character: no "18"
    {"BB-98 ", "BB-1898-", "BB", ""},                                // grows by two, tail empty
    {"ёж-2004 Ёлка.xls", "ЁЖ-2004-Ёлка.xls", "ЁЖ", "Ёлка"},
    {"ґі-2004 Ї.xls", "ҐІ-2004-Ї.xls", "ҐІ", "Ї"},                   // Ukrainian letters of the code page
    {"ab-2004 \xE2\x82\xAC.xls", "AB-2004-\xE2\x82\xAC.xls", "AB", "\xE2\x82\xAC"},
};

TEST(OutputName, EveryFormOfOldNameAndTheEdgeCases) {
  for (const NameCase& c : kNames) {
    MapSheet sheet;
    OutputName n = deriveOutputName(c.fileName, sheet, Locale::russian());
    EXPECT_EQ(n.newFileName, c.newFileName) << c.fileName;
    EXPECT_EQ(n.classCode, c.classCode) << c.fileName;
    EXPECT_EQ(n.vesselName, c.vesselName) << c.fileName;
    EXPECT_TRUE(sheet.log.empty()) << c.fileName;
  }
}

TEST(OutputName, PositionsCountCharactersNotBytes) {
  // Eight Cyrillic characters are sixteen bytes; the tail starts after the
  // eighth character all the same.
  MapSheet sheet;
  OutputName n = deriveOutputName("ББ-2004 Шторм.xls", sheet, Locale::russian());
  EXPECT_EQ(n.newFileName, "ББ-2004-Шторм.xls");
  n = deriveOutputName("2004-ББ Ш.xls", sheet, Locale::russian());
  EXPECT_EQ(n.yearField, "2004");
  EXPECT_EQ(n.classCode, "ББ");
  EXPECT_EQ(n.tail, "Ш.xls");
}

struct FiguresCase {
  const char* fileName;
  Variant c4;
  Variant c21;
  const char* classCode;
};

const FiguresCase kFigures[] = {
    {"CL-2004 Лидер.xls", Variant(), Variant(), "CS"},                                  // empty C4 reads 0
    {"СL-2004 Лидер.xls", Variant::number(3000), Variant::number(50), "CL"},            // Cyrillic С, Latin L
    {"сs-2004 Страж.xls", Variant::number(3000), Variant::number(50), "CS"},
    {"CS-2004 Страж.xls", Variant::number(5000), Variant::number(100), "CS"},           // C21 must exceed 100
    {"CS-2004 Страж.xls", Variant::number(5000), Variant::number(100.0001), "CA"},
    {"CS-2004 Страж.xls", Variant::number(4999.9999), Variant::number(500), "CS"},
    {"CL-2004 Лидер.xls", Variant::number(2500), Variant::number(0), "CL"},             // 2500 is not below
    {"CL-2004 Лидер.xls", Variant::number(2499.9999), Variant::number(500), "CS"},
    {"CL-2004 Лидер.xls", Variant::number(2499.99999), Variant::number(500), "CL"},     // rounds to 2500.0000
    {"CA-2004 Орёл.xls", Variant::number(3000), Variant::number(500), "CA"},            // between: stays
    {"CA-2004 Орёл.xls", Variant::number(6000), Variant::number(100), "CA"},            // C21 ≤ 100: stays
    {"СА-2004 Орёл.xls", Variant::number(1000), Variant::number(500), "CS"},            // Cyrillic С А
    {"CA-2004 Орёл.xls", Variant::text("6000"), Variant::text(" 100,5 "), "CA"},        // texts in the locale
    {"CL-2004 Лидер.xls", Variant::boolean(true), Variant(), "CS"},                     // true is -1
    {"CL-2004 Лидер.xls", Variant::date(40000), Variant::number(101), "CA"},
};

TEST(OutputName, ClassFromFiguresOfTheSheet) {
  for (const FiguresCase& c : kFigures) {
    MapSheet sheet;
    if (!c.c4.isEmpty()) sheet.cells["C4"] = c.c4;
    if (!c.c21.isEmpty()) sheet.cells["C21"] = c.c21;
    OutputName n = deriveOutputName(c.fileName, sheet, Locale::russian());
    EXPECT_EQ(n.classCode, c.classCode) << c.fileName << " C4=" << c.c4.toText(Locale::english());
    EXPECT_EQ(n.newFileName.substr(0, 3), std::string(c.classCode) + "-") << c.fileName;
    EXPECT_EQ(sheet.log, (std::vector<std::string>{"read C21", "read C4"})) << c.fileName;
  }
}

TEST(OutputName, FiguresThatAreNotNumbersEndTheDerivation) {
  const Variant bad[] = {Variant::text("много"), Variant::text("5000.5"), Variant::text(""),
                         Variant::error(ErrorCode::Div0)};
  for (const Variant& v : bad) {
    MapSheet sheet;
    sheet.cells["C4"] = v;
    try {
      deriveOutputName("CA-2004 Орёл.xls", sheet, Locale::russian());
      ADD_FAILURE() << "no error for C4 = " << v.toText(Locale::russian());
    } catch (const VariantError& e) {
      EXPECT_STREQ(e.what(), kInvalidTypeConversion);
    }
  }
  // Under a decimal point the same text with a point is a number.
  MapSheet sheet;
  sheet.cells["C4"] = Variant::text("5000.5");
  sheet.cells["C21"] = Variant::number(101);
  EXPECT_EQ(deriveOutputName("CL-2004 Лидер.xls", sheet, Locale::english()).classCode, "CA");
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// A name is text in code page 1251 when it is not UTF-8: the derivation then
// sees the letters a Windows machine shows.
TEST(OutputName, ANameThatIsNoUtf8IsReadInCodePage1251) {
  struct Case {
    std::string bytes;
    bool utf8;
    const char* text;
  } const cases[] = {
      {"BB-2004 Storm.xls", true, "BB-2004 Storm.xls"},
      {"BB-2004 Ураган.xls", true, "BB-2004 Ураган.xls"},
      {"\xC2\xC2-2006 \xC3\xF0\xEE\xE7\xE0.xls", false, "ВВ-2006 Гроза.xls"},  // ВВ-2006 Гроза in 1251
      {"\xC0\x80", false, "АЂ"},                 // an overlong NUL is no UTF-8
      {"\xED\xA0\x80", false, "н\u00A0Ђ"},       // nor is a surrogate
      {"\xF4\x90\x80\x80", false, "фђЂЂ"},      // nor a code point past U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isValidUtf8(c.bytes), c.utf8);
    EXPECT_EQ(fileNameText(c.bytes), c.text);
  }
  OutputName name = splitFileName(fileNameText(cases[2].bytes));
  EXPECT_EQ(name.classCode, "BB");
  EXPECT_EQ(name.vesselName, "Гроза");
  // Folders of 1251 names too, part by part, separators kept.
  EXPECT_EQ(pathText("/home/\xCF\xF0\xEE\xE5\xEA\xF2\xFB/" + cases[2].bytes), "/home/Проекты/ВВ-2006 Гроза.xls");
  EXPECT_EQ(pathText("/home/Проекты/" + cases[2].bytes), "/home/Проекты/ВВ-2006 Гроза.xls");
}

}  // namespace
}  // namespace vexa
