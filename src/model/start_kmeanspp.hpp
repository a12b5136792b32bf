#pragma once
// The k-means++ start for any model, from RandomStream(seed), over the used rows 0 to N - 1 of
// the file (over several processes, the rows of all of them in file order):
//   1. First centre: row floor(u * N) (u the next uniform double; N - 1 if that reaches N).
//   2. Each next centre: D(j) = the smallest squared distance of row j from the centres so far
//      (squared distances summed from coordinate 0 up); C(j) = D(0) + ... + D(j), one running
//      sum in row order; with t = u * C(N - 1), the centre is the first row j with C(j) > t
//      (a binary search; if rounding leaves no such row, the last row with D(j) > 0). When
//      C(N - 1) is 0 (no row away from the centres) the centre is drawn as in step 1.
//   3. Every used row goes to its nearest centre (the lowest index on ties), as a responsibility
//      of 1 for that centre and 0 for the others, and one M-step of the model (policy_fit, with
//      --reg-covar and the variance floor) gives the starting means, variances and weights.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/covariance_policy.hpp"
#include "model/em_fit.hpp"
#include "model/sum_carrier.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// The centres of steps 1 and 2, in the order they were chosen: their row numbers in the file
// (from 0) and, when `centreValues` is given, their values (k rows of d).
std::vector<std::size_t> kmeansPlusPlusCentres(ThreadPool& pool, const TrainingRows& training,
                                               std::size_t k, std::uint64_t seed,
                                               SumCarrier& carrier = oneProcess(),
                                               RowTable* centreValues = nullptr);

// The whole start. Throws MixfitError (status 1) "the fit failed at the start: ..." when a
// centre is left without rows (equal centres, from rows that repeat).
MixtureParameters kmeansPlusPlusStart(ThreadPool& pool, const CovariancePolicy& policy,
                                      const TrainingRows& training, std::size_t k,
                                      std::uint64_t seed, double minVariance,
                                      SumCarrier& carrier = oneProcess(), double regCovar = 0.0);

}  // namespace mixfit
