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

void DiagonalCovariance::firstRowsVariances(const RowSpread& spread, std::size_t fileRows,
                                            std::size_t k, std::vector<double>& variances) const {
  for (std::size_t c = 0; c < k; ++c) {
    for (double sum : spread.perCoordinate) variances.push_back(sum / static_cast<double>(fileRows));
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

void DiagonalCovariance::continueVarianceSums(const RowTable& rows, std::size_t usedRows,
                                              const RowTable& responsibilities,
                                              const RowTable& newMeans, std::size_t first,
                                              std::size_t last, std::span<double> sums) const {
  const std::size_t d = rows.width();
  for (std::size_t j = 0; j < usedRows; ++j) {
    const double* row = rows[j].data();
    const double* r = responsibilities[j].data();
    for (std::size_t c = first; c < last; ++c) {
      const double* mean = newMeans[c].data();
      const double rc = r[c];
      double* sum = sums.data() + c * d;
      for (std::size_t i = 0; i < d; ++i) {
        const double difference = row[i] - mean[i];
        sum[i] += (difference * difference) * rc;
      }
    }
  }
}

void DiagonalCovariance::finishVariances(std::span<const double> sums,
                                         std::span<const double> totals, std::size_t dimension,
                                         std::span<double> variances) const {
  for (std::size_t c = 0; c < totals.size(); ++c) {
    for (std::size_t i = 0; i < dimension; ++i) {
      variances[c * dimension + i] = sums[c * dimension + i] / totals[c];
    }
  }
}

}  // namespace mixfit
