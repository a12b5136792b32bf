#pragma once
// The log density of rows under a fitted mixture of any model: what the Python module's
// log_density (and its estimator's score_samples) returns.
//
// The shaped model: for a row x, the log of s = the sum over c from 0 up of
// w_c * density_c(x), each term as densityFromSquaredDistance forms it (model/mixture_math.hpp).
// When s is a normal, finite double (or not a number) the result is log(s). Otherwise (s is 0,
// subnormal or +infinity) it is formed without s: a_c = (log w_c + (-(d2_c / (2 v_c)))) -
// log(v_c * 2.506628), M = the largest a_c that is a number, and M itself when M is infinite
// (or no a_c is a number: -infinity), else M + log(the sum over c from 0 up of exp(a_c - M)).
// The normalised models: each row's log-likelihood as their E-step forms it.

#include <cstddef>
#include <span>

#include "model/covariance_policy.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// The shaped model's log density of `row`; `scratch` holds k doubles.
double shapedLogDensity(DataRow row, const MixtureParameters& parameters,
                        std::span<double> scratch) noexcept;

// The log density of rows 0 .. usedRows - 1 of `rows` under `parameters` of the model `kind`
// into out[0 .. usedRows - 1], the rows shared among the workers of `pool` (each row's value
// depends on that row alone, so the doubles are the same at every thread count).
void logDensityOfRows(ThreadPool& pool, CovarianceKind kind, const RowTable& rows,
                      std::size_t usedRows, const MixtureParameters& parameters, double* out);

}  // namespace mixfit
