#pragma once
// The matrix functions: MMULT, MINVERSE, MDETERM, FREQUENCY, LINEST, LOGEST.
#include <span>
#include <vector>

#include "automation/formula/Internal.h"

namespace vexa::formula::detail {

struct MatrixFunction {
  int number;  // in the workbook format's function table
  const char* name;
  int minArgs, maxArgs;
  Val (*evaluate)(Context& cx, std::vector<Val>& args);
};
// Every one of them, for the function table.
std::span<const MatrixFunction> matrixFunctions();

// Whether `fn` (the workbook format's function number) is one of them.
bool matrixFunction(int fn);
// Arguments evaluated as the tokens ask (references, arrays or values); the
// result is an array, or an error.
Val callMatrixFunction(int fn, std::vector<Val>& args, Context& cx);

}  // namespace vexa::formula::detail
