// The function table: every family's rows, found by number and by name, and
// the calls through it.
#include <algorithm>
#include <unordered_map>

#include "automation/formula/CaseMapping.h"
#include "automation/formula/FunctionList.h"
#include "automation/formula/functions/Library.h"

namespace vexa::formula::detail {

namespace {

// Three views over the same rows. The vectors and the map hold pointers into the tables the family
// functions return, so those tables must outlive this index and must not be reallocated.
struct Index {
  std::vector<const FunctionInfo*> all;
  std::vector<const FunctionInfo*> byNumber;
  std::unordered_map<std::string, const FunctionInfo*> byName;
  Index() {
    for (auto family : {mathematicsFunctions, textFunctions, logicFunctions, dateTimeFunctions, lookupFunctions,
                        statisticsFunctions, financeFunctions, engineeringFunctions, databaseFunctions,
                        informationFunctions, notEvaluatedFunctions})
      for (const FunctionInfo& f : family()) all.push_back(&f);
    // Numbered functions come first in ascending order, negative numbers after them; equal numbers
    // are ordered by name. The two lookups filled below depend on this order when rows collide.
    std::sort(all.begin(), all.end(), [](const FunctionInfo* a, const FunctionInfo* b) {
      if ((a->number < 0) != (b->number < 0)) return b->number < 0;
      if (a->number != b->number) return a->number < b->number;
      return std::string_view(a->name) < b->name;
    });
    for (const FunctionInfo* f : all) {
      if (f->number >= 0) {
        // Numbers may have gaps, so the vector grows to the number itself and the skipped slots
        // stay null. With rows numbered 0 and 4, slots 1 to 3 answer nullptr. If two rows share a
        // number, the one whose name sorts first keeps the slot.
        if (byNumber.size() <= static_cast<size_t>(f->number)) byNumber.resize(f->number + 1, nullptr);
        if (!byNumber[f->number]) byNumber[f->number] = f;
      }
      // emplace leaves an existing key alone, so a numbered row wins over a row of the same name
      // without a number.
      byName.emplace(f->name, f);
    }
  }
};

// Built on the first call and only read afterwards; the language makes that first construction
// happen once even with several threads.
const Index& index() {
  static const Index table;
  return table;
}

// Element-wise application over array arguments.
Val mapScalar(const FunctionInfo& f, std::vector<Val>& args, Context& cx) {
  bool anyArray = false;
  for (Val& v : args) {
    // A reference to one cell is read as a scalar even in an array formula; only larger ones
    // become arrays there. Otherwise the reference is reduced to one value by implicit
    // intersection. The converted values replace the caller's arguments.
    if (v.isRef() && (v.arrayClass || cx.inArrayFormula()) && !(v.ref->size() == 1 && (*v.ref)[0].single()))
      v = toArrayVal(cx, v);
    else if (v.isRef())
      v = deref(cx, v);
    if (v.isArr()) anyArray = true;
  }
  if (!anyArray) {
    Call call{args, cx, f.number};
    return f.eval(call);
  }
  // Rows and columns are maximised separately, so a 3x1 and a 1x4 argument give a 3x4 result.
  int rows = 1, cols = 1;
  for (const Val& v : args)
    if (v.isArr()) rows = std::max(rows, v.arr->rows), cols = std::max(cols, v.arr->cols);
  Array out;
  out.rows = rows, out.cols = cols;
  std::vector<Val> one;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      one.clear();
      bool outside = false;
      for (const Val& v : args) {
        if (!v.isArr()) { one.push_back(v); continue; }
        // An argument with a single row or column is repeated along that direction. A larger one
        // that is still too short leaves the position without a value: 2x1 beside 3x1 gives #N/A
        // in the third row.
        int i = v.arr->rows == 1 ? 0 : r, j = v.arr->cols == 1 ? 0 : c;
        if (i >= v.arr->rows || j >= v.arr->cols) { outside = true; break; }
        one.push_back(v.arr->at(i, j));
      }
      Call call{one, cx, f.number};
      // When a position is outside, the argument list is incomplete, so the function is not called
      // for it.
      out.v.push_back(outside ? errNA() : f.eval(call));
    }
  return Val::array(std::move(out));
}

// The one gate for calls by number and by name. The null test comes first because both lookups
// return nullptr for an unknown function. Functions that are not elementwise receive references
// and arrays unconverted.
Val call(const FunctionInfo* f, std::vector<Val>& args, Context& cx) {
  if (!f || !f->eval) return Val::err(ErrorCode::Name);
  if (args.size() < f->minArgs || args.size() > f->maxArgs) return errV();
  if (f->flags & kElementwise) return mapScalar(*f, args, cx);
  Call c{args, cx, f->number};
  return f->eval(c);
}

}  // namespace

const char* familyName(Family f) {
  switch (f) {
    case Family::Mathematics: return "математические";
    case Family::Text: return "текстовые";
    case Family::Logic: return "логические";
    case Family::DateTime: return "дата и время";
    case Family::Lookup: return "ссылки и массивы";
    case Family::Statistics: return "статистические";
    case Family::Finance: return "финансовые";
    case Family::Engineering: return "инженерные";
    case Family::Database: return "базы данных";
    case Family::Information: return "информационные";
    case Family::Macro: return "макросы";
    case Family::External: return "внешние данные";
  }
  return "";
}

const std::vector<const FunctionInfo*>& functionTable() { return index().all; }

// nullptr for a negative number, one past the table's end, or a gap in the numbering.
const FunctionInfo* functionByNumber(int number) {
  const auto& t = index().byNumber;
  return number >= 0 && static_cast<size_t>(number) < t.size() ? t[number] : nullptr;
}

// The map is case-sensitive, so the name must already be upper-case. A name with the future prefix
// and the same name without it reach the same row.
const FunctionInfo* functionByName(std::string_view upperName) {
  if (upperName.substr(0, kFuturePrefix.size()) == kFuturePrefix) upperName.remove_prefix(kFuturePrefix.size());
  const auto& m = index().byName;
  auto it = m.find(std::string(upperName));
  return it == m.end() ? nullptr : it->second;
}

bool knownFunction(int fn) {
  const FunctionInfo* f = functionByNumber(fn);
  return f && f->eval;
}

bool volatileFunction(int fn) {
  const FunctionInfo* f = functionByNumber(fn);
  return f && (f->flags & kVolatile);
}

bool takesValues(int fn) {
  const FunctionInfo* f = functionByNumber(fn);
  return f && (f->flags & kElementwise);
}

// -1 covers both an unknown number and a function whose argument count varies.
int fixedArgCount(int fn) {
  const FunctionInfo* f = functionByNumber(fn);
  return f && f->minArgs == f->maxArgs ? f->minArgs : -1;
}

std::string whyNotEvaluated(int fn, int argc) {
  const FunctionInfo* f = functionByNumber(fn);
  if (!f) return argc < 0 ? "неизвестная функция (код " + std::to_string(fn) + ")" : std::string();
  // A row without an eval must carry a why text, since a null pointer cannot be appended to a
  // string.
  if (!f->eval) return std::string("функция ") + f->name + ": " + f->why;
  // A negative argc also ends here for a function that is evaluated, as it is below any minimum.
  if (argc < f->minArgs || argc > f->maxArgs) return std::string("функция ") + f->name + " с иным числом аргументов";
  return {};
}

namespace {

// A function name of the workbook that neither its VBA project nor a macro
// sheet defines, and that is not a later version's function (those carry the
// future prefix and are known to the application that wrote them).
bool definedByNothing(const DefinedName* n) {
  if (!n || !n->isFunction || n->inVbaProject || !n->rgce.empty()) return false;
  const std::string upper = upperText(n->name);
  return upper.compare(0, kFuturePrefix.size(), kFuturePrefix) != 0;
}

}  // namespace

std::string whyNamedNotEvaluated(const std::string& upperName, int argc, const DefinedName* defined) {
  const FunctionInfo* f = functionByName(upperName);
  std::string_view shown = upperName;
  if (shown.substr(0, kFuturePrefix.size()) == kFuturePrefix) shown.remove_prefix(kFuturePrefix.size());
  const std::string label = "функция " + std::string(shown);
  // An empty reason lets the call go ahead, and it then yields #NAME?. With no workbook name
  // given, the function is reported as not evaluated instead.
  if (!f) return definedByNothing(defined) ? std::string() : label;
  if (!f->eval) return label + ": " + f->why;
  if (argc < f->minArgs || argc > f->maxArgs) return label + " с иным числом аргументов";
  return {};
}

bool knownNamedFunction(const std::string& upperName) {
  const FunctionInfo* f = functionByName(upperName);
  return f && f->eval;
}

bool volatileNamedFunction(const std::string& upperName) {
  const FunctionInfo* f = functionByName(upperName);
  return f && (f->flags & kVolatile);
}

Val callFunction(int fn, std::vector<Val>& args, Context& cx) { return call(functionByNumber(fn), args, cx); }

Val callNamedFunction(const std::string& upperName, std::vector<Val>& args, Context& cx) {
  return call(functionByName(upperName), args, cx);
}

}  // namespace vexa::formula::detail

namespace vexa::formula {

std::vector<FunctionListing> listFunctions() {
  std::vector<FunctionListing> out;
  for (const detail::FunctionInfo* f : detail::functionTable()) {
    FunctionListing l;
    l.number = f->number;
    l.name = f->name;
    l.minArgs = f->minArgs, l.maxArgs = f->maxArgs;
    l.family = detail::familyName(f->family);
    l.elementwise = f->flags & detail::kElementwise;
    l.isVolatile = f->flags & detail::kVolatile;
    l.lazy = f->flags & detail::kLazy;
    l.evaluated = f->eval != nullptr;
    // Rows that are evaluated may have no why text, and a string cannot be assigned from null.
    if (f->why) l.whyNot = f->why;
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace vexa::formula
