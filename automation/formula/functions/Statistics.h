// What the statistics family's two files share: the distributions and tests
// (Distributions.cpp), listed in the family's table (Statistics.cpp), and
// the helpers both use.
#pragma once

#include "automation/formula/functions/Library.h"

namespace vexa::formula::detail::distributions {

// The numbers of a reference or array argument, or the error it holds.
inline bool numbersOf(Call& c, size_t i, std::vector<double>& out, Val& e) {
  Aggregate ag;
  collect(c.cx, c.a[i], ag);
  if (ag.failed) { e = ag.error; return false; }
  out = std::move(ag.nums);
  return true;
}

// The two tails of Student's t distribution at x.
double tTwoTails(double x, double df);
// The degrees of freedom at argument i, at least `least`.
bool degrees(Call& c, size_t i, double& df, Val& e, double least = 1);

Val normDistFn(Call& c);
Val normSDistFn(Call& c);
Val normSInvFn(Call& c);
Val normInvFn(Call& c);
Val standardizeFn(Call& c);
Val expondistFn(Call& c);
Val fisherFn(Call& c);
Val fisherInvFn(Call& c);
Val gammaLnFn(Call& c);
Val confidenceFn(Call& c);
Val binomDistFn(Call& c);
Val poissonFn(Call& c);
Val weibullFn(Call& c);
Val lognormDistFn(Call& c);
Val logInvFn(Call& c);
Val negBinomDistFn(Call& c);
Val hypGeomDistFn(Call& c);
Val chiDistFn(Call& c);
Val chiInvFn(Call& c);
Val gammaDistFn(Call& c);
Val gammaInvFn(Call& c);
Val betaDistFn(Call& c);
Val betaInvFn(Call& c);
Val fDistFn(Call& c);
Val fInvFn(Call& c);
Val tDistFn(Call& c);
Val tInvFn(Call& c);
Val critBinomFn(Call& c);
Val chiTestFn(Call& c);
Val fTestFn(Call& c);
Val tTestFn(Call& c);
Val zTestFn(Call& c);
Val probFn(Call& c);

}  // namespace vexa::formula::detail::distributions
