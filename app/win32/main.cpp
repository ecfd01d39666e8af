// vexaconv-gui for Windows: the converter's window with the native controls.
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "app/form/MainVexaConv.h"
#include "app/win32/Win32Form.h"
#include "automation/excel/ExcelSpreadsheet.h"

namespace {

std::string executablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n < buffer.size()) return vexa::win32::utf8(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  // COM first, single-threaded, for the window's thread; static so that
  // ending the program at once (exit) still uninitialises it.
  static vexa::ComApartment com;
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

  static vexa::win32::Win32Form view(instance);
  static vexa::form::MainVexaConv form(view, vexa::localFileSystem(), vexa::form::conversionRun(), executablePath());
  view.create(form);
  // Without the template the start-up check has told the user and ended the
  // program; the window is never shown.
  if (!form.FormCreate()) return 0;
  view.show(show);
  return view.messageLoop();
}
