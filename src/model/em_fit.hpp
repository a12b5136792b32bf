#pragma once
// The fit: the starting parameters and the EM loop, written once for one process and for the
// shares of several (the difference is the SumCarrier), and the scoring of rows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "model/em_loop.hpp"
#include "model/sum_carrier.hpp"
#include "model/sum_order.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {


// The rows of the training file that this process fits: `rows`, of which the first `usedRows`
// take part in the sums (in one process all but the end-of-file row), out of `fileRows` used rows
// of the whole file, whose last number is `lastValue` (the end-of-file row repeats it).
//
// Row weights (the model options' fits only, model/policy_fit.hpp): `weights`, when set, holds
// one frequency weight above 0 for each of this process's `usedRows` rows, and `weightTotal` the
// sum of the weights of the whole file, from row 0 up in one chain; it then stands for the row
// count in the mean log-likelihood and in BIC.
struct TrainingRows {
  const RowTable& rows;
  std::size_t usedRows;
  std::size_t fileRows;
  double lastValue;
  const double* weights = nullptr;
  double weightTotal = 0.0;

  // The count of rows that the likelihoods are per: the weight total, or the used rows.
  double weightedCount() const noexcept {
    return weights != nullptr ? weightTotal : static_cast<double>(fileRows);
  }
};

// The starting parameters of a fit with `clusterCount` components: the means are file rows 0
// to clusterCount - 1 (row fileRows being the end-of-file row), every variance the mean squared
// distance of the used rows from their overall mean, every weight 1 / clusterCount. The overall
// mean is a sum times the reciprocal of the used row count, the variance a true division by it:
// the two differ in the last bit, and the reference results use exactly these. Each sum runs
// from 0 over the rows in file order (handed on by `carrier`). Requires
// 1 <= clusterCount <= fileRows + 1.
void initializeMixture(const TrainingRows& training, std::int32_t clusterCount, RowTable& means,
                       std::vector<double>& variances, std::vector<double>& weights,
                       SumCarrier& carrier = oneProcess(),
                       SumOrder order = SumOrder::ordered, ThreadPool* pool = nullptr);

// Fits the mixture to rows 0 to usedRows - 1 of `rows` by EM (the loop of em_loop.hpp with the
// passes of IterationPasses), starting from `means` (k rows of
// `rows.width()` values), `variances` and `weights` (k values each), until the summed absolute
// change of all mean coordinates in one iteration is below `epsilon`. With a carrier of several
// processes, `rows` is this process's share and every sum runs on over the shares in order.
//
// On return `means` holds the means used in the final iteration, `variances` and `weights` that
// iteration's new values, and `responsibilities` (usedRows rows of k values) that iteration's
// posteriors: exactly what the plain loops of componentDensity and normalizePosteriors give, with
// the log-space fallback for rows whose weighted sum cannot be normalised.
//
// Throws MixfitError (exit status 1) when the starting variance or, after any iteration, a
// variance is not positive and finite, a weight is not finite, or the change is not finite.
// `iterationLimit` bounds the loop: it returns with `converged` false after that many
// iterations. `afterIteration`, when set, observes the fit between iterations.
//
// The work runs on the workers of `pool` (fewer when the rows are too few to pay for them); the
// results are the same doubles on any pool and over any number of processes. The sums over
// rows are formed in `order`.
FitSummary fitMixture(ThreadPool& pool, const RowTable& rows, std::size_t usedRows,
                      RowTable& means, std::vector<double>& variances,
                      std::vector<double>& weights, RowTable& responsibilities, double epsilon,
                      std::size_t iterationLimit = std::numeric_limits<std::size_t>::max(),
                      const IterationObserver& afterIteration = {},
                      SumCarrier& carrier = oneProcess(),
                      SumOrder order = SumOrder::ordered);

// Replaces `posteriors` with one row of k posteriors for each of rows 0 to usedRows - 1 of
// `rows`, under the mixture (`means`, `variances`, `weights`); the same arithmetic as training,
// parallel over rows on `pool`.
void scoreRows(ThreadPool& pool, const RowTable& rows, std::size_t usedRows,
               const RowTable& means, std::span<const double> variances,
               std::span<const double> weights, RowTable& posteriors);

}  // namespace mixfit
