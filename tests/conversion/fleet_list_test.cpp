/*
 * Checks how a line of the ship list is put together from a class code and cell A34, where the
 * list file is placed, and which bytes reach it. The joining functions are called directly, while
 * FleetList runs on a fake file system and a map of cells, so file content and cell reads can be
 * compared exactly.
 */
#include <gtest/gtest.h>

#include "Fakes.h"
#include "conversion/ConversionRun.h"
#include "conversion/FleetList.h"

namespace vexa {
namespace {

TEST(FleetList, LineJoinsOnlyText) {
  EXPECT_EQ(fleetLine("BB", Variant::text("Проект Ураган")), "BB Проект Ураган");
  EXPECT_EQ(fleetLine("", Variant::text("")), " ");
  // The kind of value decides the error: empty cells and error values give kInvalidOperation,
  // while numbers, dates and booleans give kInvalidTypeConversion instead of being turned into
  // text.
  struct Bad {
    Variant a34;
    const char* error;
  } const bad[] = {
      {Variant(), kInvalidOperation},
      {Variant::error(ErrorCode::Value), kInvalidOperation},
      {Variant::number(12.5), kInvalidTypeConversion},
      {Variant::date(40000), kInvalidTypeConversion},
      {Variant::boolean(false), kInvalidTypeConversion},
  };
  for (const Bad& b : bad) {
    try {
      fleetLine("BB", b.a34);
      ADD_FAILURE() << "joined " << b.a34.toText(Locale::english());
    } catch (const VariantError& e) {
      EXPECT_STREQ(e.what(), b.error) << b.a34.toText(Locale::english());
    }
  }
}

TEST(FleetList, PathBesideTheFolderText) {
  const std::string sep(1, pathSeparator());
  EXPECT_EQ(joinFolder("/суда", kFleetListFileName), "/суда" + sep + "Флот.Ini");
  EXPECT_EQ(joinFolder("/суда/", kFleetListFileName), "/суда/Флот.Ini");
  EXPECT_EQ(joinFolder("/суда" + sep, kFleetListFileName), "/суда" + sep + "Флот.Ini");
  EXPECT_EQ(joinFolder("суда", "a.xls"), "суда" + sep + "a.xls");
  // An empty folder text still gets the separator, so the path starts at the root.
  EXPECT_EQ(joinFolder("", kFleetListFileName), sep + "Флот.Ini");
}

TEST(FleetList, Cp1251WithCrLfReplacingAnyOldList) {
  test::FakeFileSystem fs;
  fs.mkdir("/суда");
  fs.put("/суда/Флот.Ini", "старый список\r\n");
  test::MapSheet sheet;
  {
    FleetList list(fs, "/суда");
    EXPECT_EQ(fs.get("/суда/Флот.Ini"), "");  // empty from the start, not appended to
    sheet.cells["A34"] = Variant::text("Проект Ураган: 3000 т");
    EXPECT_EQ(list.addLine("BB", sheet), "BB Проект Ураган: 3000 т");
    // Each line is on disk as soon as it is added.
    EXPECT_EQ(fs.get("/суда/Флот.Ini").size(), 26u);
    sheet.cells["A34"] = Variant::text("Ship \xE2\x98\x85 \xE2\x84\x96 1");  // a star 1251 lacks, the numero sign it has
    list.addLine("CA", sheet);
    list.close();
    // A second close must be harmless, and the count stays readable afterwards.
    list.close();
    EXPECT_EQ(list.lines(), 2);
  }
  EXPECT_EQ(fs.get("/суда/Флот.Ini"),
            "BB \xCF\xF0\xEE\xE5\xEA\xF2 \xD3\xF0\xE0\xE3\xE0\xED: 3000 \xF2\r\n"
            "CA Ship ? \xB9 1\r\n");
  EXPECT_EQ(sheet.log, (std::vector<std::string>{"read A34", "read A34"}));
}

TEST(FleetList, AFolderThatCannotHoldTheListIsAnError) {
  test::FakeFileSystem fs;
  try {
    FleetList list(fs, "/нет");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(joinFolder("/нет", kFleetListFileName)), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vexa
