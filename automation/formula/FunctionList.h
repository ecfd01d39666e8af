#pragma once
// The engine's function table as the developer tool shows it.
#include <string>
#include <vector>

namespace vexa::formula {

struct FunctionListing {
  int number = -1;  // in the workbook format; -1 for a function reached by name only
  std::string name;
  int minArgs = 0, maxArgs = 0;
  std::string family;  // Russian
  bool elementwise = false, isVolatile = false, lazy = false;
  bool evaluated = false;
  std::string whyNot;  // when not evaluated (Russian)
};

// Every function, by number and then the functions reached by name.
std::vector<FunctionListing> listFunctions();

}  // namespace vexa::formula
