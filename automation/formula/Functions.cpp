// The function library, keyed by the workbook format's function numbers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <numeric>
#include <random>

#include "automation/Codepage.h"
#include "automation/formula/Internal.h"

namespace vexa::formula::detail {

namespace {

using T = Val::T;
constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxRegressors = 256;  // x variables of TREND

Val errV() { return Val::err(ErrorCode::Value); }
Val errNum() { return Val::err(ErrorCode::Num); }
Val errNA() { return Val::err(ErrorCode::NA); }
Val errDiv() { return Val::err(ErrorCode::Div0); }
Val errRef() { return Val::err(ErrorCode::Ref); }

Val checked(double v) { return std::isfinite(v) ? Val::num(v) : errNum(); }

// Functions whose every argument is a single value: an array argument (array
// formulas, array constants) applies them element by element.
bool scalarFunction(int fn) {
  switch (fn) {
    case 2: case 3: case 14: case 15: case 16: case 17: case 18: case 20: case 21: case 22: case 23:
    case 24: case 25: case 26: case 27: case 30: case 31: case 32: case 33: case 38: case 39: case 48:
    case 65: case 66: case 67: case 68: case 69: case 70: case 71: case 72: case 73: case 82: case 97:
    case 98: case 99: case 109: case 111: case 112: case 113: case 114: case 115: case 116: case 117:
    case 118: case 119: case 120: case 121: case 124: case 126: case 127: case 128: case 129: case 140:
    case 141: case 162: case 184: case 190: case 197: case 198: case 212: case 213: case 220: case 229:
    case 230: case 231: case 232: case 233: case 234: case 261: case 276: case 279: case 285: case 288:
    case 298: case 299: case 337: case 342: case 343: case 336: case 293: case 294: case 295: case 296:
    case 297: case 354:
      return true;
    default: return false;
  }
}

struct Args {
  std::vector<Val>& a;
  Context& cx;
  size_t size() const { return a.size(); }
  bool has(size_t i) const { return i < a.size() && !a[i].isMissing(); }
  Val scalar(size_t i) { return i < a.size() ? deref(cx, a[i]) : Val::missing(); }
  // Number argument; false with `err` set when it fails.
  bool num(size_t i, double& out, Val& err) {
    if (i < a.size() && a[i].isNum()) {  // what the conversions below would give, without their copies
      out = a[i].n;
      return true;
    }
    Val v = toNumber(scalar(i), cx.locale());
    if (v.isErr()) { err = v; return false; }
    out = v.n;
    return true;
  }
  bool text(size_t i, std::string& out, Val& err) {
    Val v = toText(scalar(i), cx.locale());
    if (v.isErr()) { err = v; return false; }
    out = v.s;
    return true;
  }
  bool boolean(size_t i, bool& out, Val& err) {
    Val v = toBool(scalar(i), cx.locale());
    if (v.isErr()) { err = v; return false; }
    out = v.n != 0;
    return true;
  }
};

// Values an aggregate sees: cells of references and elements of arrays
// (only numbers count, texts and booleans there are skipped), direct
// arguments coerced.
struct Aggregate {
  std::vector<double> nums;
  Val error;
  bool failed = false;
  int nonEmpty = 0;
  // Room for a typical range at once, instead of doubling up to it.
  Aggregate() { nums.reserve(64); }
};

void collect(Context& cx, const Val& v, Aggregate& ag, bool includeTextBoolInRefs = false) {
  if (ag.failed) return;
  if (v.isRef()) {
    for (const Area& a : *v.ref)
      cx.forEachCell(a, [&](int, int, int, const Val& x) {
        if (ag.failed) return;
        if (x.isErr()) { ag.error = x; ag.failed = true; return; }
        ++ag.nonEmpty;
        if (x.isNum()) ag.nums.push_back(x.n);
        else if (includeTextBoolInRefs) ag.nums.push_back(x.isBool() ? x.n : 0);
      });
    return;
  }
  if (v.isArr()) {
    for (const Val& x : v.arr->v) {
      if (x.isErr()) { ag.error = x; ag.failed = true; return; }
      if (x.isNum()) ag.nums.push_back(x.n);
      else if (includeTextBoolInRefs && !x.isEmpty()) ag.nums.push_back(x.isBool() ? x.n : 0);
    }
    return;
  }
  if (v.isMissing()) return;
  Val n = toNumber(v, cx.locale());
  if (n.isErr()) { ag.error = n; ag.failed = true; return; }
  ag.nums.push_back(n.n);
}

bool aggregate(Args& A, Aggregate& ag, bool textBool = false) {
  for (const Val& v : A.a) collect(A.cx, v, ag, textBool);
  return !ag.failed;
}

// A flat list of values of a reference or array, row-major over one area.
Val asArray(Context& cx, const Val& v) {
  if (v.isArr()) return v;
  if (v.isRef()) return toArrayVal(cx, v);
  return toArrayVal(cx, v);
}

// Criteria of COUNTIF/SUMIF: "=x", ">5", "<>a", wildcards * and ?.
struct Criterion {
  enum Kind { Eq, Ne, Lt, Le, Gt, Ge } kind = Eq;
  Val value;
  bool wildcard = false;
  std::u32string pattern;
};

bool wildMatch(const std::u32string& p, size_t pi, const std::u32string& s, size_t si) {
  while (pi < p.size()) {
    char32_t c = p[pi];
    if (c == U'~' && pi + 1 < p.size()) {
      if (si >= s.size() || s[si] != p[pi + 1]) return false;
      pi += 2, ++si;
      continue;
    }
    if (c == U'*') {
      for (size_t k = si; k <= s.size(); ++k)
        if (wildMatch(p, pi + 1, s, k)) return true;
      return false;
    }
    if (si >= s.size()) return false;
    if (c != U'?' && c != s[si]) return false;
    ++pi, ++si;
  }
  return si == s.size();
}

Criterion makeCriterion(const Val& c, const Locale& loc) {
  Criterion cr;
  if (!c.isStr()) {
    cr.value = c.isEmpty() || c.isMissing() ? Val::num(0) : c;
    return cr;
  }
  std::string s = c.s;
  auto starts = [&](const char* p) { return s.compare(0, std::strlen(p), p) == 0; };
  size_t skip = 0;
  if (starts("<>")) cr.kind = Criterion::Ne, skip = 2;
  else if (starts("<=")) cr.kind = Criterion::Le, skip = 2;
  else if (starts(">=")) cr.kind = Criterion::Ge, skip = 2;
  else if (starts("<")) cr.kind = Criterion::Lt, skip = 1;
  else if (starts(">")) cr.kind = Criterion::Gt, skip = 1;
  else if (starts("=")) cr.kind = Criterion::Eq, skip = 1;
  std::string rest = s.substr(skip);
  double d;
  if (parseNumber(rest, loc, d)) cr.value = Val::num(d);
  else if (upperCp1251(rest) == "TRUE") cr.value = Val::boolean(true);
  else if (upperCp1251(rest) == "FALSE") cr.value = Val::boolean(false);
  else {
    cr.value = Val::str(rest);
    if ((cr.kind == Criterion::Eq || cr.kind == Criterion::Ne) &&
        rest.find_first_of("*?~") != std::string::npos) {
      cr.wildcard = true;
      cr.pattern = foldCase(rest);
    }
  }
  return cr;
}

bool matches(const Criterion& cr, const Val& x) {
  const Val& v = cr.value;
  if (cr.wildcard) {
    bool m = x.isStr() && wildMatch(cr.pattern, 0, foldCase(x.s), 0);
    return cr.kind == Criterion::Eq ? m : !m;
  }
  if (v.isStr() && v.s.empty()) {
    bool blank = x.isEmpty() || (x.isStr() && x.s.empty());
    return cr.kind == Criterion::Eq ? blank : cr.kind == Criterion::Ne ? !blank : false;
  }
  if (x.isEmpty()) return cr.kind == Criterion::Ne;
  bool sameType = (v.isNum() && x.isNum()) || (v.isStr() && x.isStr()) || (v.isBool() && x.isBool()) ||
                  (v.isErr() && x.isErr());
  if (!sameType) return cr.kind == Criterion::Ne;
  int c = v.isErr() ? (v.e == x.e ? 0 : 1) : compareValues(x, v);
  switch (cr.kind) {
    case Criterion::Eq: return c == 0;
    case Criterion::Ne: return c != 0;
    case Criterion::Lt: return c < 0;
    case Criterion::Le: return c <= 0;
    case Criterion::Gt: return c > 0;
    case Criterion::Ge: return c >= 0;
  }
  return false;
}

double roundTo(double v, int digits, int mode) {  // mode 0 half away, 1 up (away), -1 down (toward 0)
  if (digits > 308) return v;
  if (digits < -308) return 0;
  double scale = std::pow(10.0, digits);
  // Digits beyond a double's precision leave the value as it is.
  if (!std::isfinite(std::fabs(v) * scale) || std::fabs(v) * scale >= 1e16) return v;
  double x = std::fabs(v) * scale;
  double r;
  // Written with 15 significant digits, x moves by less than 1e-14 of
  // itself; away from the boundary that decides (a half for rounding, an
  // integer otherwise) that cannot change the answer, and the text round
  // trip below, a tenth of all the time a large workbook takes to
  // recalculate, is not needed.
  const double boundary = mode == 0 ? std::floor(x) + 0.5 : std::round(x);
  if (std::fabs(x - boundary) > 1e-13 * std::max(x, 1.0)) {
    r = mode == 0 ? std::floor(x + 0.5) : mode > 0 ? std::ceil(x) : std::floor(x);
  } else if (mode == 0) {
    // Decimal rounding as the application does: the value as written with
    // 15 significant digits decides, not its binary neighbour.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", x);
    double x15 = std::strtod(buf, nullptr);
    r = std::floor(x15 + 0.5);
  } else if (mode > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", x);
    r = std::ceil(std::strtod(buf, nullptr));
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", x);
    r = std::floor(std::strtod(buf, nullptr));
  }
  r /= scale;
  return v < 0 ? -r : r;
}

std::string upperText(const std::string& s) { return upperCp1251(s); }
std::string lowerText(const std::string& s) {
  std::u32string u = utf8ToU32(s);
  for (char32_t& c : u) c = lowerCp1251(c);
  return u32ToUtf8(u);
}

bool isLetter(char32_t c) { return upperCp1251(c) != lowerCp1251(c); }

void dims(const Val& v, int& rows, int& cols) {
  if (v.isRef()) {
    const Area& a = (*v.ref)[0];
    rows = a.rows(), cols = a.cols();
  } else if (v.isArr()) {
    rows = v.arr->rows, cols = v.arr->cols;
  } else {
    rows = cols = 1;
  }
}

Val elementOf(Context& cx, const Val& src, int r, int c) {
  if (src.isRef()) {
    const Area& a = (*src.ref)[0];
    if (r >= a.rows() || c >= a.cols()) return errNA();
    return cx.cell(a.sheet1, a.r1 + r, a.c1 + c);
  }
  if (src.isArr()) {
    if (r >= src.arr->rows || c >= src.arr->cols) return errNA();
    return src.arr->at(r, c);
  }
  return r == 0 && c == 0 ? src : errNA();
}

// Position of the key in the line: exact (with wildcards for texts), or the
// last value not above the key by binary search among values of its type.
int linearFind(LookupLine& line, const Val& key, bool exact) {
  const auto& it = line.items;
  if (exact) {
    if (!line.indexed) {
      line.indexed = true;
      line.folded.resize(it.size());
      for (size_t i = 0; i < it.size(); ++i) {
        const LookupItem& x = it[i];
        if (x.isStr()) {
          line.folded[i] = foldCase(line.textOf(x));
          line.firstText.emplace(line.folded[i], x.pos);
        } else if (x.isNum()) {
          line.firstNumber.emplace(x.n == 0 ? 0.0 : x.n, x.pos);
        } else if (x.isBool()) {
          int& b = line.firstBool[x.n != 0];
          if (b < 0) b = x.pos;
        }
      }
    }
    if (key.isStr()) {
      std::u32string pat = foldCase(key.s);
      if (key.s.find_first_of("*?~") == std::string::npos) {
        auto f = line.firstText.find(pat);
        return f == line.firstText.end() ? -1 : f->second;
      }
      for (size_t i = 0; i < it.size(); ++i)
        if (it[i].isStr() && wildMatch(pat, 0, line.folded[i], 0)) return it[i].pos;
      return -1;
    }
    if (key.isNum()) {
      auto f = line.firstNumber.find(key.n == 0 ? 0.0 : key.n);
      return f == line.firstNumber.end() ? -1 : f->second;
    }
    if (key.isBool()) return line.firstBool[key.n != 0];
    return -1;
  }
  // The application's binary search over the positions: on an equal value
  // it runs on through the equal values that follow and takes the last, so
  // unsorted data gives its answers, not merely some match.
  auto sameType = [&](const LookupItem& x) {
    return (key.isNum() && x.isNum()) || (key.isStr() && x.isStr()) || (key.isBool() && x.isBool());
  };
  // Positions ascend without repeats, so as many items as positions means one at each.
  const bool dense = it.size() == static_cast<size_t>(line.length);
  if (dense && key.isNum()) {
    // A column of numbers only (a table's keys): the same search over the
    // numbers alone, which fit the cache where the values do not.
    if (!line.numbersChecked) {
      line.numbersChecked = true;
      line.numbers.reserve(it.size());
      for (const auto& item : it) {
        if (!item.isNum()) {
          line.numbers.clear();
          break;
        }
        line.numbers.push_back(item.n);
      }
    }
    if (!line.numbers.empty()) {
      const std::vector<double>& x = line.numbers;
      int lo = 0, hi = line.length - 1, best = -1;
      while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        if (x[mid] < key.n) {
          best = mid;
          lo = mid + 1;
        } else if (x[mid] > key.n) {
          hi = mid - 1;
        } else {
          int at = mid;
          while (static_cast<size_t>(at + 1) < x.size() && !(x[at + 1] < key.n) && !(x[at + 1] > key.n)) ++at;
          return at;
        }
      }
      return best;
    }
  }
  int lo = 0, hi = line.length - 1, best = -1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    // The nearest value of the key's type at or below the middle; in a line
    // without gaps (a table's key column) the item at the middle itself.
    long idx;
    if (dense) {
      idx = mid;
    } else {
      auto ub = std::upper_bound(it.begin(), it.end(), mid, [](int p, const auto& item) { return p < item.pos; });
      idx = static_cast<long>(ub - it.begin()) - 1;
    }
    while (idx >= 0 && it[idx].pos >= lo && !sameType(it[idx])) --idx;
    if (idx < 0 || it[idx].pos < lo) {
      lo = mid + 1;
      continue;
    }
    int c = compareValues(line.value(it[idx]), key);
    if (c < 0) {
      best = it[idx].pos;
      lo = mid + 1;
    } else if (c > 0) {
      hi = it[idx].pos - 1;
    } else {
      while (static_cast<size_t>(idx + 1) < it.size() && it[idx + 1].pos == it[idx].pos + 1 &&
             sameType(it[idx + 1]) && compareValues(line.value(it[idx + 1]), key) == 0)
        ++idx;
      return it[idx].pos;
    }
  }
  return best;
}

Val pickFromArea(Context& cx, const Area& a, int r, int c) {
  if (r < 0 || c < 0 || r >= a.rows() || c >= a.cols()) return errRef();
  return Val::area(Area{a.sheet1, a.sheet1, a.r1 + r, a.c1 + c, a.r1 + r, a.c1 + c});
  (void)cx;
}

std::string columnLetters(int c) {
  std::string s;
  ++c;
  while (c > 0) {
    int r = (c - 1) % 26;
    s.insert(s.begin(), static_cast<char>('A' + r));
    c = (c - 1) / 26;
  }
  return s;
}

// "A1", "$B$2", "Sheet!A1:B2", "R1C1" is not read.
bool parseA1(Context& cx, const std::string& text, Area& out) {
  std::string s = text;
  int sheet = cx.host().sheet;
  auto bang = s.rfind('!');
  if (bang != std::string::npos) {
    std::string sh = s.substr(0, bang);
    if (sh.size() >= 2 && sh.front() == '\'' && sh.back() == '\'') sh = sh.substr(1, sh.size() - 2);
    sheet = cx.findSheet(sh);
    if (sheet < 0) return false;
    s = s.substr(bang + 1);
  }
  auto cellRef = [](const std::string& p, int& row, int& col) {
    size_t i = 0;
    if (i < p.size() && p[i] == '$') ++i;
    int c = 0, letters = 0;
    while (i < p.size() && std::isalpha(static_cast<unsigned char>(p[i]))) {
      c = c * 26 + (std::toupper(static_cast<unsigned char>(p[i])) - 'A' + 1);
      ++i, ++letters;
    }
    if (letters == 0 || letters > 3) return false;
    if (i < p.size() && p[i] == '$') ++i;
    if (i >= p.size()) return false;
    int r = 0;
    for (; i < p.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
      r = r * 10 + (p[i] - '0');
      if (r > 1048576) return false;
    }
    if (r < 1) return false;
    row = r - 1, col = c - 1;
    return col < 256 && row < 65536;
  };
  auto colon = s.find(':');
  int r1, c1, r2, c2;
  if (colon == std::string::npos) {
    if (!cellRef(s, r1, c1)) return false;
    r2 = r1, c2 = c1;
  } else if (!cellRef(s.substr(0, colon), r1, c1) || !cellRef(s.substr(colon + 1), r2, c2)) {
    return false;
  }
  out = Area{sheet, sheet, std::min(r1, r2), std::min(c1, c2), std::max(r1, r2), std::max(c1, c2)};
  return true;
}

double normCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double normInv(double p) {
  // Acklam's rational approximation refined by one Newton step.
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  double q, x;
  if (p < 0.02425) {
    q = std::sqrt(-2 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else if (p > 1 - 0.02425) {
    q = std::sqrt(-2 * std::log(1 - p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else {
    q = p - 0.5;
    double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  }
  for (int i = 0; i < 2; ++i) {
    double e = normCdf(x) - p;
    double u = e * std::sqrt(2 * kPi) * std::exp(x * x / 2);
    x = x - u / (1 + x * u / 2);
  }
  return x;
}

double nowSerial(bool date1904) {
  std::time_t t = std::time(nullptr);
  std::tm lt{};
#if defined(_WIN32)
  localtime_s(&lt, &t);
#else
  localtime_r(&t, &lt);
#endif
  double day = serialFromDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, date1904);
  return day + (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) / 86400.0;
}

std::string romanNumeral(int n) {
  static const int v[] = {1000, 900, 500, 400, 100, 90, 50, 40, 10, 9, 5, 4, 1};
  static const char* s[] = {"M", "CM", "D", "CD", "C", "XC", "L", "XL", "X", "IX", "V", "IV", "I"};
  std::string out;
  for (int i = 0; i < 13; ++i)
    while (n >= v[i]) out += s[i], n -= v[i];
  return out;
}

Val scalarCall(int fn, std::vector<Val>& args, Context& cx);

}  // namespace

std::shared_ptr<LookupLine> buildLookupLine(Context& cx, const Val& src, bool byRow, int index) {
  auto line = std::make_shared<LookupLine>();
  if (src.isRef()) {
    const Area& a = (*src.ref)[0];
    Area sub = byRow ? Area{a.sheet1, a.sheet1, a.r1 + index, a.c1, a.r1 + index, a.c2}
                     : Area{a.sheet1, a.sheet1, a.r1, a.c1 + index, a.r2, a.c1 + index};
    line->length = byRow ? a.cols() : a.rows();
    cx.forEachCell(sub, [&](int, int r, int c, const Val& v) {
      if (!v.isEmpty()) line->add(byRow ? c - a.c1 : r - a.r1, v);
    });
    std::sort(line->items.begin(), line->items.end(), [](const auto& x, const auto& y) { return x.pos < y.pos; });
    return line;
  }
  if (src.isArr()) {
    const Array& a = *src.arr;
    line->length = byRow ? a.cols : a.rows;
    for (int i = 0; i < line->length; ++i) {
      const Val& v = byRow ? a.at(index, i) : a.at(i, index);
      if (!v.isEmpty()) line->add(i, v);
    }
    return line;
  }
  line->length = 1;
  if (!src.isEmpty()) line->add(0, src);
  return line;
}

bool volatileFunction(int fn) {
  return fn == 74 || fn == 221 || fn == 63 || fn == 78 || fn == 148 || fn == 125 || fn == 244;
}

bool knownFunction(int fn) {
  if (scalarFunction(fn)) return true;
  switch (fn) {
    case 0: case 1: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 19:
    case 28: case 29: case 34: case 35: case 36: case 37: case 46: case 56: case 57: case 58: case 59:
    case 63: case 64: case 74: case 75: case 76: case 77: case 78: case 86: case 100: case 101:
    case 102: case 105: case 130: case 131: case 148: case 167: case 168: case 169: case 183: case 193:
    case 194: case 216: case 219: case 221: case 227: case 228: case 269: case 303: case 304: case 305:
    case 318: case 321: case 325: case 326: case 344: case 345: case 346: case 347: case 361: case 362:
    case 363: case 125: case 83: case 307: case 311: case 315: case 313: case 312: case 309: case 308:
    case 40: case 41: case 42: case 43: case 44: case 45: case 47: case 189: case 195: case 196: case 199:
    case 235: case 50: case 327: case 328: case 330:
      return true;
    default: return false;
  }
}

namespace {

// Element-wise application of a scalar function over array arguments.
Val mapScalar(int fn, std::vector<Val>& args, Context& cx) {
  bool anyArray = false;
  for (Val& v : args) {
    if (v.isRef() && (v.arrayClass || cx.inArrayFormula()) &&
        !(v.ref->size() == 1 && (*v.ref)[0].single()))
      v = toArrayVal(cx, v);
    else if (v.isRef())
      v = deref(cx, v);
    if (v.isArr()) anyArray = true;
  }
  if (!anyArray) return scalarCall(fn, args, cx);
  int rows = 1, cols = 1;
  for (const Val& v : args)
    if (v.isArr()) rows = std::max(rows, v.arr->rows), cols = std::max(cols, v.arr->cols);
  Array out;
  out.rows = rows, out.cols = cols;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      std::vector<Val> one;
      bool outside = false;
      for (const Val& v : args) {
        if (!v.isArr()) { one.push_back(v); continue; }
        int i = v.arr->rows == 1 ? 0 : r, j = v.arr->cols == 1 ? 0 : c;
        if (i >= v.arr->rows || j >= v.arr->cols) { outside = true; break; }
        one.push_back(v.arr->at(i, j));
      }
      out.v.push_back(outside ? errNA() : scalarCall(fn, one, cx));
    }
  return Val::array(std::move(out));
}

Val scalarCall(int fn, std::vector<Val>& args, Context& cx) {
  Args A{args, cx};
  const Locale& loc = cx.locale();
  Val e;
  double x = 0, y = 0, z = 0;
  std::string s, t;
  auto n1 = [&](auto f) -> Val {
    if (!A.num(0, x, e)) return e;
    return f(x);
  };
  switch (fn) {
    case 2: { Val v = A.scalar(0); return Val::boolean(v.isErr() && v.e == ErrorCode::NA); }
    case 3: return Val::boolean(A.scalar(0).isErr());
    case 126: { Val v = A.scalar(0); return Val::boolean(v.isErr() && v.e != ErrorCode::NA); }
    case 127: return Val::boolean(A.scalar(0).isStr());
    case 128: return Val::boolean(A.scalar(0).isNum());
    case 129: return Val::boolean(A.scalar(0).isEmpty());
    case 190: return Val::boolean(!A.scalar(0).isStr());
    case 198: return Val::boolean(A.scalar(0).isBool());
    case 261: {
      Val v = A.scalar(0);
      if (!v.isErr()) return errNA();
      static const ErrorCode order[] = {ErrorCode::Null, ErrorCode::Div0, ErrorCode::Value, ErrorCode::Ref,
                                        ErrorCode::Name, ErrorCode::Num, ErrorCode::NA};
      for (int i = 0; i < 7; ++i)
        if (order[i] == v.e) return Val::num(i + 1);
      return errNA();
    }
    case 15: return n1([](double v) { return checked(std::sin(v)); });
    case 16: return n1([](double v) { return checked(std::cos(v)); });
    case 17: return n1([](double v) { return checked(std::tan(v)); });
    case 18: return n1([](double v) { return checked(std::atan(v)); });
    case 98: return n1([](double v) { return std::fabs(v) > 1 ? errNum() : Val::num(std::asin(v)); });
    case 99: return n1([](double v) { return std::fabs(v) > 1 ? errNum() : Val::num(std::acos(v)); });
    case 229: return n1([](double v) { return checked(std::sinh(v)); });
    case 230: return n1([](double v) { return checked(std::cosh(v)); });
    case 231: return n1([](double v) { return checked(std::tanh(v)); });
    case 232: return n1([](double v) { return checked(std::asinh(v)); });
    case 233: return n1([](double v) { return v < 1 ? errNum() : Val::num(std::acosh(v)); });
    case 234: return n1([](double v) { return std::fabs(v) >= 1 ? errNum() : Val::num(std::atanh(v)); });
    case 97:
      if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
      if (x == 0 && y == 0) return errDiv();
      return Val::num(std::atan2(y, x));
    case 20: return n1([](double v) { return v < 0 ? errNum() : Val::num(std::sqrt(v)); });
    case 21: return n1([](double v) { return checked(std::exp(v)); });
    case 22: return n1([](double v) { return v <= 0 ? errNum() : Val::num(std::log(v)); });
    case 23: return n1([](double v) { return v <= 0 ? errNum() : Val::num(std::log10(v)); });
    case 109:
      if (!A.num(0, x, e)) return e;
      y = 10;
      if (A.has(1) && !A.num(1, y, e)) return e;
      if (x <= 0 || y <= 0) return errNum();
      if (y == 1) return errDiv();
      return checked(std::log(x) / std::log(y));
    case 24: return n1([](double v) { return Val::num(std::fabs(v)); });
    case 25: return n1([](double v) { return Val::num(std::floor(v)); });
    case 26: return n1([](double v) { return Val::num(v > 0 ? 1 : v < 0 ? -1 : 0); });
    case 342: return n1([](double v) { return Val::num(v * kPi / 180); });
    case 343: return n1([](double v) { return Val::num(v * 180 / kPi); });
    case 27: case 212: case 213:
      if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
      return checked(roundTo(x, clampInt(std::trunc(y)), fn == 27 ? 0 : fn == 212 ? 1 : -1));
    case 197:
      if (!A.num(0, x, e)) return e;
      if (A.has(1) && !A.num(1, y, e)) return e;
      return checked(roundTo(x, clampInt(std::trunc(y)), -1));
    case 39:
      if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
      if (y == 0) return errDiv();
      // The application refuses quotients from 2^27 on.
      if (std::fabs(x / y) >= 134217728.0) return errNum();
      return checked(x - y * std::floor(x / y));
    case 337:
      if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
      if (x == 0 && y == 0) return errNum();
      if (x == 0 && y < 0) return errDiv();
      return checked(std::pow(x, y));
    case 184:
      if (!A.num(0, x, e)) return e;
      if (x < 0 || x >= 171) return errNum();  // 171! is beyond doubles
      z = 1;
      for (int i = 2; i <= clampInt(std::floor(x)); ++i) z *= i;
      return checked(z);
    case 276: case 299: {
      if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
      double nn = std::floor(x), k = std::floor(y);
      if (nn < 0 || k < 0 || k > nn) return errNum();
      if (fn == 276) k = std::min(k, nn - k);
      double r = 1;
      if (k > 1000) {  // by logarithms rather than a loop of that length
        r = fn == 276 ? std::exp(std::lgamma(nn + 1) - std::lgamma(k + 1) - std::lgamma(nn - k + 1))
                      : std::exp(std::lgamma(nn + 1) - std::lgamma(nn - k + 1));
      } else {
        for (int i = 0; i < clampInt(k); ++i) r = r * (nn - i) / (fn == 276 ? (i + 1) : 1);
      }
      return checked(fn == 276 ? std::round(r) : r);
    }
    case 279: case 298:
      return n1([&](double v) {
        double a = std::ceil(std::fabs(v));
        if (fn == 279) { if (std::fmod(a, 2) != 0) a += 1; }
        else if (std::fmod(a, 2) == 0) a += 1;
        return Val::num(v < 0 ? -a : a);
      });
    case 285: case 288: {
      if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
      if (x == 0) return Val::num(0);
      if (y == 0) return fn == 285 ? errDiv() : Val::num(0);
      if (x > 0 && y < 0) return errNum();
      double q = x / y;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.14e", q);
      q = std::strtod(buf, nullptr);  // the quotient as the application sees it
      double m = fn == 285 ? std::floor(q) : std::ceil(q);
      if (x < 0 && y < 0) m = fn == 285 ? std::floor(q) : std::ceil(q);
      if (x < 0 && y > 0) m = fn == 285 ? std::floor(q) : std::ceil(q);
      return checked(m * y);
    }
    case 30: {
      if (!A.text(0, s, e) || !A.num(1, x, e)) return e;
      if (x < 0) return errV();
      int n = clampInt(std::floor(x));
      if (static_cast<double>(s.size()) * n > 32767) return errV();
      std::string out;
      for (int i = 0; i < n; ++i) out += s;
      return Val::str(out);
    }
    case 31: {
      if (!A.text(0, s, e) || !A.num(1, x, e) || !A.num(2, y, e)) return e;
      if (x < 1 || y < 0) return errV();
      std::u32string u = utf8ToU32(s);
      size_t st = clampSize(std::floor(x)) - 1;
      if (st >= u.size()) return Val::str("");
      return Val::str(u32ToUtf8(u.substr(st, clampSize(std::floor(y)))));
    }
    case 115: case 116: {
      if (!A.text(0, s, e)) return e;
      x = 1;
      if (A.has(1) && !A.num(1, x, e)) return e;
      if (x < 0) return errV();
      std::u32string u = utf8ToU32(s);
      size_t n = std::min(u.size(), clampSize(std::floor(x)));
      return Val::str(u32ToUtf8(fn == 115 ? u.substr(0, n) : u.substr(u.size() - n)));
    }
    case 32:
      if (!A.text(0, s, e)) return e;
      return Val::num(static_cast<double>(utf8ToU32(s).size()));
    case 33: {
      Val v = A.scalar(0);
      if (v.isErr()) return v;
      if (v.isNum()) return v;
      if (v.isEmpty()) return Val::num(0);
      if (v.isBool()) return errV();
      double d;
      if (parseNumber(v.s, loc, d)) return Val::num(d);
      return errV();
    }
    case 38: {
      bool b;
      if (!A.boolean(0, b, e)) return e;
      return Val::boolean(!b);
    }
    case 111: {
      if (!A.num(0, x, e)) return e;
      int c = clampInt(std::floor(x));
      if (c < 1 || c > 255) return errV();
      char ch = static_cast<char>(c);
      // Character codes are those of the users' ANSI code page.
      return Val::str(u32ToUtf8(decodeCodepage(std::string_view(&ch, 1), 1251)));
    }
    case 121: {
      if (!A.text(0, s, e)) return e;
      if (s.empty()) return errV();
      std::u32string u = utf8ToU32(s);
      std::string b = encodeCodepage(u.substr(0, 1), 1251);
      return Val::num(static_cast<unsigned char>(b[0]));
    }
    case 112: if (!A.text(0, s, e)) return e; return Val::str(lowerText(s));
    case 113: if (!A.text(0, s, e)) return e; return Val::str(upperText(s));
    case 114: {
      if (!A.text(0, s, e)) return e;
      std::u32string u = utf8ToU32(s);
      bool prevLetter = false;
      for (char32_t& c : u) {
        c = prevLetter ? lowerCp1251(c) : upperCp1251(c);
        prevLetter = isLetter(c);
      }
      return Val::str(u32ToUtf8(u));
    }
    case 118: {
      if (!A.text(0, s, e)) return e;
      std::string out;
      bool space = false;
      for (char c : s) {
        if (c == ' ') { space = true; continue; }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
      }
      return Val::str(out);
    }
    case 162: {
      if (!A.text(0, s, e)) return e;
      std::string out;
      for (char c : s)
        if (static_cast<unsigned char>(c) >= 32) out += c;
      return Val::str(out);
    }
    case 117:
      if (!A.text(0, s, e) || !A.text(1, t, e)) return e;
      return Val::boolean(s == t);
    case 124: case 82: {
      if (!A.text(0, s, e) || !A.text(1, t, e)) return e;
      x = 1;
      if (A.has(2) && !A.num(2, x, e)) return e;
      std::u32string needle = utf8ToU32(s), hay = utf8ToU32(t);
      if (x < 1 || x > static_cast<double>(hay.size()) + (needle.empty() ? 1 : 0)) return errV();
      size_t from = clampSize(x) - 1;
      if (fn == 124) {
        size_t p = hay.find(needle, from);
        return p == std::u32string::npos ? errV() : Val::num(static_cast<double>(p + 1));
      }
      std::u32string fh = foldCase(t), fnd = foldCase(s);
      if (fnd.find_first_of(U"*?~") == std::u32string::npos) {
        size_t p = fh.find(fnd, from);
        return p == std::u32string::npos ? errV() : Val::num(static_cast<double>(p + 1));
      }
      for (size_t p = from; p < fh.size(); ++p)
        for (size_t len = 0; p + len <= fh.size(); ++len)
          if (wildMatch(fnd, 0, fh.substr(p, len), 0)) return Val::num(static_cast<double>(p + 1));
      return errV();
    }
    case 119: {
      if (!A.text(0, s, e) || !A.num(1, x, e) || !A.num(2, y, e) || !A.text(3, t, e)) return e;
      if (x < 1 || y < 0) return errV();
      std::u32string u = utf8ToU32(s);
      size_t st = std::min(u.size(), clampSize(x) - 1);
      size_t n = std::min(u.size() - st, clampSize(y));
      u.replace(st, n, utf8ToU32(t));
      return Val::str(u32ToUtf8(u));
    }
    case 120: {
      std::string nw;
      if (!A.text(0, s, e) || !A.text(1, t, e) || !A.text(2, nw, e)) return e;
      int which = 0;
      if (A.has(3)) {
        if (!A.num(3, x, e)) return e;
        if (x < 1) return errV();
        which = clampInt(std::floor(x));
      }
      if (t.empty()) return Val::str(s);
      std::string out;
      size_t pos = 0;
      int count = 0;
      while (true) {
        size_t p = s.find(t, pos);
        if (p == std::string::npos) break;
        ++count;
        out.append(s, pos, p - pos);
        out += (which == 0 || which == count) ? nw : t;
        pos = p + t.size();
      }
      out.append(s, pos, std::string::npos);
      return Val::str(out);
    }
    case 336: {
      std::string out;
      for (size_t i = 0; i < A.size(); ++i) {
        if (!A.text(i, s, e)) return e;
        out += s;
      }
      return Val::str(out);
    }
    case 48: {
      Val v = A.scalar(0);
      if (v.isErr()) return v;
      if (!A.text(1, t, e)) return e;
      Val nv = toNumber(v, loc);
      if (nv.isErr()) return v.isStr() ? v : nv;  // a text that is no number passes through
      bool ok;
      std::string r = formatText(nv.n, t, loc, cx.date1904(), ok);
      if (!ok) return errV();
      return Val::str(r);
    }
    case 14: {
      if (!A.num(0, x, e)) return e;
      y = 2;
      if (A.has(1) && !A.num(1, y, e)) return e;
      bool noCommas = false;
      if (A.has(2) && !A.boolean(2, noCommas, e)) return e;
      int d = clampInt(std::trunc(y));
      if (d > 127) return errV();
      double r = roundTo(x, d, 0);
      std::string fmt = noCommas ? "0" : "#,##0";
      if (d > 0) fmt += "." + std::string(static_cast<size_t>(d), '0');
      bool ok;
      return Val::str(formatNumber(r, fmt, loc, false, ok));
    }
    case 354: {
      if (!A.num(0, x, e)) return e;
      if (x < 0 || x > 3999) return errV();
      if (A.has(1)) {
        Val form = A.scalar(1);
        if (!(form.isNum() && form.n == 0) && !(form.isBool() && form.n != 0)) {
          cx.unsupported("ROMAN в упрощённой форме");
          return errV();
        }
      }
      return Val::str(romanNumeral(clampInt(std::floor(x))));
    }
    case 65: {
      if (!A.num(0, x, e) || !A.num(1, y, e) || !A.num(2, z, e)) return e;
      int yy = clampInt(std::floor(x));
      if (yy < 0 || yy > 9999 || std::fabs(y) > 120000 || std::fabs(z) > 3.0e6) return errNum();
      double sv = serialFromDate(yy, clampInt(std::floor(y)), clampInt(std::floor(z)), cx.date1904());
      if (sv < 0) return errNum();
      return Val::num(sv);
    }
    case 66: {
      if (!A.num(0, x, e) || !A.num(1, y, e) || !A.num(2, z, e)) return e;
      double secs = std::floor(x) * 3600 + std::floor(y) * 60 + std::floor(z);
      if (secs < 0) return errNum();
      return Val::num(std::fmod(secs, 86400) / 86400);
    }
    case 67: case 68: case 69: case 70: {
      if (!A.num(0, x, e)) return e;
      int yy, mm, dd;
      if (!dateFromSerial(x, cx.date1904(), yy, mm, dd)) return errNum();
      if (fn == 67) return Val::num(dd);
      if (fn == 68) return Val::num(mm == 0 ? 1 : mm);
      if (fn == 69) return Val::num(yy);
      double type = 1;
      if (A.has(1) && !A.num(1, type, e)) return e;
      long long serial = clampLong(std::floor(x)) + (cx.date1904() ? 1462 : 0);
      int w = static_cast<int>((serial + 6) % 7);  // 0 = Sunday
      if (!cx.date1904() && serial < 60) w = static_cast<int>((serial + 5) % 7);
      int t2 = clampInt(type);
      if (t2 == 1) return Val::num(w + 1);
      if (t2 == 2) return Val::num((w + 6) % 7 + 1);
      if (t2 == 3) return Val::num((w + 6) % 7);
      return errNum();
    }
    case 71: case 72: case 73: {
      if (!A.num(0, x, e)) return e;
      if (x < 0) return errNum();
      double frac = x - std::floor(x);
      long secs = std::lround(frac * 86400);
      if (secs >= 86400) secs -= 86400;
      return Val::num(fn == 71 ? secs / 3600 : fn == 72 ? secs / 60 % 60 : secs % 60);
    }
    case 140: case 141: {
      if (!A.text(0, s, e)) return e;
      double d;
      if (!parseNumber(s, loc, d)) return errV();
      return Val::num(fn == 140 ? std::floor(d) : d - std::floor(d));
    }
    case 220: {
      if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
      bool european = false;
      if (A.has(2) && !A.boolean(2, european, e)) return e;
      int y1, m1, d1, y2, m2, d2;
      if (!dateFromSerial(x, cx.date1904(), y1, m1, d1) || !dateFromSerial(y, cx.date1904(), y2, m2, d2)) return errNum();
      auto lastOfFeb = [&](int yy, int mm, int dd) {
        bool leap = (yy % 4 == 0 && yy % 100 != 0) || yy % 400 == 0 || yy == 1900;
        return mm == 2 && dd == (leap ? 29 : 28);
      };
      if (european) {
        if (d1 == 31) d1 = 30;
        if (d2 == 31) d2 = 30;
      } else {
        bool febEnd1 = lastOfFeb(y1, m1, d1);
        if (febEnd1 && lastOfFeb(y2, m2, d2)) d2 = 30;
        if (d1 == 31 || febEnd1) d1 = 30;
        if (d2 == 31 && d1 == 30) d2 = 30;
      }
      return Val::num((y2 - y1) * 360.0 + (m2 - m1) * 30.0 + (d2 - d1));
    }
    case 293: {  // NORMDIST
      if (!A.num(0, x, e) || !A.num(1, y, e) || !A.num(2, z, e)) return e;
      bool cum;
      if (!A.boolean(3, cum, e)) return e;
      if (z <= 0) return errNum();
      double u = (x - y) / z;
      return Val::num(cum ? normCdf(u) : std::exp(-u * u / 2) / (std::sqrt(2 * kPi) * z));
    }
    case 294: return n1([](double v) { return Val::num(normCdf(v)); });
    case 296: return n1([](double v) { return v <= 0 || v >= 1 ? errNum() : Val::num(normInv(v)); });
    case 295:
      if (!A.num(0, x, e) || !A.num(1, y, e) || !A.num(2, z, e)) return e;
      if (x <= 0 || x >= 1 || z <= 0) return errNum();
      return Val::num(y + z * normInv(x));
    case 297:
      if (!A.num(0, x, e) || !A.num(1, y, e) || !A.num(2, z, e)) return e;
      if (z <= 0) return errNum();
      return Val::num((x - y) / z);
    default: return errV();
  }
}


Val statAgg(int fn, Args& A) {
  Aggregate ag;
  bool withText = fn == 361 || fn == 362 || fn == 363;
  if (!aggregate(A, ag, withText)) return ag.error;
  auto& v = ag.nums;
  size_t n = v.size();
  double sum = 0;
  for (double d : v) sum += d;
  switch (fn) {
    case 4: return checked(sum);
    case 0: return Val::num(static_cast<double>(n));
    case 5: case 361: return n == 0 ? errDiv() : checked(sum / n);
    case 6: case 363: return Val::num(n == 0 ? 0 : *std::min_element(v.begin(), v.end()));
    case 7: case 362: return Val::num(n == 0 ? 0 : *std::max_element(v.begin(), v.end()));
    case 183: {
      if (n == 0) return Val::num(0);
      double p = 1;
      for (double d : v) p *= d;
      return checked(p);
    }
    case 321: {
      double s2 = 0;
      for (double d : v) s2 += d * d;
      return checked(s2);
    }
    case 12: case 46: case 193: case 194: case 318: case 269: {
      bool sample = fn == 12 || fn == 46;
      if (n == 0 || (sample && n < 2)) return errDiv();
      double mean = sum / n, ss = 0, ad = 0;
      for (double d : v) ss += (d - mean) * (d - mean), ad += std::fabs(d - mean);
      if (fn == 318) return Val::num(ss);
      if (fn == 269) return Val::num(ad / n);
      double var = ss / (sample ? n - 1 : n);
      return Val::num(fn == 12 || fn == 193 ? std::sqrt(var) : var);
    }
    case 227: {
      if (n == 0) return errNum();
      std::sort(v.begin(), v.end());
      return Val::num(n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
    }
    default: return errV();
  }
}

}  // namespace

bool takesValues(int fn) { return scalarFunction(fn); }

Val callFunction(int fn, std::vector<Val>& args, Context& cx) {
  if (scalarFunction(fn)) return mapScalar(fn, args, cx);
  Args A{args, cx};
  const Locale& loc = cx.locale();
  Val e;
  double x = 0, y = 0;
  switch (fn) {
    case 0: {  // COUNT: numbers in references, numbers (and numeric texts) given directly
      double count = 0;
      for (const Val& v : args) {
        if (v.isRef()) {
          for (const Area& a : *v.ref) cx.forEachCell(a, [&](int, int, int, const Val& c) { if (c.isNum()) ++count; });
        } else if (v.isArr()) {
          for (const Val& c : v.arr->v) if (c.isNum()) ++count;
        } else if (v.isNum() || v.isBool()) {
          ++count;
        } else if (v.isStr()) {
          double d;
          if (parseNumber(v.s, loc, d)) ++count;
        }
      }
      return Val::num(count);
    }
    case 169: {  // COUNTA
      double count = 0;
      for (const Val& v : args) {
        if (v.isRef()) {
          for (const Area& a : *v.ref) cx.forEachCell(a, [&](int, int, int, const Val& c) { if (!c.isEmpty()) ++count; });
        } else if (v.isArr()) {
          for (const Val& c : v.arr->v) if (!c.isEmpty()) ++count;
        } else if (!v.isMissing()) {
          ++count;
        } else {
          ++count;
        }
      }
      return Val::num(count);
    }
    case 347: {  // COUNTBLANK
      Val v = args.empty() ? Val() : args[0];
      if (!v.isRef()) return errV();
      double total = 0, filled = 0;
      for (const Area& a : *v.ref) {
        total += static_cast<double>(a.rows()) * a.cols() * (a.sheet2 - a.sheet1 + 1);
        cx.forEachCell(a, [&](int, int, int, const Val& c) { if (!(c.isStr() && c.s.empty()) && !c.isEmpty()) ++filled; });
      }
      return Val::num(total - filled);
    }
    case 4: case 5: case 6: case 7: case 12: case 46: case 183: case 193: case 194: case 227: case 269:
    case 318: case 321: case 361: case 362: case 363:
      return statAgg(fn, A);
    case 10: return errNA();
    case 19: return Val::num(kPi);
    case 34: return Val::boolean(true);
    case 35: return Val::boolean(false);
    case 63: {
      // One per thread: engines of one run may recalculate side by side.
      thread_local std::mt19937_64 gen(std::random_device{}());
      return Val::num(std::uniform_real_distribution<double>(0, 1)(gen));
    }
    case 74: return Val::num(nowSerial(cx.date1904()));
    case 221: return Val::num(std::floor(nowSerial(cx.date1904())));
    case 36: case 37: {  // AND, OR: booleans and numbers; texts in references are skipped
      bool any = false, acc = fn == 36;
      for (const Val& v : args) {
        auto take = [&](const Val& c, bool fromRef) -> bool {
          if (c.isErr()) { e = c; return false; }
          if (c.isNum() || c.isBool()) {
            any = true;
            bool b = c.n != 0;
            acc = fn == 36 ? (acc && b) : (acc || b);
          } else if (c.isStr() && !fromRef) {
            Val b = toBool(c, loc);
            if (b.isErr()) { e = b; return false; }
            any = true;
            acc = fn == 36 ? (acc && b.n != 0) : (acc || b.n != 0);
          }
          return true;
        };
        if (v.isRef()) {
          bool ok = true;
          for (const Area& a : *v.ref)
            cx.forEachCell(a, [&](int, int, int, const Val& c) { if (ok) ok = take(c, true); });
          if (!ok) return e;
        } else if (v.isArr()) {
          for (const Val& c : v.arr->v) if (!take(c, true)) return e;
        } else if (!v.isMissing()) {
          if (!take(v, false)) return e;
        }
      }
      if (!any) return errV();
      return Val::boolean(acc);
    }
    case 1: {  // IF with an array condition
      Val c = args[0];
      Val a = args.size() > 1 ? args[1] : Val::boolean(true);
      Val b = args.size() > 2 ? args[2] : Val::boolean(false);
      if (a.isRef()) a = toArrayVal(cx, a);
      if (b.isRef()) b = toArrayVal(cx, b);
      Array out;
      out.rows = c.arr->rows, out.cols = c.arr->cols;
      for (int r = 0; r < out.rows; ++r)
        for (int k = 0; k < out.cols; ++k) {
          Val bv = toBool(c.arr->at(r, k), loc);
          if (bv.isErr()) { out.v.push_back(bv); continue; }
          const Val& src = bv.n != 0 ? a : b;
          if (src.isArr()) {
            int i = src.arr->rows == 1 ? 0 : r, j = src.arr->cols == 1 ? 0 : k;
            out.v.push_back(i < src.arr->rows && j < src.arr->cols ? src.arr->at(i, j) : errNA());
          } else {
            out.v.push_back(src.isMissing() ? Val::num(0) : src);
          }
        }
      return Val::array(std::move(out));
    }
    case 8: case 9: {  // ROW, COLUMN
      if (args.empty() || args[0].isMissing()) {
        CellAddress h = cx.host();
        return Val::num((fn == 8 ? h.row : h.column) + 1);
      }
      if (!args[0].isRef()) return args[0].isErr() ? args[0] : errV();
      const Area& a = (*args[0].ref)[0];
      if ((fn == 8 ? a.rows() : a.cols()) > 1 && (args[0].arrayClass || cx.inArrayFormula())) {
        Array out;
        out.rows = fn == 8 ? a.rows() : 1;
        out.cols = fn == 8 ? 1 : a.cols();
        for (int i = 0; i < std::max(out.rows, out.cols); ++i) out.v.push_back(Val::num((fn == 8 ? a.r1 : a.c1) + i + 1));
        return Val::array(std::move(out));
      }
      return Val::num((fn == 8 ? a.r1 : a.c1) + 1);
    }
    case 76: case 77: {  // ROWS, COLUMNS
      if (args.empty()) return errV();
      const Val& v = args[0];
      if (v.isRef()) {
        if (v.ref->size() != 1) return errRef();
        return Val::num(fn == 76 ? (*v.ref)[0].rows() : (*v.ref)[0].cols());
      }
      if (v.isArr()) return Val::num(fn == 76 ? v.arr->rows : v.arr->cols);
      if (v.isErr()) return v;
      return Val::num(1);
    }
    case 75: {
      if (args.empty() || !args[0].isRef()) return errV();
      return Val::num(static_cast<double>(args[0].ref->size()));
    }
    case 105: return Val::boolean(!args.empty() && args[0].isRef());
    case 86: {  // TYPE
      Val v = args.empty() ? Val() : args[0];
      if (v.isArr()) return Val::num(64);
      if (v.isRef()) {
        if (v.ref->size() > 1) return Val::num(16);
        v = deref(cx, v);
      }
      if (v.isNum() || v.isEmpty()) return Val::num(1);
      if (v.isStr()) return Val::num(2);
      if (v.isBool()) return Val::num(4);
      if (v.isErr()) return Val::num(16);
      return Val::num(1);
    }
    case 130: {  // T
      Val v = args.empty() ? Val() : args[0];
      if (v.isRef()) v = cx.cell((*v.ref)[0].sheet1, (*v.ref)[0].r1, (*v.ref)[0].c1);
      if (v.isErr() || v.isStr()) return v;
      return Val::str("");
    }
    case 131: {  // N
      Val v = args.empty() ? Val() : args[0];
      if (v.isRef()) v = cx.cell((*v.ref)[0].sheet1, (*v.ref)[0].r1, (*v.ref)[0].c1);
      if (v.isArr()) v = deref(cx, v);
      if (v.isErr()) return v;
      if (v.isNum() || v.isBool()) return Val::num(v.n);
      return Val::num(0);
    }
    case 102: case 101: {  // VLOOKUP, HLOOKUP
      if (args.size() < 3) return errV();
      Val key = deref(cx, args[0]);
      if (key.isErr()) return key;
      if (key.isEmpty()) key = Val::num(0);
      Val tbl = args[1];
      if (tbl.isErr()) return tbl;
      if (!tbl.isRef() && !tbl.isArr()) return errNA();
      bool approx = true;
      if (A.has(3) && !A.boolean(3, approx, e)) return e;
      // A column index that is no number is a reference error, as the application has it.
      Val colv = A.scalar(2);
      if (colv.isEmpty() || colv.isMissing()) return errV();
      Val coln = toNumber(colv, cx.locale());
      if (coln.isErr()) return errRef();
      x = coln.n;
      int idx = clampInt(std::floor(x));
      int rows, cols;
      dims(tbl, rows, cols);
      bool v = fn == 102;
      if (idx < 1) return errV();
      if (idx > (v ? cols : rows)) return errRef();
      int pos = linearFind(*cx.lookupLine(tbl, !v, 0), key, !approx);
      if (pos < 0) return errNA();
      Val r = v ? elementOf(cx, tbl, pos, idx - 1) : elementOf(cx, tbl, idx - 1, pos);
      return r.isEmpty() ? Val::num(0) : r;
    }
    case 28: {  // LOOKUP
      if (args.size() < 2) return errV();
      Val key = deref(cx, args[0]);
      if (key.isErr()) return key;
      const Val& vec = args[1];
      if (vec.isErr()) return vec;
      if (!vec.isRef() && !vec.isArr()) return errNA();
      int rows, cols;
      dims(vec, rows, cols);
      if (args.size() >= 3) {
        const Val& res = args[2];
        if (res.isErr()) return res;
        int pos = linearFind(*cx.lookupLine(vec, rows == 1, 0), key, false);
        if (pos < 0) return errNA();
        int rr, rc;
        dims(res, rr, rc);
        Val out = rr == 1 ? elementOf(cx, res, 0, pos) : elementOf(cx, res, pos, 0);
        return out.isEmpty() ? Val::num(0) : out;
      }
      bool byRow = cols > rows;
      int pos = linearFind(*cx.lookupLine(vec, byRow, 0), key, false);
      if (pos < 0) return errNA();
      Val out = byRow ? elementOf(cx, vec, rows - 1, pos) : elementOf(cx, vec, pos, cols - 1);
      return out.isEmpty() ? Val::num(0) : out;
    }
    case 64: {  // MATCH
      if (args.size() < 2) return errV();
      Val key = deref(cx, args[0]);
      if (key.isErr()) return key;
      const Val& vec = args[1];
      if (vec.isErr()) return vec;
      if (!vec.isRef() && !vec.isArr()) return errNA();
      double type = 1;
      if (A.has(2) && !A.num(2, type, e)) return e;
      int rows, cols;
      dims(vec, rows, cols);
      if (rows != 1 && cols != 1) return errNA();
      std::shared_ptr<LookupLine> shared = cx.lookupLine(vec, rows == 1, 0);
      LookupLine& line = *shared;
      if (type == 0 || type > 0) {
        int pos = linearFind(line, key, type == 0);
        return pos < 0 ? errNA() : Val::num(pos + 1);
      }
      // Descending: the smallest value >= key.
      int best = -1;
      for (const LookupItem& item : line.items) {
        if (compareValues(line.value(item), key) >= 0) best = item.pos;
        else break;
      }
      return best < 0 ? errNA() : Val::num(best + 1);
    }
    case 29: {  // INDEX
      if (args.empty()) return errV();
      Val src = args[0];
      double rn = 0, cn = 0, an = 1;
      if (A.has(1) && !A.num(1, rn, e)) return e;
      if (A.has(2) && !A.num(2, cn, e)) return e;
      if (A.has(3) && !A.num(3, an, e)) return e;
      if (rn < 0 || cn < 0) return errV();
      int r = clampInt(rn), c = clampInt(cn);
      if (src.isRef()) {
        int ai = clampInt(an) - 1;
        if (ai < 0 || ai >= static_cast<int>(src.ref->size())) return errRef();
        Area a = (*src.ref)[ai];
        if (args.size() == 2 && (a.rows() == 1 || a.cols() == 1)) {
          // One index into a single row or column.
          if (a.rows() == 1) { c = r; r = 1; } else c = 1;
        }
        if (r == 0 && c == 0) return Val::area(a);
        if (r == 0) {
          if (c > a.cols()) return errRef();
          return Val::area(Area{a.sheet1, a.sheet2, a.r1, a.c1 + c - 1, a.r2, a.c1 + c - 1});
        }
        if (c == 0) {
          if (r > a.rows()) return errRef();
          if (a.cols() == 1) return pickFromArea(cx, a, r - 1, 0);
          return Val::area(Area{a.sheet1, a.sheet2, a.r1 + r - 1, a.c1, a.r1 + r - 1, a.c2});
        }
        if (r > a.rows() || c > a.cols()) return errRef();
        return pickFromArea(cx, a, r - 1, c - 1);
      }
      if (src.isArr()) {
        const Array& a = *src.arr;
        if (args.size() == 2 && (a.rows == 1 || a.cols == 1)) {
          if (a.rows == 1) { c = r; r = 1; } else c = 1;
        }
        if (r > a.rows || c > a.cols) return errRef();
        if (r == 0 && c == 0) return src;
        if (r == 0 || c == 0) {  // a whole column or row of the array
          if (r == 0 && a.rows == 1) return a.at(0, c - 1);
          if (c == 0 && a.cols == 1) return a.at(r - 1, 0);
          Array out;
          out.rows = r == 0 ? a.rows : 1;
          out.cols = r == 0 ? 1 : a.cols;
          for (int i = 0; i < (r == 0 ? a.rows : a.cols); ++i) out.v.push_back(r == 0 ? a.at(i, c - 1) : a.at(r - 1, i));
          return Val::array(std::move(out));
        }
        return a.at(r - 1, c - 1);
      }
      if (src.isErr()) return src;
      if ((r == 0 || r == 1) && (c == 0 || c == 1)) return src;
      return errRef();
    }
    case 78: {  // OFFSET
      if (args.size() < 3 || !args[0].isRef()) return args.empty() || !args[0].isErr() ? errV() : args[0];
      double rows, cols, h = 0, w = 0;
      if (!A.num(1, rows, e) || !A.num(2, cols, e)) return e;
      const Area& a = (*args[0].ref)[0];
      h = a.rows(), w = a.cols();
      if (A.has(3) && !A.num(3, h, e)) return e;
      if (A.has(4) && !A.num(4, w, e)) return e;
      int hh = clampInt(std::trunc(h)), ww = clampInt(std::trunc(w));
      if (hh == 0 || ww == 0) return errRef();
      int r1 = a.r1 + clampInt(std::trunc(rows)), c1 = a.c1 + clampInt(std::trunc(cols));
      int r2 = r1 + (hh > 0 ? hh - 1 : hh + 1), c2 = c1 + (ww > 0 ? ww - 1 : ww + 1);
      if (r2 < r1) std::swap(r1, r2);
      if (c2 < c1) std::swap(c1, c2);
      if (r1 < 0 || c1 < 0 || r2 > 65535 || c2 > 255) return errRef();
      return Val::area(Area{a.sheet1, a.sheet2, r1, c1, r2, c2});
    }
    case 148: {  // INDIRECT
      std::string s;
      if (!A.text(0, s, e)) return e;
      bool a1 = true;
      if (A.has(1) && !A.boolean(1, a1, e)) return e;
      if (!a1) return errRef();
      Area a;
      if (parseA1(cx, s, a)) return Val::area(a);
      if (auto nv = cx.nameValue(s)) return *nv;
      return errRef();
    }
    case 219: {  // ADDRESS
      if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
      double absType = 1;
      bool a1 = true;
      std::string sheet;
      if (A.has(2) && !A.num(2, absType, e)) return e;
      if (A.has(3) && !A.boolean(3, a1, e)) return e;
      if (A.has(4) && !A.text(4, sheet, e)) return e;
      int r = clampInt(x), c = clampInt(y), t = clampInt(absType);
      if (r < 1 || c < 1 || t < 1 || t > 4) return errV();
      std::string out;
      if (a1) {
        out = std::string(t == 1 || t == 3 ? "$" : "") + columnLetters(c - 1) + (t == 1 || t == 2 ? "$" : "") +
              std::to_string(r);
      } else {
        out = "R" + (t == 1 || t == 2 ? std::to_string(r) : "[" + std::to_string(r) + "]") + "C" +
              (t == 1 || t == 3 ? std::to_string(c) : "[" + std::to_string(c) + "]");
      }
      if (A.has(4)) {
        bool quote = sheet.find_first_of(" -+()&,;'!") != std::string::npos;
        out = (quote ? "'" + sheet + "'" : sheet) + "!" + out;
      }
      return Val::str(out);
    }
    case 346: case 345: {  // COUNTIF, SUMIF
      if (args.size() < 2 || !args[0].isRef()) return errV();
      Val crit = deref(cx, args[1]);
      if (crit.isArr()) crit = crit.arr->at(0, 0);
      Criterion cr = makeCriterion(crit, loc);
      const Area& a = (*args[0].ref)[0];
      Area sumArea = a;
      if (fn == 345 && args.size() >= 3 && args[2].isRef()) {
        const Area& s = (*args[2].ref)[0];
        sumArea = Area{s.sheet1, s.sheet2, s.r1, s.c1, s.r1 + a.rows() - 1, s.c1 + a.cols() - 1};
      }
      Val arr = toArrayVal(cx, Val::area(a));
      if (arr.isErr()) return arr;
      const Array& t = *arr.arr;
      if (fn == 346) {
        double count = 0;
        for (const Val& c : t.v) if (matches(cr, c)) ++count;
        return Val::num(count);
      }
      Val sums = toArrayVal(cx, Val::area(sumArea));
      if (sums.isErr()) return sums;
      double total = 0;
      for (size_t i = 0; i < t.v.size(); ++i)
        if (matches(cr, t.v[i])) {
          const Val& s = sums.arr->v[i];
          if (s.isErr()) return s;
          if (s.isNum()) total += s.n;
        }
      return Val::num(total);
    }
    case 228: case 303: case 304: case 305: {  // SUMPRODUCT, SUMXMY2, SUMX2MY2, SUMX2PY2
      std::vector<Val> arrs;
      for (const Val& v : args) {
        Val a = asArray(cx, v);
        if (a.isErr()) return a;
        arrs.push_back(a);
      }
      if (arrs.empty()) return errV();
      int rows = arrs[0].arr->rows, cols = arrs[0].arr->cols;
      for (const Val& a : arrs)
        if (a.arr->rows != rows || a.arr->cols != cols) return errV();
      if (fn != 228 && arrs.size() != 2) return errV();
      double total = 0;
      for (size_t i = 0; i < arrs[0].arr->v.size(); ++i) {
        if (fn == 228) {
          double p = 1;
          for (const Val& a : arrs) {
            const Val& c = a.arr->v[i];
            if (c.isErr()) return c;
            p *= c.isNum() ? c.n : 0;
          }
          total += p;
        } else {
          const Val &c1 = arrs[0].arr->v[i], &c2 = arrs[1].arr->v[i];
          if (c1.isErr()) return c1;
          if (c2.isErr()) return c2;
          if (!c1.isNum() || !c2.isNum()) continue;
          double p = c1.n, q = c2.n;
          total += fn == 303 ? (p - q) * (p - q) : fn == 304 ? p * p - q * q : p * p + q * q;
        }
      }
      return checked(total);
    }
    case 325: case 326: {  // LARGE, SMALL
      if (args.size() < 2) return errV();
      Aggregate ag;
      collect(cx, args[0].isRef() || args[0].isArr() ? args[0] : args[0], ag);
      if (ag.failed) return ag.error;
      if (!A.num(1, x, e)) return e;
      size_t k = clampSize(std::ceil(x));
      if (x <= 0 || k > ag.nums.size()) return errNum();
      auto& v = ag.nums;
      std::sort(v.begin(), v.end());
      return Val::num(fn == 326 ? v[k - 1] : v[v.size() - k]);
    }
    case 216: {  // RANK
      if (args.size() < 2 || !args[1].isRef()) return errV();
      if (!A.num(0, x, e)) return e;
      double order = 0;
      if (A.has(2) && !A.num(2, order, e)) return e;
      Aggregate ag;
      collect(cx, args[1], ag);
      if (ag.failed) return ag.error;
      int rank = 1;
      bool found = false;
      for (double d : ag.nums) {
        if (d == x) found = true;
        if (order == 0 ? d > x : d < x) ++rank;
      }
      return found ? Val::num(rank) : errNA();
    }
    case 344: {  // SUBTOTAL
      if (!A.num(0, x, e)) return e;
      int kind = clampInt(x) % 100;
      std::vector<Val> rest(args.begin() + 1, args.end());
      static const int map[] = {0, 5, 0, 169, 7, 6, 183, 12, 193, 4, 46, 194};
      if (kind < 1 || kind > 11) return errV();
      // Cells that hold SUBTOTAL themselves are left out, so that totals of
      // subtotals do not count twice.
      for (Val& v : rest) {
        if (!v.isRef()) continue;
        std::vector<Val> kept;
        Array vals;
        for (const Area& a : *v.ref) {
          cx.forEachCell(a, [&](int sh, int r, int c, const Val& x) {
            if (!cx.isSubtotalCell(sh, r, c)) vals.v.push_back(x);
          });
        }
        vals.rows = static_cast<int>(vals.v.size());
        vals.cols = 1;
        if (vals.rows == 0) vals.rows = 1, vals.v.push_back(Val());
        v = Val::array(std::move(vals));
      }
      if (kind == 2 || kind == 3) {  // COUNT, COUNTA over what is left
        double n = 0;
        for (const Val& v : rest) {
          if (v.isArr()) {
            for (const Val& x : v.arr->v) if (kind == 2 ? x.isNum() : !x.isEmpty()) ++n;
          } else if (!v.isMissing()) {
            std::vector<Val> one{v};
            n += callFunction(kind == 2 ? 0 : 169, one, cx).n;
          }
        }
        return Val::num(n);
      }
      return callFunction(map[kind], rest, cx);
    }
    case 56: case 57: case 58: case 59: case 167: case 168: {  // PV FV NPER PMT IPMT PPMT
      std::vector<double> p;
      for (size_t i = 0; i < args.size(); ++i) {
        double d = 0;
        if (A.has(i) && !A.num(i, d, e)) return e;
        p.push_back(d);
      }
      while (p.size() < 6) p.push_back(0);
      auto pmtOf = [](double r, double n, double pv, double fv, double type) {
        if (r == 0) return -(pv + fv) / n;
        double q = std::pow(1 + r, n);
        return -(r * (pv * q + fv)) / ((1 + r * type) * (q - 1));
      };
      auto fvOf = [](double r, double n, double pmt, double pv, double type) {
        if (r == 0) return -(pv + pmt * n);
        double q = std::pow(1 + r, n);
        return -(pv * q + pmt * (1 + r * type) * (q - 1) / r);
      };
      double r = p[0];
      switch (fn) {
        case 56: {  // PV(rate, nper, pmt, fv, type)
          double n = p[1], pmt = p[2], fv = p[3], type = p[4];
          if (r == 0) return checked(-(fv + pmt * n));
          double q = std::pow(1 + r, n);
          return checked(-(fv + pmt * (1 + r * type) * (q - 1) / r) / q);
        }
        case 57: return checked(fvOf(r, p[1], p[2], p[3], p[4]));
        case 58: {  // NPER(rate, pmt, pv, fv, type)
          double pmt = p[1], pv = p[2], fv = p[3], type = p[4];
          if (r == 0) return pmt == 0 ? errNum() : checked(-(pv + fv) / pmt);
          double num = pmt * (1 + r * type) - fv * r, den = pv * r + pmt * (1 + r * type);
          if (num / den <= 0) return errNum();
          return checked(std::log(num / den) / std::log(1 + r));
        }
        case 59: return checked(pmtOf(r, p[1], p[2], p[3], p[4]));
        default: {  // IPMT / PPMT(rate, per, nper, pv, fv, type)
          double per = p[1], n = p[2], pv = p[3], fv = p[4], type = p[5];
          if (per < 1 || per > n) return errNum();
          double pmt = pmtOf(r, n, pv, fv, type);
          double ip;
          if (per == 1 && type == 1) ip = 0;
          else {
            double bal = fvOf(r, per - 1 - (type == 1 ? 0 : 0), pmt, pv, type);
            ip = bal * r;
            if (type == 1) ip = fvOf(r, per - 2, pmt, pv, type) * r - 0, ip = (fvOf(r, per - 1, pmt, pv, 1) - pmt) * r;
          }
          return checked(fn == 167 ? ip : pmt - ip);
        }
      }
    }
    case 11: {  // NPV
      if (!A.num(0, x, e)) return e;
      std::vector<Val> rest(args.begin() + 1, args.end());
      Args B{rest, cx};
      Aggregate ag;
      if (!aggregate(B, ag)) return ag.error;
      double total = 0, f = 1;
      for (double d : ag.nums) f *= (1 + x), total += d / f;
      return checked(total);
    }
    case 83: {  // TRANSPOSE
      if (args.empty()) return errV();
      Val a = asArray(cx, args[0]);
      if (a.isErr()) return a;
      Array out;
      out.rows = a.arr->cols, out.cols = a.arr->rows;
      out.v.resize(a.arr->v.size());
      for (int r = 0; r < a.arr->rows; ++r)
        for (int c = 0; c < a.arr->cols; ++c) out.at(c, r) = a.arr->at(r, c);
      return Val::array(std::move(out));
    }
    case 125: {  // CELL: the few info types designs use
      std::string type;
      if (!A.text(0, type, e)) return e;
      type = upperCp1251(type);
      Area a{cx.host().sheet, cx.host().sheet, cx.host().row, cx.host().column, cx.host().row, cx.host().column};
      if (args.size() > 1 && args[1].isRef()) a = (*args[1].ref)[0];
      if (type == "ROW") return Val::num(a.r1 + 1);
      if (type == "COL") return Val::num(a.c1 + 1);
      if (type == "CONTENTS") return cx.cell(a.sheet1, a.r1, a.c1);
      if (type == "ADDRESS") return Val::str("$" + columnLetters(a.c1) + "$" + std::to_string(a.r1 + 1));
      return errV();
    }
    case 40: case 41: case 42: case 43: case 44: case 45: case 47: case 189: case 195: case 196: case 199:
    case 235: {  // DCOUNT DSUM DAVERAGE DMIN DMAX DSTDEV DVAR DPRODUCT DSTDEVP DVARP DCOUNTA DGET
      if (args.size() != 3 || !args[0].isRef() || !args[2].isRef()) return errV();
      Val db = toArrayVal(cx, args[0]), cr = toArrayVal(cx, args[2]);
      if (db.isErr()) return db;
      if (cr.isErr()) return cr;
      const Array& d = *db.arr;
      const Array& c = *cr.arr;
      if (d.rows < 1 || c.rows < 1) return errV();
      auto column = [&](const Val& header) -> int {
        if (header.isStr()) {
          for (int k = 0; k < d.cols; ++k)
            if (d.at(0, k).isStr() && foldCase(d.at(0, k).s) == foldCase(header.s)) return k;
          return -1;
        }
        return -1;
      };
      int field = -1;
      Val fv = deref(cx, args[1]);
      if (fv.isErr()) return fv;
      if (fv.isNum()) field = clampInt(fv.n) - 1;
      else if (fv.isStr()) field = column(fv);
      else if (!(fv.isEmpty() || fv.isMissing()) || (fn != 40 && fn != 199)) return errV();
      if (fv.isNum() || fv.isStr())
        if (field < 0 || field >= d.cols) return errV();
      // Criteria: rows are alternatives, the cells of a row must all hold;
      // a bare text matches values beginning with it.
      std::vector<std::vector<std::pair<int, Criterion>>> rowsOf;
      for (int r = 1; r < c.rows; ++r) {
        std::vector<std::pair<int, Criterion>> one;
        for (int k = 0; k < c.cols; ++k) {
          const Val& v = c.at(r, k);
          if (v.isEmpty()) continue;
          int col = column(c.at(0, k));
          if (col < 0) return errV();
          Criterion crit = makeCriterion(v, loc);
          if (crit.value.isStr() && crit.kind == Criterion::Eq && v.isStr() && v.s.find_first_of("=<>") != 0) {
            crit.wildcard = true;
            crit.pattern = foldCase(crit.value.s + "*");
          }
          one.push_back({col, crit});
        }
        rowsOf.push_back(std::move(one));
      }
      std::vector<Val> picked;
      for (int r = 1; r < d.rows; ++r) {
        bool any = rowsOf.empty();
        for (const auto& alt : rowsOf) {
          bool all = true;
          for (const auto& [col, crit] : alt) all = all && matches(crit, d.at(r, col));
          if (all) { any = true; break; }
        }
        if (any) picked.push_back(field >= 0 ? d.at(r, field) : Val::num(1));
      }
      if (fn == 235) {
        if (picked.empty()) return errV();
        if (picked.size() > 1) return errNum();
        return picked[0].isEmpty() ? Val::num(0) : picked[0];
      }
      if (fn == 199) {
        double n = 0;
        for (const Val& v : picked) if (!v.isEmpty()) ++n;
        return Val::num(n);
      }
      Array values;
      values.rows = static_cast<int>(picked.size()), values.cols = 1;
      values.v = picked;
      std::vector<Val> one{Val::array(std::move(values))};
      static const std::pair<int, int> map[] = {{40, 0}, {41, 4}, {42, 5}, {43, 6}, {44, 7}, {45, 12},
                                                {47, 46}, {189, 183}, {195, 193}, {196, 194}};
      for (auto [db2, agg] : map)
        if (db2 == fn) return callFunction(agg, one, cx);
      return errV();
    }
    case 330: case 327: case 328: {  // MODE, QUARTILE, PERCENTILE
      Aggregate ag;
      collect(cx, args.empty() ? Val() : args[0], ag);
      if (ag.failed) return ag.error;
      auto& v = ag.nums;
      if (fn == 330) {
        std::map<double, int> counts;
        int bestCount = 1;
        double best = 0;
        bool found = false;
        for (double d : v) {
          int k = ++counts[d];
          if (k > bestCount) bestCount = k, best = d, found = true;
        }
        // Ties go to the value met first.
        if (found)
          for (double d : v)
            if (counts[d] == bestCount) { best = d; break; }
        return found ? Val::num(best) : errNA();
      }
      if (!A.num(1, x, e)) return e;
      if (v.empty()) return errNum();
      double p = fn == 327 ? std::floor(x) / 4 : x;
      if (fn == 327 && (x < 0 || x > 4)) return errNum();
      if (p < 0 || p > 1) return errNum();
      std::sort(v.begin(), v.end());
      double pos = p * static_cast<double>(v.size() - 1);
      size_t lo = clampSize(std::floor(pos));
      double frac = pos - static_cast<double>(lo);
      return Val::num(lo + 1 < v.size() ? v[lo] + frac * (v[lo + 1] - v[lo]) : v[lo]);
    }
    case 50: {  // TREND by least squares, one or several x variables in columns
      if (args.empty()) return errV();
      Val ya = asArray(cx, args[0]);
      if (ya.isErr()) return ya;
      const Array& Y = *ya.arr;
      size_t n = Y.v.size();
      bool yColumn = Y.cols == 1;
      if (!yColumn && Y.rows != 1) {
        cx.unsupported("TREND с двумерными y");
        return errV();
      }
      Array X;
      if (args.size() > 1 && !args[1].isMissing()) {
        Val xa = asArray(cx, args[1]);
        if (xa.isErr()) return xa;
        X = *xa.arr;
      } else {
        X.rows = yColumn ? static_cast<int>(n) : 1, X.cols = yColumn ? 1 : static_cast<int>(n);
        for (size_t i = 0; i < n; ++i) X.v.push_back(Val::num(static_cast<double>(i + 1)));
      }
      bool withConst = true;
      if (args.size() > 3 && !args[3].isMissing()) {
        Val b = toBool(deref(cx, args[3]), loc);
        if (b.isErr()) return b;
        withConst = b.n != 0;
      }
      int k = yColumn ? X.cols : X.rows;  // variables
      if ((yColumn ? X.rows : X.cols) != static_cast<int>(n)) {
        cx.unsupported("TREND с иной формой известных x");
        return errV();
      }
      auto xAt = [&](const Array& a, size_t obs, int var) -> const Val& {
        return yColumn ? a.at(static_cast<int>(obs), var) : a.at(var, static_cast<int>(obs));
      };
      // The normal equations take m*m numbers and some n*m*m steps. More
      // variables than observations leave them singular anyway, and a sheet
      // holds 256 columns of x's beside a column of y's: beyond either the
      // input is not a fit anyone made, and is refused before allocating.
      if (k > kMaxRegressors || static_cast<size_t>(k) + (withConst ? 1 : 0) > n) {
        cx.unsupported("TREND с числом переменных больше 256 или больше числа наблюдений");
        return errV();
      }
      int m = k + (withConst ? 1 : 0);
      std::vector<double> ata(static_cast<size_t>(m * m), 0), aty(static_cast<size_t>(m), 0);
      for (size_t i = 0; i < n; ++i) {
        std::vector<double> row;
        for (int j = 0; j < k; ++j) {
          const Val& xv = xAt(X, i, j);
          if (!xv.isNum()) return errV();
          row.push_back(xv.n);
        }
        if (withConst) row.push_back(1);
        const Val& yv = Y.v[i];
        if (!yv.isNum()) return errV();
        for (int a = 0; a < m; ++a) {
          aty[a] += row[a] * yv.n;
          for (int b = 0; b < m; ++b) ata[a * m + b] += row[a] * row[b];
        }
      }
      // Gaussian elimination with partial pivoting.
      std::vector<double> coef(aty);
      for (int col = 0; col < m; ++col) {
        int piv = col;
        for (int r = col + 1; r < m; ++r)
          if (std::fabs(ata[r * m + col]) > std::fabs(ata[piv * m + col])) piv = r;
        if (std::fabs(ata[piv * m + col]) < 1e-300) {
          cx.unsupported("TREND с вырожденными данными");
          return errV();
        }
        for (int b = 0; b < m; ++b) std::swap(ata[col * m + b], ata[piv * m + b]);
        std::swap(coef[col], coef[piv]);
        for (int r = 0; r < m; ++r) {
          if (r == col) continue;
          double f = ata[r * m + col] / ata[col * m + col];
          for (int b = 0; b < m; ++b) ata[r * m + b] -= f * ata[col * m + b];
          coef[r] -= f * coef[col];
        }
      }
      for (int a = 0; a < m; ++a) coef[a] /= ata[a * m + a];
      Array NX = X;
      if (args.size() > 2 && !args[2].isMissing()) {
        Val nx = asArray(cx, args[2]);
        if (nx.isErr()) return nx;
        NX = *nx.arr;
      }
      size_t obs = yColumn ? static_cast<size_t>(NX.rows) : static_cast<size_t>(NX.cols);
      if ((yColumn ? NX.cols : NX.rows) != k) {
        cx.unsupported("TREND с иной формой новых x");
        return errV();
      }
      Array out;
      out.rows = yColumn ? static_cast<int>(obs) : 1, out.cols = yColumn ? 1 : static_cast<int>(obs);
      for (size_t i = 0; i < obs; ++i) {
        double yv = withConst ? coef[k] : 0;
        for (int j = 0; j < k; ++j) {
          const Val& xv = xAt(NX, i, j);
          if (!xv.isNum()) return errV();
          yv += coef[j] * xv.n;
        }
        out.v.push_back(Val::num(yv));
      }
      return Val::array(std::move(out));
    }
    case 307: case 308: case 309: case 311: case 312: case 313: case 315: {
      // CORREL COVAR FORECAST INTERCEPT PEARSON RSQ SLOPE over paired numbers.
      size_t yi = fn == 309 ? 1 : 0, xi = yi + 1;
      if (fn == 307 || fn == 308 || fn == 312) std::swap(xi, yi);
      if (args.size() < xi + 1) return errV();
      Val ya = asArray(cx, args[yi]), xa = asArray(cx, args[xi]);
      if (ya.isErr()) return ya;
      if (xa.isErr()) return xa;
      if (ya.arr->v.size() != xa.arr->v.size()) return errNA();
      double sx = 0, sy = 0, n = 0;
      std::vector<std::pair<double, double>> pts;
      for (size_t i = 0; i < ya.arr->v.size(); ++i) {
        const Val &a = xa.arr->v[i], &b = ya.arr->v[i];
        if (a.isErr()) return a;
        if (b.isErr()) return b;
        if (!a.isNum() || !b.isNum()) continue;
        pts.push_back({a.n, b.n});
        sx += a.n, sy += b.n, ++n;
      }
      if (n == 0) return errDiv();
      double mx = sx / n, my = sy / n, sxx = 0, syy = 0, sxy = 0;
      for (auto& [px, py] : pts) sxx += (px - mx) * (px - mx), syy += (py - my) * (py - my), sxy += (px - mx) * (py - my);
      switch (fn) {
        case 308: return Val::num(sxy / n);
        case 307: case 312: return sxx == 0 || syy == 0 ? errDiv() : Val::num(sxy / std::sqrt(sxx * syy));
        case 313: return sxx == 0 || syy == 0 ? errDiv() : Val::num(sxy * sxy / (sxx * syy));
        case 315: return sxx == 0 ? errDiv() : Val::num(sxy / sxx);
        case 311: return sxx == 0 ? errDiv() : Val::num(my - sxy / sxx * mx);
        default: {
          if (!A.num(0, x, e)) return e;
          if (sxx == 0) return errDiv();
          double b = sxy / sxx;
          return Val::num(my + b * (x - mx));
        }
      }
    }
    default: return errV();
  }
  (void)y;
}

bool knownNamedFunction(const std::string& n) {
  return n == "_XLFN.IFERROR" || n == "IFERROR" || n == "EOMONTH" || n == "EDATE" || n == "ISEVEN" ||
         n == "ISODD" || n == "MROUND" || n == "QUOTIENT" || n == "_XLFN.COUNTIFS" || n == "_XLFN.SUMIFS" ||
         n == "GCD" || n == "LCM" || n == "_XLFN.AVERAGEIFS" || n == "_XLFN.AVERAGEIF" || n == "_XLFN.CONCAT";
}

Val callNamedFunction(const std::string& n, std::vector<Val>& args, Context& cx) {
  Args A{args, cx};
  Val e;
  double x = 0, y = 0;
  if (n == "_XLFN.IFERROR" || n == "IFERROR") {
    if (args.size() != 2) return errV();
    Val v = deref(cx, args[0]);
    return v.isErr() ? deref(cx, args[1]) : v;
  }
  if (n == "EOMONTH" || n == "EDATE") {
    if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
    int yy, mm, dd;
    if (!dateFromSerial(x, cx.date1904(), yy, mm, dd)) return errNum();
    int months = clampInt(std::trunc(y));
    if (n == "EOMONTH") return Val::num(serialFromDate(yy, mm + months + 1, 1, cx.date1904()) - 1);
    double first = serialFromDate(yy, mm + months, 1, cx.date1904());
    double next = serialFromDate(yy, mm + months + 1, 1, cx.date1904());
    return Val::num(std::min(first + dd - 1, next - 1));
  }
  if (n == "ISEVEN" || n == "ISODD") {
    if (!A.num(0, x, e)) return e;
    bool even = std::fmod(std::floor(std::fabs(x)), 2) == 0;
    return Val::boolean(n == "ISEVEN" ? even : !even);
  }
  if (n == "MROUND") {
    if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
    if (y == 0) return Val::num(0);
    if ((x > 0) != (y > 0) && x != 0) return errNum();
    return Val::num(roundTo(x / y, 0, 0) * y);
  }
  if (n == "QUOTIENT") {
    if (!A.num(0, x, e) || !A.num(1, y, e)) return e;
    if (y == 0) return errDiv();
    return Val::num(std::trunc(x / y));
  }
  if (n == "GCD" || n == "LCM") {
    Aggregate ag;
    if (!aggregate(A, ag)) return ag.error;
    double acc = n == "GCD" ? 0 : 1;
    for (double d : ag.nums) {
      if (d < 0) return errNum();
      double a = std::floor(d);
      if (n == "GCD") {
        double b = acc;
        while (a != 0) { double t = std::fmod(b, a); b = a; a = t; }
        acc = b;
      } else {
        if (a == 0) return Val::num(0);
        double g = acc, b = a;
        while (b != 0) { double t = std::fmod(g, b); g = b; b = t; }
        acc = acc / g * a;
      }
    }
    return Val::num(acc);
  }
  if (n == "_XLFN.CONCAT") {
    std::string out;
    for (const Val& v : args) {
      Val a = v.isRef() ? toArrayVal(cx, v) : v;
      if (a.isArr()) {
        for (const Val& x : a.arr->v) {
          Val t = toText(x, cx.locale());
          if (t.isErr()) return t;
          out += t.s;
        }
        continue;
      }
      Val t = toText(a, cx.locale());
      if (t.isErr()) return t;
      out += t.s;
    }
    return Val::str(out);
  }
  if (n == "_XLFN.AVERAGEIF") {  // AVERAGEIF(range, criterion, [average range]) as AVERAGEIFS
    if (args.size() < 2 || args.size() > 3) return errV();
    std::vector<Val> reordered{args.size() == 3 ? args[2] : args[0], args[0], args[1]};
    return callNamedFunction("_XLFN.AVERAGEIFS", reordered, cx);
  }
  if (n == "_XLFN.COUNTIFS" || n == "_XLFN.SUMIFS" || n == "_XLFN.AVERAGEIFS") {
    bool average = n == "_XLFN.AVERAGEIFS";
    bool sum = n == "_XLFN.SUMIFS" || average;
    size_t first = sum ? 1 : 0;
    if (args.size() < first + 2 || (args.size() - first) % 2) return errV();
    Val sums;
    if (sum) {
      sums = toArrayVal(cx, args[0]);
      if (sums.isErr()) return sums;
    }
    std::vector<Val> ranges;
    std::vector<Criterion> crit;
    for (size_t i = first; i < args.size(); i += 2) {
      Val r = toArrayVal(cx, args[i]);
      if (r.isErr()) return r;
      ranges.push_back(r);
      crit.push_back(makeCriterion(deref(cx, args[i + 1]), cx.locale()));
    }
    size_t cells = ranges[0].arr->v.size();
    for (auto& r : ranges) if (r.arr->v.size() != cells) return errV();
    if (sum && sums.arr->v.size() != cells) return errV();
    double total = 0, counted = 0;
    for (size_t k = 0; k < cells; ++k) {
      bool ok = true;
      for (size_t c = 0; c < crit.size() && ok; ++c) ok = matches(crit[c], ranges[c].arr->v[k]);
      if (!ok) continue;
      if (!sum) { ++total; continue; }
      const Val& s = sums.arr->v[k];
      if (s.isErr()) return s;
      if (s.isNum()) total += s.n, ++counted;
    }
    if (average) return counted == 0 ? errDiv() : Val::num(total / counted);
    return Val::num(total);
  }
  return Val::err(ErrorCode::Name);
}

}  // namespace vexa::formula::detail
