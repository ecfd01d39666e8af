// The formula tokens of the workbook format: their opcodes and the bits and
// kinds inside them, named once for everything that reads token arrays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::formula::ptg {

// Tokens without a class (below kClassedBase).
inline constexpr std::uint8_t Exp = 0x01,  // member of a shared or array formula
    Tbl = 0x02,                            // member of a data table
    Add = 0x03,                            // first of the binary operators, in Op's order
    Range = 0x11,                          // last of them
    UPlus = 0x12, UMinus = 0x13, Percent = 0x14, Paren = 0x15, MissArg = 0x16, Str = 0x17, Extend = 0x18,
    Attr = 0x19, Err = 0x1C, Bool = 0x1D, Int = 0x1E, Num = 0x1F;

// Classed tokens: bits 5 and 6 hold the class, the rest names the token;
// each is named here in its reference class form (class bits 01).
inline constexpr std::uint8_t kClassedBase = 0x20;
inline constexpr std::uint8_t kIdMask = 0x1F;
inline constexpr int kClassShift = 5;
inline constexpr std::uint8_t kClassMask = 3;
inline constexpr int kClassRef = 1, kClassValue = 2;  // the third, 3, is the array class
inline constexpr std::uint8_t Array = 0x20, Func = 0x21, FuncVar = 0x22, Name = 0x23, Ref = 0x24, Area = 0x25,
                              MemArea = 0x26, MemErr = 0x27, MemNoMem = 0x28, MemFunc = 0x29, RefErr = 0x2A,
                              AreaErr = 0x2B, RefN = 0x2C, AreaN = 0x2D, MemAreaN = 0x2E, MemNoMemN = 0x2F,
                              NameX = 0x39, Ref3d = 0x3A, Area3d = 0x3B, RefErr3d = 0x3C, AreaErr3d = 0x3D;

// Bits of PtgAttr's first byte.
namespace attr {
inline constexpr std::uint8_t Volatile = 0x01, If = 0x02, Choose = 0x04, Goto = 0x08, Sum = 0x10, Space = 0x40;
}

// PtgFuncVar: the argument count's low bits, and the mark of a macro command
// in the function number.
inline constexpr std::uint8_t kArgCountMask = 0x7F;
inline constexpr std::uint16_t kCommandBit = 0x8000, kFunctionMask = 0x7FFF;

// A cell reference's row or column word: the relative flags and the rest.
// BIFF8 keeps the flags in the column word (14 bits of column), BIFF5 in
// the row word (14 bits of row).
inline constexpr std::uint16_t kRowRelative = 0x8000, kColumnRelative = 0x4000, kAddressMask = 0x3FFF;
// The sign of a BIFF5 14-bit row offset, and the span it wraps around.
inline constexpr int kBiff5RowSign = 0x2000, kBiff5RowSpan = 0x4000;

// The kinds of the values of an array constant (after the token array).
namespace arrayValue {
inline constexpr std::uint8_t Empty = 0x00, Number = 0x01, Text = 0x02, Boolean = 0x04, Error = 0x10;
}

// Sizes of what tokens hold beside their opcode, where the engine passes over it.
inline constexpr std::size_t kArrayReserved = 7;       // PtgArray's unused bytes
inline constexpr std::size_t kMemSize = 6;             // PtgMem*: reserved word and subexpression size
inline constexpr std::size_t kMemSmallSize = 2;        // PtgMemFunc and the N forms
inline constexpr std::size_t kBiff8RangeSize = 8, kBiff5RangeSize = 6;  // a cached range of PtgMemArea
inline constexpr std::size_t kBiff8RefSize = 4, kBiff5RefSize = 3;       // a cell reference
inline constexpr std::size_t kBiff8AreaSize = 8, kBiff5AreaSize = 6;     // an area reference
inline constexpr std::size_t kBiff8NameRest = 2, kBiff5NameRest = 12;    // PtgName after its index
inline constexpr std::size_t kBiff5SheetGap = 8;       // a BIFF5 3-D reference between its index and sheets
inline constexpr std::size_t kBiff5NameXGap = 8, kBiff5NameXRest = 12;
inline constexpr std::size_t kBiff8NameXRest = 2;
inline constexpr std::size_t kValueSize = 8;           // one value of an array constant
inline constexpr std::size_t kJumpEntry = 2;           // one offset of CHOOSE's jump table
inline constexpr std::uint16_t kNoSheet = 0xFFFF;      // BIFF5 3-D reference: the sheet is not in this workbook

}  // namespace vexa::formula::ptg
