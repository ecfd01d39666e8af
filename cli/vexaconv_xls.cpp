// vexaconv-xls: the workbook engine on the command line, for people who debug
// workbooks and for tests.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "automation/Codepage.h"
#include "automation/FileSystem.h"
#include "automation/Grid.h"
#include "automation/Spreadsheet.h"
#include "automation/biff/Workbook.h"
#include "automation/formula/FunctionList.h"
#include "cli/xls_recalc.h"

namespace {

// Runs one subcommand of the workbook tool, chosen in main by the first argument. A dump reads the
// file through biff::Workbook and prints its cells, while a copy drives the embedded spreadsheet
// engine to open, change and save a book. Both end with 0 on success and 1 when a file or its
// format fails; a malformed command line ends with 2 through usage. Rows and columns count from
// zero in the dump but from one in the assignments of a copy, so the helpers for cell addresses
// are not interchangeable.
const char* kUsage =
    "Использование:\n"
    "  vexaconv-xls dump [--stored | --formulas] ФАЙЛ\n"
    "      все непустые ячейки всех листов: лист, адрес, вид, значение (через табуляцию);\n"
    "      формула показывает свой результат, с --stored - результат, записанный в файле;\n"
    "      --formulas - только ячейки с формулами (с записанными результатами)\n"
    "  vexaconv-xls copy ФАЙЛ НОВЫЙ_ФАЙЛ [ЛИСТ!ЯЧЕЙКА=ЗНАЧЕНИЕ ...]\n"
    "      записать значения и сохранить книгу под новым именем;\n"
    "      ЗНАЧЕНИЕ: n:ЧИСЛО, s:ТЕКСТ, b:true, b:false или e: (пусто)\n"
    "  vexaconv-xls recalc ФАЙЛ\n"
    "      пересчитать все формулы и сравнить с сохранёнными результатами\n"
    "  vexaconv-xls functions\n"
    "      таблица функций формул: номер в формате, имя, число аргументов, группа,\n"
    "      вычисляется ли (и почему нет)\n";

// The result is the exit code for a bad command line, so callers can return usage(...) directly.
// The help goes to stderr here, which keeps it out of redirected output.
int usage(const std::string& problem = {}) {
  if (!problem.empty()) std::cerr << "vexaconv-xls: " << problem << "\n";
  std::cerr << kUsage;
  return 2;
}

// Column letters have no zero digit, so 1 is taken off before each remainder and division. Column
// 27 starts as c = 28: 27 % 26 = 1 gives B, then c = 27 / 26 = 1 gives A in front, making AB.
std::string columnName(int column) {  // zero-based
  std::string s;
  for (int c = column + 1; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
  return s;
}

// Keeps a cell's text within one field of one output line. The backslash is doubled as well, so a
// real tab and a typed \t stay distinguishable.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Seventeen significant digits are enough to read the same double back; 0.1 comes out as
// 0.10000000000000001.
std::string number17(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

int dump(const std::string& path, bool stored, bool formulasOnly) {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<vexa::biff::Workbook> book;
  try {
    bytes = vexa::localFileSystem().readFile(path);
    book = vexa::biff::Workbook::open(std::move(bytes), vexa::Locale::system());
  } catch (const vexa::FileError& e) {
    // An error number of zero means there is no system error to describe, so the exception's own
    // text is used.
    std::cerr << "Не удалось открыть книгу «" << path << "»: "
              << (e.errorNumber() ? vexa::describeErrno(e.errorNumber()) : std::string(e.what())) << "\n";
    return 1;
  } catch (const vexa::biff::FormatError& e) {
    std::cerr << "Не удалось открыть книгу «" << path << "»: " << e.what() << "\n";
    return 1;
  }
  std::string out;
  try {
    for (int sheet = 0; sheet < book->sheetCount(); ++sheet) {
      // Skipped sheets still take up an index, so the sheet number stays valid for the workbook's
      // other calls.
      if (!book->isWorksheet(sheet)) continue;
      const std::string name = book->sheetName(sheet);
      book->forEachCell(sheet, [&](int row, int column, const vexa::Variant& v) {
        if (formulasOnly && !book->isFormula(sheet, row, column)) return;
        out += name;
        out += '\t';
        out += columnName(column) + std::to_string(row + 1);
        out += '\t';
        // Dates and currency are printed as plain numbers, and the kind column tells them apart.
        // An empty value adds nothing, so its line ends after the address and its tab.
        switch (v.kind()) {
          case vexa::Variant::Kind::Number: out += "number\t" + number17(v.asNumber()); break;
          case vexa::Variant::Kind::Date: out += "date\t" + number17(v.asNumber()); break;
          case vexa::Variant::Kind::Currency: out += "currency\t" + number17(v.asNumber()); break;
          case vexa::Variant::Kind::Text: out += "text\t" + escaped(v.asText()); break;
          case vexa::Variant::Kind::Boolean: out += std::string("bool\t") + (v.asBoolean() ? "true" : "false"); break;
          case vexa::Variant::Kind::Error: out += std::string("error\t") + vexa::errorText(v.asError()); break;
          case vexa::Variant::Kind::Empty: break;
        }
        out += '\n';
        // Output is handed on in pieces of just over 64 KB, so a large book is not held as text in
        // memory. The test comes after the line end, so a piece never stops inside a line.
        if (out.size() > (1 << 16)) {
          std::fwrite(out.data(), 1, out.size(), stdout);
          out.clear();
        }
      }, stored);
    }
  } catch (const vexa::biff::FormatError& e) {
    // Cells gathered before the damaged place are still printed, and flushed ahead of the message
    // so that the two keep their order on a shared terminal.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::cerr << "Не удалось прочитать книгу «" << path << "»: " << e.what() << "\n";
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // A final flush that fails, as on a full disk, becomes exit code 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// "SHEET!CELL=KIND:VALUE"; the sheet name may itself hold '!', the last one counts.
struct Assignment {
  std::string sheet;
  // One-based, as parseCell leaves them; 0 stands for not parsed yet.
  int row = 0, column = 0;
  vexa::Variant value;
};

// Letters are read as base 26 with A = 1, in either case, then digits up to the end: AB12 gives
// column 1 * 26 + 2 = 28 and row 12. The outputs are written only on success.
bool parseCell(const std::string& a1, int& row, int& column) {
  std::size_t i = 0;
  long col = 0;
  while (i < a1.size() && std::isalpha(static_cast<unsigned char>(a1[i]))) {
    col = col * 26 + (std::toupper(static_cast<unsigned char>(a1[i])) - 'A' + 1);
    // Tested at every letter, so a long word is refused before the number can overflow; the row
    // loop does likewise.
    if (col > vexa::kSheetColumns) return false;
    ++i;
  }
  if (i == 0 || i == a1.size()) return false;
  long r = 0;
  for (; i < a1.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(a1[i]))) return false;
    r = r * 10 + (a1[i] - '0');
    if (r > vexa::kSheetRows) return false;
  }
  if (r < 1) return false;
  row = static_cast<int>(r);
  column = static_cast<int>(col);
  return true;
}

// For a=b!C!B2=s:x=y the first '=' leaves the target "a", which has no '!', so the search goes on.
// The second leaves a=b!C!B2: the sheet is a=b!C, the cell B2 and the value s:x=y. On false,
// problem holds the message and out may be partly filled.
bool parseAssignment(const std::string& arg, Assignment& out, std::string& problem) {
  // Sheet names may hold '!' and '=', values anything: the split is at the
  // first '=' that follows "!CELL".
  std::string value;
  bool found = false;
  for (std::size_t eq = arg.find('='); eq != std::string::npos; eq = arg.find('=', eq + 1)) {
    std::string target = arg.substr(0, eq);
    std::size_t bang = target.rfind('!');
    if (bang == std::string::npos || bang == 0) continue;
    if (!parseCell(target.substr(bang + 1), out.row, out.column)) continue;
    out.sheet = target.substr(0, bang);
    value = arg.substr(eq + 1);
    found = true;
    break;
  }
  // The comma operator stores the message first and then returns false.
  if (!found) return problem = "ожидалось ЛИСТ!ЯЧЕЙКА=ЗНАЧЕНИЕ, а не «" + arg + "»", false;
  if (value.rfind("n:", 0) == 0) {
    std::string num = value.substr(2);
    char* end = nullptr;
    double d = std::strtod(num.c_str(), &end);
    // The empty text needs its own test: strtod stops at once on the terminator, which would look
    // like a fully read number.
    if (num.empty() || *end != '\0') return problem = "не число: «" + num + "»", false;
    out.value = vexa::Variant::number(d);
  } else if (value.rfind("s:", 0) == 0) {
    // An s: with nothing after it writes an empty text, whereas e: writes an empty value.
    out.value = vexa::Variant::text(value.substr(2));
  } else if (value == "b:true") {
    out.value = vexa::Variant::boolean(true);
  } else if (value == "b:false") {
    out.value = vexa::Variant::boolean(false);
  } else if (value == "e:") {
    out.value = vexa::Variant();
  } else {
    return problem = "неизвестный вид значения в «" + arg + "» (нужно n:, s:, b:true, b:false или e:)", false;
  }
  return true;
}

int copy(int argc, char** argv) {
  std::vector<Assignment> assignments;
  // Arguments 2 and 3 are the source and the new file. All assignments are parsed before the
  // engine starts, so a mistyped one leaves no file written.
  for (int i = 4; i < argc; ++i) {
    Assignment a;
    std::string problem;
    if (!parseAssignment(argv[i], a, problem)) return usage(problem);
    assignments.push_back(std::move(a));
  }
  try {
    auto app = vexa::startEmbeddedSpreadsheet(vexa::localFileSystem(), vexa::Locale::system());
    app->openWorkbook(argv[2]);
    for (const Assignment& a : assignments) app->worksheet(1, a.sheet).setValue(a.row, a.column, a.value);
    app->saveActiveWorkbookAs(argv[3]);
    // Warnings are collected before the engine quits and do not change the exit code.
    for (const std::string& w : app->takeWarnings()) std::cerr << w << "\n";
    app->quit();
  } catch (const vexa::SpreadsheetError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const vexa::FileError& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

// The function table, one line a function, columns by tabs.
int functions() {
  int evaluated = 0, total = 0;
  std::cout << "номер\tимя\tаргументы\tгруппа\tвычисляется\n";
  for (const vexa::formula::FunctionListing& f : vexa::formula::listFunctions()) {
    ++total;
    evaluated += f.evaluated;
    std::string args = std::to_string(f.minArgs);
    // A range is shown only when the limits differ: 2, or 1-3.
    if (f.maxArgs != f.minArgs) args += "-" + std::to_string(f.maxArgs);
    std::string flags;
    if (f.elementwise) flags += ", поэлементно";
    if (f.isVolatile) flags += ", изменчивая";
    if (f.lazy) flags += ", аргументы по мере надобности";
    std::cout << (f.number < 0 ? std::string("по имени") : std::to_string(f.number)) << "\t" << f.name << "\t"
              << args << "\t" << f.family << "\t" << (f.evaluated ? "да" + flags : "нет: " + f.whyNot) << "\n";
  }
  std::cout << "функций: " << total << ", вычисляются: " << evaluated << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "dump") {
    // The option counts only when a file name follows it. With three arguments in total, the last
    // is taken as the file, even if it reads --stored.
    bool stored = argc == 4 && std::strcmp(argv[2], "--stored") == 0;
    bool formulas = argc == 4 && std::strcmp(argv[2], "--formulas") == 0;
    if (argc != 3 && !stored && !formulas) return usage("команде dump нужен ровно один файл");
    // Choosing formulas also turns on stored results, so the two options never need to be
    // combined.
    return dump(argv[argc - 1], stored || formulas, formulas);
  }
  if (command == "copy") {
    if (argc < 4) return usage("команде copy нужны исходный и новый файл");
    return copy(argc, argv);
  }
  if (command == "recalc") return runRecalcCommand(argc, argv);
  if (command == "functions") {
    if (argc != 2) return usage("команде functions не нужны аргументы");
    return functions();
  }
  if (command == "-h" || command == "--help" || command == "help") {
    // Help that was asked for goes to stdout with exit code 0, unlike the same text printed by
    // usage.
    std::cout << kUsage;
    return 0;
  }
  return usage("неизвестная команда «" + command + "»");
}
