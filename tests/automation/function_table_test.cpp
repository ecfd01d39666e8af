// The function table itself: one row per number and per name, counts that
// a formula can have, a reason beside every function not evaluated, and
// numbers, names and fixed argument counts as an independent writer of the
// format (xlwt) has them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "automation/formula/FunctionList.h"

namespace vexa::formula {
namespace {

struct Peer {
  int number, minArgs, maxArgs;
};

// name -> row of xlwt's table; empty when xlwt cannot be run.
std::map<std::string, Peer> xlwtTable() {
  std::map<std::string, Peer> out;
  const std::string command =
      std::string(VEXA_PYTHON) + " '" + VEXA_SOURCE_DIR + "/tests/automation/xlwt_function_table.py'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char line[256];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::istringstream in(line);
    std::string name;
    Peer p{};
    if (in >> p.number >> name >> p.minArgs >> p.maxArgs) out[name] = p;
  }
  return out;
}

TEST(FunctionTable, OneRowPerNumberAndName) {
  std::set<int> numbers;
  std::set<std::string> names;
  int evaluated = 0;
  for (const FunctionListing& f : listFunctions()) {
    SCOPED_TRACE(f.name);
    if (f.number >= 0) {
      EXPECT_TRUE(numbers.insert(f.number).second) << "number " << f.number << " twice";
    }
    EXPECT_TRUE(names.insert(f.name).second) << "name twice";
    EXPECT_LE(f.minArgs, f.maxArgs);
    // 30 arguments at most; a call by name spends one on the name.
    EXPECT_LE(f.maxArgs, f.number < 0 ? 29 : 30);
    EXPECT_NE(f.evaluated, !f.whyNot.empty()) << "a reason exactly when not evaluated";
    evaluated += f.evaluated;
  }
  // The whole built-in table of the format is there (0-379, a few numbers unused).
  EXPECT_GE(numbers.size(), 360u);
  EXPECT_GE(evaluated, 280);
}

TEST(FunctionTable, AgreesWithAnIndependentWriter) {
  const auto peer = xlwtTable();
  if (peer.empty()) GTEST_SKIP() << "xlwt's table could not be read (python3-xlwt)";
  std::map<std::string, FunctionListing> ours;
  for (const FunctionListing& f : listFunctions()) ours[f.name] = f;
  // Where the counts differ from xlwt's on purpose: IF with one argument (in
  // names and macro sheets) and FIXED without its decimals, as the format's
  // documentation allows; IMPRODUCT of up to 29 numbers, as the application
  // takes it; EOMONTH always with its months, as the application requires.
  const std::set<std::string> differ = {"IF", "FIXED", "IMPRODUCT", "EOMONTH"};
  for (const auto& [name, p] : peer) {
    SCOPED_TRACE(name);
    auto it = ours.find(name);
    if (it == ours.end()) {
      ADD_FAILURE() << "missing from the table";
      continue;
    }
    const FunctionListing& f = it->second;
    EXPECT_EQ(f.number, p.number);
    if (differ.count(name)) continue;
    // Functions of a fixed count are stored without one: those above all
    // must agree.
    EXPECT_EQ(f.minArgs, p.minArgs);
    EXPECT_EQ(f.maxArgs, p.maxArgs);
  }
}

}  // namespace
}  // namespace vexa::formula
