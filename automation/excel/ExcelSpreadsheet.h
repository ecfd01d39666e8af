#pragma once
// Microsoft Excel as the spreadsheet, driven over OLE automation. Windows only.
#ifdef _WIN32
#include <memory>
#include <string>

#include "automation/Spreadsheet.h"

struct IDispatch;

namespace vexa {

inline constexpr const wchar_t* kExcelProgId = L"Excel.Application";

// COM for the calling thread, single-threaded apartment, for the life of the
// object. Program entries hold one on the window's thread; each Excel
// instance holds one of its own too, so that a caller that forgot still works.
class ComApartment {
 public:
  ComApartment();
  ~ComApartment();
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool initialised_ = false;
};

// Starts the application registered under the ProgID (CLSIDFromProgID, then
// CoCreateInstance). Raises SpreadsheetError in Russian when it is not installed.
std::unique_ptr<Spreadsheet> startExcelSpreadsheet(const std::wstring& progId = kExcelProgId);

// Drives an application object that already exists (tests hand in their own);
// takes a reference of its own.
std::unique_ptr<Spreadsheet> attachExcelSpreadsheet(IDispatch* application);

// The launcher behind `--engine excel`: one Excel instance per run.
class ExcelLauncher : public SpreadsheetLauncher {
 public:
  std::unique_ptr<Spreadsheet> start() override { return startExcelSpreadsheet(kExcelProgId); }
};
std::unique_ptr<SpreadsheetLauncher> makeExcelLauncher();

}  // namespace vexa
#endif
