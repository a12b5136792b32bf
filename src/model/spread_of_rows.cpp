#include "model/spread_of_rows.hpp"

namespace mixfit {

RowSpread spreadOfRows(const RowTable& rows, std::size_t usedRows) {
  const std::size_t d = rows.width();
  const double reciprocal = 1.0 / static_cast<double>(usedRows);
  std::vector<double> overallMean(d, 0.0);
  for (std::size_t j = 0; j < usedRows; ++j) {
    DataRow row = rows[j];
    for (std::size_t i = 0; i < d; ++i) overallMean[i] += row[i];
  }
  for (std::size_t i = 0; i < d; ++i) overallMean[i] = overallMean[i] * reciprocal;
  RowSpread spread;
  spread.perCoordinate.assign(d, 0.0);
  for (std::size_t j = 0; j < usedRows; ++j) {
    DataRow row = rows[j];
    for (std::size_t i = 0; i < d; ++i) {
      const double difference = row[i] - overallMean[i];
      const double square = difference * difference;
      spread.total += square;
      spread.perCoordinate[i] += square;
    }
  }
  return spread;
}

}  // namespace mixfit
