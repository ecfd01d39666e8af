#include "conversion/InputSheetTransfer.h"

#include <stdexcept>

#include "automation/Spreadsheet.h"

namespace vexa {
namespace {

// The cells of each group, in the order they are copied. "P5..P8" are the
// version-4 cells of group 2; "E19" heads group 5.
const char* const kGroup1[] = {"K2", "B3", "G3", "H2", "C4", "C5", "C6", "C7"};
const char* const kGroup2Head[] = {"I4", "I5", "I6", "I7"};
const char* const kGroup2Version4[] = {"P5", "P6", "P7", "P8"};
const char* const kGroup2Rest[] = {"M9", "P9", "M11", "M12", "O12", "C9", "D9", "E9", "F9",
                                   "G9", "H9", "I9", "J9", "K9"};
const char* const kGroup3[] = {"C10", "D10", "E10", "F10", "G10", "H10", "I10", "J10", "K10",
                               "C11", "D11", "E11", "F11", "G11", "H11", "I11", "J11", "K11",
                               "C12", "E12", "F12", "G12", "H12", "I12", "J12", "K12"};
const char* const kGroup4[] = {"C13", "E13", "F13", "G13", "H13", "I13", "J13", "K13",
                               "C15", "E15", "F15", "G15", "H15", "C16", "E16", "F16",
                               "G16", "H16", "C18", "E18", "G18", "H18", "I18", "J16"};
const char* const kGroup5Rest[] = {"C21", "H21", "G22", "C23", "H23", "G24", "C25", "H25", "C26", "H26",
                                   "C27", "H27", "C28", "G28", "C29", "G29", "C30", "G30", "K28", "K29",
                                   "K30", "C32", "I32", "J32", "K32", "C33", "K20", "K22", "J24"};
const char* const kGroup6[] = {"Q23", "Q24", "Q25", "Q26", "Q27", "Q28", "Q30", "Q31", "Q32",
                               "R23", "R24", "R25", "R26", "R28", "R29", "R30", "R31", "R32"};

template <std::size_t N>
void append(std::vector<CellAddress>& out, const char* const (&cells)[N]) {
  for (const char* c : cells) out.push_back(parseCellAddress(c));
}

void copyCells(Worksheet& source, Worksheet& target, const std::vector<CellAddress>& cells) {
  // One read and at once one write per cell: no value is converted, and a
  // formula of the source arrives as its result.
  for (const CellAddress& c : cells) target.setValue(c.row, c.column, source.value(c.row, c.column));
}

}  // namespace

CellAddress parseCellAddress(const std::string& a1) {
  std::size_t i = 0;
  while (i < a1.size() && a1[i] >= 'A' && a1[i] <= 'Z') ++i;
  while (i < a1.size() && a1[i] >= '0' && a1[i] <= '9') ++i;
  const CellAddress out = cellAt(a1);
  if (i != a1.size() || out.row == 0 || out.column == 0) throw std::invalid_argument("cell address " + a1);
  return out;
}

std::string cellName(const CellAddress& cell) {
  std::string letters;
  for (int c = cell.column; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), char('A' + (c - 1) % 26));
  return letters + std::to_string(cell.row);
}

std::vector<CellAddress> transferGroup(int group, bool version4) {
  std::vector<CellAddress> out;
  switch (group) {
    case 1: append(out, kGroup1); break;
    case 2:
      append(out, kGroup2Head);
      if (version4) append(out, kGroup2Version4);
      append(out, kGroup2Rest);
      break;
    case 3: append(out, kGroup3); break;
    case 4: append(out, kGroup4); break;
    case 5:
      if (version4) out.push_back(kE19);
      append(out, kGroup5Rest);
      break;
    case 6: append(out, kGroup6); break;
    default: throw std::invalid_argument("transfer group " + std::to_string(group));
  }
  return out;
}

bool isVersion4Source(Worksheet& source, const Locale& locale) {
  // The platform's variant-to-text: under a decimal comma a numeric 4.03
  // reads "4,03" and does not count; the old tool behaved so.
  return source.value(kVersionCell.row, kVersionCell.column).toText(locale).find("4.") != std::string::npos;
}

TransferResult transferInputSheet(Worksheet& source, Worksheet& target, const std::string& vesselName,
                                  const Locale& locale, const Checkpoint& checkpoint) {
  TransferResult result;
  result.version4 = isVersion4Source(source, locale);
  target.setValue(kVesselNameCell.row, kVesselNameCell.column, Variant::text(vesselName));
  for (int group = 1; group <= kTransferGroups; ++group) {
    // E19 of an older source is never read: it gets the text the 4.03
    // layout expects there.
    if (group == 5 && !result.version4) target.setValue(kE19.row, kE19.column, Variant::text(kOldSourceE19));
    copyCells(source, target, transferGroup(group, result.version4));
    if (group < kTransferGroups && checkpoint()) return result;
  }
  result.completed = true;
  return result;
}

}  // namespace vexa
