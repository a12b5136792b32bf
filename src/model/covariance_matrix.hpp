#pragma once
// The linear algebra of the full and tied models, on D x D matrices stored row-major: the
// Cholesky factor of a covariance, the inverse of that factor, and the symmetric mirror of a
// lower triangle. Each runs one fixed order of operations (written beside it), so its doubles
// are the same on every processor; nothing here calls a linear-algebra library.

#include <cstddef>

namespace mixfit {

// Factors the symmetric matrix `a` (only its lower triangle, a[i * d + j] with j <= i, is read)
// as L L^T into `l` (lower triangle; the entries above the diagonal are set to 0). Column by
// column, j from 0 up:
//   s = a_jj, then s = s - l_jm * l_jm for m from 0 up to j - 1; l_jj = sqrt(s);
//   for each i > j: t = a_ij, then t = t - l_im * l_jm for m from 0 up; l_ij = t / l_jj.
// Returns d when the matrix is positive definite, else the first step j whose s is not above 0
// or not finite (then `l` holds the columns before j). `failedValue`, when given, gets that s.
std::size_t choleskyLower(const double* a, std::size_t d, double* l,
                          double* failedValue = nullptr) noexcept;

// The inverse u of the lower-triangular factor l (upper entries of u set to 0): u_jj = 1 / l_jj,
// and for i > j, row by row from j + 1 up: s = the sum over m from j to i - 1 of l_im * u_mj
// (from 0, increasing m); u_ij = -s / l_ii. u is the factor of the precision: u^T u = a^-1.
void invertLower(const double* l, std::size_t d, double* u) noexcept;

// Copies the lower triangle of `a` onto its upper one, so that the matrix is exactly symmetric.
void mirrorLower(double* a, std::size_t d) noexcept;

}  // namespace mixfit
