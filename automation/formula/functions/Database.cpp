// Database functions: a list with a header row, a field, and a criteria
// range whose rows are alternatives and whose cells in a row must all hold.
#include "automation/formula/functions/Library.h"

namespace vexa::formula::detail {
namespace {

// The values of the field in the rows the criteria pick; false with `err`
// set when the arguments are no database.
bool picked(Call& c, bool fieldOptional, std::vector<Val>& out, Val& err) {
  if (!c.a[0].isRef() || !c.a[2].isRef()) { err = errV(); return false; }
  Val db = toArrayVal(c.cx, c.a[0]), cr = toArrayVal(c.cx, c.a[2]);
  if (db.isErr()) { err = db; return false; }
  if (cr.isErr()) { err = cr; return false; }
  const Array& d = *db.arr;
  const Array& k = *cr.arr;
  if (d.rows < 1 || k.rows < 1) { err = errV(); return false; }
  // Headers match as the texts they show, in any case: a number 2 and a text "2" alike.
  auto shown = [&](const Val& v) -> std::u32string {
    if (v.isEmpty() || v.isErr()) return U"\x01";  // matches nothing
    Val t = toText(v, c.loc());
    return t.isErr() ? U"\x01" : foldCase(t.s);
  };
  auto column = [&](const Val& header) -> int {
    const std::u32string h = shown(header);
    if (h == U"\x01") return -1;
    for (int j = 0; j < d.cols; ++j)
      if (shown(d.at(0, j)) == h) return j;
    return -1;
  };
  int field = -1;
  Val fv = deref(c.cx, c.a[1]);
  if (fv.isErr()) { err = fv; return false; }
  if (fv.isNum()) field = clampInt(fv.n) - 1;
  else if (fv.isStr()) field = column(fv);
  else if (!(fv.isEmpty() || fv.isMissing()) || !fieldOptional) { err = errV(); return false; }
  if ((fv.isNum() || fv.isStr()) && (field < 0 || field >= d.cols)) { err = errV(); return false; }
  std::vector<std::vector<std::pair<int, Criterion>>> alternatives;
  for (int r = 1; r < k.rows; ++r) {
    std::vector<std::pair<int, Criterion>> one;
    for (int j = 0; j < k.cols; ++j) {
      const Val& v = k.at(r, j);
      if (v.isEmpty()) continue;
      int col = column(k.at(0, j));
      if (col < 0 && (v.isBool() || v.isErr())) {
        // A formula's result under a header that names no field: the
        // application computes such criteria for every row.
        c.cx.unsupported("вычисляемое условие базы данных");
        err = errV();
        return false;
      }
      one.push_back({col, makeCriterion(v, c.loc(), true)});  // no field: holds for no row
    }
    alternatives.push_back(std::move(one));
  }
  for (int r = 1; r < d.rows; ++r) {
    bool any = alternatives.empty();
    for (const auto& alt : alternatives) {
      bool all = true;
      for (const auto& [col, crit] : alt) all = all && col >= 0 && matches(crit, d.at(r, col));
      if (all) { any = true; break; }
    }
    if (any) out.push_back(field >= 0 ? d.at(r, field) : Val::num(1));
  }
  return true;
}

// The D functions that aggregate the picked values as the function of that name.
template <const char* Aggregate>
Val over(Call& c) {
  std::vector<Val> values;
  Val e;
  if (!picked(c, false, values, e)) return e;
  Array column;
  column.rows = static_cast<int>(values.size()), column.cols = 1;
  column.v = std::move(values);
  if (column.rows == 0) column.rows = 1, column.v.push_back(Val());
  std::vector<Val> one{Val::array(std::move(column))};
  return callNamedFunction(Aggregate, one, c.cx);
}

Val dcountFn(Call& c) {
  std::vector<Val> values;
  Val e;
  if (!picked(c, true, values, e)) return e;
  double n = 0;
  for (const Val& v : values) n += v.isNum() ? 1 : 0;
  return Val::num(n);
}

Val dcountAFn(Call& c) {
  std::vector<Val> values;
  Val e;
  if (!picked(c, true, values, e)) return e;
  double n = 0;
  for (const Val& v : values) n += v.isEmpty() ? 0 : 1;
  return Val::num(n);
}

// DGET: the one value the picked rows hold; their empty cells do not count.
Val dgetFn(Call& c) {
  std::vector<Val> values;
  Val e;
  if (!picked(c, false, values, e)) return e;
  const Val* found = nullptr;
  for (const Val& v : values) {
    if (v.isEmpty() || (v.isStr() && v.s.empty())) continue;
    if (found) return errNum();
    found = &v;
  }
  return found ? *found : errV();
}

constexpr char kSum[] = "SUM", kAverage[] = "AVERAGE", kMin[] = "MIN", kMax[] = "MAX", kStdev[] = "STDEV",
               kVar[] = "VAR", kProduct[] = "PRODUCT", kStdevp[] = "STDEVP", kVarp[] = "VARP";
constexpr Family B = Family::Database;

const FunctionInfo kRows[] = {
    {40, "DCOUNT", 3, 3, B, 0, dcountFn, nullptr},
    {41, "DSUM", 3, 3, B, 0, over<kSum>, nullptr},
    {42, "DAVERAGE", 3, 3, B, 0, over<kAverage>, nullptr},
    {43, "DMIN", 3, 3, B, 0, over<kMin>, nullptr},
    {44, "DMAX", 3, 3, B, 0, over<kMax>, nullptr},
    {45, "DSTDEV", 3, 3, B, 0, over<kStdev>, nullptr},
    {47, "DVAR", 3, 3, B, 0, over<kVar>, nullptr},
    {189, "DPRODUCT", 3, 3, B, 0, over<kProduct>, nullptr},
    {195, "DSTDEVP", 3, 3, B, 0, over<kStdevp>, nullptr},
    {196, "DVARP", 3, 3, B, 0, over<kVarp>, nullptr},
    {199, "DCOUNTA", 3, 3, B, 0, dcountAFn, nullptr},
    {235, "DGET", 3, 3, B, 0, dgetFn, nullptr},
};

}  // namespace

std::span<const FunctionInfo> databaseFunctions() { return kRows; }

}  // namespace vexa::formula::detail
