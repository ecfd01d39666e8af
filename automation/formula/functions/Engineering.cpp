// Engineering: complex numbers written as texts ("3+4i"), numbers in other
// bases, and the error function.
#include <complex>

#include "automation/formula/functions/Library.h"

namespace vexa::formula::detail {
namespace {

using Complex = std::complex<double>;

struct Written {
  Complex z;
  char suffix = 'i';
};

// A number of the complex texts: digits, the locale's decimal separator, an
// exponent; nothing else.
bool readReal(const std::string& s, size_t& i, const Locale& loc, double& out) {
  size_t j = i;
  std::string plain;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) plain += s[j++];
  if (j < s.size() && (s[j] == '.' || std::string(1, s[j]) == loc.decimalSeparator)) {
    plain += '.';
    ++j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) plain += s[j++];
  }
  if (plain.empty() || plain == ".") return false;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    std::string exp = "e";
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) exp += s[k++];
    size_t digits = 0;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) exp += s[k++], ++digits;
    if (digits) plain += exp, j = k;
  }
  out = std::strtod(plain.c_str(), nullptr);
  i = j;
  return true;
}

bool parseComplex(const std::string& s, const Locale& loc, Written& out) {
  if (s.empty()) { out.z = 0; return true; }
  size_t i = 0;
  double parts[2] = {0, 0};
  bool seenReal = false, seenImag = false;
  while (i < s.size()) {
    double sign = 1;
    if (s[i] == '+' || s[i] == '-') sign = s[i++] == '-' ? -1 : 1;
    else if (seenReal || seenImag) return false;
    double v = 1;
    const bool number = readReal(s, i, loc, v);
    if (i < s.size() && (s[i] == 'i' || s[i] == 'j')) {
      if (seenImag) return false;
      out.suffix = s[i++];
      parts[1] = sign * v;
      seenImag = true;
      if (i != s.size()) return false;
    } else {
      if (!number || seenReal || seenImag) return false;
      parts[0] = sign * v;
      seenReal = true;
    }
  }
  out.z = Complex(parts[0], parts[1]);
  return true;
}

std::string writeReal(double v, const Locale& loc) { return numberToText(fifteenDigits(v), loc); }

std::string writeComplex(Complex z, char suffix, const Locale& loc) {
  double re = z.real(), im = z.imag();
  if (std::fabs(re) < 1e-300) re = 0;
  if (std::fabs(im) < 1e-300) im = 0;
  if (im == 0) return writeReal(re, loc);
  std::string imag = im == 1 ? "" : im == -1 ? "-" : writeReal(im, loc);
  imag += suffix;
  if (re == 0) return imag;
  return writeReal(re, loc) + (im > 0 ? "+" : "") + imag;
}

// A complex argument: a text, or a number as its real part.
bool complexArg(Call& c, size_t i, Written& out, Val& err) {
  Val v = c.scalar(i);
  if (v.isErr()) { err = v; return false; }
  if (v.isBool()) { err = errV(); return false; }
  if (v.isNum()) { out.z = Complex(v.n, 0); return true; }
  if (v.isEmpty() || v.isMissing()) { out.z = 0; return true; }
  if (!parseComplex(v.s, c.loc(), out)) { err = errNum(); return false; }
  return true;
}

Val result(Call& c, Complex z, char suffix) {
  if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return errNum();
  return Val::str(writeComplex(z, suffix, c.loc()));
}

Val complexFn(Call& c) {
  Val e;
  double re, im;
  if (!c.num(0, re, e) || !c.num(1, im, e)) return e;
  char suffix = 'i';
  if (c.has(2)) {
    std::string s;
    if (!c.text(2, s, e)) return e;
    if (s == "j") suffix = 'j';
    else if (s != "i" && !s.empty()) return errV();
  }
  return result(c, Complex(re, im), suffix);
}

enum class Part { Real, Imaginary, Abs, Argument };

template <Part P>
Val partOf(Call& c) {
  Written w;
  Val e;
  if (!complexArg(c, 0, w, e)) return e;
  switch (P) {
    case Part::Real: return Val::num(w.z.real());
    case Part::Imaginary: return Val::num(w.z.imag());
    case Part::Abs: return checked(std::abs(w.z));
    default: return w.z == Complex(0, 0) ? errDiv() : Val::num(std::arg(w.z));
  }
}

Complex conjugate(Complex z) { return std::conj(z); }
Complex squareRoot(Complex z) { return std::sqrt(z); }
Complex exponent(Complex z) { return std::exp(z); }
Complex naturalLog(Complex z) { return std::log(z); }
Complex log10Of(Complex z) { return std::log(z) / std::log(10.0); }
Complex log2Of(Complex z) { return std::log(z) / std::log(2.0); }
Complex sine(Complex z) { return std::sin(z); }
Complex cosine(Complex z) { return std::cos(z); }

template <Complex (*F)(Complex), bool ZeroIsError = false>
Val unaryComplex(Call& c) {
  Written w;
  Val e;
  if (!complexArg(c, 0, w, e)) return e;
  if (ZeroIsError && w.z == Complex(0, 0)) return errNum();
  return result(c, F(w.z), w.suffix);
}

// IMSUM and IMPRODUCT over every argument (texts, numbers, ranges of them);
// the suffixes must agree.
template <bool Product>
Val fold(Call& c) {
  Complex acc = Product ? Complex(1, 0) : Complex(0, 0);
  char suffix = 0;
  Val e;
  auto take = [&](const Val& v) -> bool {
    Written w;
    if (v.isErr()) { e = v; return false; }
    if (v.isNum()) w.z = Complex(v.n, 0);
    else if (v.isStr()) {
      if (!parseComplex(v.s, c.loc(), w)) { e = errNum(); return false; }
      if (w.z.imag() != 0) {
        if (suffix && suffix != w.suffix) { e = errV(); return false; }
        suffix = w.suffix;
      }
    } else if (v.isBool()) { e = errV(); return false; }
    else return true;
    acc = Product ? acc * w.z : acc + w.z;
    return true;
  };
  for (const Val& v : c.a) {
    if (v.isRef() || v.isArr()) {
      Val a = asArray(c.cx, v);
      if (a.isErr()) return a;
      for (const Val& x : a.arr->v)
        if (!take(x)) return e;
    } else if (!take(v)) {
      return e;
    }
  }
  return result(c, acc, suffix ? suffix : 'i');
}

template <bool Divide>
Val binaryComplex(Call& c) {
  Written a, b;
  Val e;
  if (!complexArg(c, 0, a, e) || !complexArg(c, 1, b, e)) return e;
  if (a.z.imag() != 0 && b.z.imag() != 0 && a.suffix != b.suffix) return errV();
  if (Divide && b.z == Complex(0, 0)) return errNum();
  const char suffix = a.z.imag() != 0 ? a.suffix : b.suffix;
  return result(c, Divide ? a.z / b.z : a.z - b.z, suffix);
}

Val imPowerFn(Call& c) {
  Written a;
  Val e;
  double p;
  if (!complexArg(c, 0, a, e) || !c.num(1, p, e)) return e;
  if (a.z == Complex(0, 0)) return p > 0 ? Val::str("0") : errNum();
  const double r = std::pow(std::abs(a.z), p), t = std::arg(a.z) * p;
  return result(c, Complex(r * std::cos(t), r * std::sin(t)), a.suffix);
}

// Numbers in base 2, 8 and 16: ten digits, negative numbers in two's complement.
template <int From, int To>
Val baseConvert(Call& c) {
  Val e;
  double value;
  if (From == 10) {
    if (!c.num(0, value, e)) return e;
    value = std::trunc(value);
  } else {
    Val v = c.scalar(0);
    if (v.isErr()) return v;
    if (v.isBool()) return errV();
    std::string s;
    if (!c.text(0, s, e)) return e;
    if (s.size() > 10) return errNum();
    long long n = 0;
    for (char ch : s) {
      int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
              : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
              : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                                         : 99;
      if (d >= From) return errNum();
      n = n * From + d;
    }
    long long full = 1;
    for (int i = 0; i < 10; ++i) full *= From;
    if (s.size() == 10 && n >= full / 2) n -= full;  // the sign digit set
    value = static_cast<double>(n);
  }
  if (To == 10) return Val::num(value);
  long long full = 1;
  for (int i = 0; i < 10; ++i) full *= To;
  const double limit = static_cast<double>(full / 2);
  if (value < -limit || value >= limit) return errNum();
  long long n = static_cast<long long>(value);
  const bool negative = n < 0;
  if (negative) n += full;
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789ABCDEF"[n % To]);
    n /= To;
  } while (n > 0);
  if (!negative && c.has(1)) {
    double places;
    if (!c.num(1, places, e)) return e;
    places = std::trunc(places);
    if (places < 0 || places > 10 || places < static_cast<double>(digits.size())) return errNum();
    digits.insert(0, static_cast<size_t>(places) - digits.size(), '0');
  }
  return Val::str(digits);
}

Val deltaFn(Call& c) {
  Val e;
  double a, b = 0;
  if (!c.num(0, a, e) || !c.optNum(1, b, e)) return e;
  return Val::num(a == b ? 1 : 0);
}

Val gestepFn(Call& c) {
  Val e;
  double a, step = 0;
  if (!c.num(0, a, e) || !c.optNum(1, step, e)) return e;
  return Val::num(a >= step ? 1 : 0);
}

Val erfFn(Call& c) {
  Val e;
  double lo, hi;
  if (!c.num(0, lo, e)) return e;
  if (!c.has(1)) return Val::num(std::erf(lo));
  if (!c.num(1, hi, e)) return e;
  return Val::num(std::erf(hi) - std::erf(lo));
}

Val erfcFn(Call& c) {
  Val e;
  double x;
  if (!c.num(0, x, e)) return e;
  return Val::num(std::erfc(x));
}

constexpr std::uint8_t E = kElementwise;
constexpr Family G = Family::Engineering;

const FunctionInfo kRows[] = {
    {kByNameOnly, "BESSELI", 2, 2, G, E, nullptr, "функции Бесселя"},
    {kByNameOnly, "BESSELJ", 2, 2, G, E, nullptr, "функции Бесселя"},
    {kByNameOnly, "BESSELK", 2, 2, G, E, nullptr, "функции Бесселя"},
    {kByNameOnly, "BESSELY", 2, 2, G, E, nullptr, "функции Бесселя"},
    {kByNameOnly, "BIN2DEC", 1, 1, G, E, baseConvert<2, 10>, nullptr},
    {kByNameOnly, "BIN2HEX", 1, 2, G, E, baseConvert<2, 16>, nullptr},
    {kByNameOnly, "BIN2OCT", 1, 2, G, E, baseConvert<2, 8>, nullptr},
    {kByNameOnly, "COMPLEX", 2, 3, G, E, complexFn, nullptr},
    {kByNameOnly, "CONVERT", 3, 3, G, E, nullptr, "перевод единиц измерения"},
    {kByNameOnly, "DEC2BIN", 1, 2, G, E, baseConvert<10, 2>, nullptr},
    {kByNameOnly, "DEC2HEX", 1, 2, G, E, baseConvert<10, 16>, nullptr},
    {kByNameOnly, "DEC2OCT", 1, 2, G, E, baseConvert<10, 8>, nullptr},
    {kByNameOnly, "DELTA", 1, 2, G, E, deltaFn, nullptr},
    {kByNameOnly, "ERF", 1, 2, G, E, erfFn, nullptr},
    {kByNameOnly, "ERFC", 1, 1, G, E, erfcFn, nullptr},
    {kByNameOnly, "GESTEP", 1, 2, G, E, gestepFn, nullptr},
    {kByNameOnly, "HEX2BIN", 1, 2, G, E, baseConvert<16, 2>, nullptr},
    {kByNameOnly, "HEX2DEC", 1, 1, G, E, baseConvert<16, 10>, nullptr},
    {kByNameOnly, "HEX2OCT", 1, 2, G, E, baseConvert<16, 8>, nullptr},
    {kByNameOnly, "IMABS", 1, 1, G, E, partOf<Part::Abs>, nullptr},
    {kByNameOnly, "IMAGINARY", 1, 1, G, E, partOf<Part::Imaginary>, nullptr},
    {kByNameOnly, "IMARGUMENT", 1, 1, G, E, partOf<Part::Argument>, nullptr},
    {kByNameOnly, "IMCONJUGATE", 1, 1, G, E, unaryComplex<conjugate>, nullptr},
    {kByNameOnly, "IMCOS", 1, 1, G, E, unaryComplex<cosine>, nullptr},
    {kByNameOnly, "IMDIV", 2, 2, G, E, binaryComplex<true>, nullptr},
    {kByNameOnly, "IMEXP", 1, 1, G, E, unaryComplex<exponent>, nullptr},
    {kByNameOnly, "IMLN", 1, 1, G, E, unaryComplex<naturalLog, true>, nullptr},
    {kByNameOnly, "IMLOG10", 1, 1, G, E, unaryComplex<log10Of, true>, nullptr},
    {kByNameOnly, "IMLOG2", 1, 1, G, E, unaryComplex<log2Of, true>, nullptr},
    {kByNameOnly, "IMPOWER", 2, 2, G, E, imPowerFn, nullptr},
    {kByNameOnly, "IMPRODUCT", 1, 29, G, 0, fold<true>, nullptr},
    {kByNameOnly, "IMREAL", 1, 1, G, E, partOf<Part::Real>, nullptr},
    {kByNameOnly, "IMSIN", 1, 1, G, E, unaryComplex<sine>, nullptr},
    {kByNameOnly, "IMSQRT", 1, 1, G, E, unaryComplex<squareRoot>, nullptr},
    {kByNameOnly, "IMSUB", 2, 2, G, E, binaryComplex<false>, nullptr},
    {kByNameOnly, "IMSUM", 1, 29, G, 0, fold<false>, nullptr},
    {kByNameOnly, "OCT2BIN", 1, 2, G, E, baseConvert<8, 2>, nullptr},
    {kByNameOnly, "OCT2DEC", 1, 1, G, E, baseConvert<8, 10>, nullptr},
    {kByNameOnly, "OCT2HEX", 1, 2, G, E, baseConvert<8, 16>, nullptr},
};

}  // namespace

std::span<const FunctionInfo> engineeringFunctions() { return kRows; }

}  // namespace vexa::formula::detail
