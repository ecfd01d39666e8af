/*
 * Runs whole conversions against fake files, a fake spreadsheet application and a fake host, then
 * checks what is left on disk and in the logs. A test puts designs into a Bench, builds a request
 * for a folder or for one file, and passes it to runConversion. The fakes share one file system,
 * so a workbook saved through the launcher can be read back and parsed. Hooks on file operations
 * and host events inject failures and aborts at chosen moments. The checks centre on order: the
 * new file is in place before the old one goes, the list names the designs that were saved, and
 * the application quits whatever happened.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Fakes.h"
#include "conversion/ConversionRun.h"

namespace vexa {
namespace {

using test::FakeBook;
using test::FakeFileSystem;
using test::FakeHost;
using test::FakeLauncher;

const char* const kProgram = "/prog/";
const char* const kTemplate = "/prog/M-Vexa403.xls";

// The template differs from the designs on purpose, so a test can tell whether a cell was filled,
// cleared or left alone: C5 holds 99, which no design supplies, and E19 holds a unit that the
// designs do not use. A34 is a pattern over B2 and C4; with the vessel Ураган and 3000 it reads
// "Проект Ураган: 3000 т".
std::string templateBook() {
  FakeBook b;
  auto& in = b.sheet("Ввод");
  in["A1"] = Variant::text("Vexa 4.03");
  in["C5"] = Variant::number(99);
  in["E19"] = Variant::text("Мили");
  in["A34"] = Variant::text("Проект {B2}: {C4} т");
  b.sheet("Расчёт")["A1"] = Variant::number(1);
  return b.serialise();
}

// Builds a source workbook. The text in A1 decides whether it counts as version 4; an empty a1 or
// k2 leaves that cell out altogether, which is not the same as a cell with empty text. C4 and C21
// are the figures that can change a CA, CL or CS class.
std::string design(const std::string& a1, double c4, double c21 = 0, const std::string& k2 = "К2") {
  FakeBook b;
  auto& in = b.sheet("ввод");  // sheet names match without regard to case
  if (!a1.empty()) in["A1"] = Variant::text(a1);
  in["C4"] = Variant::number(c4);
  in["C21"] = Variant::number(c21);
  if (!k2.empty()) in["K2"] = Variant::text(k2);
  in["P5"] = Variant::number(5);
  in["E19"] = Variant::text("Км/ч");
  return b.serialise();
}

// One test's world: a program folder with the template, an empty folder /f, and the fakes a run
// needs. The launcher is built from fs, so fs must stay declared before it. templateBytes has its
// own initialiser and is therefore ready when the constructor body writes the template, although
// it is declared last.
struct Bench {
  explicit Bench(bool caseInsensitive = false) {
    fs.caseInsensitive = caseInsensitive;
    fs.mkdir("/prog");
    fs.put(kTemplate, templateBytes);
    fs.mkdir("/f");
  }
  FakeFileSystem fs;
  FakeLauncher launcher{fs};
  FakeHost host;
  Locale locale = Locale::russian();
  std::string templateBytes = templateBook();

  RunRequest folder(const std::string& text = "/f") const {
    RunRequest r;
    r.folderText = text;
    r.templatePath = kTemplate;
    return r;
  }
  // Nothing is checked here, so a test can pass an empty path or the template itself and see how
  // the run answers.
  RunRequest file(const std::string& path) const {
    RunRequest r;
    r.oneFile = true;
    r.fileName = path;
    r.templatePath = kTemplate;
    return r;
  }
  RunSummary run(const RunRequest& r) { return runConversion(r, host, launcher, fs, locale); }
  FakeBook book(const std::string& path) const { return FakeBook::parse(fs.get(path), path); }
  // The list is stored in code page 1251 and is decoded here, so that tests can compare it with
  // UTF-8 literals. The folder must end in a separator, as the name is simply appended.
  std::string fleet(const std::string& folder = "/f/") const { return cp1251ToUtf8(fs.get(folder + "Флот.Ini")); }
  // Compares with the member, not with a fresh templateBook(), so a test that installs another
  // template must update templateBytes as well.
  bool templateUnchanged() const { return fs.get(kTemplate) == templateBytes; }
  // Every way out of a run: host idle, abort cleared, application quit.
  void expectEnded() const {
    // Valid after a single run on a bench, because "ended" must occur exactly once. The
    // application must have been started too: back() needs entries in both logs.
    EXPECT_FALSE(host.running);
    EXPECT_FALSE(host.abort);
    EXPECT_EQ(host.events.back(), "ended");
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), "ended"), 1);
    EXPECT_EQ(launcher.log.back(), "quit");
    EXPECT_TRUE(templateUnchanged());
  }
};

TEST(Run, FolderOfThreeDesigns) {
  Bench b;
  b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
  b.fs.put("/f/2001-BO Бриз.xls", design("Vexa 3.10", 2800));
  b.fs.put("/f/заметки.txt", "не книга");
  // The figures turn CS into CA, since 6000 is at least 5000 and 100.5 is above 100. The leading
  // underscore becomes a dash in the new file name but does not reach the code in the list.
  b.fs.put("/f/_CS-2005 Страж.XLS", design("", 6000, 100.5));
  RunSummary s = b.run(b.folder());
  EXPECT_EQ(s.converted, 3);
  EXPECT_FALSE(s.aborted);
  // The text file is not counted: 3 designs × 6 steps = 18.
  EXPECT_EQ(b.host.maximum, 18);
  EXPECT_EQ(b.host.progress, 18);
  // Designs are taken in the order in which the files were put, not alphabetically; the list lines
  // below follow the same order.
  EXPECT_EQ(b.host.labels, (std::vector<std::string>{"BB-2004 Ураган.xls", "2001-BO Бриз.xls", "_CS-2005 Страж.XLS"}));
  EXPECT_EQ(b.host.eventRounds, 3);
  EXPECT_EQ(b.fleet(), "BB Проект Ураган: 3000 т\r\nBO Проект Бриз: 2800 т\r\nCA Проект Страж: 6000 т\r\n");
  // The three sources are gone, the text file is untouched, and no temporary file is left behind.
  EXPECT_EQ(b.fs.paths(), (std::vector<std::string>{"/prog", kTemplate, "/f", "/f/заметки.txt", "/f/Флот.Ini",
                                                    "/f/BB-2004-Ураган.xls", "/f/BO-2001-Бриз.xls",
                                                    "/f/-CA-2005-Страж.XLS"}));
  EXPECT_EQ(b.launcher.starts, 1);
  // The template is opened afresh for each design.
  EXPECT_EQ(std::count(b.launcher.log.begin(), b.launcher.log.end(), "open /prog/M-Vexa403.xls"), 3);
  b.expectEnded();

  FakeBook first = b.book("/f/BB-2004-Ураган.xls");
  EXPECT_EQ(first.sheets.size(), 2u);  // the template's sheets, filled
  EXPECT_EQ(first.sheet("Ввод")["B2"], Variant::text("Ураган"));
  EXPECT_EQ(first.sheet("Ввод")["P5"], Variant::number(5));
  EXPECT_EQ(first.sheet("Ввод")["E19"], Variant::text("Км/ч"));
  // The template has 99 here, so an empty source cell must clear the template's value; otherwise
  // it would pass for a figure of the design.
  EXPECT_FALSE(first.sheet("Ввод").count("C5"));  // empty in the source
  FakeBook second = b.book("/f/BO-2001-Бриз.xls");
  // This design says 3.10. Its P5 holds 5 but is not carried over, and its unit Км/ч arrives as
  // Км, whereas the 4.00 design above keeps both cells as they were.
  EXPECT_FALSE(second.sheet("Ввод").count("P5"));
  EXPECT_EQ(second.sheet("Ввод")["E19"], Variant::text("Км"));
  // Gauge: one step per checkpoint, six per design.
  std::vector<std::string> steps;
  for (auto& e : b.host.events)
    if (e.rfind("progress", 0) == 0) steps.push_back(e);
  // The reset to 0 plus 18 steps.
  EXPECT_EQ(steps.size(), 19u);
  EXPECT_EQ(steps.front(), "progress 0");
}

TEST(Run, TheListIsMadeBeforeTheApplicationStartsAndClosedBeforeItQuits) {
  Bench b;
  b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
  // File operations on the list are written into the launcher's log, which puts both kinds of
  // event in one sequence that can be compared.
  b.fs.hook = [&b](const std::string& op, const std::string& path) {
    if (fileNameOf(path) == "Флот.Ini" && (op == "create" || op == "close")) b.launcher.log.push_back(op + " list");
  };
  b.run(b.folder());
  auto at = [&](const std::string& e) {
    return std::find(b.launcher.log.begin(), b.launcher.log.end(), e) - b.launcher.log.begin();
  };
  EXPECT_LT(at("create list"), at("start"));
  EXPECT_LT(at("close list"), at("quit"));
  EXPECT_LT(at("close /prog/M-Vexa403.xls"), at("close list"));
  // For an entry that is missing, at() returns the size of the log. This line therefore proves
  // that "quit" was logged and, through the chain of comparisons above, that both closes were as
  // well.
  EXPECT_LT(at("quit"), static_cast<long>(b.launcher.log.size()));
}

TEST(Run, OneDesignStepByStep) {
  Bench b;
  b.fs.put("/f/bb_2004_Ураган.xls", design("Vexa 4.00", 3000));
  b.run(b.folder("/f/"));  // a folder text ending in a separator does not double it
  std::vector<std::string> want = {
      "start", "open /prog/M-Vexa403.xls", "open /f/bb_2004_Ураган.xls", "read bb_2004_Ураган.xls!A1",
      "write M-Vexa403.xls!B2"};
  // The template is opened before the design, and A1 is read before anything is written, because
  // the version found there affects how cells are transferred.
  EXPECT_EQ(std::vector<std::string>(b.launcher.log.begin(), b.launcher.log.begin() + 5), want);
  auto at = [&](const std::string& e) {
    return std::find(b.launcher.log.begin(), b.launcher.log.end(), e) - b.launcher.log.begin();
  };
  // A34 is read from the filled template, not from the source, so the list line shows the values
  // after the transfer.
  EXPECT_LT(at("read M-Vexa403.xls!A34"), at("close /f/bb_2004_Ураган.xls"));
  // Saved under a temporary name of the engine's pattern first (the
  // replacement's journal needs the bytes before they take the new name).
  auto saved = std::find_if(b.launcher.log.begin(), b.launcher.log.end(),
                            [](const std::string& e) { return e.rfind("save M-Vexa403.xls as /f/.~vexaconv-", 0) == 0; });
  ASSERT_NE(saved, b.launcher.log.end());
  // The end of the temporary name is not fixed, so it is taken from the log and used to find the
  // matching rename.
  const std::string temp = saved->substr(std::string("save M-Vexa403.xls as ").size());
  EXPECT_LT(at("close /f/bb_2004_Ураган.xls"), saved - b.launcher.log.begin());
  // The template is closed directly after the save, before the saved file is renamed to its final
  // name.
  EXPECT_EQ(at("close /prog/M-Vexa403.xls"), (saved - b.launcher.log.begin()) + 1);
  // The new file is in place before the old one goes.
  auto fsAt = [&](const std::string& e) { return std::find(b.fs.log.begin(), b.fs.log.end(), e) - b.fs.log.begin(); };
  EXPECT_LT(fsAt("rename " + temp + " -> /f/BB-2004-Ураган.xls"), fsAt("remove /f/bb_2004_Ураган.xls"));
  // Shows that the removal took place; without it the comparison above would also hold if the
  // source had never been removed.
  EXPECT_LT(fsAt("remove /f/bb_2004_Ураган.xls"), static_cast<long>(b.fs.log.size()));
  ASSERT_EQ(b.host.reports.size(), 1u);
  const DesignReport& r = b.host.reports[0];
  EXPECT_EQ(r.oldName, "bb_2004_Ураган.xls");
  EXPECT_EQ(r.newName, "BB-2004-Ураган.xls");
  EXPECT_EQ(r.targetPath, "/f/BB-2004-Ураган.xls");
  EXPECT_TRUE(r.version4);
  EXPECT_TRUE(r.listed);
  EXPECT_FALSE(r.inPlace);
  EXPECT_EQ(r.fleetLine, "BB Проект Ураган: 3000 т");
}

TEST(Run, AbortAtStepFiveOfTheSecondDesignThenRunAgain) {
  Bench b;
  b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
  std::string second = design("Vexa 4.00", 3100), third = design("Vexa 4.00", 3200);
  b.fs.put("/f/BB-2005 Буря.xls", second);
  b.fs.put("/f/BB-2006 Гроза.xls", third);
  // The abort comes from within the host's event round, as if the user had pressed a button during
  // the second design. That design has then made one step, so the gauge stops at 6 + 1 = 7, with
  // nothing saved or listed for it.
  b.host.onEvents = [](int round, FakeHost& h) {
    if (round == 2) h.abort = true;
  };
  RunSummary s = b.run(b.folder());
  EXPECT_TRUE(s.aborted);
  EXPECT_EQ(s.converted, 1);
  EXPECT_EQ(b.host.progress, 7);  // the second design's first checkpoint
  EXPECT_EQ(b.host.maximum, 18);
  EXPECT_EQ(b.fleet(), "BB Проект Ураган: 3000 т\r\n");
  EXPECT_TRUE(b.fs.has("/f/BB-2004-Ураган.xls"));
  EXPECT_FALSE(b.fs.has("/f/BB-2004 Ураган.xls"));
  EXPECT_EQ(b.fs.get("/f/BB-2005 Буря.xls"), second);
  EXPECT_FALSE(b.fs.has("/f/BB-2005-Буря.xls"));
  EXPECT_EQ(b.fs.get("/f/BB-2006 Гроза.xls"), third);
  // The second design was already announced when the abort was noticed; the third never was.
  EXPECT_EQ(b.host.labels.size(), 2u);
  b.expectEnded();

  // The next run starts without the abort and converts what is left.
  b.host.onEvents = nullptr;
  // The list is made anew by this run, and the design converted earlier goes through again under
  // the same name, which gives 3 designs and 18 steps.
  s = b.run(b.folder());
  EXPECT_FALSE(s.aborted);
  EXPECT_EQ(s.converted, 3);  // the converted one is *.xls too and is converted in place
  EXPECT_EQ(b.host.progress, 18);
  EXPECT_TRUE(b.fs.has("/f/BB-2005-Буря.xls"));
  EXPECT_TRUE(b.fs.has("/f/BB-2006-Гроза.xls"));
  EXPECT_FALSE(b.fs.has("/f/BB-2005 Буря.xls"));
  EXPECT_EQ(b.launcher.starts, 2);
}

TEST(Run, AbortAtTheSixthCheckpointKeepsTheWholeDesign) {
  Bench b;
  b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
  b.fs.put("/f/BB-2005 Буря.xls", design("Vexa 4.00", 3100));
  // Requested while the first design is being saved: seen at its sixth checkpoint.
  FakeHost host;
  b.fs.hook = [&host](const std::string& o, const std::string&) {
    // The rename happens during the save, after the design's last event round. The run notices the
    // abort at step 6, when the file is in place and its line is in the list, so the first design
    // is complete and the second is not begun.
    if (o == "rename") host.abort = true;
  };
  RunSummary s = runConversion(b.folder(), host, b.launcher, b.fs, b.locale);
  EXPECT_TRUE(s.aborted);
  EXPECT_EQ(host.progress, 6);
  EXPECT_EQ(b.fleet(), "BB Проект Ураган: 3000 т\r\n");
  EXPECT_TRUE(b.fs.has("/f/BB-2004-Ураган.xls"));
  EXPECT_TRUE(b.fs.has("/f/BB-2005 Буря.xls"));
}

TEST(Run, AlreadyNormalisedSourceIsReplacedInPlace) {
  Bench b;
  // The name is already in its final form, so source and target are the same path. Removing the
  // source after the save would delete the result, hence the count of zero removals below.
  b.fs.put("/f/BB-2004-Ураган.xls", design("Vexa 4.00", 3000));
  RunSummary s = b.run(b.file("/f/BB-2004-Ураган.xls"));
  EXPECT_EQ(s.converted, 1);
  EXPECT_EQ(b.book("/f/BB-2004-Ураган.xls").sheet("Ввод")["B2"], Variant::text("Ураган"));
  EXPECT_EQ(std::count_if(b.fs.log.begin(), b.fs.log.end(), [](auto& e) { return e.rfind("remove", 0) == 0; }), 0);
  EXPECT_FALSE(b.fs.has("/f/Флот.Ini"));  // one-file runs never touch the list
  EXPECT_EQ(b.host.maximum, 6);
  EXPECT_TRUE(b.host.reports.at(0).inPlace);
  EXPECT_FALSE(b.host.reports.at(0).listed);
  b.expectEnded();
}

TEST(Run, NamesDifferingOnlyInCase) {
  // With case ignored, bb-2004 and BB-2004 name one file, which is replaced in place. With case
  // kept they are two files, and the old one is removed after the save.
  for (bool windowsLike : {false, true}) {
    Bench b(windowsLike);
    b.fs.put("/f/bb-2004-Ураган.xls", design("Vexa 4.00", 3000));
    b.run(b.folder());
    // One file on Windows: it is replaced and never removed afterwards.
    EXPECT_TRUE(b.fs.has("/f/BB-2004-Ураган.xls")) << windowsLike;
    EXPECT_EQ(b.book("/f/BB-2004-Ураган.xls").sheet("Ввод")["B2"], Variant::text("Ураган"));
    // On the fake that ignores case, the old spelling still finds the new file, so has() is
    // expected to equal windowsLike.
    EXPECT_EQ(b.fs.has("/f/bb-2004-Ураган.xls"), windowsLike);
    EXPECT_EQ(b.host.reports.at(0).inPlace, windowsLike);
  }
}

// Two designs whose new names differ only in letter case: one file where
// case does not tell names apart. The second never overwrites the first,
// and a dry run foresees that; where case does tell them apart, both are
// converted.
TEST(Run, NewNamesDifferingOnlyInCaseNeverOverwriteEachOther) {
  for (bool windowsLike : {false, true}) {
    SCOPED_TRACE(windowsLike ? "case ignored" : "case kept");
    for (bool dryRun : {true, false}) {
      Bench b(windowsLike);
      std::string first = design("Vexa 4.00", 3000), second = design("Vexa 4.00", 4000);
      // Only the code is upper-cased, so the new names are BB-2004-Storm.xls and
      // BB-2004-storm.xls: equal if case is ignored, different otherwise.
      b.fs.put("/f/BB-2004 Storm.xls", first);
      b.fs.put("/f/bb_2004_storm.xls", second);
      RunRequest r = b.folder();
      r.dryRun = dryRun;
      if (!windowsLike) {
        EXPECT_EQ(b.run(r).converted, 2);
        continue;
      }
      try {
        b.run(r);
        ADD_FAILURE() << "the second design took the first one's name";
      } catch (const std::runtime_error& e) {
        std::string m = e.what();
        EXPECT_NE(m.find("bb_2004_storm.xls» должен быть сохранён под именем «"), std::string::npos) << m;
        EXPECT_NE(m.find("BB-2004-storm.xls», но файл с таким именем уже есть"), std::string::npos) << m;
      }
      // A dry run writes nothing, so there is no converted file to open.
      if (dryRun) continue;
      EXPECT_EQ(b.book("/f/BB-2004-Storm.xls").sheet("Ввод")["C4"], Variant::number(3000));
      EXPECT_EQ(b.fs.get("/f/bb_2004_storm.xls"), second);
      b.expectEnded();
    }
  }
}

TEST(Run, AnotherFileWithTheNewNameIsNeverOverwritten) {
  Bench b;
  // The two workbooks differ in C4, so the byte comparisons below would reveal if one had replaced
  // the other.
  std::string stranger = design("Vexa 4.00", 1), source = design("Vexa 4.00", 3000);
  b.fs.put("/f/BB-2004-Ураган.xls", stranger);
  b.fs.put("/f/bb_2004_Ураган.xls", source);
  try {
    b.run(b.file("/f/bb_2004_Ураган.xls"));
    FAIL();
  } catch (const std::runtime_error& e) {
    // The message must name both the occupied target and the source, so that the user knows which
    // files to sort out.
    std::string m = e.what();
    EXPECT_NE(m.find("«/f/BB-2004-Ураган.xls»"), std::string::npos) << m;
    EXPECT_NE(m.find("«/f/bb_2004_Ураган.xls»"), std::string::npos) << m;
  }
  EXPECT_EQ(b.fs.get("/f/BB-2004-Ураган.xls"), stranger);
  EXPECT_EQ(b.fs.get("/f/bb_2004_Ураган.xls"), source);
  EXPECT_EQ(b.host.progress, 0);  // stopped before the transfer
  b.expectEnded();

  // Two designs of a folder heading for one name: the first wins, the second stops the run.
  Bench c;
  c.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
  c.fs.put("/f/bb_2004_Ураган.xls", source);
  EXPECT_THROW(c.run(c.folder()), std::runtime_error);
  // The first design keeps its line and its file; the design that clashes adds no line and stays
  // under its old name.
  EXPECT_EQ(c.fleet(), "BB Проект Ураган: 3000 т\r\n");
  EXPECT_EQ(c.fs.get("/f/bb_2004_Ураган.xls"), source);
  c.expectEnded();
}

TEST(Run, AFailedSaveLeavesTheSourceAndEndsTheRun) {
  // Each stage of writing the temporary file is made to fail in turn, and the outcome must be the
  // same for all four.
  for (const char* failing : {"create", "write", "flush", "rename"}) {
    Bench b;
    b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
    std::string second = design("Vexa 4.00", 3100);
    b.fs.put("/f/BB-2005 Буря.xls", second);
    std::string op = failing;
    int saves = 0;
    b.fs.hook = [op, &saves](const std::string& o, const std::string& path) {
      // Counting comes before the test for failure, so that a failing "create" is already counted
      // as save number 2. The first design therefore goes through and the second one fails.
      if (o == "create" && fileNameOf(path) == "~vexa.tmp") ++saves;
      if (o == op && fileNameOf(path) == "~vexa.tmp" && saves == 2)
        throw FileError("Не удалось записать файл «" + path + "»: на устройстве не осталось места", 28);
    };
    // The hook throws a FileError while the application is saving, and the caller must be able to
    // catch it as a SpreadsheetError.
    EXPECT_THROW(b.run(b.folder()), SpreadsheetError) << failing;
    EXPECT_EQ(b.fs.get("/f/BB-2005 Буря.xls"), second) << failing;
    EXPECT_FALSE(b.fs.has("/f/BB-2005-Буря.xls")) << failing;
    EXPECT_FALSE(b.fs.has("/f/~vexa.tmp")) << failing;
    EXPECT_TRUE(b.fs.has("/f/BB-2004-Ураган.xls")) << failing;
    // The list names exactly the designs that were saved.
    EXPECT_EQ(b.fleet(), "BB Проект Ураган: 3000 т\r\n") << failing;
    b.expectEnded();
  }
}

TEST(Run, AFailedRemovalIsAWarningAndTheRunGoesOn) {
  Bench b;
  b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
  b.fs.put("/f/BB-2005 Буря.xls", design("Vexa 4.00", 3100));
  b.fs.hook = [](const std::string& o, const std::string& path) {
    // Only the first design's old file resists removal. By then the new file is in place, so no
    // data is at stake: both files remain, the design counts as converted, and the warning carries
    // the name and the reason.
    if (o == "remove" && fileNameOf(path) == "BB-2004 Ураган.xls") throw FileError("Не удалось удалить «" + path + "»: доступ запрещён", 13);
  };
  RunSummary s = b.run(b.folder());
  EXPECT_EQ(s.converted, 2);
  EXPECT_TRUE(b.fs.has("/f/BB-2004 Ураган.xls"));
  EXPECT_TRUE(b.fs.has("/f/BB-2004-Ураган.xls"));
  EXPECT_FALSE(b.fs.has("/f/BB-2005 Буря.xls"));
  ASSERT_EQ(b.host.warnings.size(), 1u);
  EXPECT_NE(b.host.warnings[0].find("BB-2004 Ураган.xls"), std::string::npos);
  EXPECT_NE(b.host.warnings[0].find("доступ запрещён"), std::string::npos);
}

TEST(Run, TheTemplateIsNeverConverted) {
  // Five spellings of the same folder. Comparing the path as text would miss most of them, and the
  // template would then be converted as a design.
  for (const char* folderText : {"/prog", "/prog/", "/prog/./", "/f/../prog", "//prog"}) {
    Bench b;
    b.fs.put("/prog/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
    RunSummary s = b.run(b.folder(folderText));
    EXPECT_EQ(s.converted, 1) << folderText;
    EXPECT_EQ(s.skipped, 1) << folderText;
    // The skipped template takes no share of the gauge: one design, six steps.
    EXPECT_EQ(b.host.maximum, 6) << folderText;
    EXPECT_TRUE(b.fs.has("/prog/BB-2004-Ураган.xls"));
    b.expectEnded();
  }
  // Another spelling of the program folder that only the bytes give away.
  Bench b;
  b.fs.mkdir("/link");
  // This path does not lead back to /prog even when tidied up, so the template can be recognised
  // only by its identical content.
  b.fs.put("/link/M-Vexa403.xls", b.templateBytes);
  EXPECT_EQ(b.run(b.folder("/link")).skipped, 1);
  // Chosen as the one file: a warning, and nothing happens to it.
  Bench c;
  RunSummary s = c.run(c.file(kTemplate));
  EXPECT_EQ(s.converted, 0);
  EXPECT_EQ(c.host.maximum, 0);
  ASSERT_EQ(c.host.warnings.size(), 1u);
  c.expectEnded();
  // A design that happens to bear the template's name elsewhere is a design.
  Bench d;
  d.fs.put("/f/M-Vexa403.xls", design("Vexa 4.00", 3000));
  EXPECT_EQ(d.run(d.folder()).converted, 1);
  // The new name comes from cutting at fixed positions: "M-" is the code, the third character V
  // becomes a dash, "exa4" fills the year field, the eighth character 0 becomes a dash, and
  // "3.xls" is the tail.
  EXPECT_TRUE(d.fs.has("/f/M--exa4-3.xls")) << ::testing::PrintToString(d.fs.paths());
}

TEST(Run, WhatAFolderRunTakesForAWorkbook) {
  // The extension must be the very end of the name, in any letter case, and may be the whole name;
  // longer, shorter or undotted endings do not match.
  const std::pair<const char*, bool> names[] = {
      {"a.xls", true}, {"a.XLS", true}, {"a.Xls", true}, {".xls", true}, {"a.xlsx", false},
      {"a.xls.bak", false}, {"axls", false}, {"a.xl", false}, {"Флот.Ini", false}, {"КНИГА.XLS", true}};
  for (auto& [name, match] : names) EXPECT_EQ(matchesWorkbookPattern(name), match) << name;

  Bench b;
  b.fs.mkdir("/f/старое.xls");  // a folder, not a workbook
  b.fs.put("/f/BB-2004 Ураган.xlsx", "PK");
  b.fs.put("/f/BB-2004 Ураган.XLS", design("Vexa 4.00", 3000));
  RunSummary s = b.run(b.folder());
  EXPECT_EQ(s.converted, 1);
  EXPECT_EQ(s.skipped, 1);
  EXPECT_EQ(b.host.skipped.size(), 1u);
  EXPECT_TRUE(b.fs.isDirectory("/f/старое.xls"));
  // The extension keeps its capitals: the new name alters the front part only.
  EXPECT_TRUE(b.fs.has("/f/BB-2004-Ураган.XLS"));
  EXPECT_EQ(b.fs.get("/f/BB-2004 Ураган.xlsx"), "PK");
}

TEST(Run, NoCapOnTheNumberOfDesigns) {
  Bench b;
  for (int i = 0; i < 130; ++i) b.fs.put("/f/BB-2004 Судно" + std::to_string(i) + ".xls", design("Vexa 4.00", 3000 + i));
  RunSummary s = b.run(b.folder());
  EXPECT_EQ(s.converted, 130);
  // 130 designs × 6 steps = 780. Every design must also have its own line in the list.
  EXPECT_EQ(b.host.maximum, 780);
  EXPECT_EQ(b.host.progress, 780);
  std::string list = b.fleet();
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 130);
}

TEST(Run, EmptyFolderStillGetsAnEmptyListAndReplacesTheOldOne) {
  Bench b;
  b.fs.put("/f/Флот.Ini", "BB старая строка\r\n");
  RunSummary s = b.run(b.folder());
  EXPECT_EQ(s.converted, 0);
  EXPECT_EQ(b.fs.get("/f/Флот.Ini"), "");
  EXPECT_EQ(b.host.maximum, 0);
  // The application is started and quit even when there is nothing to open.
  EXPECT_EQ(b.launcher.log, (std::vector<std::string>{"start", "quit"}));
  b.expectEnded();
}

TEST(Run, ErrorsEndTheRunCleanly) {
  {  // One-file mode with an empty file field: the application's error.
    Bench b;
    // The empty name is not rejected before the start: the application is already running when the
    // error comes, so the full ending is expected, including "quit".
    EXPECT_THROW(b.run(b.file("")), SpreadsheetError);
    b.expectEnded();
    EXPECT_FALSE(b.fs.has("/f/Флот.Ini"));
  }
  {  // A missing folder: before anything starts.
    Bench b;
    EXPECT_THROW(b.run(b.folder("/нет")), FileError);
    EXPECT_FALSE(b.host.running);
    // expectEnded() cannot be used here: the application never started, so its log has no last
    // entry to look at.
    EXPECT_EQ(b.launcher.starts, 0);
  }
  {  // A34 not text in the second design: the first keeps its line.
    Bench b;
    b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
    std::string second = design("Vexa 4.00", 3100);
    b.fs.put("/f/BB-2005 Буря.xls", second);
    FakeBook tpl = FakeBook::parse(b.templateBytes, kTemplate);
    // With this pattern A34 takes its value from K2. The first design supplies a text there; the
    // second has no K2, so A34 ends up without text and no line can be built from it.
    tpl.sheet("Ввод")["A34"] = Variant::text("={K2}");
    // Kept in step with the file put below, since expectEnded() compares the template on disk with
    // this member.
    b.templateBytes = tpl.serialise();
    b.fs.put(kTemplate, b.templateBytes);
    b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000, 0, "Сводка"));
    b.fs.put("/f/BB-2005 Буря.xls", design("Vexa 4.00", 3100, 0, ""));
    try {
      b.run(b.folder());
      FAIL();
    } catch (const VariantError& e) {
      EXPECT_STREQ(e.what(), kInvalidOperation);
    }
    EXPECT_EQ(b.fleet(), "BB Сводка\r\n");
    EXPECT_TRUE(b.fs.has("/f/BB-2005 Буря.xls"));
    EXPECT_FALSE(b.fs.has("/f/BB-2005-Буря.xls"));
    b.expectEnded();
    // The same design alone in one-file mode needs no line and converts.
    EXPECT_EQ(b.run(b.file("/f/BB-2005 Буря.xls")).converted, 1);
  }
  {  // A class figure that is not a number.
    Bench b;
    // Serialised and parsed again so that a single cell can be altered. The file name starts with
    // CA because only CA, CL and CS make the derivation read C4; under BB the text would not be
    // noticed there.
    FakeBook d = FakeBook::parse(design("Vexa 4.00", 3000), "d");
    d.sheet("ввод")["C4"] = Variant::text("три тысячи");
    b.fs.put("/f/CA-2004 Орёл.xls", d.serialise());
    try {
      b.run(b.folder());
      FAIL();
    } catch (const VariantError& e) {
      EXPECT_STREQ(e.what(), kInvalidTypeConversion);
    }
    EXPECT_TRUE(b.fs.has("/f/CA-2004 Орёл.xls"));
    // The list was created at the start of the run and stays empty, because the name is derived
    // before any line is added.
    EXPECT_EQ(b.fleet(), "");
    b.expectEnded();
  }
  {  // A workbook without the input sheet.
    Bench b;
    FakeBook d;
    d.sheet("Лист1")["A1"] = Variant::number(1);
    b.fs.put("/f/BB-2004 Ураган.xls", d.serialise());
    try {
      b.run(b.folder());
      FAIL();
    } catch (const SpreadsheetError& e) {
      // The message has to name the sheet that is missing, not merely report a failure.
      EXPECT_NE(std::string(e.what()).find("Ввод"), std::string::npos);
    }
    b.expectEnded();
  }
  {  // The list cannot be closed: the error is reported, the designs stay converted.
    Bench b;
    b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
    b.fs.hook = [](const std::string& o, const std::string& path) {
      // Only flushing the list fails; the workbook's own flush passes, so the design is already
      // under its new name when the error is raised. The application must still quit afterwards.
      if (o == "flush" && fileNameOf(path) == "Флот.Ini") throw FileError("Не удалось сохранить «" + path + "»", 5);
    };
    EXPECT_THROW(b.run(b.folder()), FileError);
    EXPECT_TRUE(b.fs.has("/f/BB-2004-Ураган.xls"));
    b.expectEnded();
  }
}

TEST(Run, EngineWarningsReachTheHost) {
  Bench b;
  b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
  b.launcher.nextWarnings = {"Формула Расчёт!B7 не пересчитана"};
  b.run(b.folder());
  // Equality, not mere presence: the run passes the engine's warnings on and adds none of its own.
  EXPECT_EQ(b.host.warnings, b.launcher.nextWarnings);
}

TEST(Run, DryRunReportsAndChangesNothing) {
  Bench b;
  b.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
  b.fs.put("/f/2001-BO Бриз.xls", design("Vexa 3.10", 2800));
  // This name is already normalised, so its report must say inPlace although nothing is replaced.
  b.fs.put("/f/BB-2006-Гроза.xls", design("Vexa 4.00", 3200));
  b.fs.put("/f/Флот.Ini", "старый\r\n");
  std::vector<std::string> before = b.fs.paths();
  RunRequest r = b.folder();
  r.dryRun = true;
  RunSummary s = b.run(r);
  EXPECT_EQ(s.converted, 3);
  EXPECT_EQ(b.fs.paths(), before);
  // Put and mkdir leave no entry in the log, so any entry would come from the run. The front() in
  // the message is evaluated only when the check fails, that is, when there is an entry to show.
  EXPECT_TRUE(b.fs.log.empty()) << b.fs.log.front();
  EXPECT_EQ(b.fs.get("/f/Флот.Ini"), "старый\r\n");
  EXPECT_EQ(b.host.progress, 18);
  ASSERT_EQ(b.host.reports.size(), 3u);
  const DesignReport& bo = b.host.reports[1];
  EXPECT_TRUE(bo.dryRun);
  EXPECT_EQ(bo.oldName, "2001-BO Бриз.xls");
  EXPECT_EQ(bo.newName, "BO-2001-Бриз.xls");
  EXPECT_EQ(bo.classCode, "BO");
  EXPECT_EQ(bo.vesselName, "Бриз");
  EXPECT_FALSE(bo.version4);
  // The line is worked out and reported, although the list on disk keeps its old content.
  EXPECT_EQ(bo.fleetLine, "BO Проект Бриз: 2800 т");
  EXPECT_TRUE(b.host.reports[2].inPlace);
  for (auto& e : b.launcher.log) EXPECT_EQ(e.rfind("save", 0), std::string::npos) << e;
  b.expectEnded();

  // It foresees the clash a real run would stop at.
  Bench c;
  // No file named BB-2004-Ураган.xls exists here, so the clash can be found only by remembering
  // the name planned for the first design. That design is reported before the second one throws.
  c.fs.put("/f/BB-2004 Ураган.xls", design("Vexa 4.00", 3000));
  c.fs.put("/f/bb_2004_Ураган.xls", design("Vexa 4.00", 3000));
  RunRequest clash = c.folder();
  clash.dryRun = true;
  EXPECT_THROW(c.run(clash), std::runtime_error);
  EXPECT_EQ(c.host.reports.size(), 1u);
}

}  // namespace
}  // namespace vexa
