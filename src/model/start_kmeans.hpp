#pragma once
// The k-means start for any model (--init kmeans), over the used rows 0 to N - 1 of the file:
//   1. Centres: the k-means++ centres of RandomStream(seed) (start_kmeanspp.hpp, steps 1-2).
//   2. Lloyd's iterations, at most kLloydAssignments assignments:
//      a. every used row goes to its nearest centre (squared distances summed from coordinate 0
//         up; the lowest index on ties); when no row changed its centre since the previous
//         assignment, or when step c settled the centres, the iterations end;
//      b. each centre with rows becomes their mean: per component c and coordinate i, S_ci =
//         the sum over its rows j from 0 up of x(j,i), one chain in row order (handed on from
//         process to process), n_c the count of its rows, centre_ci = S_ci / n_c, a true
//         division; a centre without rows stays where it is;
//      c. the centres are settled when their squared movement, the sum over c then i of
//         (new centre_ci - old centre_ci)^2, is at most kLloydTolerance times the data's mean
//         variance V = T / (N * d) (T: spread_of_rows.hpp's total, the squared distances of
//         the rows from their overall mean in one running sum); then one more assignment (a)
//         gives every row the centre it lies nearest, and the iterations end.
//   3. Every used row has responsibility 1 for the centre of the last assignment and 0 for the
//      others, and one M-step of the model (start_responsibilities.hpp) gives the start.
// Each row's assignment depends on that row alone, so the threads that share the rows change
// no bit.

#include <cstddef>
#include <cstdint>

#include "model/covariance_policy.hpp"
#include "model/em_fit.hpp"
#include "model/sum_carrier.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

constexpr std::size_t kLloydAssignments = 300;
constexpr double kLloydTolerance = 1e-4;

// The centres of step 2 (k rows of d) and the number of assignments made.
struct KmeansCentres {
  RowTable centres;
  std::vector<std::size_t> labels;  // this process's used rows: the centre of each
  std::size_t assignments = 0;
};
KmeansCentres kmeansCentres(ThreadPool& pool, const TrainingRows& training, std::size_t k,
                            std::uint64_t seed, SumCarrier& carrier = oneProcess());

// The whole start. Throws MixfitError (status 1) "the fit failed at the start: ..." when a
// centre is left without rows (rows that repeat).
MixtureParameters kmeansStart(ThreadPool& pool, const CovariancePolicy& policy,
                              const TrainingRows& training, std::size_t k, std::uint64_t seed,
                              double minVariance, SumCarrier& carrier = oneProcess(),
                              double regCovar = 0.0, bool componentTotalEpsilon = false);

}  // namespace mixfit
