/*
 * Turns a covariance into its lower factor and that factor's inverse with plain loops over
 * caller-owned arrays. invertLower divides by the factor's diagonal, so it needs a factor for
 * which choleskyLower returned d.
 */
#include "model/covariance_matrix.hpp"

#include <cmath>

namespace mixfit {

std::size_t choleskyLower(const double* a, std::size_t d, double* l,
                          double* failedValue) noexcept {
  for (std::size_t index = 0; index < d * d; ++index) l[index] = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    double s = a[j * d + j];
    const double* lj = l + j * d;
    for (std::size_t m = 0; m < j; ++m) s = s - lj[m] * lj[m];
    // Negated so that a NaN, which fails every ordered comparison, stops here too; isfinite
    // catches an infinite s.
    if (!(s > 0.0) || !std::isfinite(s)) {
      if (failedValue) *failedValue = s;
      return j;
    }
    const double pivot = std::sqrt(s);
    l[j * d + j] = pivot;
    for (std::size_t i = j + 1; i < d; ++i) {
      double t = a[i * d + j];
      const double* li = l + i * d;
      for (std::size_t m = 0; m < j; ++m) t = t - li[m] * lj[m];
      l[i * d + j] = t / pivot;
    }
  }
  return d;
}

void invertLower(const double* l, std::size_t d, double* u) noexcept {
  for (std::size_t index = 0; index < d * d; ++index) u[index] = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    u[j * d + j] = 1.0 / l[j * d + j];
    for (std::size_t i = j + 1; i < d; ++i) {
      double s = 0.0;
      // Column j of u is 0 above row j, so the sum can start at m = j.
      for (std::size_t m = j; m < i; ++m) s += l[i * d + m] * u[m * d + j];
      u[i * d + j] = -s / l[i * d + i];
    }
  }
}

void mirrorLower(double* a, std::size_t d) noexcept {
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < i; ++j) a[j * d + i] = a[i * d + j];
  }
}

}  // namespace mixfit
