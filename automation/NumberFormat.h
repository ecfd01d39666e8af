#pragma once
// What a number format's code says about the value it shows, decided once
// for the workbook (which cells hold dates) and for formatting values (TEXT).
#include <string_view>

namespace vexa {

// A number format shows a date or time when it holds a date or time code
// (y m d h s, an elapsed [h] [mm] [ss]) outside quoted text, escapes and
// bracketed sections ([Red], [$-419]); its positive section decides. Digit
// placeholders do not make it a number: mm:ss.0 is a time with tenths of a
// second.
bool isDateFormat(std::string_view code);

}  // namespace vexa
