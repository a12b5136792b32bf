#pragma once
// The first-rows start for any model: means are training rows 0 to k - 1 by position (the
// end-of-file row among them when k is the number of rows read), weights 1 / k, variances the
// policy's first-rows variances from the used rows.

#include <cstddef>

#include "model/covariance_policy.hpp"

namespace mixfit {

MixtureParameters firstRowsStart(const CovariancePolicy& policy, const RowTable& rows,
                                 std::size_t usedRows, std::size_t k);

}  // namespace mixfit
