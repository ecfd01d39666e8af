// Every operation is a late-bound call by member name (GetIDsOfNames, then
// Invoke), as the application's object model is reached without a type library.
#include "automation/excel/ExcelSpreadsheet.h"

#include <windows.h>
#include <ole2.h>
#include <oleauto.h>

#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "automation/Codepage.h"

namespace vexa {
namespace {

std::wstring toWide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string toUtf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), s.data(), n, nullptr, nullptr);
  return s;
}

std::string bstrToUtf8(BSTR text) { return text ? toUtf8(text, SysStringLen(text)) : std::string(); }

// The system's text for a failure code without its closing blanks and full
// stop (the error box adds the stop), or "OLE error 800A03EC" (upper-case
// hex, as the platform writes it) when it has none.
std::string oleErrorText(HRESULT code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) text.pop_back();
  if (!text.empty()) return toUtf8(text.data(), text.size());
  char hex[32];
  std::snprintf(hex, sizeof hex, "OLE error %.8X", static_cast<unsigned>(code));
  return hex;
}

[[noreturn]] void raise(HRESULT code) { throw SpreadsheetError(oleErrorText(code)); }

// Spreadsheet error values travel as VT_ERROR with the application's own
// codes: 2000 + the code the workbook format stores, in facility 0x0A.
constexpr SCODE kCellErrorBase = static_cast<SCODE>(0x800A07D0);

bool isCellError(SCODE code, ErrorCode& out) {
  static const ErrorCode known[] = {ErrorCode::Null, ErrorCode::Div0, ErrorCode::Value, ErrorCode::Ref,
                                    ErrorCode::Name, ErrorCode::Num, ErrorCode::NA};
  for (ErrorCode e : known) {
    if (code == kCellErrorBase + static_cast<SCODE>(e)) {
      out = e;
      return true;
    }
  }
  return false;
}

class Var {
 public:
  Var() { VariantInit(&v_); }
  ~Var() { VariantClear(&v_); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  VARIANT* get() { return &v_; }
  const VARIANT& operator*() const { return v_; }

  static Var integer(int value) {
    Var v;
    v.v_.vt = VT_I4;
    v.v_.lVal = value;
    return v;
  }
  static Var text(const std::string& utf8) {
    Var v;
    std::wstring w = toWide(utf8);
    v.v_.vt = VT_BSTR;
    v.v_.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    if (!v.v_.bstrVal) raise(E_OUTOFMEMORY);
    return v;
  }
  static Var boolean(bool value) {
    Var v;
    v.v_.vt = VT_BOOL;
    v.v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
  }
  Var(Var&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }

 private:
  VARIANT v_;
};

Var toVariant(const Variant& value) {
  Var out;
  VARIANT* v = out.get();
  switch (value.kind()) {
    case Variant::Kind::Empty: break;
    case Variant::Kind::Number:
      v->vt = VT_R8;
      v->dblVal = value.asNumber();
      break;
    case Variant::Kind::Text: return Var::text(value.asText());
    case Variant::Kind::Boolean: return Var::boolean(value.asBoolean());
    case Variant::Kind::Date:
      v->vt = VT_DATE;
      v->date = value.asNumber();
      break;
    case Variant::Kind::Error:
      v->vt = VT_ERROR;
      v->scode = kCellErrorBase + static_cast<SCODE>(value.asError());
      break;
    case Variant::Kind::Currency:
      v->vt = VT_CY;
      v->cyVal.int64 = value.asCurrency();
      break;
  }
  return out;
}

Variant fromVariant(const VARIANT& in) {
  Var direct;
  // Values handed back by reference are read through it.
  if (FAILED(VariantCopyInd(direct.get(), const_cast<VARIANT*>(&in)))) raise(DISP_E_TYPEMISMATCH);
  const VARIANT& v = *direct;
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: return Variant();
    case VT_R8: return Variant::number(v.dblVal);
    case VT_BSTR: return Variant::text(bstrToUtf8(v.bstrVal));
    case VT_BOOL: return Variant::boolean(v.boolVal != VARIANT_FALSE);
    case VT_DATE: return Variant::date(v.date);
    // Copied unchanged: as a double it would come back a number, and lose
    // the last digits of a large amount.
    case VT_CY: return Variant::currency(v.cyVal.int64);
    case VT_ERROR: {
      ErrorCode code;
      if (isCellError(v.scode, code)) return Variant::error(code);
      // A missing optional value is how automation says "nothing".
      if (v.scode == DISP_E_PARAMNOTFOUND) return Variant();
      throw SpreadsheetError(oleErrorText(v.scode));
    }
    case VT_R4: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: case VT_DECIMAL: {
      Var number;
      HRESULT hr = VariantChangeType(number.get(), const_cast<VARIANT*>(&v), 0, VT_R8);
      if (FAILED(hr)) raise(hr);
      return Variant::number((*number).dblVal);
    }
    default:
      // Arrays (a range of many cells) and objects are not cell values.
      raise(DISP_E_TYPEMISMATCH);
  }
}

// An owned IDispatch reference.
class Dispatch {
 public:
  Dispatch() = default;
  explicit Dispatch(IDispatch* p, bool addRef) : p_(p) {
    if (p_ && addRef) p_->AddRef();
  }
  ~Dispatch() { reset(); }
  Dispatch(Dispatch&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Dispatch& operator=(Dispatch&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  IDispatch* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  IDispatch* p_ = nullptr;
};

// One call by name. Arguments are given in the order of the call.
void invoke(IDispatch* object, const char* member, WORD flags, std::vector<Var>& args, VARIANT* result) {
  std::wstring name = toWide(member);
  LPOLESTR names[] = {name.data()};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (hr == DISP_E_UNKNOWNNAME) {
    char text[160];
    std::snprintf(text, sizeof text, "Method '%s' not supported by automation object", member);
    throw SpreadsheetError(text);
  }
  if (FAILED(hr)) raise(hr);

  // DISPPARAMS carries the arguments last first.
  std::vector<VARIANT> reversed;
  reversed.reserve(args.size());
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(**it);
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{};
  params.rgvarg = reversed.empty() ? nullptr : reversed.data();
  params.cArgs = static_cast<UINT>(reversed.size());
  if (flags & DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  EXCEPINFO excep{};
  UINT argErr = 0;
  hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &excep, &argErr);
  if (hr == DISP_E_EXCEPTION) {
    if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
    std::string description = bstrToUtf8(excep.bstrDescription);
    HRESULT code = excep.scode ? excep.scode : (excep.wCode ? MAKE_HRESULT(1, FACILITY_ITF, excep.wCode) : hr);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    while (!description.empty() && static_cast<unsigned char>(description.back()) <= ' ') description.pop_back();
    // An exception without a description would show an empty box: the code's text says more.
    if (description.empty()) raise(code);
    throw SpreadsheetError(description);
  }
  if (FAILED(hr)) raise(hr);
}

// Member that yields an object (a property with or without arguments, or a method).
Dispatch getObject(IDispatch* object, const char* member, std::vector<Var> args = {}) {
  Var result;
  invoke(object, member, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, result.get());
  VARIANT& v = *result.get();
  if (v.vt == VT_DISPATCH && v.pdispVal) return Dispatch(v.pdispVal, true);
  if (v.vt == (VT_DISPATCH | VT_BYREF) && v.ppdispVal && *v.ppdispVal) return Dispatch(*v.ppdispVal, true);
  throw SpreadsheetError(std::string("Приложение не вернуло объект для «") + member + "»");
}

void callMethod(IDispatch* object, const char* member, std::vector<Var> args = {}) {
  Var ignored;
  invoke(object, member, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, ignored.get());
}

Variant getValue(IDispatch* object, const char* member) {
  Var result;
  std::vector<Var> none;
  invoke(object, member, DISPATCH_METHOD | DISPATCH_PROPERTYGET, none, result.get());
  return fromVariant(*result);
}

void putValue(IDispatch* object, const char* member, Var value) {
  std::vector<Var> args;
  args.push_back(std::move(value));
  invoke(object, member, DISPATCH_PROPERTYPUT, args, nullptr);
}

std::vector<Var> argList(Var a) {
  std::vector<Var> v;
  v.push_back(std::move(a));
  return v;
}

std::vector<Var> argList(Var a, Var b) {
  std::vector<Var> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

class ExcelWorksheet : public Worksheet {
 public:
  ExcelWorksheet(Dispatch sheet, int workbook, std::string name)
      : sheet_(std::move(sheet)), workbook_(workbook), name_(std::move(name)) {}
  // Cells(row, column), then Value on that one-cell range: two calls per
  // read and two per write, none kept between them.
  Variant value(int row, int column) override {
    Dispatch cell = getObject(sheet_.get(), "Cells", argList(Var::integer(row), Var::integer(column)));
    return getValue(cell.get(), "Value");
  }
  void setValue(int row, int column, const Variant& value) override {
    Dispatch cell = getObject(sheet_.get(), "Cells", argList(Var::integer(row), Var::integer(column)));
    putValue(cell.get(), "Value", toVariant(value));
  }
  int workbook() const { return workbook_; }
  const std::string& name() const { return name_; }

 private:
  Dispatch sheet_;
  int workbook_;
  std::string name_;
};

class ExcelSpreadsheet : public Spreadsheet {
 public:
  explicit ExcelSpreadsheet(Dispatch application) : application_(std::move(application)) {
    // The instance is invisible: a prompt of its own (save changes on Close
    // or Quit, replace a file on SaveAs) would wait for a click nobody can
    // give and hang the run. Without alerts Close and Quit discard and
    // SaveAs replaces, which is what the run asks for. An object without
    // the property simply has no prompts to suppress.
    try {
      putValue(application_.get(), "DisplayAlerts", Var::boolean(false));
    } catch (const SpreadsheetError&) {
    }
  }
  ~ExcelSpreadsheet() override {
    sheets_.clear();
    // A run that ended by an error has still quit; this only keeps an
    // invisible instance from living on after an unexpected way out.
    if (application_) {
      try {
        callMethod(application_.get(), "Quit");
      } catch (const SpreadsheetError&) {
      }
    }
  }

  void openWorkbook(const std::string& path) override {
    Dispatch workbooks = getObject(app(), "Workbooks");
    callMethod(workbooks.get(), "Open", argList(Var::text(path)));
    ++open_;
  }

  Worksheet& worksheet(int workbookIndex, const std::string& name) override {
    for (auto& sheet : sheets_)
      if (sheet.workbook() == workbookIndex && equalsIgnoreCase(sheet.name(), name)) return sheet;
    // Workbooks(index) and WorkSheets(name) in one call each: the collection's
    // default member takes the argument, as the application resolves it.
    Dispatch workbook = getObject(app(), "Workbooks", argList(Var::integer(workbookIndex)));
    Dispatch sheet = getObject(workbook.get(), "WorkSheets", argList(Var::text(name)));
    sheets_.emplace_back(std::move(sheet), workbookIndex, name);
    return sheets_.back();
  }

  void closeActiveWorkbook() override {
    Dispatch workbook = getObject(app(), "ActiveWorkBook");
    callMethod(workbook.get(), "Close");
    // The active workbook is the last one opened; its sheets go with it.
    std::deque<ExcelWorksheet> kept;
    for (auto& sheet : sheets_)
      if (sheet.workbook() != open_) kept.push_back(std::move(sheet));
    sheets_ = std::move(kept);
    if (open_ > 0) --open_;
  }

  void saveActiveWorkbookAs(const std::string& path) override {
    Dispatch workbook = getObject(app(), "ActiveWorkBook");
    callMethod(workbook.get(), "SaveAs", argList(Var::text(path)));
  }

  void quit() override {
    sheets_.clear();
    Dispatch application = std::move(application_);
    if (application) callMethod(application.get(), "Quit");
  }

 private:
  IDispatch* app() {
    if (!application_) throw SpreadsheetError("Приложение Microsoft Excel уже закрыто");
    return application_.get();
  }

  ComApartment apartment_;  // before the references, so that it outlives them
  Dispatch application_;
  std::deque<ExcelWorksheet> sheets_;  // references stay valid as it grows
  int open_ = 0;
};

}  // namespace

ComApartment::ComApartment() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE: already initialised on this thread, still to be balanced.
  // RPC_E_CHANGED_MODE: the thread chose another model; use it as it is.
  initialised_ = SUCCEEDED(hr);
}

ComApartment::~ComApartment() {
  if (initialised_) CoUninitialize();
}

std::unique_ptr<Spreadsheet> startExcelSpreadsheet(const std::wstring& progId) {
  ComApartment apartment;  // for the calls below; the instance holds its own
  std::string name = toUtf8(progId.data(), progId.size());
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
  if (FAILED(hr)) {
    throw SpreadsheetError("Не удалось запустить Microsoft Excel: приложение «" + name +
                           "» не установлено на этом компьютере (" + oleErrorText(hr) + ")");
  }
  IDispatch* application = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER, IID_IDispatch,
                        reinterpret_cast<void**>(&application));
  if (FAILED(hr) || !application)
    throw SpreadsheetError("Не удалось запустить Microsoft Excel («" + name + "»): " + oleErrorText(hr));
  return std::make_unique<ExcelSpreadsheet>(Dispatch(application, false));
}

std::unique_ptr<Spreadsheet> attachExcelSpreadsheet(IDispatch* application) {
  if (!application) throw SpreadsheetError("Нет объекта приложения Microsoft Excel");
  ComApartment apartment;
  return std::make_unique<ExcelSpreadsheet>(Dispatch(application, true));
}

std::unique_ptr<SpreadsheetLauncher> makeExcelLauncher() { return std::make_unique<ExcelLauncher>(); }

}  // namespace vexa
