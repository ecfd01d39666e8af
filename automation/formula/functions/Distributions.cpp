// Statistics: the distributions (their densities, cumulative functions and
// inverses, over the incomplete gamma and beta functions) and the tests.
#include "automation/formula/functions/Statistics.h"

#include <algorithm>

namespace vexa::formula::detail::distributions {

Val normDistFn(Call& c) {
  Val e;
  double x, mean, sd;
  bool cum = false;
  if (!c.num(0, x, e) || !c.num(1, mean, e) || !c.num(2, sd, e) || !c.boolean(3, cum, e)) return e;
  // Zero is refused too, since both branches divide by sd.
  if (sd <= 0) return errNum();
  double u = (x - mean) / sd;
  // The density is divided by sd because u is measured in deviations; the cumulative value needs
  // no such factor.
  return Val::num(cum ? normCdf(u) : std::exp(-u * u / 2) / (std::sqrt(2 * kPi) * sd));
}

Val normSDistFn(Call& c) {
  Val e;
  double x;
  if (!c.num(0, x, e)) return e;
  return Val::num(normCdf(x));
}

Val normSInvFn(Call& c) {
  Val e;
  double p;
  if (!c.num(0, p, e)) return e;
  // Both ends are excluded, as the inverse runs to infinity there.
  return p <= 0 || p >= 1 ? errNum() : Val::num(normInv(p));
}

Val normInvFn(Call& c) {
  Val e;
  double p, mean, sd;
  if (!c.num(0, p, e) || !c.num(1, mean, e) || !c.num(2, sd, e)) return e;
  if (p <= 0 || p >= 1 || sd <= 0) return errNum();
  // The standard quantile stretched by sd and moved by the mean, undoing what standardizeFn does.
  return Val::num(mean + sd * normInv(p));
}

Val standardizeFn(Call& c) {
  Val e;
  double x, mean, sd;
  if (!c.num(0, x, e) || !c.num(1, mean, e) || !c.num(2, sd, e)) return e;
  if (sd <= 0) return errNum();
  return Val::num((x - mean) / sd);
}

Val expondistFn(Call& c) {
  Val e;
  double x, lambda;
  bool cum = false;
  if (!c.num(0, x, e) || !c.num(1, lambda, e) || !c.boolean(2, cum, e)) return e;
  if (x < 0 || lambda <= 0) return errNum();
  // Both forms share e^(-lambda x): the area to the left is one less that tail, the density is
  // lambda times it.
  return Val::num(cum ? 1 - std::exp(-lambda * x) : lambda * std::exp(-lambda * x));
}

Val fisherFn(Call& c) {
  Val e;
  double x;
  if (!c.num(0, x, e)) return e;
  // At -1 the logarithm would be of zero, and at 1 the division would be by zero.
  if (x <= -1 || x >= 1) return errNum();
  return Val::num(0.5 * std::log((1 + x) / (1 - x)));
}

Val fisherInvFn(Call& c) {
  Val e;
  double y;
  if (!c.num(0, y, e)) return e;
  // The hyperbolic tangent undoes the half logarithm of fisherFn, so every finite y is accepted.
  return checked(std::tanh(y));
}

Val gammaLnFn(Call& c) {
  Val e;
  double x;
  if (!c.num(0, x, e)) return e;
  if (x <= 0) return errNum();
  return checked(std::lgamma(x));
}

Val confidenceFn(Call& c) {
  Val e;
  double alpha, sd, size;
  if (!c.num(0, alpha, e) || !c.num(1, sd, e) || !c.num(2, size, e)) return e;
  // Floored before the test, so a size of 0.9 fails as 0.
  size = std::floor(size);
  if (alpha <= 0 || alpha >= 1 || sd <= 0 || size < 1) return errNum();
  // Half the width of the interval. The quantile of alpha / 2 is negative, hence the minus: alpha
  // 0.05, sd 1 and size 100 give about 1.96 / 10 = 0.196.
  return checked(-normInv(alpha / 2) * sd / std::sqrt(size));
}

// The binomial coefficient, by products while they stay exact enough, by
// logarithms beyond.
double choose(double n, double k) {
  // C(n, k) equals C(n, n - k), and the smaller one needs fewer steps. A k outside 0 to n turns
  // negative here and yields 0.
  k = std::min(k, n - k);
  if (k < 0) return 0;
  if (n <= 1000) {
    double r = 1;
    // Multiplying before dividing keeps every step a whole coefficient: for C(5, 2), r goes 1, 4,
    // 10. Up to n = 1000 the products still fit a double.
    for (double i = 1; i <= k; ++i) r = r * (n - k + i) / i;
    // Rounding clears small division errors while whole numbers are exactly representable; far
    // above that it would change nothing.
    return r > 1e15 ? r : std::round(r);
  }
  return std::exp(std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1));
}

// Callers must deal with p of 0 and 1 first: the logarithmic branch would multiply an infinite
// logarithm by zero. There log1p keeps the digits of 1 - p when p is tiny.
double binomialProbability(double k, double n, double p) {
  if (n <= 1000) return choose(n, k) * std::pow(p, k) * std::pow(1 - p, n - k);
  return std::exp(std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1) + k * std::log(p) +
                  (n - k) * std::log1p(-p));
}

Val binomDistFn(Call& c) {
  Val e;
  double k, n, p;
  bool cum = false;
  if (!c.num(0, k, e) || !c.num(1, n, e) || !c.num(2, p, e) || !c.boolean(3, cum, e)) return e;
  k = std::floor(k), n = std::floor(n);
  if (k < 0 || k > n || p < 0 || p > 1) return errNum();
  // At p = 0 or 1 a single outcome is certain, so these cases never reach the logarithms of
  // binomialProbability.
  auto one = [&](double i) {
    if (p == 0) return i == 0 ? 1.0 : 0.0;
    if (p == 1) return i == n ? 1.0 : 0.0;
    return binomialProbability(i, n, p);
  };
  if (!cum) return checked(one(k));
  double total = 0;
  for (double i = 0; i <= k; ++i) total += one(i);
  // Rounding in the sum could carry it slightly past 1.
  return checked(std::min(total, 1.0));
}

Val poissonFn(Call& c) {
  Val e;
  double k, mean;
  bool cum = false;
  if (!c.num(0, k, e) || !c.num(1, mean, e) || !c.boolean(2, cum, e)) return e;
  k = std::floor(k);
  if (k < 0 || mean < 0) return errNum();
  // With a mean of 0 all the probability sits at 0, so every cumulative value is 1.
  if (mean == 0) return Val::num(cum || k == 0 ? 1 : 0);
  // For a large k the density goes through logarithms in one step, which avoids the loop and huge
  // intermediate terms.
  if (k > 1000 && !cum) return checked(std::exp(k * std::log(mean) - mean - std::lgamma(k + 1)));
  // Term by term, each the one before times mean / i, times e^-mean once.
  double term = 1, total = 1;
  for (double i = 1; i <= k; ++i) {
    term = term * mean / i;
    total += term;
  }
  // With mean 2 and k = 2 the terms are 1, 2, 2: the density is 2e^-2, about 0.271, and the
  // cumulative value 5e^-2, about 0.677.
  return checked(std::min(1.0, std::exp(-mean) * (cum ? total : term)));
}

Val weibullFn(Call& c) {
  Val e;
  double x, alpha, beta;
  bool cum = false;
  if (!c.num(0, x, e) || !c.num(1, alpha, e) || !c.num(2, beta, e) || !c.boolean(3, cum, e)) return e;
  if (x < 0 || alpha <= 0 || beta <= 0) return errNum();
  const double t = std::pow(x / beta, alpha);
  return checked(cum ? 1 - std::exp(-t) : alpha / std::pow(beta, alpha) * std::pow(x, alpha - 1) * std::exp(-t));
}

Val lognormDistFn(Call& c) {
  Val e;
  double x, mean, sd;
  if (!c.num(0, x, e) || !c.num(1, mean, e) || !c.num(2, sd, e)) return e;
  if (x <= 0 || sd <= 0) return errNum();
  // The logarithm of x is normal with this mean and sd, so mean and sd describe ln x and not x.
  return Val::num(normCdf((std::log(x) - mean) / sd));
}

Val logInvFn(Call& c) {
  Val e;
  double p, mean, sd;
  if (!c.num(0, p, e) || !c.num(1, mean, e) || !c.num(2, sd, e)) return e;
  if (p <= 0 || p >= 1 || sd <= 0) return errNum();
  // The reverse of lognormDistFn: the normal quantile first, then the exponential.
  return checked(std::exp(mean + sd * normInv(p)));
}

Val negBinomDistFn(Call& c) {
  Val e;
  double f, s, p;
  if (!c.num(0, f, e) || !c.num(1, s, e) || !c.num(2, p, e)) return e;
  f = std::floor(f), s = std::floor(s);
  if (f < 0 || s < 1 || p < 0 || p > 1) return errNum();
  // f failures before the s-th success: C(f + s - 1, f) p^s (1 - p)^f. The coefficient is built
  // from log-gammas, where lgamma(f + s) is the logarithm of (f + s - 1)!.
  return checked(std::exp(std::lgamma(f + s) - std::lgamma(f + 1) - std::lgamma(s)) * std::pow(p, s) * std::pow(1 - p, f));
}

Val hypGeomDistFn(Call& c) {
  Val e;
  double k, n, big_k, big_n;
  if (!c.num(0, k, e) || !c.num(1, n, e) || !c.num(2, big_k, e) || !c.num(3, big_n, e)) return e;
  k = std::floor(k), n = std::floor(n), big_k = std::floor(big_k), big_n = std::floor(big_n);
  // Beyond the plain ranges, n - k may not exceed the big_n - big_k items that are no successes.
  // These tests also keep every argument of lgamma below positive.
  if (k < 0 || k > n || k > big_k || n > big_n || big_k > big_n || n - k > big_n - big_k || n <= 0 || big_k <= 0)
    return errNum();
  // For k = 1, n = 2, big_k = 3, big_n = 5 this is 3 * 2 / 10 = 0.6. Larger populations use the
  // same formula in logarithms, where the coefficients cannot overflow.
  if (big_n <= 1000) return checked(choose(big_k, k) * choose(big_n - big_k, n - k) / choose(big_n, n));
  auto lc = [](double a, double b) { return std::lgamma(a + 1) - std::lgamma(b + 1) - std::lgamma(a - b + 1); };
  return checked(std::exp(lc(big_k, k) + lc(big_n - big_k, n - k) - lc(big_n, n)));
}

// The regularised incomplete gamma function P(a, x): by its series below
// a + 1, by its continued fraction above.
double gammaP(double a, double x) {
  if (x <= 0) return 0;
  // The factor x^a e^-x / Gamma(a), common to both expansions, formed in logarithms so that its
  // parts do not overflow on their own.
  const double front = std::exp(a * std::log(x) - x - std::lgamma(a));
  if (x < a + 1) {
    double term = 1 / a, sum = term;
    for (int n = 1; n < 10000; ++n) {
      // For a = 1 and x = 1 the terms are 1, 1/2, 1/6 and so on, summing to e - 1; times e^-1 that
      // is 0.632, or 1 - e^-1. The loop stops once a term can no longer alter the sum.
      term *= x / (a + n);
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-17) break;
    }
    return std::min(1.0, sum * front);
  }
  // Lentz's method for the continued fraction of Q.
  double b = x + 1 - a, c = 1 / 1e-300, d = 1 / b, h = d;
  for (int i = 1; i < 10000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    // Here and for c, a value near zero is replaced by a tiny one, since both are divided by.
    if (std::fabs(d) < 1e-300) d = 1e-300;
    c = b + an / c;
    if (std::fabs(c) < 1e-300) c = 1e-300;
    d = 1 / d;
    const double delta = d * c;
    h *= delta;
    // The bound is finer than the spacing of doubles near 1, so this stops only when delta is
    // exactly 1; otherwise the loop's limit ends it.
    if (std::fabs(delta - 1) < 1e-17) break;
  }
  // The fraction yields the upper part Q, and P is the rest; the max removes a negative rounding
  // remainder.
  return std::max(0.0, 1 - front * h);
}

// The continued fraction of the incomplete beta function.
double betaFraction(double a, double b, double x) {
  const double qab = a + b, qap = a + 1, qam = a - 1;
  double c = 1, d = 1 - qab * x / qap;
  if (std::fabs(d) < 1e-300) d = 1e-300;
  d = 1 / d;
  double h = d;
  for (int m = 1; m < 10000; ++m) {
    const double m2 = 2.0 * m;
    // Each round takes two steps of the fraction, an even coefficient here and an odd one below,
    // and h must be multiplied after each. The guards against zero are those of gammaP.
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    c = 1 + aa / c;
    if (std::fabs(c) < 1e-300) c = 1e-300;
    d = 1 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    c = 1 + aa / c;
    if (std::fabs(c) < 1e-300) c = 1e-300;
    d = 1 / d;
    const double delta = d * c;
    h *= delta;
    // Only the second factor of the round is tested.
    if (std::fabs(delta - 1) < 1e-16) break;
  }
  return h;
}

// The regularised incomplete beta function I_x(a, b).
double betaI(double a, double b, double x) {
  // The ends are settled first because the logarithms below are infinite there.
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const double front =
      std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
  // The fraction converges quickly only on this side. Beyond it the symmetry I_x(a, b) = 1 -
  // I_(1-x)(b, a) applies, and `front` serves both since swapping the arguments leaves it
  // unchanged.
  if (x < (a + 1) / (a + b + 2)) return front * betaFraction(a, b, x) / a;
  return 1 - front * betaFraction(b, a, 1 - x) / b;
}

// The x in [lo, hi] where the increasing (or, `falling`, decreasing)
// function reaches p, by bisection to a double's precision.
template <class F>
double invert(const F& f, double p, double lo, double hi, bool falling = false) {
  // The width is relative for large values and absolute below 1. Where neighbouring doubles lie
  // farther apart than that, the count of rounds ends the loop.
  for (int i = 0; i < 2000 && hi - lo > 1e-16 * std::max(1.0, std::fabs(hi)); ++i) {
    const double mid = lo + (hi - lo) / 2;
    // For a rising function a value under p means the answer is higher; `falling` turns the
    // comparison round. The answer must already lie within [lo, hi], as nothing here checks it.
    if ((f(mid) < p) != falling) lo = mid;
    else hi = mid;
  }
  return lo + (hi - lo) / 2;
}

// An upper end for inverting a distribution on [0, inf): doubled until past p.
template <class F>
double upperEnd(const F& cdf, double p, double start) {
  // At least 1, since doubling a zero start would go nowhere.
  double hi = std::max(start, 1.0);
  for (int i = 0; i < 2000 && cdf(hi) < p; ++i) hi *= 2;
  return hi;
}

double chiRight(double x, double df) {
  if (df == 1) return std::erfc(std::sqrt(x / 2));  // the closed forms, exact to the last digit
  if (df == 2) return std::exp(-x / 2);
  // The squared variable is a gamma variable with shape df / 2 at x / 2, and this is its upper
  // tail.
  return 1 - gammaP(df / 2, x / 2);
}
// The probability above x. At x = 0 the last argument is 1 and so is the result.
double fRight(double x, double d1, double d2) { return betaI(d2 / 2, d1 / 2, d2 / (d2 + d1 * x)); }
// The probability beyond x on both sides; only x squared enters, so the sign is lost. With df = 1
// and x = 1 it is I_0.5(0.5, 0.5) = 0.5.
double tTwoTails(double x, double df) { return betaI(df / 2, 0.5, df / (df + x * x)); }

bool degrees(Call& c, size_t i, double& df, Val& e, double least) {
  if (!c.num(i, df, e)) return false;
  // Fractions are cut before the limits apply, so 1.9 degrees count as 1. On failure `e` holds the
  // error and the caller returns it.
  df = std::floor(df);
  if (df < least || df > 1e10) { e = errNum(); return false; }
  return true;
}

Val chiDistFn(Call& c) {
  Val e;
  double x, df;
  if (!c.num(0, x, e) || !degrees(c, 1, df, e)) return e;
  if (x < 0) return errNum();
  return checked(chiRight(x, df));
}

Val chiInvFn(Call& c) {
  Val e;
  double p, df;
  if (!c.num(0, p, e) || !degrees(c, 1, df, e)) return e;
  if (p <= 0 || p > 1) return errNum();
  if (p == 1) return Val::num(0);
  // p is a right-tail probability, while upperEnd and invert want a rising function, so the left
  // area is matched against 1 - p. The search starts at df, the mean of the distribution.
  auto cdf = [&](double x) { return 1 - chiRight(x, df); };
  return checked(invert(cdf, 1 - p, 0, upperEnd(cdf, 1 - p, df)));
}

Val gammaDistFn(Call& c) {
  Val e;
  double x, a, b;
  bool cum = false;
  if (!c.num(0, x, e) || !c.num(1, a, e) || !c.num(2, b, e) || !c.boolean(3, cum, e)) return e;
  if (x < 0 || a <= 0 || b <= 0) return errNum();
  if (cum) return checked(gammaP(a, x / b));
  // The logarithm of 0 is avoided by taking the limits of the density: 1 / b for a = 1, infinite
  // and thus an error for a < 1, and 0 for a > 1.
  if (x == 0) return a == 1 ? Val::num(1 / b) : a < 1 ? errNum() : Val::num(0);
  return checked(std::exp((a - 1) * std::log(x) - x / b - a * std::log(b) - std::lgamma(a)));
}

Val gammaInvFn(Call& c) {
  Val e;
  double p, a, b;
  if (!c.num(0, p, e) || !c.num(1, a, e) || !c.num(2, b, e)) return e;
  if (p < 0 || p >= 1 || a <= 0 || b <= 0) return errNum();
  if (p == 0) return Val::num(0);
  auto cdf = [&](double x) { return gammaP(a, x / b); };
  // a * b is the mean of the distribution, a fitting scale for the first guess.
  return checked(invert(cdf, p, 0, upperEnd(cdf, p, a * b)));
}

// BETADIST and BETAINV over [A, B], [0, 1] unless given.
bool betaBounds(Call& c, double& lo, double& hi, Val& e) {
  // The defaults go in first, as an omitted argument leaves its variable alone. An empty or
  // reversed interval fails, which keeps hi - lo a positive divisor in betaDistFn.
  lo = 0, hi = 1;
  if (!c.optNum(3, lo, e) || !c.optNum(4, hi, e)) return false;
  if (lo >= hi) { e = errNum(); return false; }
  return true;
}

Val betaDistFn(Call& c) {
  Val e;
  double x, a, b, lo, hi;
  if (!c.num(0, x, e) || !c.num(1, a, e) || !c.num(2, b, e) || !betaBounds(c, lo, hi, e)) return e;
  if (a <= 0 || b <= 0 || x < lo || x > hi) return errNum();
  // x is rescaled to [0, 1]: 3 within [2, 4] becomes 0.5.
  return checked(betaI(a, b, (x - lo) / (hi - lo)));
}

Val betaInvFn(Call& c) {
  Val e;
  double p, a, b, lo, hi;
  if (!c.num(0, p, e) || !c.num(1, a, e) || !c.num(2, b, e) || !betaBounds(c, lo, hi, e)) return e;
  if (a <= 0 || b <= 0 || p <= 0 || p > 1) return errNum();
  // The variable is confined to [0, 1], so no upper end has to be searched; the result is
  // stretched to [lo, hi] afterwards.
  const double x = invert([&](double t) { return betaI(a, b, t); }, p, 0, 1);
  return checked(lo + x * (hi - lo));
}

Val fDistFn(Call& c) {
  Val e;
  double x, d1, d2;
  if (!c.num(0, x, e) || !degrees(c, 1, d1, e) || !degrees(c, 2, d2, e)) return e;
  if (x < 0) return errNum();
  return checked(fRight(x, d1, d2));
}

Val fInvFn(Call& c) {
  Val e;
  double p, d1, d2;
  if (!c.num(0, p, e) || !degrees(c, 1, d1, e) || !degrees(c, 2, d2, e)) return e;
  if (p <= 0 || p > 1) return errNum();
  // As in chiInvFn, the right tail is turned into a rising function. A p of 1 makes the target 0
  // and drives the bisection down towards 0.
  auto cdf = [&](double x) { return 1 - fRight(x, d1, d2); };
  return checked(invert(cdf, 1 - p, 0, upperEnd(cdf, 1 - p, 1)));
}

Val tDistFn(Call& c) {
  Val e;
  double x, df, tails;
  if (!c.num(0, x, e) || !degrees(c, 1, df, e) || !c.num(2, tails, e)) return e;
  tails = std::floor(tails);
  if (x < 0 || (tails != 1 && tails != 2)) return errNum();
  // Negative x was refused above, so by symmetry one tail is simply half of both.
  return checked(tTwoTails(x, df) / (tails == 1 ? 2 : 1));
}

Val tInvFn(Call& c) {
  Val e;
  double p, df;
  if (!c.num(0, p, e) || !degrees(c, 1, df, e)) return e;
  if (p <= 0 || p > 1) return errNum();
  auto tail = [&](double x) { return tTwoTails(x, df); };
  double hi = 1;
  // The tail falls as x grows, so upperEnd does not fit; the end is doubled until the tail is no
  // more than p. p covers both tails.
  for (int i = 0; i < 2000 && tail(hi) > p; ++i) hi *= 2;
  return checked(invert(tail, p, 0, hi, true));
}

Val critBinomFn(Call& c) {
  Val e;
  double n, p, alpha;
  if (!c.num(0, n, e) || !c.num(1, p, e) || !c.num(2, alpha, e)) return e;
  n = std::floor(n);
  if (n < 0 || p < 0 || p > 1 || alpha <= 0 || alpha >= 1) return errNum();
  double total = 0;
  for (double k = 0; k <= n; ++k) {
    // The certain outcomes of p = 0 and p = 1 are handled here, as binomialProbability requires.
    total += p == 0 ? (k == 0 ? 1 : 0) : p == 1 ? (k == n ? 1 : 0) : binomialProbability(k, n, p);
    // The smallest k whose cumulative probability reaches alpha; the small tolerance keeps
    // rounding from pushing an exact hit to the next k. For n = 2, p = 0.5, alpha = 0.7 the sums
    // 0.25 and 0.75 give 1.
    if (total >= alpha * (1 - 1e-15)) return Val::num(k);
  }
  return Val::num(n);
}

// The vector must not be empty; callers check the size first.
double meanOf(const std::vector<double>& v) {
  double s = 0;
  for (double d : v) s += d;
  return s / static_cast<double>(v.size());
}

// Needs two values or more, because it divides by the size less one.
double sampleVariance(const std::vector<double>& v) {
  const double m = meanOf(v);
  double ss = 0;
  for (double d : v) ss += (d - m) * (d - m);
  return ss / static_cast<double>(v.size() - 1);
}

Val chiTestFn(Call& c) {
  Val a = asArray(c.cx, c.a[0]), x = asArray(c.cx, c.a[1]);
  if (a.isErr()) return a;
  if (x.isErr()) return x;
  if (a.arr->rows != x.arr->rows || a.arr->cols != x.arr->cols) return errNA();
  double chi = 0;
  for (size_t i = 0; i < a.arr->v.size(); ++i) {
    const Val &o = a.arr->v[i], &ex = x.arr->v[i];
    if (o.isErr()) return o;
    if (ex.isErr()) return ex;
    // A pair counts only if both cells are numbers; an error in either has already ended the test.
    if (!o.isNum() || !ex.isNum()) continue;
    if (ex.n == 0) return errDiv();
    chi += (o.n - ex.n) * (o.n - ex.n) / ex.n;
  }
  const int r = a.arr->rows, k = a.arr->cols;
  // A table has (rows - 1)(columns - 1) degrees of freedom, a single row or column its length less
  // one. A single cell gives 0 and is refused below.
  const double df = r > 1 && k > 1 ? (r - 1.0) * (k - 1.0) : r > 1 ? r - 1.0 : k - 1.0;
  if (df < 1) return errNA();
  return checked(chiRight(chi, df));
}

Val fTestFn(Call& c) {
  std::vector<double> a, b;
  Val e;
  if (!numbersOf(c, 0, a, e) || !numbersOf(c, 1, b, e)) return e;
  if (a.size() < 2 || b.size() < 2) return errDiv();
  const double va = sampleVariance(a), vb = sampleVariance(b);
  if (va == 0 || vb == 0) return errDiv();
  const double right = fRight(va / vb, static_cast<double>(a.size() - 1), static_cast<double>(b.size() - 1));
  // Two-tailed: the smaller tail is doubled, so swapping the samples gives the same answer.
  return checked(2 * std::min(right, 1 - right));
}

Val tTestFn(Call& c) {
  Val e;
  double tails, type;
  if (!c.num(2, tails, e) || !c.num(3, type, e)) return e;
  tails = std::floor(tails), type = std::floor(type);
  if ((tails != 1 && tails != 2) || type < 1 || type > 3) return errNum();
  double t, df;
  if (type == 1) {  // paired: the differences of the pairs of numbers
    Val xa = asArray(c.cx, c.a[0]), ya = asArray(c.cx, c.a[1]);
    if (xa.isErr()) return xa;
    if (ya.isErr()) return ya;
    // Pairs are matched by position, so the sizes must agree even though pairs lacking a number
    // are skipped later.
    if (xa.arr->v.size() != ya.arr->v.size()) return errNA();
    std::vector<double> d;
    for (size_t i = 0; i < xa.arr->v.size(); ++i) {
      const Val &p = xa.arr->v[i], &q = ya.arr->v[i];
      if (p.isErr()) return p;
      if (q.isErr()) return q;
      if (p.isNum() && q.isNum()) d.push_back(p.n - q.n);
    }
    if (d.size() < 2) return errDiv();
    const double n = static_cast<double>(d.size()), v = sampleVariance(d);
    // Identical differences have no spread, and t would divide by zero.
    if (v == 0) return errDiv();
    t = std::fabs(meanOf(d)) / std::sqrt(v / n), df = n - 1;
  } else {
    std::vector<double> a, b;
    if (!numbersOf(c, 0, a, e) || !numbersOf(c, 1, b, e)) return e;
    if (a.size() < 2 || b.size() < 2) return errDiv();
    const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
    const double va = sampleVariance(a), vb = sampleVariance(b), diff = std::fabs(meanOf(a) - meanOf(b));
    if (type == 2) {
      // Equal variances are assumed for type 2, so both samples share one variance, weighted by
      // their degrees of freedom.
      const double pooled = ((na - 1) * va + (nb - 1) * vb) / (na + nb - 2);
      if (pooled == 0) return errDiv();
      t = diff / std::sqrt(pooled * (1 / na + 1 / nb)), df = na + nb - 2;
    } else {
      const double sa = va / na, sb = vb / nb;
      if (sa + sb == 0) return errDiv();
      t = diff / std::sqrt(sa + sb);
      // Type 3 lets the variances differ and estimates the degrees of freedom by the
      // Welch-Satterthwaite formula. The result is usually fractional and goes unrounded into
      // tTwoTails.
      df = (sa + sb) * (sa + sb) / (sa * sa / (na - 1) + sb * sb / (nb - 1));
    }
  }
  return checked(tTwoTails(t, df) / (tails == 1 ? 2 : 1));
}

Val zTestFn(Call& c) {
  std::vector<double> v;
  Val e;
  double x;
  if (!numbersOf(c, 0, v, e) || !c.num(1, x, e)) return e;
  if (v.empty()) return errNA();
  const double n = static_cast<double>(v.size());
  double sigma;
  // A given sigma lets a single value suffice; without one the sample must supply it, which takes
  // two.
  if (c.has(2)) {
    if (!c.num(2, sigma, e)) return e;
  } else {
    if (v.size() < 2) return errDiv();
    sigma = std::sqrt(sampleVariance(v));
  }
  if (sigma <= 0) return errDiv();
  // The upper tail of the normal distribution at z, written as erfc(z / sqrt 2) / 2. A mean equal
  // to x gives 0.5, a mean above it less.
  return checked(0.5 * std::erfc((meanOf(v) - x) / (sigma / std::sqrt(n)) / std::sqrt(2.0)));
}

Val probFn(Call& c) {
  Val xa = asArray(c.cx, c.a[0]), pa = asArray(c.cx, c.a[1]);
  if (xa.isErr()) return xa;
  if (pa.isErr()) return pa;
  if (xa.arr->v.size() != pa.arr->v.size()) return errNA();
  Val e;
  double lo, hi;
  if (!c.num(2, lo, e)) return e;
  // Without an upper limit the range shrinks to the single value lo.
  hi = lo;
  if (!c.optNum(3, hi, e)) return e;
  double total = 0, sum = 0;
  for (size_t i = 0; i < xa.arr->v.size(); ++i) {
    const Val &x = xa.arr->v[i], &p = pa.arr->v[i];
    if (!x.isNum() || !p.isNum()) continue;
    if (p.n < 0 || p.n > 1) return errNum();
    // Every numeric pair adds to the sum, inside the range or not, because the probabilities as a
    // whole must come to 1. The tolerance below allows for rounded inputs.
    sum += p.n;
    if (x.n >= lo && x.n <= hi) total += p.n;
  }
  if (std::fabs(sum - 1) > 1e-7) return errNum();
  return checked(total);
}

}  // namespace vexa::formula::detail::distributions
