#pragma once
// The shared last step of the starts that begin from responsibilities (k-means, random
// responsibilities, seed rows): one M-step of the model (policy_fit's maximisationStep, with
// the regularisation and then the variance floor) from a responsibility of every used row for every component.

#include <cstddef>
#include <string>
#include <vector>

#include "model/covariance_policy.hpp"
#include "model/em_fit.hpp"
#include "model/sum_carrier.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// The file row number of this process's first used row: the used rows of the processes before.
std::size_t firstRowOfProcess(const TrainingRows& training, SumCarrier& carrier);

// One M-step from `responsibilities` (this process's used rows, k columns). Throws MixfitError
// (status 1) "the fit failed at the start: <startName> leaves component c without rows" when a
// component's responsibility total is not above 0 (never with componentTotalEpsilon, which adds
// 10 * 2^-52 to every total as the fit's M-steps do: policy_fit.hpp).
MixtureParameters startFromResponsibilities(ThreadPool& pool, const CovariancePolicy& policy,
                                            const TrainingRows& training,
                                            const RowTable& responsibilities, double minVariance,
                                            const std::string& startName,
                                            SumCarrier& carrier = oneProcess(),
                                            double regCovar = 0.0,
                                            bool componentTotalEpsilon = false);

// The start from seed rows: file row seedRows[c] has responsibility 1 for component c, every
// other row 0 for every component (so each mean is its seed row and each variance is the
// floor). Needs k distinct seed rows.
MixtureParameters seedRowsStart(ThreadPool& pool, const CovariancePolicy& policy,
                                const TrainingRows& training,
                                const std::vector<std::size_t>& seedRows, double minVariance,
                                const std::string& startName, SumCarrier& carrier = oneProcess(),
                                double regCovar = 0.0);

}  // namespace mixfit
