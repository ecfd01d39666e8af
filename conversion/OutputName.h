#pragma once
// The normalised name of a converted design, its class code and vessel name,
// all read off the old workbook's file name.
#include <string>

#include "automation/Variant.h"

namespace vexa {

class Worksheet;

struct OutputName {
  std::string newFileName;  // class code, "-", year field, "-", tail
  std::string classCode;
  std::string vesselName;   // written to B2 of the new input sheet
  bool marked = false;      // the old name began with "-" or "_"
  std::string yearField;
  std::string tail;
};

// Everything that follows from the file name alone: the class code is mapped
// (Cyrillic look-alikes to Latin) but not yet re-derived from the sheet.
OutputName splitFileName(const std::string& fileName);

// True for the codes whose class is decided by the design's own figures.
bool classFromFigures(const std::string& classCode);

// "CA", "CL" or "CS" re-derived from C21 and C4 of the old input sheet, read
// as four-decimal fixed point. Throws VariantError for a cell whose text is
// not a number.
std::string classByFigures(const std::string& classCode, Worksheet& sourceSheet, const Locale& locale);

// The whole derivation; the sheet is read only for the codes above.
OutputName deriveOutputName(const std::string& fileName, Worksheet& sourceSheet, const Locale& locale);

}  // namespace vexa
