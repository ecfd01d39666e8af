/*
 * Gives a cell value its copying, its comparisons and its conversions to text and fixed-point
 * currency. The kind tells which union member is live, so the code branches on it before it
 * touches the value. Text output goes through formatNumber and formatDate, and text input through
 * parseLocaleNumber, with the caller's Locale supplying the decimal separator. Refused conversions
 * throw VariantError with one of two fixed texts.
 */
#include "automation/Variant.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vexa {

const char* errorText(ErrorCode code) {
  switch (code) {
    case ErrorCode::Null: return "#NULL!";
    case ErrorCode::Div0: return "#DIV/0!";
    case ErrorCode::Value: return "#VALUE!";
    case ErrorCode::Ref: return "#REF!";
    case ErrorCode::Name: return "#NAME?";
    case ErrorCode::Num: return "#NUM!";
    case ErrorCode::NA: return "#N/A";
  }
  // Reached only by a value outside the enumeration, such as one cast from a byte.
  return "#VALUE!";
}

Locale Locale::russian() { return Locale{",", "\xC2\xA0", ";"}; }
Locale Locale::english() { return Locale{".", ",", ","}; }

#ifndef _WIN32  // Windows keeps the user's conventions in its regional settings: platform/SystemLocale.cpp
Locale Locale::system() {
  // The C library's own locale is never switched on: that would change how
  // the engine itself parses numbers. The environment names the user's.
  const char* names[] = {"LC_ALL", "LC_NUMERIC", "LANG"};
  // The first variable that is set and not empty decides alone: LC_ALL=C beside LANG=ru_RU.UTF-8
  // gives the English conventions.
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (!v || !*v) continue;
    std::string s = v;
    auto lang = s.substr(0, 2);
    // Languages that write a decimal comma.
    static const char* comma[] = {"ru", "uk", "be", "bg", "de", "fr", "es", "it", "pl", "cs", "sk", "sr",
                                  "hr", "sl", "pt", "nl", "da", "sv", "nb", "nn", "fi", "tr", "kk",
                                  "ro", "hu", "lt", "lv", "et", "el", "id", "vi"};
    for (const char* c : comma)
      if (lang == c) return russian();
    return english();
  }
  return english();
}
#endif

// Each Text owns its string, since release() deletes it, so a copy allocates one of its own. A
// null pointer, the empty text, stays null.
Variant::Variant(const Variant& other) : number_(0), kind_(other.kind_), error_(other.error_) {
  if (kind_ == Kind::Text) text_ = other.text_ ? new const std::string(*other.text_) : nullptr;
  else if (kind_ == Kind::Currency) ticks_ = other.ticks_;
  else number_ = other.number_;
}

Variant& Variant::operator=(const Variant& other) {
  // The copy is complete before the old value is released, so a failed allocation leaves the
  // target as it was.
  if (this != &other) *this = Variant(other);
  return *this;
}

const std::string& Variant::noText() {
  static const std::string empty;
  return empty;
}

Variant Variant::number(double v) {
  Variant r;
  r.kind_ = Kind::Number;
  r.number_ = v;
  return r;
}
Variant Variant::text(std::string s) {
  Variant r;
  r.text_ = s.empty() ? nullptr : new const std::string(std::move(s));
  // Set after the allocation: if that throws, r is still Empty and its destructor deletes nothing.
  r.kind_ = Kind::Text;
  return r;
}
Variant Variant::boolean(bool v) {
  Variant r;
  r.kind_ = Kind::Boolean;
  r.number_ = v ? 1 : 0;
  return r;
}
Variant Variant::date(double serial) {
  Variant r;
  r.kind_ = Kind::Date;
  r.number_ = serial;
  return r;
}
Variant Variant::currency(std::int64_t ticks) {
  Variant r;
  r.kind_ = Kind::Currency;
  r.ticks_ = ticks;
  return r;
}
Variant Variant::error(ErrorCode code) {
  Variant r;
  r.kind_ = Kind::Error;
  r.error_ = code;
  return r;
}

bool operator==(const Variant& a, const Variant& b) {
  // Kinds are never converted to compare: the number 1 and the boolean true differ.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Variant::Kind::Empty: return true;
    case Variant::Kind::Text: return a.asText() == b.asText();
    case Variant::Kind::Error: return a.error_ == b.error_;
    case Variant::Kind::Currency: return a.ticks_ == b.ticks_;
    // NaN counts as equal to NaN here, unlike in plain double comparison, so a value holding it
    // still equals its copy.
    default: return a.number_ == b.number_ || (std::isnan(a.number_) && std::isnan(b.number_));
  }
}

bool identical(const Variant& a, const Variant& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == Variant::Kind::Number || a.kind_ == Variant::Kind::Date)
    return std::memcmp(&a.number_, &b.number_, sizeof a.number_) == 0;
  return a == b;
}

namespace {

// General format with 15 significant digits, as the platform's FloatToStr:
// plain notation while the exponent lies in [-5, 15), scientific otherwise.
std::string formatNumber(double v, const Locale& locale) {
  // Negative zero ends here too and loses its sign.
  if (v == 0) return "0";
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  char buf[64];
  // Rounding to 15 digits comes before the notation is chosen, so the exponent is that of the
  // rounded value: 999999999999999.9 becomes 1.00000000000000e+15 and prints as "1E15".
  std::snprintf(buf, sizeof buf, "%.14e", v);
  int exponent = std::atoi(std::strchr(buf, 'e') + 1);
  std::string out;
  if (exponent >= 15 || exponent < -5) {
    std::string mant(buf, std::strchr(buf, 'e'));
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
    // The exponent gets no plus sign and no padding: 0.0000015 has exponent -6 and gives "1.5E-6"
    // before the separator is replaced.
    out = mant + "E" + (exponent < 0 ? "-" : "") + std::to_string(std::abs(exponent));
  } else {
    // Decimals fill up to 15 significant digits: 1234.5 has exponent 3, so 11 decimals are printed
    // and the trailing zeros then cut.
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, 14 - exponent), v);
    out = buf;
    // Without a point the trailing zeros belong to the integer, as in 100000000000000, and must
    // stay.
    if (out.find('.') != std::string::npos) {
      while (out.back() == '0') out.pop_back();
      if (out.back() == '.') out.pop_back();
    }
  }
  auto dot = out.find('.');
  if (dot != std::string::npos) out.replace(dot, 1, locale.decimalSeparator);
  return out;
}

// Counts in 400-year eras of 146097 days, with years starting in March so that the leap day comes
// last. Serial 45000 gives z = 738899, era 5, doe 8414, yoe 23 and doy 14, which is 15 March 2023.
void civilFromSerial(double serial, int& y, int& m, int& d) {
  // The application hands a date over as the workbook's serial counted from
  // 30 December 1899, the platform's own epoch; the platform formats it so.
  // Serials before 1 March 1900 (the workbook calendar's fictitious 29
  // February included) therefore read one day earlier than the sheet shows.
  long days = static_cast<long>(std::floor(serial));
  // Days since 1899-12-30 -> civil date.
  long z = days + 693899;  // days since 0000-03-01
  // Division truncates toward zero, so a negative z is shifted first to round the era down and
  // keep doe within 0 to 146096.
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil one.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

std::string formatDate(double serial, const Locale& locale) {
  int y, m, d;
  civilFromSerial(serial, y, m, d);
  char buf[64];
  // Locale has no date order of its own, so the decimal separator chooses it: 45000 reads
  // "15.03.2023" with a comma and "3/15/2023" otherwise.
  if (locale.decimalSeparator == ",")
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, m, y);
  else
    std::snprintf(buf, sizeof buf, "%d/%d/%04d", m, d, y);
  std::string out = buf;
  double frac = serial - std::floor(serial);
  long secs = std::lround(frac * 86400);
  // Midnight adds no time. For 45000.75 the fraction is 64800 seconds, which appends " 18:00:00".
  if (secs > 0 && secs < 86400) {
    std::snprintf(buf, sizeof buf, " %d:%02d:%02d", static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    out += buf;
  }
  return out;
}

bool parseLocaleNumber(const std::string& text, const Locale& locale, double& out) {
  std::string s = text;
  // Surrounding blanks are allowed; thousands separators are not.
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return false;
  s = s.substr(b, s.find_last_not_of(" \t") - b + 1);
  if (locale.decimalSeparator != ".") {
    // A point must be refused before the separator becomes one, or "1.5" would pass in a comma
    // locale.
    if (s.find('.') != std::string::npos) return false;
    // Only the first separator is replaced; a second one, as in "1,2,3", fails the character check
    // below.
    auto at = s.find(locale.decimalSeparator);
    if (at != std::string::npos) {
      // Built anew rather than replace()d: g++ 12 at -O3 warns falsely about
      // overlapping copies in std::string::replace.
      std::string dotted(s, 0, at);
      dotted.push_back('.');
      dotted.append(s, at + locale.decimalSeparator.size());
      s = std::move(dotted);
    }
  }
  // Keeps out forms strtod itself accepts, such as "inf", "nan" and hexadecimal.
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // The whole text must be consumed: "1-2" passes the character check, but strtod stops at the
  // minus.
  return end && *end == '\0' && end != s.c_str();
}

}  // namespace

std::string Variant::toText(const Locale& locale) const {
  switch (kind_) {
    case Kind::Empty: return "";
    case Kind::Number: return formatNumber(number_, locale);
    case Kind::Text: return asText();
    case Kind::Boolean: return number_ != 0 ? "True" : "False";
    case Kind::Date: return formatDate(number_, locale);
    case Kind::Error: return errorText(error_);
    case Kind::Currency: return formatNumber(asNumber(), locale);
  }
  return "";
}

std::int64_t Variant::toCurrencyTicks(const Locale& locale) const {
  double v = 0;
  switch (kind_) {
    case Kind::Empty: return 0;
    case Kind::Number:
    case Kind::Date: v = number_; break;
    // The platform's true is -1.
    case Kind::Boolean: v = number_ != 0 ? -1 : 0; break;
    case Kind::Text:
      if (!parseLocaleNumber(asText(), locale, v)) throw VariantError(kInvalidTypeConversion);
      break;
    case Kind::Error: throw VariantError(kInvalidTypeConversion);
    // Returned as stored, without a trip through double that could lose digits of a large amount.
    case Kind::Currency: return ticks_;
  }
  // Halves go to the even tick in the default rounding mode: 0.03125 gives 312.5 and becomes 312,
  // while 0.09375 gives 937.5 and becomes 938.
  double ticks = std::nearbyint(v * 10000.0);
  // Written as a negated "less than" so that NaN is refused too. The bound lies just under the
  // 64-bit limit, which keeps the cast defined.
  if (!(std::fabs(ticks) < 9.2e18)) throw VariantError(kInvalidTypeConversion);
  return static_cast<std::int64_t>(ticks);
}

std::string joinText(const std::string& left, const Variant& right) {
  switch (right.kind()) {
    case Variant::Kind::Text: return left + right.asText();
    // An Empty value is refused, but a Text holding "" joins and leaves the left side unchanged.
    case Variant::Kind::Empty:
    case Variant::Kind::Error: throw VariantError(kInvalidOperation);
    default: throw VariantError(kInvalidTypeConversion);
  }
}

}  // namespace vexa
