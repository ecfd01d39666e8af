// Files that are not what they seem: names in code page 1251, links, two
// names of one file, a medium that cannot be written. Each is converted as
// its text says or refused with a Russian message naming it, and nothing is
// lost.
#ifndef _WIN32
#include <sys/mount.h>

#include <cstring>

#include "automation/Codepage.h"
#include "conversion/ConversionRun.h"
#include "tests/faults/Support.h"

namespace vexa::faults {
namespace {

const std::vector<std::string> kGood = {"BB-2004 Ураган.xls", "BB-2007-Молния.xls", "CA-2012 Орёл.xls"};
const std::string kReplacement = "\xEF\xBF\xBD";

// Each entry of a folder: where a link leads, or the hash of a file's bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string bytes = e.is_symlink() ? std::string() : readBytes(e.path());
    entries[e.path().filename().string()] =
        e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                       : std::to_string(contentHash(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  }
  return entries;
}

std::string cellOf(const std::string& dump, const std::string& cell) {
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(cell + "\t", 0) == 0) return line.substr(line.rfind('\t') + 1);
  return "";
}

// "ВВ-2006 Гроза.xls" as old Windows media store it: Cyrillic ВВ for the
// class, all of it in code page 1251 bytes, which are no UTF-8.
TEST(UnusualFiles, ANameInCodePage1251IsReadAsTextAndTheNewNameIsUtf8) {
  const std::string text = "ВВ-2006 Гроза.xls";
  const std::string bytes = utf8ToCp1251(text);
  ASSERT_FALSE(isValidUtf8(bytes));
  const std::string design = readBytes(kFleet / "ВВ-2006 Гроза.xls");
  for (bool oneFile : {false, true}) {
    SCOPED_TRACE(oneFile ? "one file" : "folder");
    TempDir dir;
    fs::path folder = copyDesigns(dir, "f", kGood);
    writeBytes(folder / bytes, design);
    Process plan = vexaconv({"--dry-run", oneFile ? (folder / bytes).string() : folder.string()});
    EXPECT_NE(plan.out.find("«ВВ-2006 Гроза.xls» → «BB-2006-Гроза.xls»"), std::string::npos) << plan.out;
    EXPECT_EQ(plan.out.find(kReplacement), std::string::npos) << plan.out;

    Process r = vexaconv({oneFile ? (folder / bytes).string() : folder.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find(kReplacement), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(folder / bytes)) << "the old name stayed";
    ASSERT_TRUE(fs::exists(folder / "BB-2006-Гроза.xls"));
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_TRUE(isValidUtf8(e.path().filename().string())) << e.path();
      EXPECT_EQ(e.path().filename().string().find(kReplacement), std::string::npos) << e.path();
    }
    std::map<std::string, std::string> dumps = xlrdDumps({folder / "BB-2006-Гроза.xls"});
    EXPECT_EQ(cellOf(dumps["BB-2006-Гроза.xls"], "B2"), "'Гроза'") << dumps["BB-2006-Гроза.xls"];
    if (!oneFile) {
      std::string list = cp1251ToUtf8(readBytes(folder / "Флот.Ini"));
      EXPECT_NE(list.find("\nBB "), std::string::npos) << list;  // not the first line: the folder's order decides
      EXPECT_EQ(list.find('?'), std::string::npos) << list;
      EXPECT_EQ(readBytes(folder / "BB-2004-Ураган.xls").empty(), false);
    }
  }
}

// A byte that code page 1251 leaves undefined: no text gives a new name.
TEST(UnusualFiles, ANameNoCodePageReadsIsRefusedAndKept) {
  TempDir dir;
  fs::path folder = copyDesigns(dir, "f", {kGood[0]});
  const std::string bytes = utf8ToCp1251("ВВ-2006 Гр") + "\x98" + utf8ToCp1251("за.xls");
  writeBytes(folder / bytes, readBytes(kFleet / kGood[0]));
  Process r = vexaconv({(folder / bytes).string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("не читается ни как UTF-8, ни в кодовой странице 1251"), std::string::npos) << r.err;
  EXPECT_TRUE(readBytes(folder / bytes) == readBytes(kFleet / kGood[0]));
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().find(kReplacement), std::string::npos) << e.path();
}

// A design reached through a symbolic link is refused: replacing the link
// would leave the file it leads to unconverted, and renaming that file
// would change a folder the user did not choose. A link to the template is
// the template, whatever its name.
TEST(UnusualFiles, LinksAreRefusedOrKnownForTheTemplate) {
  TempDir dir;
  fs::path elsewhere = copyDesigns(dir, "elsewhere", {"bb_2003_Вихрь.xls"});
  struct Case {
    const char* label;
    std::string link, to;  // link name in the folder, what it leads to
    bool oneFile;
  };
  const std::vector<Case> cases = {
      {"link to a design elsewhere", "BB-2010 Ссылка.xls", (elsewhere / "bb_2003_Вихрь.xls").string(), false},
      {"dangling link", "BB-2011 Пусто.xls", (elsewhere / "нет такого.xls").string(), false},
      {"one-file run on a link", "BB-2010 Ссылка.xls", (elsewhere / "bb_2003_Вихрь.xls").string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir run;
    fs::path folder = copyDesigns(run, "f", kGood);
    fs::create_symlink(c.to, folder / c.link);
    const std::map<std::string, std::string> before = contents(folder), beforeElsewhere = contents(elsewhere);
    Process r = vexaconv({c.oneFile ? (folder / c.link).string() : folder.string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("«" + (folder / c.link).string() + "» — символическая ссылка"), std::string::npos) << r.err;
    EXPECT_EQ(contents(folder), before) << "the folder changed";
    EXPECT_EQ(contents(elsewhere), beforeElsewhere) << "the link's target changed";
  }

  // The template under another name through a link, and the template itself
  // a link (as a package may install it): never converted, never touched.
  TempDir run;
  fs::path folder = copyDesigns(run, "f", kGood);
  fs::create_symlink(kTemplate, folder / "Образец.xls");
  fs::create_directory(run / "bin");
  fs::create_symlink(kTemplate, run / "bin" / kTemplateFileName);
  const std::string templateBytes = readBytes(kTemplate);
  Process r = runProcess(kProgram, {"--template", (run / "bin" / kTemplateFileName).string(), folder.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("пропущено: Образец.xls — это образец Vexa 4.03"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_symlink(folder / "Образец.xls"));
  EXPECT_TRUE(readBytes(kTemplate) == templateBytes);
  EXPECT_TRUE(fs::exists(folder / "BB-2004-Ураган.xls"));
}

// Two names of one file would make two converted designs of one, the second
// from the old copy the first left under its other name.
TEST(UnusualFiles, TwoNamesOfOneFileAreRefusedBeforeAnythingChanges) {
  for (bool oneFile : {false, true}) {
    SCOPED_TRACE(oneFile ? "one file" : "folder");
    TempDir dir;
    fs::path folder = copyDesigns(dir, "f", kGood);
    fs::create_hard_link(folder / kGood[0], folder / "BB-2005 Копия.xls");
    const std::map<std::string, std::string> before = contents(folder);
    Process r = vexaconv({oneFile ? (folder / kGood[0]).string() : folder.string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("два имени одного файла"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("BB-2005 Копия.xls»"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kGood[0] + "»"), std::string::npos) << r.err;
    EXPECT_EQ(contents(folder), before) << "the folder changed";
  }
  // The other name in another folder is the user's copy there: this one is
  // converted, that one keeps the old design.
  TempDir dir;
  fs::path folder = copyDesigns(dir, "f", {kGood[0]});
  fs::create_directory(dir / "backup");
  fs::create_hard_link(folder / kGood[0], dir / "backup" / kGood[0]);
  Process r = vexaconv({(folder / kGood[0]).string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(folder / "BB-2004-Ураган.xls"));
  EXPECT_TRUE(readBytes(dir / "backup" / kGood[0]) == readBytes(kFleet / kGood[0]));
}

// A stick or a disc mounted read-only: the run says so before it changes
// anything, for root as well (the medium, not a permission, refuses).
TEST(UnusualFiles, AReadOnlyMediumIsRefusedByName) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; the tests do not run as root here";
  TempDir dir;
  fs::path at = dir / "medium";
  fs::create_directories(at);
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
    GTEST_SKIP() << "mount(tmpfs) failed: " << std::strerror(errno) << " (no privilege to mount here?)";
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (::umount(at.c_str()) != 0) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{at};
  fs::path folder = copyDesigns(dir, "medium/f", kGood);
  ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m,mode=0755"), 0)
      << std::strerror(errno);
  const std::map<std::string, std::string> before = contents(folder);
  Process all = vexaconv({folder.string()});
  EXPECT_EQ(all.exitCode, 1) << all.err;
  EXPECT_NE(all.err.find("Книги папки «" + folder.string() + "» нельзя преобразовать"), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("файловая система доступна только для чтения"), std::string::npos) << all.err;
  Process one = vexaconv({(folder / kGood[0]).string()});
  EXPECT_EQ(one.exitCode, 1) << one.err;
  EXPECT_NE(one.err.find("Книгу «" + (folder / kGood[0]).string() + "» нельзя преобразовать: в её папку «" +
                         folder.string() + "»"),
            std::string::npos)
      << one.err;
  EXPECT_EQ(contents(folder), before);
  // A dry run writes nothing, so a read-only medium is no obstacle to it.
  Process dry = vexaconv({"--dry-run", folder.string()});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
}

}  // namespace
}  // namespace vexa::faults
#endif
