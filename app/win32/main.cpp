// vexaconv-gui for Windows: the converter's window with the native controls.
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "app/form/MainVexaConv.h"
#include "app/win32/Win32Form.h"
#include "automation/Spreadsheet.h"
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

// The user's number conventions come from the regional settings here, not
// from the environment variables that Locale::system() reads elsewhere.
vexa::Locale windowsLocale() {
  vexa::Locale locale;
  auto read = [](LCTYPE type, std::string& into) {
    wchar_t text[16];
    int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, text, 16);
    if (n > 1) into = vexa::win32::utf8(std::wstring(text, static_cast<std::size_t>(n - 1)));
  };
  read(LOCALE_SDECIMAL, locale.decimalSeparator);
  read(LOCALE_STHOUSAND, locale.thousandsSeparator);
  read(LOCALE_SLIST, locale.listSeparator);
  return locale;
}

// The embedded engine, as in the window of every platform.
vexa::form::RunFunction windowsRun() {
  return [](const vexa::RunRequest& request, vexa::RunHost& host) {
    vexa::FileSystem& files = vexa::localFileSystem();
    vexa::Locale locale = windowsLocale();
    vexa::EmbeddedLauncher launcher(files, locale);
    return vexa::runConversion(request, host, launcher, files, locale);
  };
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  // COM first, single-threaded, for the window's thread; static so that
  // ending the program at once (exit) still uninitialises it.
  static vexa::ComApartment com;
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

  static vexa::win32::Win32Form view(instance);
  static vexa::form::MainVexaConv form(view, vexa::localFileSystem(), windowsRun(), executablePath());
  view.create(form);
  // Without the template the start-up check has told the user and ended the
  // program; the window is never shown.
  if (!form.FormCreate()) return 0;
  view.show(show);
  return view.messageLoop();
}
