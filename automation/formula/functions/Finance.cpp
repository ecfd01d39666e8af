// Finance: annuities, cash flows and depreciation.
#include <algorithm>

#include "automation/formula/functions/Library.h"

namespace vexa::formula::detail {
namespace {

// Evaluates the finance functions of formulas: evaluators read their arguments through Call,
// answer input out of range with an error value, compute in doubles and mostly end in checked,
// which turns an infinity or NaN into #NUM!. The annuity functions rest on one balance equation,
// pv * q + pmt * (1 + r * type) * (q - 1) / r + fv = 0 with q = (1 + r)^n, in which money received
// and money paid have opposite signs. RATE and IRR hand a function and its derivative to newton;
// XIRR runs a loop of its own with a numeric slope. The table at the end binds names to
// evaluators, or to the reason there is none.
double pmtOf(double r, double n, double pv, double fv, double type) {
  // At rate 0 the general formula is 0 / 0, so the plain sum pv + pmt * n + fv = 0 is solved
  // instead: 1200 over 12 periods gives -100. Callers must keep n from being 0.
  if (r == 0) return -(pv + fv) / n;
  // (1 + r)^n - 1 without the loss of digits the subtraction has for small r.
  const double growth = n * std::log1p(r);
  // The balance equation solved for pmt, with numerator and denominator multiplied by r. For r =
  // 0.1, n = 2, pv = 100 and the rest 0 it is -(0.1 * 121) / 0.21 = -57.62. With type 1 each
  // payment earns one more period of interest, hence the division by 1 + r.
  return -(r * (pv * std::exp(growth) + fv)) / ((1 + r * type) * std::expm1(growth));
}

double fvOf(double r, double n, double pmt, double pv, double type) {
  if (r == 0) return -(pv + pmt * n);
  double q = std::pow(1 + r, n);
  // The result has the opposite sign of the money received: a loan of 100 at 0.1 with no payments
  // stands at -121 after two periods. ipmtOf relies on this sign.
  return -(pv * q + pmt * (1 + r * type) * (q - 1) / r);
}

double pvOf(double r, double n, double pmt, double fv, double type) {
  if (r == 0) return -(fv + pmt * n);
  double q = std::pow(1 + r, n);
  // Dividing by q brings the sum back to the start. Two payments of -57.62 at 0.1 give 57.62 * 2.1
  // / 1.21 = 100, the loan pmtOf started from.
  return -(fv + pmt * (1 + r * type) * (q - 1) / r) / q;
}

// The interest part of one payment: that of the period before it, on the
// balance left then (a payment at the start of the first period carries none).
double ipmtOf(double r, double per, double n, double pv, double fv, double type) {
  const double pmt = pmtOf(r, n, pv, fv, type);
  if (per == 1 && type == 1) return 0;
  // With payments at the start, the balance that bears interest has just been reduced by a
  // payment, which fvOf over per - 2 periods does not yet include. For 100 at 0.1 over two periods
  // pmt is -52.38, so period 2 bears (-100 + 52.38) * 0.1 = -4.76.
  if (type == 1) return (fvOf(r, per - 2, pmt, pv, 1) - pmt) * r;
  // The balance after per - 1 payments is negative for a loan, so the interest has the sign of the
  // payment: -10 in period 1 of the 100 loan, then -52.38 * 0.1 = -5.24 in period 2.
  return fvOf(r, per - 1, pmt, pv, 0) * r;
}

// Arguments of the annuity functions: numbers, those left out 0; the
// payment type is 0 or 1.
bool annuityArgs(Call& c, std::vector<double>& p, Val& e, size_t typeAt) {
  // The loop writes p[i] for each argument given, so six slots must cover the largest maxArgs of
  // the rows that come here, which is 6 for IPMT and PPMT.
  p.assign(6, 0);
  for (size_t i = 0; i < c.size(); ++i)
    if (!c.optNum(i, p[i], e)) return false;
  // Any nonzero type counts as 1. The caller passes its position, since IPMT and PPMT have one
  // more argument before it.
  p[typeAt] = p[typeAt] != 0 ? 1 : 0;
  return true;
}

Val pvFn(Call& c) {  // PV(rate, nper, pmt, [fv], [type])
  std::vector<double> p;
  Val e;
  if (!annuityArgs(c, p, e, 4)) return e;
  return checked(pvOf(p[0], p[1], p[2], p[3], p[4]));
}

Val fvFn(Call& c) {  // FV(rate, nper, pmt, [pv], [type])
  std::vector<double> p;
  Val e;
  if (!annuityArgs(c, p, e, 4)) return e;
  return checked(fvOf(p[0], p[1], p[2], p[3], p[4]));
}

Val pmtFn(Call& c) {  // PMT(rate, nper, pv, [fv], [type])
  std::vector<double> p;
  Val e;
  if (!annuityArgs(c, p, e, 4)) return e;
  // With no periods both branches of pmtOf would divide by 0.
  if (p[1] == 0) return errNum();
  return checked(pmtOf(p[0], p[1], p[2], p[3], p[4]));
}

Val nperFn(Call& c) {  // NPER(rate, pmt, pv, [fv], [type])
  std::vector<double> p;
  Val e;
  if (!annuityArgs(c, p, e, 4)) return e;
  double r = p[0], pmt = p[1], pv = p[2], fv = p[3], type = p[4];
  // At rate 0 the logarithm of 1 + r is 0 and cannot divide, so the plain sum is split into
  // payments.
  if (r == 0) return pmt == 0 ? errNum() : checked(-(pv + fv) / pmt);
  // The balance equation rearranged to q = num / den, from which n follows by logarithms. Rate
  // 0.1, pmt -57.62 and pv 100 give -57.62 / -47.62 = 1.21, that is 2 periods.
  double num = pmt * (1 + r * type) - fv * r, den = pv * r + pmt * (1 + r * type);
  // A ratio that is not positive has no logarithm. Paying 5 a period on 100 at 0.1 gives -5 / 5 =
  // -1: the interest of 10 is never covered.
  if (num / den <= 0) return errNum();
  return checked(std::log(num / den) / std::log(1 + r));
}

// IPMT and PPMT(rate, per, nper, pv, [fv], [type]).
template <bool Interest>
Val paymentPart(Call& c) {
  std::vector<double> p;
  Val e;
  if (!annuityArgs(c, p, e, 5)) return e;
  double r = p[0], per = p[1], n = p[2], pv = p[3], fv = p[4], type = p[5];
  // This also ensures n >= 1, which pmtOf needs at rate 0.
  if (per < 1 || per > n) return errNum();
  const double ip = ipmtOf(r, per, n, pv, fv, type);
  // Principal is the payment less its interest: -57.62 + 10 = -47.62 for period 1 of the 100 loan.
  return checked(Interest ? ip : pmtOf(r, n, pv, fv, type) - ip);
}

// CUMIPMT and CUMPRINC(rate, nper, pv, start, end, type).
template <bool Interest>
Val cumulative(Call& c) {
  Val e;
  double r, n, pv, start, end, type;
  if (!c.num(0, r, e) || !c.num(1, n, e) || !c.num(2, pv, e) || !c.num(3, start, e) || !c.num(4, end, e) ||
      !c.num(5, type, e))
    return e;
  // Only whole periods inside the span count: 1.5 to 3.7 becomes 2 to 3. The rounding precedes the
  // checks, so a span with no whole period, such as 1.2 to 1.8, ends up as 2 to 1 and gives #NUM!.
  start = std::ceil(start), end = std::floor(end);
  // Stricter than annuityArgs: a type other than 0 and 1 is an error here, and the rate must be
  // above 0.
  if (r <= 0 || n <= 0 || pv <= 0 || start < 1 || end < start || end > n || (type != 0 && type != 1)) return errNum();
  // The balance each period starts with bears its interest; the rest of
  // the payment is principal.
  const double pmt = pmtOf(r, n, pv, 0, type);
  auto interestOf = [&](double per) { return ipmtOf(r, per, n, pv, 0, type); };
  double total = 0;
  if (Interest) {
    for (double per = start; per <= end; ++per) total += interestOf(per);
  } else {
    // Over all periods the principal adds up to -pv: -47.62 - 52.38 = -100 for the loan above.
    for (double per = start; per <= end; ++per) total += pmt - interestOf(per);
  }
  return checked(total);
}

// RATE by Newton's method from the guess.
// Newton's method from the guess, to the last digits a double holds.
template <class F, class D>
Val newton(const F& f, const D& df, double r) {
  for (int i = 0; i < 200; ++i) {
    const double d = df(r);
    // A flat or unbounded slope gives no usable step.
    if (d == 0 || !std::isfinite(d)) return errNum();
    const double next = r - f(r) / d;
    // At -1 or below, 1 + r is no longer positive and the powers in f lose their meaning, so the
    // search ends instead of stepping back.
    if (!std::isfinite(next) || next <= -1) return errNum();
    // The tolerance is absolute for rates up to 1 and relative above, where doubles lie further
    // apart.
    if (std::fabs(next - r) <= 1e-15 * std::max(1.0, std::fabs(next))) return Val::num(next);
    r = next;
  }
  return errNum();
}

Val rateFn(Call& c) {
  Val e;
  double n, pmt, pv, fv = 0, type = 0, guess = 0.1;
  if (!c.num(0, n, e) || !c.num(1, pmt, e) || !c.num(2, pv, e) || !c.optNum(3, fv, e) || !c.optNum(4, type, e) ||
      !c.optNum(5, guess, e))
    return e;
  type = type != 0 ? 1 : 0;
  if (n <= 0) return errNum();
  auto f = [&](double r) {
    // Near 0 the quotient (q - 1) / r loses its digits and at 0 is 0 / 0; its limit n stands in
    // for it.
    if (std::fabs(r) < 1e-12) return pv + pmt * n + fv;
    const double q = std::pow(1 + r, n);
    return pv * q + pmt * (1 + r * type) * (q - 1) / r + fv;
  };
  // The derivative of f, for Newton's steps.
  auto df = [&](double r) {
    const double q = std::pow(1 + r, n), dq = n * std::pow(1 + r, n - 1);
    // The limit of the slope at rate 0, matching the one in f. For n = 3 and type 0 the factor of
    // pmt is 3 * 2 / 2 = 3.
    if (std::fabs(r) < 1e-12) return pv * n + pmt * (n * (n - 1) / 2 + type * n);
    // The product rule on (1 + r * type) * (q - 1) / r, with the quotient rule for the second
    // factor. A change to f must be repeated here.
    return pv * dq + pmt * (type * (q - 1) / r + (1 + r * type) * (dq * r - (q - 1)) / (r * r));
  };
  return newton(f, df, guess);
}

Val npvFn(Call& c) {
  Val e;
  double x;
  if (!c.num(0, x, e)) return e;
  Aggregate ag;
  // Collecting starts at argument 1, so the rate is not taken for a flow.
  if (!aggregate(c, ag, false, 1)) return ag.error;
  double total = 0;
  // The first flow is already one period away: 110 at 0.1 is worth 100. IRR, by contrast, leaves
  // its first flow undiscounted.
  for (size_t i = 0; i < ag.nums.size(); ++i) total += ag.nums[i] / std::pow(1 + x, static_cast<double>(i + 1));
  return checked(total);
}

// The numbers of a cash-flow argument, in order (references and arrays).
bool flows(Call& c, size_t i, std::vector<double>& out, Val& err) {
  Aggregate ag;
  collect(c.cx, c.a[i], ag);
  if (ag.failed) { err = ag.error; return false; }
  out = std::move(ag.nums);
  return true;
}

Val irrFn(Call& c) {
  std::vector<double> v;
  Val e;
  double guess = 0.1;
  if (!flows(c, 0, v, e) || !c.optNum(1, guess, e)) return e;
  bool pos = false, neg = false;
  for (double d : v) pos = pos || d > 0, neg = neg || d < 0;
  // Flows of one sign never sum to 0 at a rate above -1, so there is no root to look for.
  if (!pos || !neg) return errNum();
  auto npv = [&](double r) {
    double f = 0;
    for (size_t k = 0; k < v.size(); ++k) f += v[k] / std::pow(1 + r, static_cast<double>(k));
    return f;
  };
  auto dnpv = [&](double r) {
    double d = 0;
    // Flow 0 is constant in r and drops out of the slope, so k starts at 1.
    for (size_t k = 1; k < v.size(); ++k) d -= static_cast<double>(k) * v[k] / std::pow(1 + r, static_cast<double>(k) + 1);
    return d;
  };
  return newton(npv, dnpv, guess);
}

Val mirrFn(Call& c) {
  std::vector<double> v;
  Val e;
  double finance, reinvest;
  if (!flows(c, 0, v, e) || !c.num(1, finance, e) || !c.num(2, reinvest, e)) return e;
  // The inflows carried to the end at the reinvestment rate (by Horner's
  // rule), the outflows brought to the start at the finance rate.
  const double n = static_cast<double>(v.size());
  double pvNeg = 0, fvPos = 0;
  for (size_t k = 0; k < v.size(); ++k) {
    // Outflows enter as 0 but still advance the period, so earlier inflows grow by the right
    // number of steps and the last one by none.
    fvPos = fvPos * (1 + reinvest) + (v[k] > 0 ? v[k] : 0);
    if (v[k] < 0) pvNeg += v[k] / std::pow(1 + finance, static_cast<double>(k));
  }
  // Without outflows the ratio below divides by 0, and with a single flow the exponent does.
  if (pvNeg == 0 || n < 2) return errDiv();
  // pvNeg is normally negative, hence the minus. Flows -100, 0, 121 give 1.21^(1/2) - 1 = 0.1.
  return checked(std::pow(-fvPos / pvNeg, 1 / (n - 1)) - 1);
}

bool datedFlows(Call& c, std::vector<double>& v, std::vector<double>& d, Val& e) {
  if (!flows(c, 0, v, e) || !flows(c, 1, d, e)) return false;
  if (v.size() != d.size() || v.empty()) { e = errNum(); return false; }
  // The first date is the base of the discounting. Later ones may come in any order but not before
  // it.
  for (double x : d)
    if (x < d[0]) { e = errNum(); return false; }
  return true;
}

double xnpvOf(double r, const std::vector<double>& v, const std::vector<double>& d) {
  double total = 0;
  // Times of day are dropped and the exponent is in years of 365 days, so 110 due 365 days after
  // the first date is worth 100 at 0.1.
  for (size_t k = 0; k < v.size(); ++k) total += v[k] / std::pow(1 + r, (std::floor(d[k]) - std::floor(d[0])) / 365);
  return total;
}

Val xnpvFn(Call& c) {
  Val e;
  double r;
  if (!c.num(0, r, e)) return e;
  std::vector<double> v, d;
  // datedFlows expects values and dates as arguments 0 and 1, so the rate is cut off. Call keeps a
  // reference to the vector, so rest must outlive inner.
  std::vector<Val> rest(c.a.begin() + 1, c.a.end());
  Call inner{rest, c.cx};
  if (!datedFlows(inner, v, d, e)) return e;
  return checked(xnpvOf(r, v, d));
}

Val xirrFn(Call& c) {
  std::vector<double> v, d;
  Val e;
  double guess = 0.1;
  if (!datedFlows(c, v, d, e) || !c.optNum(2, guess, e)) return e;
  double r = guess;
  for (int i = 0; i < 100; ++i) {
    const double f = xnpvOf(r, v, d), h = 1e-7;
    // The slope is a central difference, so each step evaluates the sum three times.
    const double df = (xnpvOf(r + h, v, d) - xnpvOf(r - h, v, d)) / (2 * h);
    if (df == 0 || !std::isfinite(df)) return errNum();
    const double next = r - f / df;
    if (!std::isfinite(next) || next <= -1) return errNum();
    if (std::fabs(next - r) < 1e-10) return Val::num(next);
    r = next;
  }
  return errNum();
}

Val slnFn(Call& c) {
  Val e;
  double cost, salvage, life;
  if (!c.num(0, cost, e) || !c.num(1, salvage, e) || !c.num(2, life, e)) return e;
  // Checked here because checked would report #NUM! for the division instead of #DIV/0!.
  if (life == 0) return errDiv();
  return checked((cost - salvage) / life);
}

Val sydFn(Call& c) {
  Val e;
  double cost, salvage, life, per;
  if (!c.num(0, cost, e) || !c.num(1, salvage, e) || !c.num(2, life, e) || !c.num(3, per, e)) return e;
  if (life <= 0 || per <= 0 || per > life || salvage < 0) return errNum();
  // Each period takes its remaining life over the sum of the digits, life * (life + 1) / 2. Cost
  // 1000, salvage 100 and life 5 give 900 * 5 / 15 = 300 in period 1.
  return checked((cost - salvage) * (life - per + 1) * 2 / (life * (life + 1)));
}

Val ddbFn(Call& c) {
  Val e;
  double cost, salvage, life, per, factor = 2;
  if (!c.num(0, cost, e) || !c.num(1, salvage, e) || !c.num(2, life, e) || !c.num(3, per, e) ||
      !c.optNum(4, factor, e))
    return e;
  if (cost < 0 || salvage < 0 || life <= 0 || per <= 0 || per > life || factor <= 0) return errNum();
  const double rate = std::min(factor / life, 1.0);
  double book = cost, dep = 0;
  // Each period depends on the book value left by those before it, so the schedule runs from the
  // start. A fractional per counts as the period it falls in.
  for (int p = 1; p <= clampInt(std::ceil(per)); ++p) {
    // The book value is not taken below salvage. Cost 1000, salvage 100, life 5 give 400, 240,
    // 144, 86.4 and then 29.6 instead of 51.84.
    dep = std::max(0.0, std::min(book * rate, book - salvage));
    book -= dep;
  }
  return checked(dep);
}

Val dbFn(Call& c) {
  Val e;
  double cost, salvage, life, per, month = 12;
  if (!c.num(0, cost, e) || !c.num(1, salvage, e) || !c.num(2, life, e) || !c.num(3, per, e) ||
      !c.optNum(4, month, e))
    return e;
  month = std::floor(month), per = std::floor(per);
  // One period past life is allowed: a first year of fewer than 12 months leaves the rest to an
  // extra year.
  if (cost < 0 || salvage < 0 || life <= 0 || per <= 0 || month < 1 || month > 12 || per > life + 1) return errNum();
  if (cost == 0) return Val::num(0);
  // The rate is rounded to three decimals before use, which shifts every later amount: cost 1000,
  // salvage 100, life 5 give 0.369.
  const double rate = roundTo(1 - std::pow(salvage / cost, 1 / life), 3, 0);
  double total = cost * rate * month / 12;
  if (per == 1) return checked(total);
  double dep = 0;
  for (int p = 2; p <= clampInt(per); ++p) {
    dep = (cost - total) * rate;
    // The extra year covers only the months the first one lacked: 6 of 12 when month is 6, none
    // when it is 12.
    if (p == clampInt(life) + 1) dep = (cost - total) * rate * (12 - month) / 12;
    total += dep;
  }
  return checked(dep);
}

// VDB: declining balance over a span of periods (fractions allowed),
// turning to straight line once that depreciates more, unless told not to.
Val vdbFn(Call& c) {
  Val e;
  double cost, salvage, life, start, end, factor = 2;
  bool noSwitch = false;
  if (!c.num(0, cost, e) || !c.num(1, salvage, e) || !c.num(2, life, e) || !c.num(3, start, e) ||
      !c.num(4, end, e) || !c.optNum(5, factor, e))
    return e;
  if (c.has(6) && !c.boolean(6, noSwitch, e)) return e;
  if (cost < 0 || salvage < 0 || life <= 0 || start < 0 || end < start || end > life || factor <= 0 ||
      salvage > cost)
    return errNum();
  // The depreciation of whole period p (1-based) given the book value before it.
  double book = cost, total = 0;
  bool straight = false;
  const int last = clampInt(std::ceil(end));
  for (int p = 1; p <= last; ++p) {
    double dep;
    const double ddb = std::min(book * factor / life, std::max(0.0, book - salvage));
    // What is left is spread over the periods left. The divisor stays positive because p - 1 < end
    // <= life.
    const double sl = (book - salvage) / (life - (p - 1));
    // Once made, the switch holds for the remaining periods. Cost 1000, salvage 0, life 5 give
    // 400, 240, 144; then 216 / 2 = 108 beats 86.4 and straight line takes over.
    if (!noSwitch && (straight || sl > ddb)) {
      straight = true;
      dep = sl;
    } else {
      dep = ddb;
    }
    // The part of this period that lies in [start, end].
    const double from = std::max(start, p - 1.0), to = std::min(end, static_cast<double>(p));
    if (to > from) total += dep * (to - from);
    // The whole period comes off the book value even when little or none of it lies in the span. A
    // span of 0.5 to 1.5 above yields 200 + 120 = 320.
    book -= dep;
  }
  return checked(total);
}

Val ispmtFn(Call& c) {
  Val e;
  double r, per, n, pv;
  if (!c.num(0, r, e) || !c.num(1, per, e) || !c.num(2, n, e) || !c.num(3, pv, e)) return e;
  if (n == 0) return errDiv();
  // Interest on a balance that falls evenly: 300 at 0.1 over 3 periods gives -30 for per 0 and -20
  // for per 1.
  return checked(pv * r * (per / n - 1));
}

Val effectFn(Call& c) {
  Val e;
  double nominal, periods;
  if (!c.num(0, nominal, e) || !c.num(1, periods, e)) return e;
  periods = std::floor(periods);
  if (nominal <= 0 || periods < 1) return errNum();
  // A nominal 0.12 over 12 periods gives 1.01^12 - 1 = 0.1268; nominalFn turns that back into
  // 0.12.
  return checked(std::pow(1 + nominal / periods, periods) - 1);
}

Val nominalFn(Call& c) {
  Val e;
  double effect, periods;
  if (!c.num(0, effect, e) || !c.num(1, periods, e)) return e;
  periods = std::floor(periods);
  if (effect <= 0 || periods < 1) return errNum();
  return checked(periods * (std::pow(1 + effect, 1 / periods) - 1));
}

Val fvScheduleFn(Call& c) {
  Val e;
  double pv;
  if (!c.num(0, pv, e)) return e;
  Aggregate ag;
  collect(c.cx, c.a[1], ag);
  if (ag.failed) return ag.error;
  // The rates compound in order: 100 with 0.1 and 0.2 becomes 132.
  for (double r : ag.nums) pv *= 1 + r;
  return checked(pv);
}

// DOLLARDE and DOLLARFR: prices in fractions of a unit.
template <bool ToDecimal>
Val dollarFraction(Call& c) {
  Val e;
  double x, f;
  if (!c.num(0, x, e) || !c.num(1, f, e)) return e;
  // Flooring comes first, so 0.5 counts as 0 and gives #DIV/0!, while -0.5 becomes -1 and gives
  // #NUM!.
  f = std::floor(f);
  if (f < 0) return errNum();
  if (f == 0) return errDiv();
  const double whole = std::trunc(x), part = x - whole;
  // The fraction is written with as many digits as the denominator needs. For 16 that is 2, so
  // 1.02 means 1 and 2/16: 0.02 * 100 / 16 makes 1.125, and the reverse gives 1.02 again.
  const double digits = std::ceil(std::log10(f));
  const double scale = std::pow(10.0, digits);
  return checked(ToDecimal ? whole + part * scale / f : whole + part * f / scale);
}

constexpr std::uint8_t E = kElementwise;
constexpr Family F = Family::Finance;
constexpr const char* kSecurities = "ценные бумаги и амортизация по периодам";

// Functions that take a list of flows or rates as one argument have no kElementwise flag, which
// would apply them to each element. The argument minimums matter too: XNPV and FVSCHEDULE index
// their arguments without checking the count.
const FunctionInfo kRows[] = {
    {11, "NPV", 2, 30, F, 0, npvFn, nullptr},
    {56, "PV", 3, 5, F, E, pvFn, nullptr},
    {57, "FV", 3, 5, F, E, fvFn, nullptr},
    {58, "NPER", 3, 5, F, E, nperFn, nullptr},
    {59, "PMT", 3, 5, F, E, pmtFn, nullptr},
    {60, "RATE", 3, 6, F, E, rateFn, nullptr},
    {61, "MIRR", 3, 3, F, 0, mirrFn, nullptr},
    {62, "IRR", 1, 2, F, 0, irrFn, nullptr},
    {142, "SLN", 3, 3, F, E, slnFn, nullptr},
    {143, "SYD", 4, 4, F, E, sydFn, nullptr},
    {144, "DDB", 4, 5, F, E, ddbFn, nullptr},
    {167, "IPMT", 4, 6, F, E, paymentPart<true>, nullptr},
    {168, "PPMT", 4, 6, F, E, paymentPart<false>, nullptr},
    {222, "VDB", 5, 7, F, E, vdbFn, nullptr},
    {247, "DB", 4, 5, F, E, dbFn, nullptr},
    {350, "ISPMT", 4, 4, F, E, ispmtFn, nullptr},
    {kByNameOnly, "CUMIPMT", 6, 6, F, E, cumulative<true>, nullptr},
    {kByNameOnly, "CUMPRINC", 6, 6, F, E, cumulative<false>, nullptr},
    {kByNameOnly, "DOLLARDE", 2, 2, F, E, dollarFraction<true>, nullptr},
    {kByNameOnly, "DOLLARFR", 2, 2, F, E, dollarFraction<false>, nullptr},
    {kByNameOnly, "EFFECT", 2, 2, F, E, effectFn, nullptr},
    {kByNameOnly, "FVSCHEDULE", 2, 2, F, 0, fvScheduleFn, nullptr},
    {kByNameOnly, "NOMINAL", 2, 2, F, E, nominalFn, nullptr},
    {kByNameOnly, "XIRR", 2, 3, F, 0, xirrFn, nullptr},
    {kByNameOnly, "XNPV", 3, 3, F, 0, xnpvFn, nullptr},
    {kByNameOnly, "ACCRINT", 6, 7, F, E, nullptr, kSecurities},
    {kByNameOnly, "ACCRINTM", 3, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "AMORDEGRC", 7, 7, F, E, nullptr, kSecurities},
    {kByNameOnly, "AMORLINC", 7, 7, F, E, nullptr, kSecurities},
    {kByNameOnly, "COUPDAYBS", 3, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "COUPDAYS", 3, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "COUPDAYSNC", 3, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "COUPNCD", 3, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "COUPNUM", 3, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "COUPPCD", 3, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "DISC", 4, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "DURATION", 5, 6, F, E, nullptr, kSecurities},
    {kByNameOnly, "INTRATE", 4, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "MDURATION", 5, 6, F, E, nullptr, kSecurities},
    {kByNameOnly, "ODDFPRICE", 9, 9, F, E, nullptr, kSecurities},
    {kByNameOnly, "ODDFYIELD", 9, 9, F, E, nullptr, kSecurities},
    {kByNameOnly, "ODDLPRICE", 8, 8, F, E, nullptr, kSecurities},
    {kByNameOnly, "ODDLYIELD", 8, 8, F, E, nullptr, kSecurities},
    {kByNameOnly, "PRICE", 6, 7, F, E, nullptr, kSecurities},
    {kByNameOnly, "PRICEDISC", 4, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "PRICEMAT", 5, 6, F, E, nullptr, kSecurities},
    {kByNameOnly, "RECEIVED", 4, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "TBILLEQ", 3, 3, F, E, nullptr, kSecurities},
    {kByNameOnly, "TBILLPRICE", 3, 3, F, E, nullptr, kSecurities},
    {kByNameOnly, "TBILLYIELD", 3, 3, F, E, nullptr, kSecurities},
    {kByNameOnly, "YIELD", 6, 7, F, E, nullptr, kSecurities},
    {kByNameOnly, "YIELDDISC", 4, 5, F, E, nullptr, kSecurities},
    {kByNameOnly, "YIELDMAT", 5, 6, F, E, nullptr, kSecurities},
};

}  // namespace

// The span views a static table, so it stays valid for the whole run.
std::span<const FunctionInfo> financeFunctions() { return kRows; }

}  // namespace vexa::formula::detail
