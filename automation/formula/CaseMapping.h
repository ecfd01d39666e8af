#pragma once
// The case of every letter, as the application maps it in UPPER, LOWER,
// PROPER and in comparing texts: one letter to one letter (the simple
// mapping of the Unicode data; "ß" stays itself).
#include <string>

namespace vexa::formula {

char32_t upperLetter(char32_t c);
char32_t lowerLetter(char32_t c);
// A letter of any script (PROPER capitalises what follows anything else).
bool isAlphabetic(char32_t c);
// Texts in the application's order: letters by their base letter first
// ("ä" between "a" and "b"), case ignored, then accents by code point.
int compareTexts(const std::u32string& upperA, const std::u32string& upperB);
std::string upperText(const std::string& utf8);
std::string lowerText(const std::string& utf8);

}  // namespace vexa::formula
