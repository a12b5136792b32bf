/*
 * Makes up to three passes over the used rows, each inside a carried round: the mean, the squared
 * differences from it and, on request, their cross products. Both later passes subtract the
 * finished mean, so its round must come first.
 */
#include "model/spread_of_rows.hpp"

#include "model/em_fit.hpp"

namespace mixfit {

RowSpread spreadOfRows(const TrainingRows& training, SumCarrier& carrier,
                       bool withCrossProducts) {
  const RowTable& rows = training.rows;
  const std::size_t d = rows.width();
  const std::size_t n = training.usedRows;
  // Counts the file's rows, while the loops below run over the used rows held here. Multiplying by
  // this rounded reciprocal can differ in the last bit from dividing.
  const double reciprocal = 1.0 / static_cast<double>(training.fileRows);
  std::vector<double> overallMean(d, 0.0);
  carrier.carry(SumRound::modelRound, overallMean.data(), d, [&] {
    for (std::size_t j = 0; j < n; ++j) {
      DataRow row = rows[j];
      for (std::size_t i = 0; i < d; ++i) overallMean[i] += row[i];
    }
  });
  for (std::size_t i = 0; i < d; ++i) overallMean[i] = overallMean[i] * reciprocal;
  // The d per-coordinate sums, then the total, carried as one message.
  std::vector<double> sums(d + 1, 0.0);
  carrier.carry(SumRound::modelRound, sums.data(), d + 1, [&] {
    // Picks up the carried value instead of zero, so the chain of additions runs on in row order.
    double total = sums[d];
    for (std::size_t j = 0; j < n; ++j) {
      DataRow row = rows[j];
      for (std::size_t i = 0; i < d; ++i) {
        const double difference = row[i] - overallMean[i];
        const double square = difference * difference;
        total += square;
        sums[i] += square;
      }
    }
    sums[d] = total;
  });
  RowSpread spread;
  spread.total = sums[d];
  spread.perCoordinate.assign(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(d));
  if (!withCrossProducts) return spread;
  // The lower triangle, carried as one message; each entry one chain in row order.
  spread.crossProducts.assign(d * d, 0.0);
  carrier.carry(SumRound::modelRound, spread.crossProducts.data(), d * d, [&] {
    std::vector<double> difference(d);
    for (std::size_t j = 0; j < n; ++j) {
      DataRow row = rows[j];
      for (std::size_t i = 0; i < d; ++i) difference[i] = row[i] - overallMean[i];
      for (std::size_t i = 0; i < d; ++i) {
        double* sum = spread.crossProducts.data() + i * d;
        for (std::size_t l = 0; l <= i; ++l) sum[l] += difference[i] * difference[l];
      }
    }
  });
  // Mirrors only after the carry: with d = 3, entry 6 (row 2, column 0) is copied to entry 2.
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t l = 0; l < i; ++l) spread.crossProducts[l * d + i] = spread.crossProducts[i * d + l];
  }
  return spread;
}

}  // namespace mixfit
