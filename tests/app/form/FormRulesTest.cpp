/*
 * Checks the form's rules for texts and paths, which are plain functions and need no window: the
 * wording of error boxes, the gauge's percentage, and how the text of a path field becomes a file
 * name or the folder a dialog starts in. Most tests walk a table of inputs and expected results.
 * The rules that ask whether a path exists get a PathsOnly, which answers from two fixed sets, so
 * the outcome does not depend on the machine's disk.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "app/form/FormRules.h"

namespace vexa::form {
namespace {

// A file system of named files and folders only; nothing is read or written.
class PathsOnly : public FileSystem {
 public:
  PathsOnly(std::set<std::string> files, std::set<std::string> folders)
      : files_(std::move(files)), folders_(std::move(folders)) {}
  // Paths match by exact spelling: "/data/" is not found when the set holds "/data". A test must
  // list a folder just as the rule will ask for it, which is why a drive root is entered as "C:\"
  // with its separator.
  bool exists(const std::string& p) override { return files_.count(p) || folders_.count(p); }
  bool isDirectory(const std::string& p) override { return folders_.count(p) > 0; }
  // From here on each operation throws, so a rule that did more than ask about a path would fail
  // its test with the name of the call.
  std::vector<DirectoryEntry> list(const std::string&) override { throw std::logic_error("list"); }
  std::vector<std::uint8_t> readFile(const std::string&) override { throw std::logic_error("read"); }
  std::unique_ptr<OutputFile> create(const std::string&, bool) override { throw std::logic_error("create"); }
  void rename(const std::string&, const std::string&) override { throw std::logic_error("rename"); }
  void remove(const std::string&) override { throw std::logic_error("remove"); }
  void flushFolder(const std::string&) override { throw std::logic_error("flushFolder"); }

 private:
  std::set<std::string> files_, folders_;
};

// The full stop is added when the last character sorts after "." (0x2E). The last byte of a
// Cyrillic letter in UTF-8 is 0x80 or higher, 0xBD for the "н" of the first row, so the comparison
// has to be unsigned: as a signed char it would be negative and no stop would follow.
TEST(FormRules, ErrorBoxTextAppendsFullStopAfterCharactersBeyondIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"Файл не найден", "Файл не найден."},    // Cyrillic comes after "."
      {"Ошибка.", "Ошибка."},                    // "." itself: not after
      {"Готово!", "Готово!"},                    // "!" 0x21 < "."
      {"a-", "a-"},                              // "-" 0x2D, just before "."
      {"путь /tmp/", "путь /tmp/."},             // "/" 0x2F, just after "."
      {"код 7", "код 7."},
      {"поле:", "поле:."},
      {"(скобки)", "(скобки)"},                  // ")" 0x29
      {"пробел ", "пробел "},                    // blank 0x20
      {"", ""},                                  // nothing to test
      {"line\n", "line\n"},
      {"Invalid variant type conversion", "Invalid variant type conversion."},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(errorBoxText(message), expected) << message;
}

// The first letter is kept as it is, not raised, so "vexaconv-gui" stays in lower case. A Cyrillic
// letter takes two bytes in UTF-8, so the first letter is not the first byte, and lowering has to
// reach beyond ASCII.
TEST(FormRules, ErrorBoxCaptionKeepsFirstLetterAndLowersTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"vexaconv-gui", "vexaconv-gui"},
      {"VEXACONV-GUI", "Vexaconv-gui"},
      {"VexaConv.exe", "Vexaconv"},
      {"VEXACONV.EXE", "Vexaconv"},
      {"КОНВЕРТЕР.exe", "Конвертер"},
      {"ЁЛКА", "Ёлка"},
      {"my.Prog.EXE", "my.prog"},  // only the last extension goes
      {"X", "X"},
      {".hidden", ".hidden"},       // a leading dot is no extension
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(errorBoxCaption(name), expected) << name;
}

// The percentage is (progress - min) * 100 / (max - min), held within 0 and 100: for 10..20 at 15
// that is 500 / 10 = 50. An empty range gives 0 instead of dividing by zero. In the last row the
// product is near 200,000,000,000, far beyond a 32-bit int, and the quotient just under 100 must
// still come out as 99.
TEST(FormRules, GaugePercentTruncatesAndIsZeroForAnEmptyRange) {
  struct Case { int min, max, progress, expected; };
  const Case cases[] = {
      {0, 6, 0, 0},   {0, 6, 3, 50},  {0, 6, 6, 100}, {0, 18, 1, 5},  // 5.55 -> 5
      {0, 3, 2, 66},  {0, 0, 0, 0},   {5, 5, 5, 0},   {0, 6, 9, 100},  // held at the maximum
      {0, 6, -2, 0},  {10, 20, 15, 50},
      {0, 2000000000, 1999999999, 99},  // no overflow of progress * 100
  };
  for (const Case& c : cases) EXPECT_EQ(gaugePercent(c.min, c.max, c.progress), c.expected)
      << c.min << ".." << c.max << " at " << c.progress;
  EXPECT_EQ(gaugeText(0, 6, 3), "50%");
  EXPECT_EQ(gaugeText(0, 0, 0), "0%");
}

// Only the separator passed in counts, so "C:/Vexa/" keeps its slash when that is a backslash. A
// drive root must keep its own, because "C:" alone means the current folder of that drive on
// Windows.
TEST(FormRules, FoldersLoseTheirTrailingSeparatorExceptRoots) {
  struct Case { const char* in; char separator; const char* out; };
  const Case cases[] = {
      {"/home/user/", '/', "/home/user"}, {"/home/user", '/', "/home/user"}, {"/", '/', "/"},
      {"", '/', ""},                      {"C:\\Vexa\\", '\\', "C:\\Vexa"},   {"C:\\", '\\', "C:\\"},
      {"\\", '\\', "\\"},                 {"C:/Vexa/", '\\', "C:/Vexa"},      {"a\\", '/', "a\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutTrailingSeparator(c.in, c.separator), c.out) << c.in;
}

TEST(FormRules, ProgramFolderAndStartupText) {
  // The trailing separator stays, so a file name can be appended directly.
  EXPECT_EQ(programFolderOf("/opt/vexa/vexaconv-gui"), "/opt/vexa/");
  EXPECT_EQ(templateMissingText("/opt/vexa/M-Vexa403.xls"),
            "В каталоге задачи нет образца Vexa для конвертации:\n/opt/vexa/M-Vexa403.xls");
}

// quotedIfBlank and firstToken are a pair: unquoted text ends at its first blank, so a path with
// blanks survives the field only inside quotes. What follows the closing quote is dropped.
TEST(FormRules, ChosenPathsWithBlanksAreQuotedAndComeBackUnquoted) {
  EXPECT_EQ(quotedIfBlank("/d/My designs/a.xls"), "\"/d/My designs/a.xls\"");
  EXPECT_EQ(quotedIfBlank("/d/a.xls"), "/d/a.xls");
  const std::pair<const char*, const char*> tokens[] = {
      {"\"/d/My designs/a.xls\"", "/d/My designs/a.xls"},
      {"/d/My designs/a.xls", "/d/My"},
      {"  /d/a.xls  ", "/d/a.xls"},
      {"\"/d/a b.xls\" extra", "/d/a b.xls"},
      {"", ""},
  };
  for (const auto& [text, expected] : tokens) EXPECT_EQ(firstToken(text), expected) << text;
}

// The whole text is taken when it names an existing file; otherwise its first token is, whether or
// not that exists. The third case yields a b.xls that is in neither set, so a result that is not
// empty does not prove there is a file.
TEST(FormRules, FileFieldYieldsItsTextOnlyWhenSuchAFileExists) {
  PathsOnly fs({"/d/My designs/a.xls"}, {"/d", "/d/My designs", "/d/folder x"});
  EXPECT_EQ(yieldedFileName("/d/My designs/a.xls", fs), "/d/My designs/a.xls");
  EXPECT_EQ(yieldedFileName("/d/My designs/b.xls", fs), "/d/My");           // cut at the blank
  EXPECT_EQ(yieldedFileName("\"/d/My designs/b.xls\"", fs), "/d/My designs/b.xls");
  EXPECT_EQ(yieldedFileName("/d/folder x", fs), "/d/folder");                // a folder is no file
  EXPECT_EQ(yieldedFileName("", fs), "");
}

// The folder is cut from the text's first token, and the initial folder is returned without being
// looked up. Unquoted "/my docs/a.xls" shrinks to "/my", whose folder "/" is not in the set. The
// "*.xls" row falls back although C:\Docs exists, so the name is judged as well as the folder.
TEST(FormRules, OpenDialogStartsInTheFilesFolderOrElseTheInitialFolder) {
  PathsOnly fs({}, {"/data", "/my docs", "C:\\Docs", "C:\\"});
  struct Case { const char* text; char separator; const char* expected; };
  const Case cases[] = {
      {"/data/a.xls", '/', "/data"},
      {"/data/missing.xls", '/', "/data"},          // the folder is what counts
      {"/nowhere/a.xls", '/', "/initial"},
      {"", '/', "/initial"},
      {"a.xls", '/', "/initial"},                   // no folder in it
      {"\"/my docs/a b.xls\"", '/', "/my docs"},
      {"/my docs/a.xls", '/', "/initial"},          // unquoted: cut at the blank
      {"C:\\Docs\\a.xls", '\\', "C:\\Docs"},
      {"C:\\a.xls", '\\', "C:\\"},                  // a drive root keeps its separator
      {"C:\\Docs\\*.xls", '\\', "/initial"},        // not a valid file name there
  };
  for (const Case& c : cases)
    EXPECT_EQ(fileDialogStartFolder(c.text, "/initial", fs, c.separator), c.expected) << c.text;
}

// Being present is not enough: "/data/a.xls" exists as a file and still leads to the root. The
// root is the bare separator and is not looked up, as neither "/" nor "\" is in the set.
TEST(FormRules, FolderDialogStartsInTheFieldsFolderOrElseAtTheRoot) {
  PathsOnly fs({"/data/a.xls"}, {"/data"});
  EXPECT_EQ(folderDialogStartFolder("/data", fs, '/'), "/data");
  EXPECT_EQ(folderDialogStartFolder("/nowhere", fs, '/'), "/");
  EXPECT_EQ(folderDialogStartFolder("/data/a.xls", fs, '/'), "/");
  EXPECT_EQ(folderDialogStartFolder("", fs, '\\'), "\\");
}

}  // namespace
}  // namespace vexa::form
