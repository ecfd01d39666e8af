/*
 * Stands in for Excel behind IDispatch, with workbooks kept in memory as maps of cells, so that
 * automation code can be run and its calls read back. A client resolves a member name to an id and
 * passes it to Invoke in the shared base class, which unpacks the arguments, logs the call and
 * hands it to the derived class. Calls lead from the application to books, sheets and cells, each
 * step returning a new COM object over shared book state. The log, the open books, the saved
 * contents and the planned failures live in one Excel object, which has to outlive every call made
 * on these objects.
 */
#include "tests/windows/FakeExcel.h"

#include <cstdio>
#include <functional>
#include <utility>

#include "automation/Codepage.h"

namespace fake {

// Converts in two passes, the first asking for the length and the second filling the buffer.
// Lengths are passed explicitly, so embedded NULs survive and no terminator is counted. The API
// fails on a zero length, hence the early return for an empty string.
std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

Value::Value() { VariantInit(&v); }
Value::Value(const Value& other) {
  // VariantCopy clears its destination first, so the destination has to be a valid empty variant
  // by then; an uninitialized vt could make it free a garbage pointer.
  VariantInit(&v);
  VariantCopy(&v, const_cast<VARIANT*>(&other.v));
}
Value& Value::operator=(const Value& other) {
  // VariantCopy releases what the destination held, so no separate clear is needed.
  if (this != &other) VariantCopy(&v, const_cast<VARIANT*>(&other.v));
  return *this;
}
Value::~Value() { VariantClear(&v); }
Value Value::number(double d) {
  Value x;
  x.v.vt = VT_R8;
  x.v.dblVal = d;
  return x;
}
Value Value::integer(int i) {
  Value x;
  x.v.vt = VT_I4;
  x.v.lVal = i;
  return x;
}
Value Value::text(const std::string& s) {
  Value x;
  std::wstring w = wide(s);
  x.v.vt = VT_BSTR;
  // The length is given, so text with embedded NULs is kept whole; VariantClear in the destructor
  // frees the string.
  x.v.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return x;
}
Value Value::boolean(bool b) {
  Value x;
  x.v.vt = VT_BOOL;
  x.v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}
Value Value::date(double serial) {
  Value x;
  x.v.vt = VT_DATE;
  x.v.date = serial;
  return x;
}
// A CY counts ten-thousandths: 125000 ticks stand for 12.5.
Value Value::currency(long long ticks) {
  Value x;
  x.v.vt = VT_CY;
  x.v.cyVal.int64 = ticks;
  return x;
}
Value Value::error(SCODE code) {
  Value x;
  x.v.vt = VT_ERROR;
  x.v.scode = code;
  return x;
}

// The type tag keeps equal-looking values apart in the log: the integer 5 gives "I4:5", the double
// 5 gives "R8:5". Seventeen digits identify a double exactly, so 0.1 appears as
// 0.10000000000000001.
std::string Value::describe() const {
  char buffer[64];
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_R8: std::snprintf(buffer, sizeof buffer, "R8:%.17g", v.dblVal); return buffer;
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_BSTR: return "BSTR:" + utf8(std::wstring(v.bstrVal, SysStringLen(v.bstrVal)));
    case VT_BOOL: return v.boolVal ? "BOOL:True" : "BOOL:False";
    case VT_DATE: std::snprintf(buffer, sizeof buffer, "DATE:%.17g", v.date); return buffer;
    case VT_CY: return "CY:" + std::to_string(v.cyVal.int64);
    case VT_ERROR: std::snprintf(buffer, sizeof buffer, "ERROR:%.8lx", static_cast<unsigned long>(v.scode)); return buffer;
    default: return "VT:" + std::to_string(v.vt);
  }
}

namespace {

// Folds ASCII letters alone; the bytes of multi-byte UTF-8 characters pass unchanged.
std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Arguments of one call, in call order, read through references.
struct Args {
  std::vector<Value> values;
  // Converts as VariantChangeType does, so a double 3.0 or the text "3" also gives 3. A missing or
  // unconvertible argument throws an HRESULT, which Invoke returns as it is.
  int integer(std::size_t i) const {
    VARIANT x;
    VariantInit(&x);
    if (i >= values.size() || FAILED(VariantChangeType(&x, const_cast<VARIANT*>(&values[i].v), 0, VT_I4)))
      throw DISP_E_TYPEMISMATCH;
    return x.lVal;
  }
  // Unlike integer(), this converts nothing: an argument that is not a BSTR is a type mismatch.
  std::string text(std::size_t i) const {
    if (i >= values.size() || values[i].v.vt != VT_BSTR) throw DISP_E_TYPEMISMATCH;
    return utf8(std::wstring(values[i].v.bstrVal, SysStringLen(values[i].v.bstrVal)));
  }
};

// An application-side failure carried to Invoke: HRESULT and description.
struct Raised {
  HRESULT hr;
  std::string description;
};

// COM plumbing common to all the objects. The position of a name in members_ plus one is its
// DISPID, and the reference count starts at one, owned by whoever created the object.
class Object : public IDispatch {
 public:
  Object(Excel& excel, std::string label, std::vector<std::string> members)
      : excel_(excel), label_(std::move(label)), members_(std::move(members)) {}
  virtual ~Object() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first because no member may be read after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Names are matched without regard to case, as the application does.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    HRESULT result = S_OK;
    for (UINT i = 0; i < count; ++i) {
      std::string name = lower(utf8(names[i]));
      ids[i] = DISPID_UNKNOWN;
      // A hidden name is reported unknown even if the object has it, which imitates an application
      // lacking that member. The set is searched in lower case, so its entries must be lower case.
      if (excel_.hidden.count(name)) {
        result = DISP_E_UNKNOWNNAME;
        continue;
      }
      for (std::size_t m = 0; m < members_.size(); ++m)
        if (lower(members_[m]) == name) ids[i] = static_cast<DISPID>(m + 1);
      // One unknown name fails the whole request, yet the loop goes on and the other names still
      // get their ids.
      if (ids[i] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
    }
    return result;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* excep, UINT*) override {
    // Ids run from 1 to the number of members. This and the check of a put's arguments return
    // before anything is logged.
    if (id < 1 || static_cast<std::size_t>(id) > members_.size()) return DISP_E_MEMBERNOTFOUND;
    const std::string& member = members_[static_cast<std::size_t>(id - 1)];
    Args args;
    // For Cells(2,3) rgvarg is {3,2}: both are positional, and i = 0 reads rgvarg[1], which is 2.
    // For a plain put cArgs and cNamedArgs are both 1, so no positional argument remains.
    UINT positional = params->cArgs - params->cNamedArgs;
    bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
    if (put && (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT))
      return DISP_E_PARAMNOTOPTIONAL;
    // rgvarg holds the arguments last first; a put's value is named and comes first.
    for (UINT i = 0; i < positional; ++i) {
      Value v;
      VariantCopyInd(&v.v, &params->rgvarg[params->cArgs - 1 - i]);
      args.values.push_back(v);
    }
    Value assigned;
    if (put) VariantCopyInd(&assigned.v, &params->rgvarg[0]);

    std::string record = label_ + "." + member;
    if (!args.values.empty()) {
      record += "(";
      for (std::size_t i = 0; i < args.values.size(); ++i) {
        if (i) record += ",";
        const VARIANT& a = args.values[i].v;
        // Arguments are logged without their type tag, "I4:2" as "2". "EMPTY" has no colon: find
        // gives npos, adding one wraps to 0, and the whole word is kept.
        record += a.vt == VT_BSTR ? utf8(std::wstring(a.bstrVal, SysStringLen(a.bstrVal)))
                                  : args.values[i].describe().substr(args.values[i].describe().find(':') + 1);
      }
      record += ")";
    }
    if (put) record += "=" + assigned.describe();
    // Logged before the call is carried out, so calls that fail appear as well. A put of 5.0 to
    // row 2, column 3 reads "cell[a.xls!R2C3].Value=R8:5".
    excel_.calls.push_back(record);

    // Planned failures are keyed by the lower-case member name alone, so one entry applies to that
    // member on every kind of object.
    auto failing = excel_.failing.find(lower(member));
    // C++ exceptions must not cross the COM boundary; both handlers turn them into return codes.
    try {
      if (failing != excel_.failing.end()) throw Raised{failing->second.first, failing->second.second};
      Value out = put ? (assign(member, args, assigned), Value()) : call(member, args);
      if (result) {
        VariantInit(result);
        // Copying an object result adds a reference for the caller; the one held by out is given
        // back when out is destroyed.
        VariantCopy(result, &out.v);
      }
      return S_OK;
    } catch (const Raised& e) {
      // Only DISP_E_EXCEPTION comes with an EXCEPINFO; any other code is returned bare and its
      // description dropped.
      if (e.hr != DISP_E_EXCEPTION) return e.hr;
      if (excep) {
        *excep = EXCEPINFO{};
        excep->bstrSource = SysAllocString(L"Fake Excel");
        if (!e.description.empty()) excep->bstrDescription = SysAllocString(wide(e.description).c_str());
        excep->scode = static_cast<SCODE>(0x800A03EC);
      }
      return DISP_E_EXCEPTION;
    } catch (HRESULT hr) {
      return hr;
    }
  }

 protected:
  // The member arrives in the spelling of members_, not the caller's, so derived classes can
  // compare it exactly. Property reads and method calls both come here.
  virtual Value call(const std::string& member, const Args& args) = 0;
  // Members are read-only unless a class overrides this.
  virtual void assign(const std::string&, const Args&, const Value&) { throw DISP_E_MEMBERNOTFOUND; }

  static Value object(IDispatch* o) {
    Value v;
    v.v.vt = VT_DISPATCH;
    v.v.pdispVal = o;  // the Value owns the only reference until copied out
    return v;
  }

  Excel& excel_;

 private:
  std::string label_;
  std::vector<std::string> members_;
  ULONG refs_ = 1;
};

// Accepts both separators: "C:\d\a.xls" and "C:/d/a.xls" give "a.xls", and a bare name is returned
// unchanged.
std::string nameOf(const std::string& path) {
  std::size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// One cell, addressed by position and looked up anew on each access. The shared pointer keeps the
// book's contents alive after Close. The label is built once, so after SaveAs an existing object
// is still logged under the old file name.
class Range : public Object {
 public:
  Range(Excel& excel, std::shared_ptr<Excel::Book> book, std::string sheet, int row, int column)
      : Object(excel, "cell[" + nameOf(book->path) + "!R" + std::to_string(row) + "C" + std::to_string(column) + "]",
               {"Value"}),
        book_(std::move(book)), sheet_(std::move(sheet)), row_(row), column_(column) {}

 protected:
  Value call(const std::string&, const Args&) override {
    Cells& cells = book_->sheets[sheet_];
    auto it = cells.find({row_, column_});
    return it == cells.end() ? Value() : it->second;
  }
  void assign(const std::string&, const Args&, const Value& value) override {
    Cells& cells = book_->sheets[sheet_];
    // Assigning an empty value removes the entry, so a cleared cell is the same as one never
    // filled.
    if (value.v.vt == VT_EMPTY)
      cells.erase({row_, column_});
    else
      cells[{row_, column_}] = value;
  }

 private:
  std::shared_ptr<Excel::Book> book_;
  std::string sheet_;
  int row_, column_;
};

class Sheet : public Object {
 public:
  Sheet(Excel& excel, std::shared_ptr<Excel::Book> book, std::string sheet)
      : Object(excel, "sheet[" + nameOf(book->path) + "]", {"Cells", "Name"}), book_(std::move(book)),
        sheet_(std::move(sheet)) {}

 protected:
  Value call(const std::string& member, const Args& args) override {
    if (member == "Name") return Value::text(sheet_);
    int row = args.integer(0), column = args.integer(1);
    // Rows and columns count from 1 up to the 65536 by 256 grid of the .xls format; row 0 or
    // column 257 raises an error.
    if (row < 1 || column < 1 || row > 65536 || column > 256) throw Raised{DISP_E_EXCEPTION, "Application-defined or object-defined error"};
    return object(new Range(excel_, book_, sheet_, row, column));
  }

 private:
  std::shared_ptr<Excel::Book> book_;
  std::string sheet_;
};

class Book : public Object {
 public:
  Book(Excel& excel, std::shared_ptr<Excel::Book> book)
      : Object(excel, "book[" + nameOf(book->path) + "]", {"WorkSheets", "Close", "SaveAs", "Name"}),
        book_(std::move(book)) {}

 protected:
  Value call(const std::string& member, const Args& args) override {
    if (member == "Name") return Value::text(nameOf(book_->path));
    if (member == "WorkSheets") {
      std::string name = args.text(0);
      // The sheet is passed on under its stored spelling, since later lookups in the map use that
      // exact key.
      for (auto& [stored, cells] : book_->sheets)
        if (vexa::equalsIgnoreCase(stored, name)) return object(new Sheet(excel_, book_, stored));
      throw Raised{DISP_E_EXCEPTION, "Subscript out of range"};
    }
    // Only drops the book from the open list: unsaved changes do not reach the stored files,
    // arguments are ignored, and closing again does nothing.
    if (member == "Close") {
      for (auto it = excel_.open.begin(); it != excel_.open.end(); ++it)
        if (*it == book_) {
          excel_.open.erase(it);
          break;
        }
      return Value();
    }
    // SaveAs: the contents stay under the new path, and a file appears there.
    std::string path = args.text(0);
    // A real file is created, replacing an existing one, because Open later requires the path to
    // exist on disk. The marker is mere filler; the cells are kept in memory.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw Raised{DISP_E_EXCEPTION, "Cannot access '" + nameOf(path) + "'."};
    DWORD written = 0;
    const char marker[] = "fake workbook";
    WriteFile(h, marker, sizeof marker - 1, &written, nullptr);
    CloseHandle(h);
    book_->path = path;
    // Stores the sheets as they are now; later edits to the open book need another SaveAs to be
    // seen by Open.
    excel_.files[path] = book_->sheets;
    return Value();
  }

 private:
  std::shared_ptr<Excel::Book> book_;
};

class Books : public Object {
 public:
  explicit Books(Excel& excel) : Object(excel, "books", {"Open", "Item", "Count"}) {}

 protected:
  Value call(const std::string& member, const Args& args) override {
    if (member == "Count") return Value::integer(static_cast<int>(excel_.open.size()));
    if (member == "Item") return item(excel_, args.integer(0));
    std::string path = args.text(0);
    auto it = excel_.files.find(path);
    // Both are needed: a file on disk and contents registered under exactly this path string.
    if (!fileExists(path) || it == excel_.files.end())
      throw Raised{DISP_E_EXCEPTION, "'" + path + "' could not be found. Check the spelling of the file name."};
    auto book = std::make_shared<Excel::Book>();
    book->path = path;
    book->sheets = it->second;  // a fresh copy each time, as from disk
    // Appending makes this the active book, as ActiveWorkBook takes the last entry.
    excel_.open.push_back(book);
    return object(new Book(excel_, book));
  }

 public:
  // Indexes count from 1, so 1 gives the book opened earliest among those still open. Each request
  // makes a new COM object over the same shared book.
  static Value item(Excel& excel, int index) {
    if (index < 1 || static_cast<std::size_t>(index) > excel.open.size()) throw Raised{DISP_E_EXCEPTION, "Subscript out of range"};
    return object(new Book(excel, excel.open[static_cast<std::size_t>(index - 1)]));
  }
};

class Application : public Object {
 public:
  explicit Application(Excel& excel)
      : Object(excel, "app", {"Workbooks", "ActiveWorkBook", "Quit", "DisplayAlerts"}) {}

 protected:
  Value call(const std::string& member, const Args& args) override {
    if (member == "Workbooks") {
      // Workbooks(i): the argument goes to the collection's default member.
      if (!args.values.empty()) return Books::item(excel_, args.integer(0));
      return object(new Books(excel_));
    }
    if (member == "ActiveWorkBook") {
      if (excel_.open.empty()) throw Raised{DISP_E_EXCEPTION, "Object variable or With block variable not set"};
      return object(new Book(excel_, excel_.open.back()));
    }
    if (member == "Quit") {
      // Only the flag is set; open books remain in the list.
      excel_.quit = true;
      return Value();
    }
    return Value::boolean(alerts_);
  }
  void assign(const std::string& member, const Args&, const Value& value) override {
    if (member != "DisplayAlerts") throw DISP_E_MEMBERNOTFOUND;
    // Only a true VT_BOOL turns alerts on; a value of another type, such as the integer 1, stores
    // false.
    alerts_ = value.v.vt == VT_BOOL && value.v.boolVal;
  }

 private:
  bool alerts_ = true;
};

}  // namespace

Excel::Excel() : application_(new Application(*this)) {}
Excel::~Excel() { application_->Release(); }
// Lends the pointer without adding a reference; a caller that keeps or releases it must call
// AddRef first.
IDispatch* Excel::application() { return application_; }

}  // namespace fake
