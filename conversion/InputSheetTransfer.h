#pragma once
// Carries the designer's inputs from the old sheet "Ввод" into the same sheet
// of a fresh template, in the fixed order of six groups.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/Variant.h"

namespace vexa {

class Worksheet;

inline constexpr const char* kInputSheetName = "Ввод";

struct CellAddress {
  int row = 0;
  int column = 0;
  friend bool operator==(const CellAddress&, const CellAddress&) = default;
};
CellAddress parseCellAddress(const std::string& a1);  // "K2" -> row 2, column 11
std::string cellName(const CellAddress& cell);        // row 2, column 11 -> "K2"
// The same for an address known when compiling (not checked).
constexpr CellAddress cellAt(std::string_view a1) {
  CellAddress out;
  std::size_t i = 0;
  while (i < a1.size() && a1[i] >= 'A' && a1[i] <= 'Z') out.column = out.column * 26 + (a1[i++] - 'A' + 1);
  while (i < a1.size() && a1[i] >= '0' && a1[i] <= '9') out.row = out.row * 10 + (a1[i++] - '0');
  return out;
}

// The single cells of "Ввод" the conversion reads or writes beside the table.
inline constexpr CellAddress kVersionCell = cellAt("A1");     // the tool's version, in the source
inline constexpr CellAddress kVesselNameCell = cellAt("B2");  // the vessel's name, in the target
inline constexpr CellAddress kE19 = cellAt("E19");            // heads group 5

// One group of the table as it applies to a source of the given version:
// the cells copied one by one, in order. E19 of an older source is not a
// copy (it receives kOldSourceE19) and is left out of group 5 here.
std::vector<CellAddress> transferGroup(int group, bool version4);  // group 1..6
inline constexpr int kTransferGroups = 6;
// A design's steps of the run's progress: a checkpoint after each group but
// the last, and one after the save.
inline constexpr int kStepsPerDesign = kTransferGroups;
inline constexpr const char* kOldSourceE19 = "Км";

// A1's text under the user's locale contains "4.".
bool isVersion4Source(Worksheet& source, const Locale& locale);

// Answers true when the run is to stop (an abort was requested).
using Checkpoint = std::function<bool()>;

struct TransferResult {
  bool completed = false;  // false: a checkpoint stopped it
  bool version4 = false;
};

// Checkpoints follow groups 1 to 5; group 6 is followed by none (the run's
// own sixth checkpoint comes after the save).
TransferResult transferInputSheet(Worksheet& source, Worksheet& target, const std::string& vesselName,
                                  const Locale& locale, const Checkpoint& checkpoint);

}  // namespace vexa
