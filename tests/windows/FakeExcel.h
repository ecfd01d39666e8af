#pragma once
// An automation object of the tests' own that answers by member name like
// the spreadsheet application (Workbooks, Open, Item, WorkSheets, Cells,
// Value, ActiveWorkBook, Close, SaveAs, Quit) and records every call.
// Workbooks live in memory, keyed by path; SaveAs also leaves a file on disk
// so that a run finds what it saved.
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fake {

std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& text);

// A VARIANT that owns its contents.
struct Value {
  Value();
  Value(const Value& other);
  Value& operator=(const Value& other);
  ~Value();
  static Value number(double v);
  static Value integer(int v);
  static Value text(const std::string& utf8);
  static Value boolean(bool v);
  static Value date(double serial);
  static Value currency(long long ticks);
  static Value error(SCODE code);
  std::string describe() const;  // "R8:3.5", "BSTR:Варяг", "EMPTY" ...
  VARIANT v;
};

using Cells = std::map<std::pair<int, int>, Value>;  // (row, column) -> value
using Sheets = std::map<std::string, Cells>;          // sheet name as stored

class Excel {
 public:
  Excel();
  ~Excel();
  IDispatch* application();  // borrowed; the test keeps Excel alive

  // Contents that Open finds at a path (the file must also exist on disk).
  std::map<std::string, Sheets> files;
  // Member names the object pretends not to know.
  std::set<std::string> hidden;
  // Members that fail: name -> (HRESULT of Invoke, EXCEPINFO description or "").
  std::map<std::string, std::pair<HRESULT, std::string>> failing;

  std::vector<std::string> calls;
  bool quit = false;

  struct Book {
    std::string path;
    Sheets sheets;
  };
  std::vector<std::shared_ptr<Book>> open;  // in order of opening; the last is active

 private:
  IDispatch* application_;
};

}  // namespace fake
