#pragma once

#include <cstddef>

namespace mixfit::mpi {

// Pass B of an EM iteration over rows [0, rowCount) of one share, continuing running sums that
// earlier rows began: for every row in order and, within it, every coordinate in order,
// spread[c] += (difference * r[c]) * difference with difference = x[i] - centre[i][c]; these
// are the variance sums of fitMixture, operation for operation. With `storeDistances` each row's
// k responsibilities in `table` are then replaced by its squared distances to `centre`, summed
// from 0 over the coordinates in order, for the next iteration.
//
// `centre` holds d rows of `stride` values (component-minor), `spread` at least k values.
void continueSpreadSums(const double* x, double* table, std::size_t rowCount, std::size_t d,
                        std::size_t k, const double* centre, std::size_t stride, double* spread,
                        double* distanceScratch, bool storeDistances) noexcept;

}  // namespace mixfit::mpi
