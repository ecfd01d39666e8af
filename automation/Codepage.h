#pragma once
// Texts inside the program are UTF-8. Code page 1251 is the users' ANSI code
// page: file names of the old tool, the fleet list and 8-bit workbook texts.
#include <string>
#include <string_view>

namespace vexa {

// Windows code pages known to the engine (1250-1258, 874, 437, 850, 866 ...);
// unknown code pages are read as Latin-1.
std::u32string decodeCodepage(std::string_view bytes, int codepage);
std::string encodeCodepage(std::u32string_view text, int codepage, char replacement = '?');

std::u32string utf8ToU32(std::string_view utf8);
std::string u32ToUtf8(std::u32string_view text);
void appendUtf8(std::string& out, char32_t c);

// 1251 convenience: UTF-8 <-> code page bytes; characters 1251 lacks become '?'.
std::string utf8ToCp1251(std::string_view utf8);
std::string cp1251ToUtf8(std::string_view bytes);

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, surrogates or code points past U+10FFFF.
bool isValidUtf8(std::string_view bytes);
// A file name as text: itself when it is UTF-8, otherwise read as code page
// 1251 (names of old Windows media, unpacked or mounted without conversion).
std::string fileNameText(std::string_view name);
// The same for each part of a path between separators ('/' or '\\').
std::string pathText(std::string_view path);

// Upper- and lower-casing by the ANSI rules of code page 1251: Latin and every
// Cyrillic letter the code page holds; other characters are left alone.
char32_t upperCp1251(char32_t c);
char32_t lowerCp1251(char32_t c);
std::string upperCp1251(std::string_view utf8);
// Case-insensitive comparison as the spreadsheet application matches sheet names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace vexa
