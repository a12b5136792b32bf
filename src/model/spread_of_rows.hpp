#pragma once
// The spread of the used training rows about their overall mean, from which the first-rows start
// takes its variances.

#include <cstddef>
#include <vector>

#include "model/tables.hpp"

namespace mixfit {

struct RowSpread {
  // Per coordinate i: the sum over rows j = 0 .. usedRows - 1, in increasing j, of
  // (x(j,i) - mean_i)^2, where mean_i is the sum of x(j,i) in increasing j times 1.0 / usedRows.
  std::vector<double> perCoordinate;
  // The same squares added into one running sum, rows outermost, coordinates innermost.
  double total = 0.0;
};

RowSpread spreadOfRows(const RowTable& rows, std::size_t usedRows);

}  // namespace mixfit
