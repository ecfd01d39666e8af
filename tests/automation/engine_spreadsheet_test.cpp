// The embedded spreadsheet through the boundary the conversion uses: the
// object model's numbering and activation, sheet lookup, values of every
// kind, writing and saving, the atomic save under failures, and hostile
// files. Workbooks come from python3-xlwt (tests/automation/make_fixtures.py)
// and saved files are read back by python3-xlrd.
#include <gtest/gtest.h>

#include "tests/automation/ShellSupport.h"


#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "automation/FileSystem.h"
#include "automation/Spreadsheet.h"

namespace fs = std::filesystem;
using vexa::Variant;

namespace {

void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

class EngineTest : public ::testing::Test {
 protected:
  // A folder of each test's own: ctest runs the tests of this file side by side.
  static fs::path dir() {
    return fs::path(VEXA_BINARY_DIR) / "test-scratch" / "engine" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  static std::string fixture(const char* name) { return (dir() / name).string(); }
  void SetUp() override {
    fs::remove_all(dir());
    fs::create_directories(dir());
    ASSERT_EQ(run(std::string(VEXA_PYTHON) + " " + quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/make_fixtures.py") +
                  " " + quote(dir().string()) + " " + quote(VEXA_CORPUS)),
              0);
  }
  std::unique_ptr<vexa::Spreadsheet> start(vexa::FileSystem& files = vexa::localFileSystem()) {
    return vexa::startEmbeddedSpreadsheet(files, vexa::Locale::russian());
  }
  // Every cell xlrd reads, as "SHEET\tA1\tkind\tvalue" lines.
  static std::string xlrd(const std::string& path) {
    int rc = 0;
    std::string cells = xlrdCells(path, dir() / "xlrd.txt", rc);
    EXPECT_EQ(rc, 0) << path;
    return cells;
  }
  // Stream offsets, counts and ranges consistent (tests/automation/biff_structure_check.py).
  static int structure(const std::string& path) {
    return run(std::string(VEXA_PYTHON) + " " +
               quote(std::string(VEXA_SOURCE_DIR) + "/tests/automation/biff_structure_check.py") + " " + quote(path));
  }
  static bool has(const std::string& dump, const std::string& line) {
    return dump.find(line + "\n") != std::string::npos;
  }
};

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const vexa::SpreadsheetError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(EngineTest, ReadsEveryKindOfValue) {
  auto app = start();
  app->openWorkbook(fixture("design.xls"));
  vexa::Worksheet& s = app->worksheet(1, "Ввод");
  EXPECT_EQ(s.value(1, 1), Variant::text("Корабль «Ёж»"));
  EXPECT_EQ(s.value(1, 2), Variant::number(4.03));
  EXPECT_EQ(s.value(1, 3), Variant::date(45000));
  EXPECT_EQ(s.value(1, 4), Variant::boolean(true));
  EXPECT_EQ(s.value(1, 5), Variant::error(vexa::ErrorCode::Div0));
  EXPECT_EQ(s.value(3, 1), Variant::text("таб\tи\nперевод"));
  EXPECT_TRUE(s.value(4, 1).isEmpty());   // a formatted blank
  EXPECT_TRUE(s.value(50, 50).isEmpty());  // beyond the used range
  EXPECT_EQ(s.value(10, 10), Variant::number(10));
  EXPECT_EQ(s.value(1, 2).toText(vexa::Locale::russian()), "4,03");
}

TEST_F(EngineTest, WorkbooksAreNumberedInOrderAndTheLastOpenedIsActive) {
  auto app = start();
  app->openWorkbook(fixture("design.xls"));
  app->openWorkbook(fixture("other.xls"));
  // Sheet names match without regard to case, Cyrillic included.
  EXPECT_EQ(app->worksheet(1, "ввод").value(1, 1), Variant::text("Корабль «Ёж»"));
  EXPECT_EQ(app->worksheet(2, "Ввод").value(1, 1), Variant::text("вторая книга"));
  EXPECT_EQ(messageOf([&] { app->worksheet(1, "Итоги"); }), "В книге «design.xls» нет листа «Итоги»");
  EXPECT_NE(messageOf([&] { app->worksheet(3, "Ввод"); }).find("не открыта"), std::string::npos);

  // Saving and closing act on the active workbook: the last opened, then the one before.
  const fs::path saved = dir() / "active.xls";
  app->saveActiveWorkbookAs(saved.string());
  EXPECT_TRUE(has(xlrd(saved.string()), "ВВОД\tA1\ttext\tвторая книга"));
  app->closeActiveWorkbook();
  app->saveActiveWorkbookAs(saved.string());
  EXPECT_TRUE(has(xlrd(saved.string()), "Ввод\tA1\ttext\tКорабль «Ёж»"));
  app->closeActiveWorkbook();
  EXPECT_NE(messageOf([&] { app->closeActiveWorkbook(); }), "(no error)");
  app->quit();
}

TEST_F(EngineTest, OpenFailuresNameTheFile) {
  const fs::path text = dir() / "notes.xls", xlsx = dir() / "book.xls", empty = dir() / "empty.xls";
  writeBytes(text, "Это просто текст, а не книга.\n");
  writeBytes(xlsx, std::string("PK\x03\x04", 4) + std::string(200, '\0'));
  writeBytes(empty, "");
  const std::string missing = (dir() / "нет-такой.xls").string();
  struct Case {
    std::string path, reason;
  } cases[] = {
      {missing, "нет такого файла или каталога"},
      {text.string(), "не является книгой Excel"},
      {xlsx.string(), ".xlsx"},
      {empty.string(), "файл пуст"},
      {std::string(VEXA_CORPUS) + "/poi/password.xls", "зашифрована"},
      {std::string(VEXA_CORPUS) + "/xlrd/biff4_no_format_no_window2.xls", "Excel 2.x–4.0"},
  };
  for (const Case& c : cases) {
    if (c.path.find(VEXA_CORPUS) == 0 && !fs::exists(c.path)) continue;
    auto app = start();
    std::string m = messageOf([&] { app->openWorkbook(c.path); });
    EXPECT_EQ(m.rfind("Не удалось открыть книгу «" + c.path + "»: ", 0), 0u) << m;
    EXPECT_NE(m.find(c.reason), std::string::npos) << m;
  }
}

TEST_F(EngineTest, WrittenValuesReadBackInTheEngineAndInXlrd) {
  const fs::path out = dir() / "written.xls";
  {
    auto app = start();
    app->openWorkbook(fixture("design.xls"));
    vexa::Worksheet& s = app->worksheet(1, "Ввод");
    s.setValue(1, 1, Variant::text("Новое имя"));          // over a text
    s.setValue(1, 2, Variant::number(-0.125));              // over a number
    s.setValue(1, 3, Variant::number(46000));               // keeps the date format
    s.setValue(2, 2, Variant::number(99));                  // over a formula
    s.setValue(2, 3, Variant::boolean(false));              // over a text formula
    s.setValue(1, 4, Variant());                            // emptied
    s.setValue(4, 1, Variant::text("в пустую с форматом")); // over a formatted blank
    s.setValue(10, 5, Variant::error(vexa::ErrorCode::NA)); // inside a run of numbers
    s.setValue(2, 40, Variant::text("за краем строки"));    // beyond the row's cells
    s.setValue(3000, 7, Variant::number(1e300));            // in a new row far below
    s.setValue(20, 1, Variant::text("Корабль «Ёж»"));       // a text the table holds already
    app->worksheet(1, "данные").setValue(1, 2, Variant::number(1));
    app->saveActiveWorkbookAs(out.string());
    // The engine reads what it wrote while the workbook is open ...
    EXPECT_EQ(s.value(2, 2), Variant::number(99));
    EXPECT_TRUE(s.value(1, 4).isEmpty());
  }
  // ... and after reopening.
  auto app = start();
  app->openWorkbook(out.string());
  vexa::Worksheet& s = app->worksheet(1, "ВВОД");
  EXPECT_EQ(s.value(1, 1), Variant::text("Новое имя"));
  EXPECT_EQ(s.value(1, 2), Variant::number(-0.125));
  EXPECT_EQ(s.value(1, 3), Variant::date(46000));
  EXPECT_EQ(s.value(2, 2), Variant::number(99));
  EXPECT_EQ(s.value(2, 3), Variant::boolean(false));
  EXPECT_TRUE(s.value(1, 4).isEmpty());
  EXPECT_EQ(s.value(4, 1), Variant::text("в пустую с форматом"));
  EXPECT_EQ(s.value(10, 4), Variant::number(4));
  EXPECT_EQ(s.value(10, 5), Variant::error(vexa::ErrorCode::NA));
  EXPECT_EQ(s.value(10, 6), Variant::number(6));
  EXPECT_EQ(s.value(3000, 7), Variant::number(1e300));

  const std::string x = xlrd(out.string());
  for (const char* line : {"Ввод\tA1\ttext\tНовое имя", "Ввод\tB1\tnumber\t-0.125", "Ввод\tC1\tdate\t46000",
                           "Ввод\tB2\tnumber\t99", "Ввод\tC2\tbool\tfalse", "Ввод\tA3\ttext\tтаб\\tи\\nперевод",
                           "Ввод\tA4\ttext\tв пустую с форматом", "Ввод\tE1\terror\t#DIV/0!", "Ввод\tE10\terror\t#N/A",
                           "Ввод\tD10\tnumber\t4", "Ввод\tF10\tnumber\t6", "Ввод\tAN2\ttext\tза краем строки",
                           "Ввод\tG3000\tnumber\t1.0000000000000001e+300", "Ввод\tA20\ttext\tКорабль «Ёж»",
                           "Данные\tA1\ttext\tДлина", "Данные\tB1\tnumber\t1"})
    EXPECT_TRUE(has(x, line)) << line << "\n" << x;
  EXPECT_FALSE(has(x, "Ввод\tD1\tbool\ttrue"));
  EXPECT_EQ(structure(out.string()), 0);
}

// A 1904 book: dates read in the 1900 system, 1462 days on from the serial
// the file holds. A number written into a date-formatted cell must read as
// the same date before saving as after reopening, and the file must hold the
// number as written.
TEST_F(EngineTest, ANumberWrittenIntoADateCellOfA1904BookReadsTheSameBeforeAndAfterSaving) {
  const fs::path out = dir() / "written1904.xls";
  {
    auto app = start();
    app->openWorkbook(fixture("dates1904.xls"));
    vexa::Worksheet& s = app->worksheet(1, "Ввод");
    EXPECT_EQ(s.value(1, 1), Variant::date(45000 + 1462));
    EXPECT_EQ(s.value(1, 2), Variant::number(7));
    s.setValue(2, 1, Variant::number(3500.25));
    s.setValue(1, 2, Variant::number(8));
    EXPECT_EQ(s.value(2, 1), Variant::date(3500.25 + 1462));
    EXPECT_EQ(s.value(1, 2), Variant::number(8));
    app->saveActiveWorkbookAs(out.string());
  }
  auto app = start();
  app->openWorkbook(out.string());
  vexa::Worksheet& s = app->worksheet(1, "Ввод");
  EXPECT_EQ(s.value(2, 1), Variant::date(3500.25 + 1462));
  EXPECT_EQ(s.value(1, 1), Variant::date(45000 + 1462));
  EXPECT_EQ(s.value(1, 2), Variant::number(8));
  const std::string x = xlrd(out.string());
  for (const char* line : {"Ввод\tA2\tdate\t3500.25", "Ввод\tA1\tdate\t45000", "Ввод\tB1\tnumber\t8"})
    EXPECT_TRUE(has(x, line)) << line << "\n" << x;
}

// Texts longer than a record: the shared-string table goes on in CONTINUE
// records, characters split across them, and EXTSST still finds each string.
TEST_F(EngineTest, LongTextsSpanContinueRecords) {
  const fs::path out = dir() / "long.xls";
  std::vector<std::string> texts;
  std::string cyr, lat, mixed;
  for (int i = 0; i < 9000; ++i) cyr += "Ж";
  for (int i = 0; i < 20000; ++i) lat += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 32767; ++i) mixed += i % 3 ? "ё" : "x";
  texts = {cyr, lat, mixed, "короткий", lat + "!"};
  {
    auto app = start();
    app->openWorkbook(fixture("design.xls"));
    vexa::Worksheet& s = app->worksheet(1, "Ввод");
    for (std::size_t i = 0; i < texts.size(); ++i) s.setValue(20 + static_cast<int>(i), 2, Variant::text(texts[i]));
    // Many short ones after them, so that EXTSST has several buckets.
    for (int i = 0; i < 300; ++i) s.setValue(100 + i, 1, Variant::text("строка " + std::to_string(i)));
    EXPECT_NE(messageOf([&] { s.setValue(1, 1, Variant::text(std::string(32768, 'z'))); }), "(no error)");
    app->saveActiveWorkbookAs(out.string());
  }
  const std::string x = xlrd(out.string());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_TRUE(has(x, "Ввод\tB" + std::to_string(20 + i) + "\ttext\t" + texts[i])) << i;
  EXPECT_TRUE(has(x, "Ввод\tA399\ttext\tстрока 299"));
  EXPECT_EQ(structure(out.string()), 0);
  auto app = start();
  app->openWorkbook(out.string());
  EXPECT_EQ(app->worksheet(1, "Ввод").value(22, 2), Variant::text(mixed));
}

// A damaged file whose text cell points past the string table reads it as
// empty; texts written later must not take that number and show up there.
TEST_F(EngineTest, ACellPointingPastTheStringTableStaysEmpty) {
  const fs::path out = dir() / "dangling-saved.xls";
  auto app = start();
  app->openWorkbook(fixture("dangling_sst.xls"));
  vexa::Worksheet& s = app->worksheet(1, "Ввод");
  EXPECT_EQ(s.value(1, 1), Variant::text(""));
  for (int i = 0; i < 50; ++i) s.setValue(30 + i, 1, Variant::text("новый текст " + std::to_string(i)));
  app->saveActiveWorkbookAs(out.string());
  app->openWorkbook(out.string());
  vexa::Worksheet& again = app->worksheet(2, "Ввод");
  EXPECT_EQ(again.value(1, 1), Variant::text(""));
  EXPECT_EQ(again.value(30, 1), Variant::text("новый текст 0"));
  EXPECT_EQ(again.value(79, 1), Variant::text("новый текст 49"));
}

// A file system that fails one chosen step of the save.
class FailingFiles : public vexa::FileSystem {
 public:
  enum class Step { None, Create, Write, Flush, Close, Rename };
  explicit FailingFiles(Step step) : step_(step) {}
  bool exists(const std::string& p) override { return real().exists(p); }
  bool isDirectory(const std::string& p) override { return real().isDirectory(p); }
  std::vector<vexa::DirectoryEntry> list(const std::string& f) override { return real().list(f); }
  std::vector<std::uint8_t> readFile(const std::string& p) override { return real().readFile(p); }
  std::unique_ptr<vexa::OutputFile> create(const std::string& p, bool exclusive) override {
    created.push_back(p);
    if (step_ == Step::Create) throw vexa::FileError("Не удалось создать файл «" + p + "»: нет места", ENOSPC);
    return std::make_unique<Out>(real().create(p, exclusive), step_);
  }
  void rename(const std::string& from, const std::string& to) override {
    if (step_ == Step::Rename) throw vexa::FileError("Не удалось переименовать файл «" + from + "»", EACCES);
    real().rename(from, to);
  }
  void remove(const std::string& p) override { real().remove(p); }
  void flushFolder(const std::string& f) override { real().flushFolder(f); }
  std::vector<std::string> created;

 private:
  struct Out : vexa::OutputFile {
    Out(std::unique_ptr<vexa::OutputFile> f, Step s) : file(std::move(f)), step(s) {}
    void write(const void* d, std::size_t n) override {
      if (step == Step::Write) throw vexa::FileError("Не удалось записать файл: нет места", ENOSPC);
      file->write(d, n);
    }
    void flush() override {
      if (step == Step::Flush) throw vexa::FileError("Не удалось записать файл: ошибка ввода-вывода", EIO);
      file->flush();
    }
    void close() override {
      if (step == Step::Close) throw vexa::FileError("Не удалось закрыть файл: ошибка ввода-вывода", EIO);
      file->close();
    }
    std::unique_ptr<vexa::OutputFile> file;
    Step step;
  };
  static vexa::FileSystem& real() { return vexa::localFileSystem(); }
  Step step_;
};

TEST_F(EngineTest, AFailedSaveLeavesTheTargetAndNoTemporaryFile) {
  const fs::path folder = dir() / "atomic";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path target = folder / "Проект.xls";
  writeBytes(target, "прежнее содержимое");
  using Step = FailingFiles::Step;
  for (Step step : {Step::Create, Step::Write, Step::Flush, Step::Close, Step::Rename}) {
    FailingFiles files(step);
    auto app = start(files);
    app->openWorkbook(fixture("design.xls"));
    app->worksheet(1, "Ввод").setValue(1, 2, Variant::number(5));
    std::string m = messageOf([&] { app->saveActiveWorkbookAs(target.string()); });
    EXPECT_EQ(m.rfind("Не удалось сохранить книгу «" + target.string() + "»: ", 0), 0u) << m;
    EXPECT_EQ(readText(target), "прежнее содержимое");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"Проект.xls"});
    ASSERT_FALSE(files.created.empty());
    EXPECT_EQ(fs::path(files.created[0]).parent_path(), folder);  // beside the target, so the rename stays on one volume
    EXPECT_EQ(fs::path(files.created[0]).filename().string().rfind(".~vexaconv-", 0), 0u);
  }
  // And when nothing fails the target is replaced.
  FailingFiles files(Step::None);
  auto app = start(files);
  app->openWorkbook(fixture("design.xls"));
  app->saveActiveWorkbookAs(target.string());
  EXPECT_TRUE(has(xlrd(target.string()), "Ввод\tB1\tnumber\t4.0300000000000002"));
}

// A save to a name of the program's temporary pattern (where a design's
// replacement saves before its journal) is written there directly: no second
// temporary and no rename; a failure leaves nothing under that name, and a
// file already there is never overwritten.
TEST_F(EngineTest, ASaveToATemporaryNameIsWrittenInPlaceAndNeverOverwrites) {
  const fs::path folder = dir() / "in-place";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path temporary = folder / ".~vexaconv-0123456789.tmp";
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  using Step = FailingFiles::Step;
  for (Step step : {Step::Create, Step::Write, Step::Flush, Step::Close}) {
    FailingFiles files(step);
    auto app = start(files);
    app->openWorkbook(fixture("design.xls"));
    std::string m = messageOf([&] { app->saveActiveWorkbookAs(temporary.string()); });
    EXPECT_EQ(m.rfind("Не удалось сохранить книгу «" + temporary.string() + "»: ", 0), 0u) << m;
    EXPECT_TRUE(entries().empty());
  }
  {
    FailingFiles files(Step::Rename);  // a rename would fail: none is made
    auto app = start(files);
    app->openWorkbook(fixture("design.xls"));
    app->worksheet(1, "Ввод").setValue(1, 2, Variant::number(5));
    app->saveActiveWorkbookAs(temporary.string());
    EXPECT_EQ(files.created, std::vector<std::string>{temporary.string()});
    EXPECT_EQ(entries(), std::vector<std::string>{temporary.filename().string()});
    EXPECT_TRUE(has(xlrd(temporary.string()), "Ввод\tB1\tnumber\t5"));
  }
  writeBytes(temporary, "чужое содержимое");
  FailingFiles files(Step::None);
  auto app = start(files);
  app->openWorkbook(fixture("design.xls"));
  std::string m = messageOf([&] { app->saveActiveWorkbookAs(temporary.string()); });
  EXPECT_EQ(m.rfind("Не удалось сохранить книгу «" + temporary.string() + "»: ", 0), 0u) << m;
  EXPECT_EQ(readText(temporary), "чужое содержимое");
}

TEST_F(EngineTest, Biff5WorkbookInCodePage1251ReadsAndIsWrittenInItsOwnFormat) {
  const std::string in = fixture("biff5_cp1251.xls");
  if (!fs::exists(in)) GTEST_SKIP() << "no corpus at " << VEXA_CORPUS;
  const fs::path out = dir() / "biff5_written.xls";
  {
    auto app = start();
    app->openWorkbook(in);
    vexa::Worksheet& s = app->worksheet(1, "данные");
    EXPECT_EQ(s.value(4, 2), Variant::text("Осадка"));
    EXPECT_EQ(s.value(6, 3), Variant::number(1));
    s.setValue(4, 3, Variant::text("Ширина судна"));
    s.setValue(30, 1, Variant::text("Ёмкость"));
    s.setValue(6, 3, Variant::number(2.5));
    EXPECT_NE(messageOf([&] { s.setValue(1, 1, Variant::text(std::string(300, 'x'))); }).find("255"), std::string::npos);
    // Code page 1251 has no Greek: refused rather than written as '?'.
    EXPECT_NE(messageOf([&] { s.setValue(1, 1, Variant::text("αβγ")); }).find("1251"), std::string::npos);
    app->saveActiveWorkbookAs(out.string());
  }
  // Still an Excel 5.0/95 workbook: a "Book" stream, read by xlrd in code page 1251.
  EXPECT_EQ(run(std::string(VEXA_PYTHON) + " -c " +
                quote("import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); sys.exit(0 if o.exists('Book') and not o.exists('Workbook') else 1)") +
                " " + quote(out.string())),
            0);
  const std::string x = xlrd(out.string());
  for (const char* line : {"Данные\tC4\ttext\tШирина судна", "Данные\tA30\ttext\tЁмкость", "Данные\tC6\tnumber\t2.5",
                           "Данные\tB4\ttext\tОсадка"})
    EXPECT_TRUE(has(x, line)) << line << "\n" << x;
  EXPECT_EQ(structure(out.string()), 0);
}

// Broken files of every length: a clear error or a workbook that reads and
// saves; never a crash (the sanitizer build runs this too).
TEST_F(EngineTest, TruncatedAndCorruptedFilesAreRefusedOrRead) {
  std::vector<std::string> sources = {fixture("design.xls")};
  if (fs::exists(fixture("biff5_cp1251.xls"))) sources.push_back(fixture("biff5_cp1251.xls"));
  const fs::path broken = dir() / "broken.xls";
  const fs::path saved = dir() / "broken-saved.xls";
  unsigned seed = 12345;
  for (const std::string& src : sources) {
    const std::string bytes = readText(src);
    std::vector<std::string> variants;
    for (std::size_t cut : {std::size_t(0), std::size_t(7), std::size_t(512), std::size_t(1000), bytes.size() / 2,
                            bytes.size() - 1})
      variants.push_back(bytes.substr(0, std::min(cut, bytes.size())));
    for (int i = 0; i < 150; ++i) {
      std::string v = bytes;
      for (int k = 0; k < 4; ++k) {
        seed = seed * 1103515245u + 12345u;
        // Past the container's header, where the workbook stream lies.
        std::size_t at = 512 + (seed >> 8) % (v.size() - 512);
        v[at] = static_cast<char>(seed >> 3);
      }
      variants.push_back(v);
    }
    for (const std::string& v : variants) {
      writeBytes(broken, v);
      auto app = start();
      try {
        app->openWorkbook(broken.string());
        for (const char* name : {"Ввод", "Данные"}) {
          try {
            vexa::Worksheet& s = app->worksheet(1, name);
            for (int r = 1; r <= 12; ++r)
              for (int c = 1; c <= 12; ++c) s.value(r, c);
            s.setValue(2, 2, Variant::text("x"));
          } catch (const vexa::SpreadsheetError&) {
          }
        }
        app->saveActiveWorkbookAs(saved.string());
      } catch (const vexa::SpreadsheetError& e) {
        EXPECT_NE(std::string(e.what()).find("«" + broken.string() + "»"), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
