// Value rules of the spreadsheet application: coercion, comparison and
// numbers read from and written as text. Dates read from text and date
// serials are in DateText.cpp, number formats in Formatting.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "automation/Codepage.h"
#include "automation/NumberFormat.h"
#include "automation/formula/CaseMapping.h"
#include "automation/formula/Internal.h"

namespace vexa::formula::detail {

std::string trimSpaces(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

namespace {

bool parsePlainNumber(const std::string& in, const Locale& loc, double& out) {
  // Digits with an optional thousands separator, one decimal separator and
  // an exponent; "." is always accepted as the decimal point when the
  // locale's separator is different and "." is no thousands separator.
  std::string s;
  s.reserve(in.size());
  const std::string& dec = loc.decimalSeparator;
  const std::string& th = loc.thousandsSeparator;
  bool seenDec = false;
  for (size_t i = 0; i < in.size();) {
    if (!dec.empty() && in.compare(i, dec.size(), dec) == 0) {
      if (seenDec) return false;
      seenDec = true;
      s += '.';
      i += dec.size();
    } else if (!th.empty() && !seenDec && in.compare(i, th.size(), th) == 0 && !s.empty() &&
               std::isdigit(static_cast<unsigned char>(s.back()))) {
      i += th.size();  // grouping separators between digits are dropped
    } else if (in[i] == '.' && dec != "." && th != ".") {
      if (seenDec) return false;
      seenDec = true;
      s += '.';
      ++i;
    } else {
      s += in[i++];
    }
  }
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' ||
          c == '-'))
      return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end && *end == 0 && std::isfinite(out);
}


// A whole number and a fraction ("1 1/2"), as the application reads them.
bool parseFraction(const std::string& s, double& out) {
  int whole = 0, num = 0, den = 0, used = 0;
  bool neg = !s.empty() && s[0] == '-';
  const char* p = s.c_str() + (neg || (!s.empty() && s[0] == '+') ? 1 : 0);
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  if (std::sscanf(p, "%9d %9d/%9d%n", &whole, &num, &den, &used) != 3 || p[used] != 0 || den == 0) return false;
  if (!std::strchr(p, ' ')) return false;
  out = (whole + static_cast<double>(num) / den) * (neg ? -1 : 1);
  return true;
}

}  // namespace

bool parseNumber(const std::string& text, const Locale& loc, double& out, bool date1904) {
  DateTimeText dt;
  if (!parseNumber(text, loc, out)) return false;
  // A date read from the text counts in the workbook's own date system.
  if (date1904 && readDateTime(trimSpaces(text), loc, dt) && dt.hasDate) out -= kDays1900To1904;
  return true;
}

bool parseNumber(const std::string& text, const Locale& loc, double& out) {
  std::string s = trimSpaces(text);
  if (s.empty()) return false;
  bool neg = false, percent = false;
  if (s.front() == '(' && s.back() == ')') neg = true, s = trimSpaces(s.substr(1, s.size() - 2));
  if (!s.empty() && s.back() == '%') percent = true, s = trimSpaces(s.substr(0, s.size() - 1));
  if (!s.empty() && s.front() == '$') s = trimSpaces(s.substr(1));
  if (s.empty()) return false;
  double v;
  if (parsePlainNumber(s, loc, v) || parseFraction(s, v)) {
    if (neg) v = -v;
    if (percent) v /= 100;
    out = v;
    return true;
  }
  DateTimeText dt;
  if (!neg && !percent && readDateTime(s, loc, dt)) {
    out = dt.date + dt.time;
    return true;
  }
  return false;
}

std::string numberToText(double v, const Locale& loc) {
  // General format of the application for texts: up to 15 significant
  // digits, plain notation for magnitudes in [1e-9, 1e15)... scientific
  // otherwise with a two-digit exponent.
  if (v == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", v);
  char* e = std::strchr(buf, 'e');
  int exponent = std::atoi(e + 1);
  std::string out;
  if (exponent >= 15 || exponent < -9) {
    std::string mant(buf, e);
    if (mant.find('.') != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    char ex[16];
    std::snprintf(ex, sizeof ex, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out = mant + ex;
  } else {
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, 14 - exponent), v);
    out = buf;
    if (out.find('.') != std::string::npos) {
      while (out.back() == '0') out.pop_back();
      if (out.back() == '.') out.pop_back();
    }
    if (out == "-0") out = "0";
  }
  auto dot = out.find('.');
  if (dot != std::string::npos) out.replace(dot, 1, loc.decimalSeparator);
  return out;
}

Val toNumber(const Val& v, const Locale& loc) {
  switch (v.t) {
    case Val::T::Num: return v;
    case Val::T::Bool: return Val::num(v.n);
    case Val::T::Empty:
    case Val::T::Missing: return Val::num(0);
    case Val::T::Err: return v;
    case Val::T::Str: {
      double d;
      if (parseNumber(v.s, loc, d)) return Val::num(d);
      return Val::err(ErrorCode::Value);
    }
    default: return Val::err(ErrorCode::Value);
  }
}

Val toText(const Val& v, const Locale& loc) {
  switch (v.t) {
    case Val::T::Str: return v;
    case Val::T::Num: return Val::str(numberToText(v.n, loc));
    case Val::T::Bool: return Val::str(v.n != 0 ? "TRUE" : "FALSE");
    case Val::T::Empty:
    case Val::T::Missing: return Val::str("");
    case Val::T::Err: return v;
    default: return Val::err(ErrorCode::Value);
  }
}

Val toBool(const Val& v, const Locale& loc) {
  switch (v.t) {
    case Val::T::Bool: return v;
    case Val::T::Num: return Val::boolean(v.n != 0);
    case Val::T::Empty:
    case Val::T::Missing: return Val::boolean(false);
    case Val::T::Err: return v;
    case Val::T::Str: {
      std::string u = upperCp1251(v.s);
      if (u == "TRUE") return Val::boolean(true);
      if (u == "FALSE") return Val::boolean(false);
      (void)loc;
      return Val::err(ErrorCode::Value);
    }
    default: return Val::err(ErrorCode::Value);
  }
}

std::u32string foldCase(const std::string& utf8) {
  std::u32string s = utf8ToU32(utf8);
  for (char32_t& c : s) c = upperLetter(c);
  return s;
}

bool nearlyEqual(double a, double b) {
  if (a == b) return true;
  const double larger = std::max(std::fabs(a), std::fabs(b)), diff = std::fabs(a - b);
  if (!(diff <= larger * 0x1p-50)) return false;  // far apart: the commonest case, decided without frexp
  if (a == 0 || b == 0 || std::signbit(a) != std::signbit(b)) return false;
  // Closer than four units in the last place of the larger: the
  // application's stored results show three units still equal, four not.
  int exponent = 0;
  std::frexp(larger, &exponent);
  return diff < std::ldexp(1.0, exponent - 51);
}

int compareValues(const Val& a0, const Val& b0) {
  if (a0.isNum() && b0.isNum()) return a0.n < b0.n ? -1 : a0.n > b0.n ? 1 : 0;  // without the copies below
  // Empty takes the type of the other side; then numbers < texts < booleans.
  Val a = a0, b = b0;
  auto blankAs = [](Val& x, const Val& other) {
    if (!x.isEmpty() && !x.isMissing()) return;
    if (other.isStr()) x = Val::str("");
    else if (other.isBool()) x = Val::boolean(false);
    else x = Val::num(0);
  };
  blankAs(a, b);
  blankAs(b, a);
  auto rank = [](const Val& x) { return x.isNum() ? 0 : x.isStr() ? 1 : 2; };
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 1) {
    return compareTexts(foldCase(a.s), foldCase(b.s));
  }
  return a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
}

Val deref(Context& cx, const Val& v) {
  if (v.isArr()) return v.arr->rows > 0 && v.arr->cols > 0 ? v.arr->at(0, 0) : Val::err(ErrorCode::Value);
  if (!v.isRef()) return v;
  if (v.ref->size() != 1) return Val::err(ErrorCode::Value);
  const Area& a = (*v.ref)[0];
  if (a.sheet1 != a.sheet2) return Val::err(ErrorCode::Value);
  if (a.r1 == a.r2 && a.c1 == a.c2) return cx.cell(a.sheet1, a.r1, a.c1);
  // Implicit intersection with the host cell's row or column.
  CellAddress h = cx.host();
  if (a.c1 == a.c2 && h.row >= a.r1 && h.row <= a.r2) return cx.cell(a.sheet1, h.row, a.c1);
  if (a.r1 == a.r2 && h.column >= a.c1 && h.column <= a.c2) return cx.cell(a.sheet1, a.r1, h.column);
  // An area of several rows and columns: the cell in both the formula's row
  // and column, on whatever sheet the area is.
  if (h.row >= a.r1 && h.row <= a.r2 && h.column >= a.c1 && h.column <= a.c2)
    return cx.cell(a.sheet1, h.row, h.column);
  return Val::err(ErrorCode::Value);
}

Val toArrayVal(Context& cx, const Val& v) {
  if (v.isArr()) return v;
  Array out;
  if (!v.isRef()) {
    out.rows = out.cols = 1;
    out.v.push_back(v);
    return Val::array(std::move(out));
  }
  if (v.ref->size() != 1 || (*v.ref)[0].sheet1 != (*v.ref)[0].sheet2) return Val::err(ErrorCode::Value);
  const Area& a = (*v.ref)[0];
  long cells = static_cast<long>(a.rows()) * a.cols();
  if (cells > 4'000'000) return Val::err(ErrorCode::Num);  // refuse absurd materialisations
  out.rows = a.rows();
  out.cols = a.cols();
  out.v.assign(static_cast<size_t>(cells), Val());
  cx.forEachCell(a, [&](int, int r, int c, const Val& x) { out.at(r - a.r1, c - a.c1) = x; });
  return Val::array(std::move(out));
}

}  // namespace vexa::formula::detail
