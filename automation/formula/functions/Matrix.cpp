// Matrices as the application computes them: products, inverses and
// determinants by elimination with partial pivoting, least squares (LINEST,
// LOGEST) by Householder reflections, which keep the digits the normal
// equations lose. Inverses, determinants and least squares are worked in
// extended precision and rounded once: elimination cancels digits, and the
// results then come out as the exact ones rounded (MDETERM of a matrix of
// integers an integer), not some last digits away.
#include "automation/formula/functions/Matrix.h"

#include <algorithm>
#include <cmath>

namespace vexa::formula::detail {

namespace {

using Real = long double;

struct Matrix {
  int rows = 0, cols = 0;
  std::vector<Real> v;  // row-major
  Matrix() = default;
  Matrix(int r, int c, Real fill = 0) : rows(r), cols(c), v(static_cast<size_t>(r) * c, fill) {}
  Real& at(int r, int c) { return v[static_cast<size_t>(r) * cols + c]; }
  Real at(int r, int c) const { return v[static_cast<size_t>(r) * cols + c]; }
};

Val errValue() { return Val::err(ErrorCode::Value); }
Val errNum() { return Val::err(ErrorCode::Num); }

// An argument as an array of values: references read cell by cell, a
// single value as a 1 x 1 array.
Val asArray(Context& cx, const Val& v) {
  if (v.isErr()) return v;
  return toArrayVal(cx, v);
}

// Every element a number, else the first error met or #VALUE! (texts,
// booleans and empty cells have no place in a matrix).
bool numeric(Context& cx, const Val& arg, Matrix& out, Val& err) {
  Val a = asArray(cx, arg);
  if (a.isErr()) { err = a; return false; }
  if (!a.isArr() || a.arr->rows == 0 || a.arr->cols == 0) { err = errValue(); return false; }
  out = Matrix(a.arr->rows, a.arr->cols);
  for (size_t i = 0; i < a.arr->v.size(); ++i) {
    const Val& x = a.arr->v[i];
    if (x.isErr()) { err = x; return false; }
    if (!x.isNum()) { err = errValue(); return false; }
    out.v[i] = x.n;
  }
  return true;
}

Val toVal(const Matrix& m) {
  Array out;
  out.rows = m.rows, out.cols = m.cols;
  out.v.reserve(m.v.size());
  for (Real r : m.v) {
    const double d = static_cast<double>(r);
    out.v.push_back(std::isfinite(d) ? Val::num(d) : errNum());
  }
  return Val::array(std::move(out));
}

Val mmult(Context& cx, std::vector<Val>& args) {
  Matrix a, b;
  Val e;
  if (args.size() != 2 || !numeric(cx, args[0], a, e) || !numeric(cx, args[1], b, e))
    return args.size() != 2 ? errValue() : e;
  if (a.cols != b.rows) return errValue();
  Matrix p(a.rows, b.cols);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < b.cols; ++j) {
      double s = 0;  // summed in double precision, as SUMPRODUCT sums
      for (int k = 0; k < a.cols; ++k) s += static_cast<double>(a.at(i, k)) * static_cast<double>(b.at(k, j));
      p.at(i, j) = s;
    }
  return toVal(p);
}

// Gauss-Jordan elimination with partial pivoting on [m | identity]: the
// determinant (product of the pivots, signed by the row swaps) and, when
// `inverse` is given, the inverse. False when the matrix is singular.
bool eliminate(Matrix m, Real& det, Matrix* inverse) {
  const int n = m.rows;
  Matrix inv(n, n);
  for (int i = 0; i < n; ++i) inv.at(i, i) = 1;
  det = 1;
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(m.at(r, col)) > std::fabs(m.at(pivot, col))) pivot = r;
    if (m.at(pivot, col) == 0) {
      det = 0;
      return false;
    }
    if (pivot != col) {
      for (int c = 0; c < n; ++c) std::swap(m.at(pivot, c), m.at(col, c)), std::swap(inv.at(pivot, c), inv.at(col, c));
      det = -det;
    }
    const Real p = m.at(col, col);
    det *= p;
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      const Real f = m.at(r, col) / p;
      if (f == 0) continue;
      for (int c = col; c < n; ++c) m.at(r, c) -= f * m.at(col, c);
      if (inverse)
        for (int c = 0; c < n; ++c) inv.at(r, c) -= f * inv.at(col, c);
    }
  }
  if (inverse) {
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) inv.at(r, c) /= m.at(r, r);
    *inverse = std::move(inv);
  }
  return true;
}

Val mdeterm(Context& cx, std::vector<Val>& args) {
  Matrix a;
  Val e;
  if (args.size() != 1) return errValue();
  if (!numeric(cx, args[0], a, e)) return e;
  if (a.rows != a.cols) return errValue();
  Real det = 0;
  eliminate(a, det, nullptr);
  const double d = static_cast<double>(det);
  return std::isfinite(d) ? Val::num(d) : errNum();
}

Val minverse(Context& cx, std::vector<Val>& args) {
  Matrix a, inv;
  Val e;
  if (args.size() != 1) return errValue();
  if (!numeric(cx, args[0], a, e)) return e;
  if (a.rows != a.cols) return errValue();
  Real det = 0;
  if (!eliminate(a, det, &inv) || det == 0) return errNum();  // singular
  return toVal(inv);
}

// The numbers of an argument in reading order; other values are skipped,
// an error stops with it.
bool numbersOf(Context& cx, const Val& arg, std::vector<double>& out, Val& err) {
  Val a = asArray(cx, arg);
  if (a.isErr()) { err = a; return false; }
  if (!a.isArr()) return true;
  for (const Val& x : a.arr->v) {
    if (x.isErr()) { err = x; return false; }
    if (x.isNum()) out.push_back(x.n);
  }
  return true;
}

Val frequency(Context& cx, std::vector<Val>& args) {
  if (args.size() != 2) return errValue();
  std::vector<double> data, bins;
  Val e;
  if (!numbersOf(cx, args[0], data, e) || !numbersOf(cx, args[1], bins, e)) return e;
  // Each bin counts the data above the next lower bin up to itself, in the
  // bins' own order; one more count for the data above every bin.
  std::vector<int> order(bins.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return bins[x] < bins[y]; });
  std::vector<double> counts(bins.size() + 1, 0);
  for (double d : data) {
    size_t k = 0;
    while (k < order.size() && d > bins[order[k]]) ++k;
    counts[k < order.size() ? static_cast<size_t>(order[k]) : bins.size()] += 1;
  }
  Matrix m(static_cast<int>(counts.size()), 1);
  m.v.assign(counts.begin(), counts.end());
  return toVal(m);
}

// Least squares of y on the columns of x (a constant column added when
// `constant`), by Householder QR. Coefficients in x's column order, the
// constant last; the inverse of R times its transpose for the standard errors.
bool leastSquares(const Matrix& x, const std::vector<Real>& y, bool constant, std::vector<Real>& coef,
                  Matrix& covariance) {
  const int n = x.rows, k = x.cols + (constant ? 1 : 0);
  if (n < k || k == 0) return false;
  Matrix a(n, k);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < x.cols; ++j) a.at(i, j) = x.at(i, j);
    if (constant) a.at(i, k - 1) = 1;
  }
  std::vector<Real> b = y;
  for (int j = 0; j < k; ++j) {
    Real norm = 0;
    for (int i = j; i < n; ++i) norm += a.at(i, j) * a.at(i, j);
    norm = std::sqrt(norm);
    if (norm == 0) return false;
    const Real alpha = a.at(j, j) > 0 ? -norm : norm;
    std::vector<Real> v(static_cast<size_t>(n - j));
    for (int i = j; i < n; ++i) v[static_cast<size_t>(i - j)] = a.at(i, j);
    v[0] -= alpha;
    Real vv = 0;
    for (Real d : v) vv += d * d;
    if (vv == 0) continue;
    for (int c = j; c < k; ++c) {
      Real s = 0;
      for (int i = j; i < n; ++i) s += v[static_cast<size_t>(i - j)] * a.at(i, c);
      s = 2 * s / vv;
      for (int i = j; i < n; ++i) a.at(i, c) -= s * v[static_cast<size_t>(i - j)];
    }
    Real s = 0;
    for (int i = j; i < n; ++i) s += v[static_cast<size_t>(i - j)] * b[static_cast<size_t>(i)];
    s = 2 * s / vv;
    for (int i = j; i < n; ++i) b[static_cast<size_t>(i)] -= s * v[static_cast<size_t>(i - j)];
  }
  // R is the upper triangle of a; collinear columns leave a zero on its diagonal.
  Real largest = 0;
  for (int j = 0; j < k; ++j) largest = std::max(largest, std::fabs(a.at(j, j)));
  for (int j = 0; j < k; ++j)
    if (std::fabs(a.at(j, j)) <= largest * 1e-13) return false;
  coef.assign(static_cast<size_t>(k), 0);
  for (int j = k - 1; j >= 0; --j) {
    Real s = b[static_cast<size_t>(j)];
    for (int c = j + 1; c < k; ++c) s -= a.at(j, c) * coef[static_cast<size_t>(c)];
    coef[static_cast<size_t>(j)] = s / a.at(j, j);
  }
  Matrix rinv(k, k);
  for (int j = k - 1; j >= 0; --j) {
    rinv.at(j, j) = 1 / a.at(j, j);
    for (int c = j + 1; c < k; ++c) {
      Real s = 0;
      for (int m = j + 1; m <= c; ++m) s += a.at(j, m) * rinv.at(m, c);
      rinv.at(j, c) = -s / a.at(j, j);
    }
  }
  covariance = Matrix(k, k);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      Real s = 0;
      for (int m = std::max(i, j); m < k; ++m) s += rinv.at(i, m) * rinv.at(j, m);
      covariance.at(i, j) = s;
    }
  return true;
}

Val regression(bool logarithmic, Context& cx, std::vector<Val>& args) {
  if (args.empty() || args.size() > 4) return errValue();
  Matrix ym, xm;
  Val e;
  if (!numeric(cx, args[0], ym, e)) return e;
  bool constant = true, stats = false;
  auto flag = [&](size_t i, bool& out) {
    if (i >= args.size() || args[i].isMissing()) return true;
    Val b = toBool(deref(cx, args[i]), cx.locale());
    if (b.isErr()) { e = b; return false; }
    out = b.n != 0;
    return true;
  };
  if (!flag(2, constant) || !flag(3, stats)) return e;
  const bool byColumn = ym.cols == 1, byRow = ym.rows == 1 && !byColumn;
  const int n = ym.rows * ym.cols;
  std::vector<Real> y(ym.v.begin(), ym.v.end());
  if (logarithmic)
    for (Real& d : y) {
      if (d <= 0) return errNum();
      d = std::log(static_cast<double>(d));  // in double precision, as LN gives it
    }
  // Observations in rows, one column per x variable.
  Matrix x;
  if (args.size() < 2 || args[1].isMissing()) {
    x = Matrix(n, 1);
    for (int i = 0; i < n; ++i) x.at(i, 0) = i + 1;
  } else {
    Matrix given;
    if (!numeric(cx, args[1], given, e)) return e;
    if (given.rows == ym.rows && given.cols == ym.cols) {
      x = Matrix(n, 1);
      x.v = given.v;
    } else if (byColumn && given.rows == n) {
      x = given;
    } else if (byRow && given.cols == n) {
      x = Matrix(n, given.rows);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < given.rows; ++j) x.at(i, j) = given.at(j, i);
    } else {
      return Val::err(ErrorCode::Ref);
    }
  }
  std::vector<Real> coef;
  Matrix cov;
  if (!leastSquares(x, y, constant, coef, cov)) return errNum();
  const int k = x.cols;
  Real ssresid = 0, mean = 0, sstotal = 0;
  for (Real d : y) mean += d;
  mean /= n;
  for (int i = 0; i < n; ++i) {
    Real fit = constant ? coef[static_cast<size_t>(k)] : 0;
    for (int j = 0; j < k; ++j) fit += coef[static_cast<size_t>(j)] * x.at(i, j);
    const Real r = y[static_cast<size_t>(i)] - fit;
    ssresid += r * r;
    const Real t = constant ? y[static_cast<size_t>(i)] - mean : y[static_cast<size_t>(i)];
    sstotal += t * t;
  }
  const int df = n - k - (constant ? 1 : 0);
  Array out;
  out.rows = stats ? 5 : 1;
  out.cols = k + 1;
  out.v.assign(static_cast<size_t>(out.rows) * out.cols, Val::err(ErrorCode::NA));
  auto put = [&](int r, int c, Real value) {
    const double d = static_cast<double>(value);
    out.at(r, c) = std::isfinite(d) ? Val::num(d) : errNum();
  };
  // The variables in reverse order, then the constant.
  for (int j = 0; j < k; ++j) {
    Real c = coef[static_cast<size_t>(k - 1 - j)];
    put(0, j, logarithmic ? std::exp(c) : c);
  }
  put(0, k, constant ? (logarithmic ? std::exp(coef[static_cast<size_t>(k)]) : coef[static_cast<size_t>(k)])
                     : (logarithmic ? 1 : 0));
  if (stats) {
    const Real sey2 = df > 0 ? ssresid / df : static_cast<Real>(NAN);
    for (int j = 0; j < k; ++j) put(1, j, std::sqrt(cov.at(k - 1 - j, k - 1 - j) * sey2));
    if (constant) put(1, k, std::sqrt(cov.at(k, k) * sey2));
    const Real ssreg = sstotal - ssresid;
    put(2, 0, sstotal > 0 ? ssreg / sstotal : 1);
    put(2, 1, std::sqrt(sey2));
    put(3, 0, ssresid > 0 ? (ssreg / k) / sey2 : static_cast<Real>(NAN));
    put(3, 1, df);
    put(4, 0, ssreg);
    put(4, 1, ssresid);
  }
  return Val::array(std::move(out));
}

Val linest(Context& cx, std::vector<Val>& args) { return regression(false, cx, args); }
Val logest(Context& cx, std::vector<Val>& args) { return regression(true, cx, args); }

constexpr MatrixFunction kFunctions[] = {
    {49, "LINEST", 1, 4, linest},     {51, "LOGEST", 1, 4, logest},     {163, "MDETERM", 1, 1, mdeterm},
    {164, "MINVERSE", 1, 1, minverse}, {165, "MMULT", 2, 2, mmult},    {252, "FREQUENCY", 2, 2, frequency},
};

const MatrixFunction* find(int fn) {
  for (const MatrixFunction& f : kFunctions)
    if (f.number == fn) return &f;
  return nullptr;
}

}  // namespace

std::span<const MatrixFunction> matrixFunctions() { return kFunctions; }

bool matrixFunction(int fn) { return find(fn) != nullptr; }

Val callMatrixFunction(int fn, std::vector<Val>& args, Context& cx) {
  const MatrixFunction* f = find(fn);
  if (!f || static_cast<int>(args.size()) < f->minArgs || static_cast<int>(args.size()) > f->maxArgs)
    return errValue();
  return f->evaluate(cx, args);
}

}  // namespace vexa::formula::detail
