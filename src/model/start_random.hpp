#pragma once
// The random starts for any model, from RandomStream(seed) (random_stream.hpp), over the used
// rows 0 to N - 1 of the file (over several processes, the rows of all of them in file order):
//
// Random responsibilities (--init random): for each row j from 0 up, k uniform doubles u_0 ..
// u_{k-1} in that order; s = u_0 + u_1 + ... + u_{k-1}, one chain from u_0; r(j,c) = u_c / s, a
// true division (1 / k for every c in the unlikely case that s is 0). One M-step of the model
// (start_responsibilities.hpp) gives the start. A process skips the k draws of every row of the
// processes before it, so the draws of a row do not depend on the process count.
//
// Random rows: k distinct file rows, drawn in turn as floor(u * N) (N - 1 if that reaches N),
// a row drawn before being drawn again; then the seed-rows start.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/covariance_policy.hpp"
#include "model/em_fit.hpp"
#include "model/sum_carrier.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// This process's random responsibilities (usedRows rows of k).
RowTable randomResponsibilities(const TrainingRows& training, std::size_t k, std::uint64_t seed,
                                SumCarrier& carrier = oneProcess());

MixtureParameters randomResponsibilitiesStart(ThreadPool& pool, const CovariancePolicy& policy,
                                              const TrainingRows& training, std::size_t k,
                                              std::uint64_t seed, double minVariance,
                                              SumCarrier& carrier = oneProcess(),
                                              double regCovar = 0.0,
                                              bool componentTotalEpsilon = false);

// The k random rows, in the order drawn. Needs k <= N.
std::vector<std::size_t> randomRowNumbers(std::size_t fileRows, std::size_t k, std::uint64_t seed);

}  // namespace mixfit
