// Reading dates and times written as text, as the application does, and
// the date serials of both date systems.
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

}  // namespace vexa::formula::detail
