#pragma once
// The first-rows start for any model: means are training rows 0 to k - 1 of the file by position
// (the end-of-file row, which repeats the file's last number, among them when k is the number of
// rows read), weights 1 / k, variances the policy's first-rows variances from the spread of the
// used rows (spread_of_rows.hpp).

#include <cstddef>

#include "model/covariance_policy.hpp"
#include "model/em_fit.hpp"
#include "model/sum_carrier.hpp"

namespace mixfit {

MixtureParameters firstRowsStart(const CovariancePolicy& policy, const TrainingRows& training,
                                 std::size_t k, SumCarrier& carrier = oneProcess());

}  // namespace mixfit
