// Information about values and cells.
#include <cctype>

#include "automation/Codepage.h"
#include "automation/formula/functions/Library.h"

namespace vexa::formula::detail {
namespace {

template <bool (*Test)(const Val&)>
Val is(Call& c) { return Val::boolean(Test(c.scalar(0))); }

bool na(const Val& v) { return v.isErr() && v.e == ErrorCode::NA; }
bool error(const Val& v) { return v.isErr(); }
bool errorButNA(const Val& v) { return v.isErr() && v.e != ErrorCode::NA; }
bool text(const Val& v) { return v.isStr(); }
bool number(const Val& v) { return v.isNum(); }
bool blank(const Val& v) { return v.isEmpty(); }
bool nonText(const Val& v) { return !v.isStr(); }
bool logical(const Val& v) { return v.isBool(); }

Val isRefFn(Call& c) { return Val::boolean(!c.a.empty() && c.a[0].isRef()); }

Val errorTypeFn(Call& c) {
  Val v = c.scalar(0);
  if (!v.isErr()) return errNA();
  static const ErrorCode order[] = {ErrorCode::Null, ErrorCode::Div0, ErrorCode::Value, ErrorCode::Ref,
                                    ErrorCode::Name, ErrorCode::Num,  ErrorCode::NA};
  for (int i = 0; i < 7; ++i)
    if (order[i] == v.e) return Val::num(i + 1);
  return errNA();
}

Val typeFn(Call& c) {
  Val v = c.a.empty() ? Val() : c.a[0];
  if (v.isArr()) return Val::num(64);
  if (v.isRef()) {
    if (v.ref->size() > 1) return Val::num(16);
    v = deref(c.cx, v);
  }
  if (v.isStr()) return Val::num(2);
  if (v.isBool()) return Val::num(4);
  if (v.isErr()) return Val::num(16);
  return Val::num(1);
}

Val nFn(Call& c) {
  Val v = c.a.empty() ? Val() : c.a[0];
  if (v.isRef()) v = c.cx.cell((*v.ref)[0].sheet1, (*v.ref)[0].r1, (*v.ref)[0].c1);
  if (v.isArr()) v = deref(c.cx, v);
  if (v.isErr()) return v;
  if (v.isNum() || v.isBool()) return Val::num(v.n);
  return Val::num(0);
}

Val naFn(Call&) { return errNA(); }

// CELL: the few info types designs use.
Val cellFn(Call& c) {
  Val e;
  std::string type;
  if (!c.text(0, type, e)) return e;
  type = upperCp1251(type);
  const CellAddress h = c.cx.host();
  Area a{h.sheet, h.sheet, h.row, h.column, h.row, h.column};
  if (c.a.size() > 1 && c.a[1].isRef()) a = (*c.a[1].ref)[0];
  if (type == "ROW") return Val::num(a.r1 + 1);
  if (type == "COL") return Val::num(a.c1 + 1);
  if (type == "CONTENTS") return c.cx.cell(a.sheet1, a.r1, a.c1);
  if (type == "ADDRESS") return Val::str("$" + columnLetters(a.c1) + "$" + std::to_string(a.r1 + 1));
  return errV();
}

template <bool Even>
Val parity(Call& c) {
  Val e;
  double x;
  if (!c.num(0, x, e)) return e;
  const bool even = std::fmod(std::floor(std::fabs(x)), 2) == 0;
  return Val::boolean(Even ? even : !even);
}

// INFO answers what the workbook itself settles and what the application
// answers the same everywhere: the worksheets open (this workbook's, as in a
// conversion), the system the application runs on (it runs on Windows), and
// the memory figures the application no longer gives (#N/A). The folder,
// the window, the system's and the application's versions and the
// calculation mode belong to the machine where the workbook is open: the
// formula keeps the result stored there.
Val infoFn(Call& c) {
  Val v = c.scalar(0);
  if (v.isErr()) return v;
  Val e;
  std::string type;
  if (!v.isStr() || !c.text(0, type, e)) return errV();
  for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (type == "numfile") return Val::num(c.cx.sheetCount());
  if (type == "system") return Val::str("pcdos");
  if (type == "memavail" || type == "memused" || type == "totmem") return errNA();
  if (type == "directory" || type == "origin" || type == "osversion" || type == "release" || type == "recalc") {
    c.cx.unsupported("INFO о машине, где открыта книга");
    return errNA();
  }
  return errV();
}

constexpr std::uint8_t E = kElementwise;
constexpr Family I = Family::Information;

const FunctionInfo kRows[] = {
    {2, "ISNA", 1, 1, I, E, is<na>, nullptr},
    {3, "ISERROR", 1, 1, I, E, is<error>, nullptr},
    {10, "NA", 0, 0, I, 0, naFn, nullptr},
    {86, "TYPE", 1, 1, I, 0, typeFn, nullptr},
    {105, "ISREF", 1, 1, I, 0, isRefFn, nullptr},
    {125, "CELL", 1, 2, I, kVolatile, cellFn, nullptr},
    {126, "ISERR", 1, 1, I, E, is<errorButNA>, nullptr},
    {127, "ISTEXT", 1, 1, I, E, is<text>, nullptr},
    {128, "ISNUMBER", 1, 1, I, E, is<number>, nullptr},
    {129, "ISBLANK", 1, 1, I, E, is<blank>, nullptr},
    {131, "N", 1, 1, I, 0, nFn, nullptr},
    {190, "ISNONTEXT", 1, 1, I, E, is<nonText>, nullptr},
    {198, "ISLOGICAL", 1, 1, I, E, is<logical>, nullptr},
    {244, "INFO", 1, 1, I, kVolatile, infoFn, nullptr},
    {261, "ERROR.TYPE", 1, 1, I, E, errorTypeFn, nullptr},
    {kByNameOnly, "ISEVEN", 1, 1, I, E, parity<true>, nullptr},
    {kByNameOnly, "ISODD", 1, 1, I, E, parity<false>, nullptr},
};

}  // namespace

std::span<const FunctionInfo> informationFunctions() { return kRows; }

}  // namespace vexa::formula::detail
