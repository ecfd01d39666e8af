// The user's number conventions on Windows: the regional settings, as the
// platform's own variant conversions take them. Elsewhere automation/Variant.cpp
// reads the environment.
#ifdef _WIN32
#include <windows.h>

#include <string>

#include "automation/Variant.h"

namespace vexa {
namespace {

void read(LCTYPE type, std::string& into) {
  wchar_t text[16];
  int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, text, 16);
  if (n <= 1) return;  // keeps the default
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, n - 1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, n - 1, s.data(), bytes, nullptr, nullptr);
  into = s;
}

}  // namespace

Locale Locale::system() {
  Locale locale = english();
  read(LOCALE_SDECIMAL, locale.decimalSeparator);
  read(LOCALE_STHOUSAND, locale.thousandsSeparator);
  read(LOCALE_SLIST, locale.listSeparator);
  return locale;
}

}  // namespace vexa
#endif
