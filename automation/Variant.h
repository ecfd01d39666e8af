#pragma once
// The value of one cell as the spreadsheet boundary carries it, with the
// conversions the conversion code relies on (the platform's variant rules).
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vexa {

// Spreadsheet error values, numbered as the workbook format stores them.
enum class ErrorCode : std::uint8_t {
  Null = 0x00, Div0 = 0x07, Value = 0x0F, Ref = 0x17, Name = 0x1D, Num = 0x24, NA = 0x2A,
};
const char* errorText(ErrorCode code);  // "#DIV/0!" and so on

// Number formatting conventions of the user. Tests pin them; programs take
// the system's.
struct Locale {
  std::string decimalSeparator = ".";
  std::string thousandsSeparator = ",";
  std::string listSeparator = ",";
  static Locale system();   // from the environment (LC_NUMERIC / LANG / LC_ALL)
  static Locale russian();  // "," decimal, non-breaking space thousands, ";" list
  static Locale english();  // "." decimal, "," thousands
};

// Raised by conversions that the platform refuses; the texts are the
// platform's own and callers rely on them as they stand.
class VariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
inline constexpr const char* kInvalidTypeConversion = "Invalid variant type conversion";
inline constexpr const char* kInvalidOperation = "Invalid variant operation";

class Variant {
 public:
  // Currency: fixed point, four decimal places, as the spreadsheet
  // application hands such a cell over; kept exact, never as a double.
  enum class Kind : std::uint8_t { Empty, Number, Text, Boolean, Date, Error, Currency };

  Variant() noexcept : number_(0) {}
  ~Variant() { release(); }
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept { take(other); }
  Variant& operator=(Variant&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  static Variant number(double v);
  static Variant text(std::string utf8);
  static Variant boolean(bool v);
  static Variant date(double serial);  // day serial as the workbook stores it
  static Variant error(ErrorCode code);
  static Variant currency(std::int64_t ticks);  // value × 10000

  Kind kind() const { return kind_; }
  bool isEmpty() const { return kind_ == Kind::Empty; }
  // Number, Date (serial), Boolean (1/0), Currency
  double asNumber() const {
    return kind_ == Kind::Text ? 0.0 : kind_ == Kind::Currency ? static_cast<double>(ticks_) / 10000.0 : number_;
  }
  std::int64_t asCurrency() const { return kind_ == Kind::Currency ? ticks_ : 0; }  // ticks
  const std::string& asText() const { return kind_ == Kind::Text && text_ ? *text_ : noText(); }  // Text, UTF-8
  bool asBoolean() const { return asNumber() != 0; }
  ErrorCode asError() const { return error_; }

  // Variant-to-text: numbers with the locale's decimal separator and up to
  // 15 significant digits, booleans "True"/"False", dates as the serial's
  // short date, empty as "", errors as their code's text.
  std::string toText(const Locale& locale) const;
  // Variant-to-currency: fixed point, four decimal places, rounded half to
  // even; empty gives 0; text must be a number written in the locale.
  // Throws VariantError(kInvalidTypeConversion) otherwise.
  std::int64_t toCurrencyTicks(const Locale& locale) const;  // value × 10000
  double toFixed4(const Locale& locale) const { return toCurrencyTicks(locale) / 10000.0; }

  friend bool operator==(const Variant& a, const Variant& b);
  // Equal and of one kind, numbers and dates to the bit (0 and -0 differ,
  // as a file tells them apart).
  friend bool identical(const Variant& a, const Variant& b);

 private:
  static const std::string& noText();
  void release() noexcept {
    if (kind_ == Kind::Text) delete text_;
  }
  void take(Variant& other) noexcept {
    kind_ = other.kind_;
    error_ = other.error_;
    if (kind_ == Kind::Text) {
      text_ = other.text_;
      other.text_ = nullptr;  // the moved-from value is an empty text
    } else if (kind_ == Kind::Currency) {
      ticks_ = other.ticks_;
    } else {
      number_ = other.number_;
    }
  }
  // The text lives apart, in place of the number: a workbook holds a value
  // per cell and per formula, nearly all numbers, and a string inside each
  // would be most of its size (16 bytes instead of 56). A text's pointer is
  // null for the empty text, which so costs no allocation.
  union {
    double number_;
    std::int64_t ticks_;
    const std::string* text_;
  };
  Kind kind_ = Kind::Empty;
  ErrorCode error_ = ErrorCode::Null;
};
static_assert(sizeof(Variant) <= 16, "a value of every cell and formula: keep it small");

// text + value, as the platform joins a string and a variant: a text value
// joins; empty or an error raises kInvalidOperation; a number, date or
// boolean raises kInvalidTypeConversion.
std::string joinText(const std::string& left, const Variant& right);

}  // namespace vexa
