#pragma once
// The spread of the used training rows about their overall mean, from which the first-rows start
// takes its variances.

#include <cstddef>
#include <vector>

#include "model/sum_carrier.hpp"
#include "model/tables.hpp"

namespace mixfit {

struct TrainingRows;

struct RowSpread {
  // Per coordinate i: the sum over rows j = 0 .. fileRows - 1, in increasing j, of
  // (x(j,i) - mean_i)^2, where mean_i is the sum of x(j,i) in increasing j times 1.0 / fileRows.
  std::vector<double> perCoordinate;
  // The same squares added into one running sum, rows outermost, coordinates innermost.
  double total = 0.0;
  // Only when asked for (the full and tied models): d x d row-major, entry (i, l) for l <= i
  // the sum over rows j from 0 up of (x(j,i) - mean_i) * (x(j,l) - mean_l), mirrored above the
  // diagonal; perCoordinate[i] is the same sum as entry (i, i).
  std::vector<double> crossProducts;
};

// The spread of the training rows of every process; the sums run on from process to process
// in row order (`carrier`).
RowSpread spreadOfRows(const TrainingRows& training, SumCarrier& carrier = oneProcess(),
                       bool withCrossProducts = false);

}  // namespace mixfit
