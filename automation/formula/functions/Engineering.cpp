// Engineering: complex numbers written as texts ("3+4i"), numbers in other
// bases, and the error function.
#include <algorithm>
#include <cmath>
#include <complex>
#include <string_view>

#include "automation/formula/functions/Library.h"

namespace vexa::formula::detail {
namespace {

using Complex = std::complex<double>;

// The suffix means something only when the imaginary part is nonzero. A number, an empty argument
// or a text such as "5" leaves it at 'i', so callers look at the imaginary part before they
// compare suffixes.
struct Written {
  Complex z;
  char suffix = 'i';
};

// A number of the complex texts: digits, the locale's decimal separator, an
// exponent; nothing else.
bool readReal(const std::string& s, size_t& i, const Locale& loc, double& out) {
  // Scans with its own index and moves i only on success. On failure both i and out keep what the
  // caller had, which parseComplex needs for a bare "i".
  size_t j = i;
  std::string plain;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) plain += s[j++];
  // The point is accepted beside the locale's separator, and either goes into the copy as '.', so
  // strtod sees one form. A separator longer than one byte cannot match here.
  if (j < s.size() && (s[j] == '.' || std::string(1, s[j]) == loc.decimalSeparator)) {
    plain += '.';
    ++j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) plain += s[j++];
  }
  // Digits may be lacking on one side of the separator, so "3." and ".5" are numbers, but not on
  // both sides.
  if (plain.empty() || plain == ".") return false;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    // The exponent is looked at ahead and taken only if a digit follows. In "2e" the number is 2
    // and the 'e' stays unread, which parseComplex then refuses because no sign stands before it.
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

// Reads an optional real part and then an optional imaginary one. For "3+4i" the first pass stores
// 3 as the real part, and the second takes the sign, the 4 and the suffix. Spaces are not skipped,
// so they make the text invalid. On failure out.z is unchanged, though the suffix may already be
// set.
bool parseComplex(const std::string& s, const Locale& loc, Written& out) {
  if (s.empty()) { out.z = 0; return true; }
  size_t i = 0;
  double parts[2] = {0, 0};
  bool seenReal = false, seenImag = false;
  while (i < s.size()) {
    double sign = 1;
    // The first part may go without a sign, but a second part needs one. This is what keeps
    // leftover characters after a number from being read as a new part.
    if (s[i] == '+' || s[i] == '-') sign = s[i++] == '-' ? -1 : 1;
    else if (seenReal || seenImag) return false;
    // Stays 1 when no digits are found, so "i" reads as 1i and "3-i" gives an imaginary part of
    // -1.
    double v = 1;
    const bool number = readReal(s, i, loc, v);
    if (i < s.size() && (s[i] == 'i' || s[i] == 'j')) {
      if (seenImag) return false;
      out.suffix = s[i++];
      parts[1] = sign * v;
      seenImag = true;
      // The imaginary part has to end the text, so "4i+3" is refused while "3+4i" is accepted.
      if (i != s.size()) return false;
    } else {
      // A part without a suffix needs digits, which refuses a lone "+", and may come once, which
      // refuses "3+4".
      if (!number || seenReal || seenImag) return false;
      parts[0] = sign * v;
      seenReal = true;
    }
  }
  out.z = Complex(parts[0], parts[1]);
  return true;
}

std::string writeReal(double v, const Locale& loc) { return numberToText(fifteenDigits(v), loc); }

// Writes the form parseComplex reads back: zero parts are left out, and a coefficient of 1 or -1
// shrinks to the bare suffix or "-" with the suffix. So (0, -1) becomes "-i" and (3, 1) becomes
// "3+i".
std::string writeComplex(Complex z, char suffix, const Locale& loc) {
  double re = z.real(), im = z.imag();
  // Also turns a negative zero into a plain one, so no "-0" can come from either part.
  if (std::fabs(re) < 1e-300) re = 0;
  if (std::fabs(im) < 1e-300) im = 0;
  if (im == 0) return writeReal(re, loc);
  std::string imag = im == 1 ? "" : im == -1 ? "-" : writeReal(im, loc);
  imag += suffix;
  if (re == 0) return imag;
  // A negative imaginary part brings its own minus sign, so a joining "+" is added just for a
  // positive one.
  return writeReal(re, loc) + (im > 0 ? "+" : "") + imag;
}

// A complex argument: a text, or a number as its real part.
bool complexArg(Call& c, size_t i, Written& out, Val& err) {
  // The kinds of value fail differently: an error is passed on as it is, a boolean gives errV, and
  // a text that does not parse gives errNum. An empty or missing argument counts as 0.
  Val v = c.scalar(i);
  if (v.isErr()) { err = v; return false; }
  if (v.isBool()) { err = errV(); return false; }
  if (v.isNum()) { out.z = Complex(v.n, 0); return true; }
  if (v.isEmpty() || v.isMissing()) { out.z = 0; return true; }
  if (!parseComplex(v.s, c.loc(), out)) { err = errNum(); return false; }
  return true;
}

// The common exit of the functions that return a complex text. Overflow and undefined results show
// up here as an infinity or NaN and become errNum, so callers can compute without checking first.
Val result(Call& c, Complex z, char suffix) {
  if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return errNum();
  return Val::str(writeComplex(z, suffix, c.loc()));
}

Val complexFn(Call& c) {
  Val e;
  double re, im;
  if (!c.num(0, re, e) || !c.num(1, im, e)) return e;
  char suffix = 'i';
  // The suffix is compared exactly, so "I" or "J" gives errV. An empty text keeps the default 'i'.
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
    // The modulus can overflow even when both parts are finite, hence the pass through checked.
    case Part::Abs: return checked(std::abs(w.z));
    // Zero has no direction. std::arg would answer 0 for it, so the case is caught first and
    // reported as errDiv.
    default: return w.z == Complex(0, 0) ? errDiv() : Val::num(std::arg(w.z));
  }
}

// Plain functions with one shared signature, so that they can serve as template arguments of
// unaryComplex.
Complex conjugate(Complex z) { return std::conj(z); }
Complex squareRoot(Complex z) { return std::sqrt(z); }
Complex exponent(Complex z) { return std::exp(z); }
Complex naturalLog(Complex z) { return std::log(z); }
Complex log10Of(Complex z) { return std::log(z) / std::log(10.0); }
Complex log2Of(Complex z) { return std::log(z) / std::log(2.0); }
Complex sine(Complex z) { return std::sin(z); }
Complex cosine(Complex z) { return std::cos(z); }

// F is a template argument, so every instance is a separate function with the plain signature the
// table below needs. ZeroIsError is set for the three logarithms, which have no value at zero. The
// result keeps the suffix of the argument.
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
  // Starts from the neutral element: 1 for a product, 0 for a sum.
  Complex acc = Product ? Complex(1, 0) : Complex(0, 0);
  // Zero means that no suffix has been met yet. Only texts with a nonzero imaginary part set it,
  // so "5" fits with either letter, while "2i" and "3j" together give errV.
  char suffix = 0;
  Val e;
  // Adds one value to the total, or returns false with the reason left in e. Values that are not
  // errors, numbers, texts or booleans are skipped, so they do not turn a product into 0. An empty
  // text does, because it parses as 0.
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
  // References and arrays are opened here and their items taken one by one; other arguments go
  // straight to take. The first error ends the whole fold.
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
  // Suffixes clash only if both operands have an imaginary part.
  if (a.z.imag() != 0 && b.z.imag() != 0 && a.suffix != b.suffix) return errV();
  if (Divide && b.z == Complex(0, 0)) return errNum();
  // Takes the letter from an operand that really has an imaginary part, so 3 minus "2j" is written
  // with 'j'.
  const char suffix = a.z.imag() != 0 ? a.suffix : b.suffix;
  return result(c, Divide ? a.z / b.z : a.z - b.z, suffix);
}

Val imPowerFn(Call& c) {
  Written a;
  Val e;
  double p;
  if (!complexArg(c, 0, a, e) || !c.num(1, p, e)) return e;
  // The polar form below has no use for zero, so it is settled here: a positive power gives 0,
  // while a zero or negative power is an error.
  if (a.z == Complex(0, 0)) return p > 0 ? Val::str("0") : errNum();
  // Works in polar form: the modulus is raised to the power and the angle multiplied by it. For
  // "4" and 0.5 the modulus becomes 2 and the angle stays 0, which gives "2".
  const double r = std::pow(std::abs(a.z), p), t = std::arg(a.z) * p;
  return result(c, Complex(r * std::cos(t), r * std::sin(t)), a.suffix);
}

// Numbers in base 2, 8 and 16: ten digits, negative numbers in two's complement.
template <int From, int To>
Val baseConvert(Call& c) {
  // Works in two steps: the source becomes a signed value, and the value is then written in the
  // target base. From and To are compile-time constants, so each table row gets its own instance.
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
    // Ten digits are the full width of the format. The limit also keeps n below 16 to the 10th,
    // far inside the range of long long.
    if (s.size() > 10) return errNum();
    long long n = 0;
    for (char ch : s) {
      // 99 lies above every base used, so the one test below refuses both foreign characters and
      // digits too large for the base, such as '2' in binary.
      int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
              : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
              : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                                         : 99;
      if (d >= From) return errNum();
      n = n * From + d;
    }
    // The number of ten-digit patterns in this base. The upper half of them stands for negative
    // numbers.
    long long full = 1;
    for (int i = 0; i < 10; ++i) full *= From;
    // Only a text of all ten digits can be negative. Binary "1111111111" is 1023, at least 512,
    // and so becomes 1023 - 1024 = -1, while nine ones stay 511.
    if (s.size() == 10 && n >= full / 2) n -= full;  // the sign digit set
    value = static_cast<double>(n);
  }
  if (To == 10) return Val::num(value);
  long long full = 1;
  for (int i = 0; i < 10; ++i) full *= To;
  const double limit = static_cast<double>(full / 2);
  // The range is lopsided, as usual in two's complement: for binary it runs from -512 to 511. The
  // test has to come before the cast, since converting a double outside the range of long long is
  // undefined.
  if (value < -limit || value >= limit) return errNum();
  long long n = static_cast<long long>(value);
  const bool negative = n < 0;
  // Maps a negative number to the upper half of the patterns, which always has ten digits. In
  // hexadecimal -1 becomes "FFFFFFFFFF".
  if (negative) n += full;
  std::string digits;
  // Digits come out lowest first and are therefore put in front. The loop tests at its end so that
  // zero still yields "0".
  do {
    digits.insert(digits.begin(), "0123456789ABCDEF"[n % To]);
    n /= To;
  } while (n > 0);
  // The requested width pads with zeros: 9 in binary with 6 places is "001001". For a negative
  // number the argument is not even read, as the result already has its full ten digits.
  if (!negative && c.has(1)) {
    double places;
    if (!c.num(1, places, e)) return e;
    places = std::trunc(places);
    // A width too small for the digits is an error, not a cut. It also has to be refused here
    // because the unsigned subtraction below would wrap around.
    if (places < 0 || places > 10 || places < static_cast<double>(digits.size())) return errNum();
    digits.insert(0, static_cast<size_t>(places) - digits.size(), '0');
  }
  return Val::str(digits);
}

Val deltaFn(Call& c) {
  Val e;
  double a, b = 0;
  if (!c.num(0, a, e) || !c.optNum(1, b, e)) return e;
  // An exact comparison with no tolerance, so values that differ in their last bit count as
  // different.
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
  // With one argument the integral runs from 0 to it; with two it runs from the first to the
  // second, and is negative if the bounds are reversed.
  if (!c.has(1)) return Val::num(std::erf(lo));
  if (!c.num(1, hi, e)) return e;
  return Val::num(std::erf(hi) - std::erf(lo));
}

Val erfcFn(Call& c) {
  Val e;
  double x;
  if (!c.num(0, x, e)) return e;
  // Not computed as 1 - erf(x), because for large x erf rounds to 1 and the small remainder would
  // be lost.
  return Val::num(std::erfc(x));
}


// BESSELJ and BESSELI of any x (J and I of order n are odd or even as n is),
// BESSELY and BESSELK of positive x; the order truncated, never negative.
enum class Bessel { I, J, K, Y };

// K by the application's polynomial approximations of K0 and K1 (seven
// terms each side of x = 2), then the recurrence upward: the application's
// results agree with these, not with the exact values, from the eighth digit.
double besselK(int order, double x) {
  // Needs x > 0 because of the logarithm and the divisions; besselFn refuses other values before
  // calling.
  double k0, k1;
  if (x <= 2) {
    // Near zero the polynomials run in (x/2) squared, and the logarithmic part, which carries the
    // singularity, is added through I0 and I1.
    const double y = x * x / 4, lnHalf = std::log(x / 2);
    k0 = -lnHalf * std::cyl_bessel_i(0.0, x) +
         (-0.57721566 + y * (0.42278420 + y * (0.23069756 + y * (0.03488590 + y * (0.00262698 + y * (0.00010750 + y * 0.00000740))))));
    k1 = lnHalf * std::cyl_bessel_i(1.0, x) +
         (1 / x) * (1 + y * (0.15443144 + y * (-0.67278579 + y * (-0.18156897 + y * (-0.01919402 + y * (-0.00110404 + y * -0.00004686))))));
  } else {
    // For larger x the exponential decay is taken out as a factor, leaving polynomials in 2/x,
    // which stays below 1 here.
    const double y = 2 / x, scale = std::exp(-x) / std::sqrt(x);
    k0 = scale * (1.25331414 + y * (-0.07832358 + y * (0.02189568 + y * (-0.01062446 + y * (0.00587872 + y * (-0.00251540 + y * 0.00053208))))));
    k1 = scale * (1.25331414 + y * (0.23498619 + y * (-0.03655620 + y * (0.01504268 + y * (-0.00780353 + y * (0.00325614 + y * -0.00068245))))));
  }
  if (order == 0) return k0;
  // Each pass moves the pair up one order by K(j+1) = K(j-1) + (2j/x) K(j). Order 1 needs no pass,
  // and order 3 needs two. The loop stops once the value overflows, since higher orders are larger
  // still.
  for (int j = 1; j < order && std::isfinite(k1); ++j) {
    const double next = k0 + j * (2 / x) * k1;
    k0 = k1, k1 = next;
  }
  return k1;
}

template <Bessel B>
Val besselFn(Call& c) {
  Val e;
  double x, order;
  if (!c.num(0, x, e) || !c.num(1, order, e)) return e;
  order = std::trunc(order);
  if (order < 0) return errNum();
  if constexpr (B == Bessel::K || B == Bessel::Y) {
    // Both functions are singular at 0 and have no real value in general for negative x.
    if (x <= 0) return errNum();
    // The order is capped before the cast, as a huge double does not fit an int. The cap also
    // bounds the loop in besselK.
    return checked(B == Bessel::K ? besselK(static_cast<int>(std::min(order, 1e6)), x) : std::cyl_neumann(order, x));
  } else {
    // The library functions take x >= 0, so they get the absolute value and the sign is restored
    // afterwards. For example J1(-2) is computed as -J1(2), while J2(-2) equals J2(2).
    const double sign = x < 0 && std::fmod(order, 2) != 0 ? -1 : 1;
    const double ax = std::fabs(x);
    return checked(sign * (B == Bessel::I ? std::cyl_bessel_i(order, ax) : std::cyl_bessel_j(order, ax)));
  }
}

// CONVERT: every unit as a factor to its kind's base unit (temperatures by
// their own rule). Units are case-sensitive; the metric ones take the
// decimal prefixes, and the units of information the binary ones too; a
// square or cubic unit takes the prefix's square or cube.
enum class Quantity : std::uint8_t {
  Mass, Length, Time, Pressure, Force, Energy, Power, Magnetism, Temperature, Volume, Area, Information, Speed
};

struct Unit {
  const char* name;
  Quantity kind;
  // Temperature rows hold 1 as a filler: convertFn does not read this factor for them, since their
  // scales differ by an offset as well.
  double factor;  // to the kind's base unit (g, m, s, Pa, N, J, W, T, K, m3, m2, bit, m/s)
  bool prefixed;  // takes the prefixes
  int power;      // 2 or 3 for square and cubic units: the prefix counts so often
};

// Lengths are in metres and the gallon and fluid ounce in cubic metres, matching the base units
// that the table's factors expect.
constexpr double kInch = 0.0254, kFoot = 0.3048, kYard = 0.9144, kMile = 1609.344, kNauticalMile = 1852;
constexpr double kLightYear = 9.4607304725808e15, kPica = kInch / 6, kPicaPoint = kInch / 72;
constexpr double kAngstrom = 1e-10, kUsGallon = 3.785411784e-3, kFluidOunce = kUsGallon / 128;

// Several names may share one factor as aliases. A new temperature unit also needs a branch in
// toKelvin and fromKelvin, or it is treated as kelvin.
const Unit kUnits[] = {
    {"g", Quantity::Mass, 1, true, 1},
    {"sg", Quantity::Mass, 14593.902937206364, false, 1},
    {"lbm", Quantity::Mass, 453.59237, false, 1},
    {"u", Quantity::Mass, 1.66053886e-24, true, 1},
    {"ozm", Quantity::Mass, 28.349523125, false, 1},
    {"grain", Quantity::Mass, 0.06479891, false, 1},
    {"cwt", Quantity::Mass, 45359.237, false, 1},
    {"shweight", Quantity::Mass, 45359.237, false, 1},
    {"uk_cwt", Quantity::Mass, 50802.34544, false, 1},
    {"lcwt", Quantity::Mass, 50802.34544, false, 1},
    {"hweight", Quantity::Mass, 50802.34544, false, 1},
    {"stone", Quantity::Mass, 6350.29318, false, 1},
    {"ton", Quantity::Mass, 907184.74, false, 1},
    {"uk_ton", Quantity::Mass, 1016046.9088, false, 1},
    {"LTON", Quantity::Mass, 1016046.9088, false, 1},
    {"brton", Quantity::Mass, 1016046.9088, false, 1},
    {"m", Quantity::Length, 1, true, 1},
    {"mi", Quantity::Length, kMile, false, 1},
    {"Nmi", Quantity::Length, kNauticalMile, false, 1},
    {"in", Quantity::Length, kInch, false, 1},
    {"ft", Quantity::Length, kFoot, false, 1},
    {"yd", Quantity::Length, kYard, false, 1},
    {"ang", Quantity::Length, kAngstrom, true, 1},
    {"ell", Quantity::Length, 1.143, false, 1},
    {"ly", Quantity::Length, kLightYear, false, 1},
    {"parsec", Quantity::Length, 3.08567758128155e16, false, 1},
    {"pc", Quantity::Length, 3.08567758128155e16, false, 1},
    {"Picapt", Quantity::Length, kPicaPoint, false, 1},
    {"Pica", Quantity::Length, kPicaPoint, false, 1},
    {"pica", Quantity::Length, kPica, false, 1},
    {"survey_mi", Quantity::Length, 1609.3472186944373, false, 1},
    {"yr", Quantity::Time, 365.25 * 86400, false, 1},
    {"day", Quantity::Time, 86400, false, 1},
    {"d", Quantity::Time, 86400, false, 1},
    {"hr", Quantity::Time, 3600, false, 1},
    {"mn", Quantity::Time, 60, false, 1},
    {"min", Quantity::Time, 60, false, 1},
    {"sec", Quantity::Time, 1, true, 1},
    {"s", Quantity::Time, 1, true, 1},
    {"Pa", Quantity::Pressure, 1, true, 1},
    {"p", Quantity::Pressure, 1, true, 1},
    {"atm", Quantity::Pressure, 101325, true, 1},
    {"at", Quantity::Pressure, 101325, true, 1},
    {"mmHg", Quantity::Pressure, 133.322, true, 1},
    {"psi", Quantity::Pressure, 6894.757293168361, false, 1},
    {"Torr", Quantity::Pressure, 101325.0 / 760, false, 1},
    {"N", Quantity::Force, 1, true, 1},
    {"dyn", Quantity::Force, 1e-5, true, 1},
    {"dy", Quantity::Force, 1e-5, true, 1},
    {"lbf", Quantity::Force, 4.4482216152605, false, 1},
    {"pond", Quantity::Force, 9.80665e-3, true, 1},
    {"J", Quantity::Energy, 1, true, 1},
    {"e", Quantity::Energy, 1e-7, true, 1},
    {"c", Quantity::Energy, 4.184, true, 1},
    {"cal", Quantity::Energy, 4.1868, true, 1},
    {"eV", Quantity::Energy, 1.602176487e-19, true, 1},
    {"ev", Quantity::Energy, 1.602176487e-19, true, 1},
    {"HPh", Quantity::Energy, 2684519.537696172792, false, 1},
    {"hh", Quantity::Energy, 2684519.537696172792, false, 1},
    {"Wh", Quantity::Energy, 3600, true, 1},
    {"wh", Quantity::Energy, 3600, true, 1},
    {"flb", Quantity::Energy, 1.3558179483314003, false, 1},
    {"BTU", Quantity::Energy, 1055.05585262, false, 1},
    {"btu", Quantity::Energy, 1055.05585262, false, 1},
    {"HP", Quantity::Power, 745.69987158227022, false, 1},
    {"h", Quantity::Power, 745.69987158227022, false, 1},
    {"PS", Quantity::Power, 735.49875, false, 1},
    {"W", Quantity::Power, 1, true, 1},
    {"w", Quantity::Power, 1, true, 1},
    {"T", Quantity::Magnetism, 1, true, 1},
    {"ga", Quantity::Magnetism, 1e-4, true, 1},
    {"tsp", Quantity::Volume, kFluidOunce / 6, false, 1},
    {"tspm", Quantity::Volume, 5e-6, false, 1},
    {"tbs", Quantity::Volume, kFluidOunce / 2, false, 1},
    {"oz", Quantity::Volume, kFluidOunce, false, 1},
    {"cup", Quantity::Volume, kFluidOunce * 8, false, 1},
    {"pt", Quantity::Volume, kFluidOunce * 16, false, 1},
    {"us_pt", Quantity::Volume, kFluidOunce * 16, false, 1},
    {"uk_pt", Quantity::Volume, 0.56826125e-3, false, 1},
    {"qt", Quantity::Volume, kFluidOunce * 32, false, 1},
    {"uk_qt", Quantity::Volume, 1.1365225e-3, false, 1},
    {"gal", Quantity::Volume, kUsGallon, false, 1},
    {"uk_gal", Quantity::Volume, 4.54609e-3, false, 1},
    {"l", Quantity::Volume, 1e-3, true, 1},
    {"L", Quantity::Volume, 1e-3, true, 1},
    {"lt", Quantity::Volume, 1e-3, true, 1},
    {"barrel", Quantity::Volume, kUsGallon * 42, false, 1},
    {"bushel", Quantity::Volume, 35.23907016688e-3, false, 1},
    {"m3", Quantity::Volume, 1, true, 3},
    {"ang3", Quantity::Volume, kAngstrom * kAngstrom * kAngstrom, true, 3},
    {"ft3", Quantity::Volume, kFoot * kFoot * kFoot, false, 3},
    {"in3", Quantity::Volume, kInch * kInch * kInch, false, 3},
    {"yd3", Quantity::Volume, kYard * kYard * kYard, false, 3},
    {"mi3", Quantity::Volume, kMile * kMile * kMile, false, 3},
    {"Nmi3", Quantity::Volume, kNauticalMile * kNauticalMile * kNauticalMile, false, 3},
    {"ly3", Quantity::Volume, kLightYear * kLightYear * kLightYear, false, 3},
    {"Pica3", Quantity::Volume, kPicaPoint * kPicaPoint * kPicaPoint, false, 3},
    {"Picapt3", Quantity::Volume, kPicaPoint * kPicaPoint * kPicaPoint, false, 3},
    {"GRT", Quantity::Volume, 100 * kFoot * kFoot * kFoot, false, 1},
    {"regton", Quantity::Volume, 100 * kFoot * kFoot * kFoot, false, 1},
    {"MTON", Quantity::Volume, 40 * kFoot * kFoot * kFoot, false, 1},
    {"m2", Quantity::Area, 1, true, 2},
    {"ang2", Quantity::Area, kAngstrom * kAngstrom, true, 2},
    {"ft2", Quantity::Area, kFoot * kFoot, false, 2},
    {"in2", Quantity::Area, kInch * kInch, false, 2},
    {"yd2", Quantity::Area, kYard * kYard, false, 2},
    {"mi2", Quantity::Area, kMile * kMile, false, 2},
    {"Nmi2", Quantity::Area, kNauticalMile * kNauticalMile, false, 2},
    {"ly2", Quantity::Area, kLightYear * kLightYear, false, 2},
    {"Pica2", Quantity::Area, kPicaPoint * kPicaPoint, false, 2},
    {"Picapt2", Quantity::Area, kPicaPoint * kPicaPoint, false, 2},
    {"ar", Quantity::Area, 100, true, 1},
    {"ha", Quantity::Area, 1e4, false, 1},
    {"Morgen", Quantity::Area, 2500, false, 1},
    {"uk_acre", Quantity::Area, 4046.8564224, false, 1},
    {"us_acre", Quantity::Area, 4046.872609874252, false, 1},
    {"bit", Quantity::Information, 1, true, 1},
    {"byte", Quantity::Information, 8, true, 1},
    {"m/s", Quantity::Speed, 1, true, 1},
    {"m/sec", Quantity::Speed, 1, true, 1},
    {"m/h", Quantity::Speed, 1.0 / 3600, true, 1},
    {"m/hr", Quantity::Speed, 1.0 / 3600, true, 1},
    {"mph", Quantity::Speed, kMile / 3600, false, 1},
    {"kn", Quantity::Speed, kNauticalMile / 3600, false, 1},
    {"admkn", Quantity::Speed, 1853.184 / 3600, false, 1},
    {"C", Quantity::Temperature, 1, false, 1},
    {"cel", Quantity::Temperature, 1, false, 1},
    {"F", Quantity::Temperature, 1, false, 1},
    {"fah", Quantity::Temperature, 1, false, 1},
    {"K", Quantity::Temperature, 1, true, 1},
    {"kel", Quantity::Temperature, 1, true, 1},
    {"Rank", Quantity::Temperature, 1, false, 1},
    {"Reau", Quantity::Temperature, 1, false, 1},
};

struct Prefix {
  const char* name;
  double factor;
  bool binary;  // for units of information only
};

// Some prefixes begin with the same letter, such as "d" and "da" or "P" and "Pi". findUnit goes on
// to the next prefix when the rest of the text is no unit, so "dang" fails as "da" with "ng" and
// is then found as "d" with "ang".
const Prefix kPrefixes[] = {
    {"Y", 1e24, false}, {"Z", 1e21, false}, {"E", 1e18, false}, {"P", 1e15, false}, {"T", 1e12, false},
    {"G", 1e9, false},  {"M", 1e6, false},  {"k", 1e3, false},  {"h", 1e2, false},  {"da", 1e1, false},
    {"e", 1e1, false},  {"d", 1e-1, false}, {"c", 1e-2, false}, {"m", 1e-3, false}, {"u", 1e-6, false},
    {"n", 1e-9, false}, {"p", 1e-12, false}, {"f", 1e-15, false}, {"a", 1e-18, false}, {"z", 1e-21, false},
    {"y", 1e-24, false}, {"ki", 1024.0, true}, {"Mi", 1048576.0, true}, {"Gi", 1073741824.0, true},
    {"Ti", 1099511627776.0, true}, {"Pi", 1125899906842624.0, true}, {"Ei", 1152921504606846976.0, true},
    {"Zi", 1180591620717411303424.0, true}, {"Yi", 1208925819614629174706176.0, true},
};

// The pointer leads into kUnits and is null for an unknown name. The unit's own factor is not
// included in the one kept here.
struct Found {
  const Unit* unit = nullptr;
  double factor = 1;  // the prefix's, to its unit's power
};

Found findUnit(const std::string& text) {
  // Whole names go first, so a text with two readings is the plain unit: "pc" is the parsec, not
  // "p" with the unit "c".
  for (const Unit& u : kUnits)
    if (text == u.name) return {&u, 1};
  for (const Prefix& p : kPrefixes) {
    const std::string_view name(p.name);
    // The text must be longer than the prefix, so that something is left to be the unit's name.
    if (text.size() <= name.size() || text.compare(0, name.size(), name) != 0) continue;
    // The prefix is raised to the unit's power: "km3" is "k" with "m3" and gets 1000 cubed, or
    // 1e9. Units that take no prefix are passed over, and a binary prefix fits only units of
    // information.
    for (const Unit& u : kUnits)
      if (u.prefixed && text.compare(name.size(), std::string::npos, u.name) == 0 &&
          (!p.binary || u.kind == Quantity::Information))
        return {&u, std::pow(p.factor, u.power)};
  }
  return {};
}

// Temperatures to and from kelvin.
double toKelvin(std::string_view unit, double v) {
  // The names are those of kUnits, with any prefix already removed. 212 "F" gives 180 * 5 / 9 +
  // 273.15 = 373.15. Kelvin itself falls through unchanged.
  if (unit == "C" || unit == "cel") return v + 273.15;
  if (unit == "F" || unit == "fah") return (v - 32) * 5 / 9 + 273.15;
  if (unit == "Rank") return v * 5 / 9;
  if (unit == "Reau") return v * 1.25 + 273.15;
  return v;
}

// The inverse of toKelvin, branch for branch; a change to one has to be matched in the other.
double fromKelvin(std::string_view unit, double k) {
  if (unit == "C" || unit == "cel") return k - 273.15;
  if (unit == "F" || unit == "fah") return (k - 273.15) * 9 / 5 + 32;
  if (unit == "Rank") return k * 9 / 5;
  if (unit == "Reau") return (k - 273.15) * 0.8;
  return k;
}

Val convertFn(Call& c) {
  Val e;
  double v;
  std::string from, to;
  if (!c.num(0, v, e) || !c.text(1, from, e) || !c.text(2, to, e)) return e;
  const Found a = findUnit(from), b = findUnit(to);
  // An unknown unit and a pair of different kinds, such as "m" and "g", give the same errNA.
  if (!a.unit || !b.unit || a.unit->kind != b.unit->kind) return errNA();
  // Temperatures need an offset, so they go through kelvin. The prefixes act on the numbers
  // outside that step: the source's multiplies before it and the target's divides after it.
  if (a.unit->kind == Quantity::Temperature)
    return checked(fromKelvin(b.unit->name, toKelvin(a.unit->name, v * a.factor)) / b.factor);
  // Goes through the base unit: 1 "km" to "mi" is 1 * (1000 * 1) / (1 * 1609.344), about 0.6214.
  return checked(v * (a.factor * a.unit->factor) / (b.factor * b.unit->factor));
}

constexpr std::uint8_t E = kElementwise;
constexpr Family G = Family::Engineering;

// The two numbers in a row are the fewest and the most arguments. Conversions to decimal take one,
// as baseConvert returns before it looks at a width. IMSUM and IMPRODUCT have 0 in place of E
// because fold walks through ranges and arrays itself.
const FunctionInfo kRows[] = {
    {kByNameOnly, "BESSELI", 2, 2, G, E, besselFn<Bessel::I>, nullptr},
    {kByNameOnly, "BESSELJ", 2, 2, G, E, besselFn<Bessel::J>, nullptr},
    {kByNameOnly, "BESSELK", 2, 2, G, E, besselFn<Bessel::K>, nullptr},
    {kByNameOnly, "BESSELY", 2, 2, G, E, besselFn<Bessel::Y>, nullptr},
    {kByNameOnly, "BIN2DEC", 1, 1, G, E, baseConvert<2, 10>, nullptr},
    {kByNameOnly, "BIN2HEX", 1, 2, G, E, baseConvert<2, 16>, nullptr},
    {kByNameOnly, "BIN2OCT", 1, 2, G, E, baseConvert<2, 8>, nullptr},
    {kByNameOnly, "COMPLEX", 2, 3, G, E, complexFn, nullptr},
    {kByNameOnly, "CONVERT", 3, 3, G, E, convertFn, nullptr},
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

// The span views a constant array of static storage, so it stays valid for the whole run and
// nothing is copied.
std::span<const FunctionInfo> engineeringFunctions() { return kRows; }

}  // namespace vexa::formula::detail
