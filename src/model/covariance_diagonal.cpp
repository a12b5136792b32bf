#include "model/covariance_diagonal.hpp"

#include <cmath>

#include "model/normalised_posteriors.hpp"
#include "model/spread_of_rows.hpp"

namespace mixfit {

double DiagonalCovariance::freeParameters(std::size_t k, std::size_t d) const noexcept {
  const double kk = static_cast<double>(k);
  const double kd = kk * static_cast<double>(d);
  return (kk - 1.0) + kd + kd;
}

void DiagonalCovariance::firstRowsVariances(const RowTable& rows, std::size_t usedRows,
                                            std::size_t k, std::vector<double>& variances) const {
  const RowSpread spread = spreadOfRows(rows, usedRows);
  for (std::size_t c = 0; c < k; ++c) {
    for (double sum : spread.perCoordinate) variances.push_back(sum / static_cast<double>(usedRows));
  }
}

void DiagonalCovariance::prepare(const MixtureParameters& parameters,
                                 PassConstants& constants) const {
  const std::size_t k = parameters.weights.size();
  const std::size_t d = parameters.means.width();
  constants.perComponent.resize(k);
  constants.perValue.resize(k * d);
  for (std::size_t c = 0; c < k; ++c) {
    double logNormaliser = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double v = parameters.variances[c * d + i];
      logNormaliser += 0.5 * std::log(kTwoPi * v);
      constants.perValue[c * d + i] = 0.5 / v;
    }
    constants.perComponent[c] = std::log(parameters.weights[c]) - logNormaliser;
  }
}

double DiagonalCovariance::rowPosteriors(DataRow row, const MixtureParameters& parameters,
                                         const PassConstants& constants,
                                         std::span<double> scratch,
                                         std::span<double> posteriors) const noexcept {
  const std::size_t k = parameters.weights.size();
  const std::size_t d = row.size();
  for (std::size_t c = 0; c < k; ++c) {
    DataRow mean = parameters.means[c];
    const double* h = constants.perValue.data() + c * d;
    double scaled = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double difference = row[i] - mean[i];
      scaled += (difference * difference) * h[i];
    }
    scratch[c] = constants.perComponent[c] - scaled;
  }
  return posteriorsFromLogTerms(scratch.first(k), posteriors);
}

void DiagonalCovariance::formVariances(const RowTable& rows, std::size_t usedRows,
                                       const RowTable& responsibilities, const RowTable& newMeans,
                                       std::span<const double> totals, std::size_t first,
                                       std::size_t last, std::span<double> variances) const {
  const std::size_t d = rows.width();
  std::vector<double> sums(d);
  for (std::size_t c = first; c < last; ++c) {
    DataRow mean = newMeans[c];
    sums.assign(d, 0.0);
    for (std::size_t j = 0; j < usedRows; ++j) {
      DataRow row = rows[j];
      const double r = responsibilities[j][c];
      for (std::size_t i = 0; i < d; ++i) {
        const double difference = row[i] - mean[i];
        sums[i] += (difference * difference) * r;
      }
    }
    for (std::size_t i = 0; i < d; ++i) variances[c * d + i] = sums[i] / totals[c];
  }
}

}  // namespace mixfit
