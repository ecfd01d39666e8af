#pragma once
// A sheet's grid in both formats the engine reads and writes (Excel 5.0/95
// and 97-2003): the rows and columns a cell may be in.
namespace vexa {

inline constexpr int kSheetRows = 65536;
inline constexpr int kSheetColumns = 256;

}  // namespace vexa
