// Value rules of the spreadsheet application: coercion, comparison, number
// to text, date serials and number formats (TEXT, FIXED).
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

namespace {

std::string trimSpaces(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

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

// Month names as the application reads them in dates: the full English
// name, its first three letters, or "Sept".
int monthFromName(const std::string& word) {
  static const char* names[] = {"january", "february", "march",     "april",   "may",      "june",
                                "july",    "august",   "september", "october", "november", "december"};
  std::string l;
  for (char c : word) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "sept") return 9;
  for (int i = 0; i < 12; ++i)
    if (l == names[i] || (l.size() == 3 && l.compare(0, 3, names[i], 3) == 0)) return i + 1;
  return 0;
}

int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 is a leap year to the application's calendar.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 || y == 1900;
  return m == 2 && leap ? 29 : days[m - 1];
}

int currentYear() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
#ifdef _WIN32
  localtime_s(&parts, &now);
#else
  localtime_r(&now, &parts);
#endif
  return parts.tm_year + 1900;
}

// Languages that write a decimal comma write the day first ("18.01.2019");
// the English conventions write the month first ("1/18/2019") and know no
// dotted dates.
bool dayFirst(const Locale& loc) { return loc.decimalSeparator == ","; }

struct Token {
  enum Kind { Number, Word, Sep } kind;
  std::string text;
  int value = 0;  // Number
};

bool tokenize(const std::string& s, std::vector<Token>& out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t j = i;
    if (std::isdigit(c)) {
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j - i > 9) return false;
      out.push_back({Token::Number, s.substr(i, j - i), std::atoi(s.substr(i, j - i).c_str())});
    } else if (std::isalpha(c)) {
      while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Token::Word, s.substr(i, j - i)});
    } else if (c == ' ' || c == '\t') {
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      if (j < s.size() && s[j] == ',') { i = j; continue; }  // "18 , 2019" as "18, 2019"
      out.push_back({Token::Sep, " "});
    } else if (std::strchr("/-.:,", c)) {
      out.push_back({Token::Sep, std::string(1, static_cast<char>(c))});
      j = i + 1;
      if (c == ',')
        while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    } else {
      return false;
    }
    i = j;
  }
  return true;
}

bool isSep(const std::vector<Token>& t, size_t i, const char* which) {
  return i < t.size() && t[i].kind == Token::Sep && t[i].text.find_first_of(which) == 0;
}

int fullYear(const Token& t) {
  if (t.text.size() <= 2) return t.value + (t.value < 30 ? 2000 : 1900);
  return t.value;
}

bool makeDate(int y, int m, int d, double& out) {
  if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return false;
  out = serialFromDate(y, m, d, false);
  return true;
}

// The date part: numbers with / or - (and . where the day comes first), or
// a month name with a day and/or a year around it.
bool readDate(std::vector<Token> t, const Locale& loc, double& out) {
  std::vector<Token> nums;
  int month = 0;
  size_t monthAt = 0;
  std::string seps;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == Token::Number) {
      nums.push_back(t[i]);
    } else if (t[i].kind == Token::Word) {
      if (month || !(month = monthFromName(t[i].text))) return false;
      monthAt = nums.size();
    } else {
      seps += t[i].text;
    }
    bool sepHere = t[i].kind == Token::Sep;
    bool sepNext = i + 1 < t.size() && t[i + 1].kind == Token::Sep;
    if (sepHere == sepNext && i + 1 < t.size()) return false;  // parts alternate with single separators
  }
  if (t.empty() || t.front().kind == Token::Sep || t.back().kind == Token::Sep) return false;
  if (!month) {
    const char* allowed = dayFirst(loc) ? "/-." : "/-";
    for (char c : seps)
      if (!std::strchr(allowed, c)) return false;
    if (nums.size() == 3) {
      if (nums[0].text.size() >= 3 || nums[0].value > 31)
        return makeDate(nums[0].value, nums[1].value, nums[2].value, out);  // year first
      if (dayFirst(loc)) return makeDate(fullYear(nums[2]), nums[1].value, nums[0].value, out);
      return makeDate(fullYear(nums[2]), nums[0].value, nums[1].value, out);
    }
    if (nums.size() == 2) {
      if (nums[1].text.size() >= 3 || nums[1].value > 31)  // month and year: its first day
        return makeDate(fullYear(nums[1]), nums[0].value, 1, out);
      if (dayFirst(loc)) return makeDate(currentYear(), nums[1].value, nums[0].value, out);
      return makeDate(currentYear(), nums[0].value, nums[1].value, out);
    }
    return false;
  }
  for (char c : seps)
    if (!std::strchr(" -,/", c)) return false;
  // A lone number beside the month is its day when it can be one, else its year.
  auto dayOrYear = [&](const Token& n) {
    if (n.text.size() <= 2 && n.value >= 1 && n.value <= daysInMonth(currentYear(), month))
      return makeDate(currentYear(), month, n.value, out);
    return makeDate(fullYear(n), month, 1, out);
  };
  if (monthAt == 0) {  // Jan 18, 2019 / Jan 2019 / Jan 18
    if (nums.size() == 2) return makeDate(fullYear(nums[1]), month, nums[0].value, out);
    if (nums.size() == 1) return dayOrYear(nums[0]);
    return false;
  }
  if (monthAt == 1) {  // 18 Jan 2019 / 18-Jan-19 / 18 Jan
    if (nums.size() == 2) return makeDate(fullYear(nums[1]), month, nums[0].value, out);
    if (nums.size() == 1) return makeDate(currentYear(), month, nums[0].value, out);
  }
  return false;
}

}  // namespace

bool readDateTime(const std::string& text, const Locale& loc, DateTimeText& out) {
  std::vector<Token> t;
  if (!tokenize(trimSpaces(text), t) || t.empty()) return false;
  out = {};
  // A trailing AM or PM, with or without a space before it.
  int ampm = 0;  // 1 AM, 2 PM
  if (t.back().kind == Token::Word) {
    std::string w = upperCp1251(t.back().text);
    if (w == "AM" || w == "A") ampm = 1;
    if (w == "PM" || w == "P") ampm = 2;
    if (ampm) {
      t.pop_back();
      if (!t.empty() && isSep(t, t.size() - 1, " ")) t.pop_back();
      if (t.empty() || t.back().kind != Token::Number) return false;
    }
  }
  // The time: h:mm[:ss[.f]], m:ss.f, or an hour alone before AM/PM; it ends the text.
  size_t colon = t.size();
  for (size_t i = 0; i < t.size(); ++i)
    if (isSep(t, i, ":")) { colon = i; break; }
  size_t timeStart = t.size();
  if (colon < t.size() || ampm) {
    timeStart = colon < t.size() ? colon - 1 : t.size() - 1;
    if (colon == 0 || t[timeStart].kind != Token::Number) return false;
    std::vector<double> parts;
    double fraction = -1;
    size_t i = timeStart;
    parts.push_back(t[i++].value);
    while (i + 1 < t.size() && isSep(t, i, ":") && t[i + 1].kind == Token::Number) {
      parts.push_back(t[i + 1].value);
      i += 2;
    }
    if (i + 1 < t.size() && isSep(t, i, ".") && t[i + 1].kind == Token::Number && parts.size() >= 2) {
      fraction = std::atof(("0." + t[i + 1].text).c_str());
      i += 2;
    }
    if (i != t.size() || parts.size() > 3) return false;
    double h = 0, m = 0, sec = 0;
    if (parts.size() == 2 && fraction >= 0 && !ampm) m = parts[0], sec = parts[1] + fraction;  // m:ss.f
    else {
      h = parts[0];
      if (parts.size() > 1) m = parts[1];
      if (parts.size() > 2) sec = parts[2];
      if (fraction >= 0) sec += fraction;
    }
    if (m >= 60 || sec >= 60 || h >= 10000) return false;
    if (ampm) {
      if (h > 12) return false;
      if (h == 12) h = 0;
      if (ampm == 2) h += 12;
    }
    out.hasTime = true;
    out.time = (h * 3600 + m * 60 + sec) / 86400.0;
    // What stands before the time, a space away, is the date.
    t.resize(timeStart);
    if (!t.empty()) {
      if (!isSep(t, t.size() - 1, " ")) return false;
      t.pop_back();
    }
  }
  if (!t.empty()) {
    if (!readDate(t, loc, out.date)) return false;
    out.hasDate = true;
  }
  return out.hasDate || out.hasTime;
}

namespace {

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

// 1900 system: serial 1 = 1900-01-01 and the fictitious 1900-02-29 is 60.
// 1904 system: serial 0 = 1904-01-01.
static long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

double serialFromDate(int y, int m, int d, bool date1904) {
  if (y < 1900) y += 1900;  // the application reads two-digit and small years this way
  // Months beyond 12 or below 1 carry into years; days carry through the calendar.
  long long mm = m - 1;
  long long yy = y + (mm >= 0 ? mm / 12 : -((11 - mm) / 12));
  mm = ((mm % 12) + 12) % 12;
  long long monthStart = daysFromCivil(yy, static_cast<unsigned>(mm + 1), 1);
  if (date1904) return static_cast<double>(monthStart + (d - 1) - daysFromCivil(1904, 1, 1));
  // The application's calendar gives February 1900 a 29th day: months from
  // March 1900 on start one serial later, and days count on from the month's
  // start through that day.
  long long serial = monthStart - daysFromCivil(1899, 12, 31);
  if (serial >= 60) ++serial;
  return static_cast<double>(serial + (d - 1));
}

bool dateFromSerial(double serial, bool date1904, int& y, int& m, int& d) {
  if (serial < 0 || serial > 2958465) return false;
  long long s = clampLong(std::floor(serial));
  long long days;
  if (date1904) {
    days = s + daysFromCivil(1904, 1, 1);
  } else {
    if (s == 60) { y = 1900, m = 2, d = 29; return true; }
    if (s == 0) { y = 1900, m = 1, d = 0; return true; }
    days = s + daysFromCivil(1899, 12, 31) - (s > 60 ? 1 : 0);
  }
  long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
  return true;
}

namespace {

std::string groupThousands(const std::string& digits, const std::string& sep) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    out += digits[i];
    int left = n - 1 - i;
    if (left > 0 && left % 3 == 0) out += sep;
  }
  return out;
}

// A date or time format's parts.
struct DatePart {
  enum Kind { Literal, Year, Month, Day, Hour, Minute, Second, Fraction, AmPm } kind;
  int count = 0;         // letters written (digits of a fraction)
  bool elapsed = false;  // [h], [mm], [ss]: the whole duration
  std::string text;      // Literal; AmPm: "AM/PM" or "A/P" as written
};

// False when `f` is no date or time format: no date or time code, or digit
// placeholders other than the fraction of a second.
bool dateParts(const std::string& f, std::vector<DatePart>& out) {
  bool anyCode = false;
  auto lowerAt = [&](size_t i) { return static_cast<char>(std::tolower(static_cast<unsigned char>(f[i]))); };
  for (size_t i = 0; i < f.size();) {
    const char c = lowerAt(i);
    if (f[i] == '"') {
      size_t k = f.find('"', i + 1);
      if (k == std::string::npos) k = f.size();
      out.push_back({DatePart::Literal, 0, false, f.substr(i + 1, k - i - 1)});
      i = k + 1;
      continue;
    }
    if ((f[i] == '\\' || f[i] == '_' || f[i] == '*') && i + 1 < f.size()) {
      // An escaped character; _x leaves the room of x (a space); *x fills (nothing here).
      if (f[i] == '\\') out.push_back({DatePart::Literal, 0, false, f.substr(i + 1, 1)});
      if (f[i] == '_') out.push_back({DatePart::Literal, 0, false, " "});
      i += 2;
      continue;
    }
    if (f[i] == '[') {
      size_t k = f.find(']', i);
      if (k == std::string::npos) return false;
      std::string inside = f.substr(i + 1, k - i - 1);
      for (char& ch : inside) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!inside.empty() && inside.find_first_not_of(inside[0]) == std::string::npos &&
          std::strchr("hms", inside[0])) {
        DatePart::Kind kind = inside[0] == 'h' ? DatePart::Hour : inside[0] == 'm' ? DatePart::Minute : DatePart::Second;
        out.push_back({kind, static_cast<int>(inside.size()), true, {}});
        anyCode = true;
      }  // else a colour or a locale: nothing shown
      i = k + 1;
      continue;
    }
    std::string rest;
    for (size_t k = i; k < f.size() && k < i + 5; ++k) rest += lowerAt(k);
    if (rest.rfind("am/pm", 0) == 0 || rest.rfind("a/p", 0) == 0) {
      const size_t n = rest.rfind("am/pm", 0) == 0 ? 5 : 3;
      out.push_back({DatePart::AmPm, 0, false, f.substr(i, n)});
      i += n;
      continue;
    }
    if (c == '.' && i + 1 < f.size() && f[i + 1] == '0' && !out.empty() && out.back().kind == DatePart::Second) {
      size_t k = i + 1;
      while (k < f.size() && f[k] == '0') ++k;
      out.push_back({DatePart::Fraction, static_cast<int>(std::min<size_t>(k - i - 1, 3)), false, {}});
      i = k;
      continue;
    }
    if (c == '0' || c == '#' || c == '?') return false;
    if (std::strchr("ymdhs", c)) {
      size_t k = i;
      while (k < f.size() && lowerAt(k) == c) ++k;
      DatePart::Kind kind = c == 'y' ? DatePart::Year : c == 'm' ? DatePart::Month : c == 'd' ? DatePart::Day
                          : c == 'h' ? DatePart::Hour : DatePart::Second;
      out.push_back({kind, static_cast<int>(k - i), false, {}});
      anyCode = true;
      i = k;
      continue;
    }
    // Any other byte (a separator, a letter of another script) stands as written.
    if (!out.empty() && out.back().kind == DatePart::Literal && out.back().count == 0) out.back().text += f[i];
    else out.push_back({DatePart::Literal, 0, false, std::string(1, f[i])});
    ++i;
  }
  if (!anyCode) return false;
  // An m right after an hour or right before a second is minutes, whatever
  // stands between them ("h.mm", "h-mm", "mm:ss").
  std::vector<size_t> codes;
  for (size_t k = 0; k < out.size(); ++k)
    if (out[k].kind >= DatePart::Year && out[k].kind <= DatePart::Second) codes.push_back(k);
  for (size_t k = 0; k < codes.size(); ++k) {
    DatePart& p = out[codes[k]];
    if (p.kind != DatePart::Month) continue;
    bool afterHour = k > 0 && out[codes[k - 1]].kind == DatePart::Hour;
    bool beforeSecond = k + 1 < codes.size() && out[codes[k + 1]].kind == DatePart::Second;
    if (afterHour || beforeSecond) p.kind = DatePart::Minute;
  }
  return true;
}

std::string formatDateTime(double v, const std::vector<DatePart>& parts, bool date1904, bool& ok) {
  int digits = 0;
  bool twelveHours = false, elapsedHours = false, elapsedMinutes = false;
  for (const DatePart& p : parts) {
    if (p.kind == DatePart::Fraction) digits = std::max(digits, p.count);
    if (p.kind == DatePart::AmPm) twelveHours = true;
    if (p.kind == DatePart::Hour && p.elapsed) elapsedHours = true;
    if (p.kind == DatePart::Minute && p.elapsed) elapsedMinutes = true;
  }
  if (v < 0 || v > 2958466) { ok = false; return {}; }
  // Rounded once to what is shown; a second rounded up may carry into the next day.
  const long long scale = digits == 0 ? 1 : digits == 1 ? 10 : digits == 2 ? 100 : 1000;
  const long long ticks = std::llround(v * 86400.0 * static_cast<double>(scale));
  const long long seconds = ticks / scale, fraction = ticks % scale;
  int y, mo, d;
  if (!dateFromSerial(static_cast<double>(seconds / 86400), date1904, y, mo, d)) { ok = false; return {}; }
  const long long ofDay = seconds % 86400;
  const int hh = static_cast<int>(ofDay / 3600);
  static const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
  static const char* weekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  auto number = [](long long n, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld", width, n);
    return std::string(buf);
  };
  std::string out;
  for (const DatePart& p : parts) {
    switch (p.kind) {
      case DatePart::Literal: out += p.text; break;
      case DatePart::Year: out += p.count <= 2 ? number(y % 100, 2) : number(y, 4); break;
      case DatePart::Month:
        if (p.count <= 2) out += number(mo, p.count);
        else if (p.count == 3) out += std::string(months[mo - 1]).substr(0, 3);
        else if (p.count == 4) out += months[mo - 1];
        else out += months[mo - 1][0];
        break;
      case DatePart::Day: {
        const long long serial = seconds / 86400 + (date1904 ? static_cast<long long>(kDays1900To1904) : 0);
        const int w = static_cast<int>((serial + 6) % 7);
        if (p.count <= 2) out += number(d, p.count);
        else if (p.count == 3) out += std::string(weekdays[w]).substr(0, 3);
        else out += weekdays[w];
        break;
      }
      case DatePart::Hour:
        if (p.elapsed) out += number(seconds / 3600, p.count);
        else out += number(twelveHours ? (hh % 12 == 0 ? 12 : hh % 12) : hh, std::min(p.count, 2));
        break;
      case DatePart::Minute:
        if (p.elapsed) out += number(seconds / 60, p.count);
        else out += number(elapsedHours ? seconds / 60 % 60 : ofDay / 60 % 60, std::min(p.count, 2));
        break;
      case DatePart::Second:
        if (p.elapsed) out += number(seconds, p.count);
        else out += number(elapsedHours || elapsedMinutes ? seconds % 60 : ofDay % 60, std::min(p.count, 2));
        break;
      case DatePart::Fraction: {
        long long shown = fraction;
        for (int k = p.count; k < digits; ++k) shown /= 10;
        out += "." + number(shown, p.count);
        break;
      }
      case DatePart::AmPm: {
        const bool pm = hh >= 12;
        if (p.text.size() == 3) out += p.text[pm ? 2 : 0];  // A/P as written; AM/PM always in capitals
        else out += pm ? "PM" : "AM";
        break;
      }
    }
  }
  return out;
}

// One section of a number format: digits, decimals, grouping, percent,
// scientific, literal text.
std::string formatSection(double v, const std::string& f, const Locale& loc, bool date1904, bool& ok) {
  std::vector<DatePart> parts;
  // Whether it is a date format at all is the workbook's rule too.
  if (isDateFormat(f) && dateParts(f, parts)) return formatDateTime(v, parts, date1904, ok);
  // Numeric formats.
  std::string prefix, suffix, body;
  size_t firstDigit = f.find_first_of("0#?");
  size_t lastDigit = f.find_last_of("0#?");
  if (firstDigit == std::string::npos) {
    // No digit placeholders: the literal text alone.
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] == '"') continue;
      if (f[i] == '\\' && i + 1 < f.size()) { out += f[++i]; continue; }
      out += f[i];
    }
    return out;
  }
  auto literal = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '"') continue;
      if (s[i] == '\\' && i + 1 < s.size()) { out += s[++i]; continue; }
      if (s[i] == '_' && i + 1 < s.size()) { out += ' '; ++i; continue; }
      if (s[i] == '*' && i + 1 < s.size()) { ++i; continue; }
      out += s[i];
    }
    return out;
  };
  prefix = literal(f.substr(0, firstDigit));
  body = f.substr(firstDigit, lastDigit - firstDigit + 1);
  suffix = literal(f.substr(lastDigit + 1));
  // Scientific.
  auto epos = body.find_first_of("eE");
  bool percent = (prefix + suffix).find('%') != std::string::npos;
  if (percent) v *= 100;
  if (epos != std::string::npos) {
    std::string mant = body.substr(0, epos);
    auto dp = mant.find('.');
    int decimals = dp == std::string::npos ? 0 : static_cast<int>(std::count_if(mant.begin() + dp, mant.end(), [](char c) { return c == '0' || c == '#'; }));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*E", decimals, std::fabs(v));
    std::string s = buf;
    auto e = s.find('E');
    std::string m = s.substr(0, e);
    int ex = std::atoi(s.c_str() + e + 1);
    std::string exDigits = body.substr(epos + 2);
    int minEx = static_cast<int>(std::count(exDigits.begin(), exDigits.end(), '0'));
    std::string eb = std::to_string(std::abs(ex));
    while (static_cast<int>(eb.size()) < std::min(std::max(1, minEx), 8)) eb.insert(eb.begin(), '0');
    auto d = m.find('.');
    if (d != std::string::npos) m.replace(d, 1, loc.decimalSeparator);
    std::string signPart = ex < 0 ? "-" : (body.size() > epos + 1 && body[epos + 1] == '+' ? "+" : "");
    return (v < 0 ? "-" : "") + prefix + m + body.substr(epos, 1) + signPart + eb + suffix;
  }
  auto dp = body.find('.');
  std::string intPart = dp == std::string::npos ? body : body.substr(0, dp);
  std::string fracPart = dp == std::string::npos ? "" : body.substr(dp + 1);
  bool group = intPart.find(',') != std::string::npos;
  // Trailing commas scale by thousands.
  while (!intPart.empty() && intPart.back() == ',' && dp == std::string::npos) { v /= 1000; intPart.pop_back(); group = intPart.find(',') != std::string::npos; }
  int minInt = static_cast<int>(std::count(intPart.begin(), intPart.end(), '0'));
  int maxFrac = static_cast<int>(std::count_if(fracPart.begin(), fracPart.end(), [](char c) { return c == '0' || c == '#' || c == '?'; }));
  int minFrac = static_cast<int>(std::count(fracPart.begin(), fracPart.end(), '0'));
  // Round half away from zero, as the application displays.
  double scale = std::pow(10.0, maxFrac);
  double av = std::fabs(v);
  double r = std::floor(av * scale + 0.5 + 1e-9 * std::max(1.0, av * scale) * 1e-6) / scale;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", maxFrac, r);
  std::string s = buf;
  std::string ip = s, fp;
  auto d = s.find('.');
  if (d != std::string::npos) ip = s.substr(0, d), fp = s.substr(d + 1);
  while (static_cast<int>(fp.size()) > minFrac && !fp.empty() && fp.back() == '0') fp.pop_back();
  if (ip == "0" && minInt == 0) ip.clear();
  while (static_cast<int>(ip.size()) < minInt) ip = "0" + ip;
  if (group) ip = groupThousands(ip, loc.thousandsSeparator);
  std::string out = ip;
  if (dp != std::string::npos && (!fp.empty() || fracPart.find('0') != std::string::npos || true)) {
    if (!fp.empty() || maxFrac == 0) out += loc.decimalSeparator + fp;
    else out += loc.decimalSeparator;
  }
  bool negative = v < 0 && (r != 0);
  return (negative ? "-" : "") + prefix + out + suffix;
}

}  // namespace

namespace {

// A format code as the user of a decimal-comma locale writes it in TEXT
// ("# ##0,00", "ДД.ММ.ГГГГ") turned into the international syntax the
// formatter reads ("#,##0.00", "dd\.mm\.yyyy").
std::string internationalCode(const std::string& fmt, const Locale& loc) {
  if (loc.decimalSeparator == ".") return fmt;
  std::u32string in = utf8ToU32(fmt), out;
  std::u32string dec = utf8ToU32(loc.decimalSeparator), group = utf8ToU32(loc.thousandsSeparator);
  auto placeholder = [](char32_t c) { return c == U'0' || c == U'#' || c == U'?'; };
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == U'"') {
      size_t k = in.find(U'"', i + 1);
      if (k == std::u32string::npos) k = in.size() - 1;
      out.append(in, i, k - i + 1);
      i = k;
      continue;
    }
    if (c == U'\\' && i + 1 < in.size()) { out += c; out += in[++i]; continue; }
    if (c == U'[') {
      size_t k = in.find(U']', i);
      if (k == std::u32string::npos) k = in.size() - 1;
      out.append(in, i, k - i + 1);
      i = k;
      continue;
    }
    if (!dec.empty() && in.compare(i, dec.size(), dec) == 0) { out += U'.'; i += dec.size() - 1; continue; }
    if (c == U'.') { out += U"\\."; continue; }
    bool isGroup = (!group.empty() && in.compare(i, group.size(), group) == 0) || c == U' ' || c == 0xA0;
    if (isGroup && !out.empty() && placeholder(out.back()) && i + 1 < in.size() && placeholder(in[i + 1])) {
      out += U',';
      continue;
    }
    switch (upperCp1251(c)) {  // the date and time letters of the Russian application
      case U'Д': out += U'd'; continue;
      case U'М': out += U'm'; continue;
      case U'Г': out += U'y'; continue;
      case U'Ч': out += U'h'; continue;
      case U'С': out += U's'; continue;
      default: break;
    }
    out += c;
  }
  return u32ToUtf8(out);
}

}  // namespace

std::string formatText(double v, const std::string& fmt, const Locale& loc, bool date1904, bool& ok) {
  return formatNumber(v, internationalCode(fmt, loc), loc, date1904, ok);
}

std::string formatNumber(double v, const std::string& fmt, const Locale& loc, bool date1904, bool& ok) {
  ok = true;
  // Sections: positive;negative;zero;text.
  std::vector<std::string> sec;
  std::string cur;
  bool q = false;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '"') q = !q;
    if (c == ';' && !q) { sec.push_back(cur); cur.clear(); continue; }
    if (c == '\\' && i + 1 < fmt.size()) { cur += c; cur += fmt[++i]; continue; }
    cur += c;
  }
  sec.push_back(cur);
  // Colour brackets are dropped; condition brackets ([<10], [>=5]) choose
  // the section.
  struct Cond { bool has = false; std::string op; double v = 0; };
  std::vector<Cond> conds(sec.size());
  for (size_t k = 0; k < sec.size(); ++k) {
    std::string& s = sec[k];
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '[') {
        size_t e = s.find(']', i);
        if (e == std::string::npos) break;
        std::string inner = s.substr(i + 1, e - i - 1);
        if (!inner.empty() && (inner[0] == '<' || inner[0] == '>' || inner[0] == '=')) {
          size_t j = 0;
          while (j < inner.size() && (inner[j] == '<' || inner[j] == '>' || inner[j] == '=')) ++j;
          conds[k].has = true;
          conds[k].op = inner.substr(0, j);
          conds[k].v = std::strtod(inner.c_str() + j, nullptr);
        } else if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string::npos &&
                   std::strchr("hHmMsS", inner[0])) {
          o += s.substr(i, e - i + 1);  // elapsed time ([h], [mm]): a code of the section
        }
        i = e;
        continue;
      }
      o += s[i];
    }
    s = o;
  }
  auto holds = [](const Cond& c, double x) {
    if (c.op == "<") return x < c.v;
    if (c.op == "<=") return x <= c.v;
    if (c.op == ">") return x > c.v;
    if (c.op == ">=") return x >= c.v;
    if (c.op == "=") return x == c.v;
    if (c.op == "<>") return x != c.v;
    return false;
  };
  bool anyCond = false;
  for (const auto& c : conds) anyCond = anyCond || c.has;
  std::string f = sec[0];
  double x = v;
  if (anyCond) {
    int chosen = -1;
    for (size_t k = 0; k < sec.size() && chosen < 0; ++k)
      if (conds[k].has && holds(conds[k], v)) chosen = static_cast<int>(k);
    if (chosen < 0)
      for (size_t k = 0; k < sec.size() && chosen < 0; ++k)
        if (!conds[k].has) chosen = static_cast<int>(k);
    if (chosen < 0) return numberToText(v, loc);
    f = sec[chosen];
    if (chosen > 0 && v < 0) x = -v;
  } else if (v < 0 && sec.size() >= 2) {
    f = sec[1], x = -v;
  } else if (v == 0 && sec.size() >= 3) {
    f = sec[2];
  }
  std::string lf;
  for (char c : f) lf += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lf.empty()) return {};
  if (lf.find("general") != std::string::npos) {
    auto p = lf.find("general");
    std::string before = f.substr(0, p), after = f.substr(p + 7);
    auto strip = [](std::string s) { s.erase(std::remove(s.begin(), s.end(), '"'), s.end()); return s; };
    return strip(before) + numberToText(x, loc) + strip(after);
  }
  return formatSection(x, f, loc, date1904, ok);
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
