#pragma once
// How a path of the program (UTF-8) reaches the Win32 calls: UTF-16, and
// past MAX_PATH in the "\\?\" form that lifts the limit, made full and
// normalised first since that form is taken literally.
#ifdef _WIN32
#include <string>

namespace vexa {

std::wstring windowsPath(const std::string& utf8);

}  // namespace vexa
#endif
