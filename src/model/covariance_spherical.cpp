/*
 * Evaluates row posteriors and re-estimates variances for a mixture with a single variance per
 * component. prepare turns the current parameters into two constants per component, which the
 * posterior methods combine with squared distances into log terms and then normalise. The variance
 * sums are accumulated by the continue methods and divided out in finishVariances. After
 * parameters change, prepare has to run again before more posteriors are formed, since the log
 * terms read the means live but take weights and variances from the constants.
 */
#include "model/covariance_spherical.hpp"

#include <vector>

#include "model/mixture_math.hpp"
#include "model/normalised_posteriors.hpp"
#include "model/portable_exp_log.hpp"
#include "model/spread_of_rows.hpp"

namespace mixfit {

double SphericalCovariance::freeParameters(std::size_t k, std::size_t d) const noexcept {
  const double kk = static_cast<double>(k);
  // The weights sum to one, so only k - 1 of them are free; k = 3 and d = 2 give 2 + 6 + 3 = 11.
  return (kk - 1.0) + kk * static_cast<double>(d) + kk;
}

void SphericalCovariance::firstRowsVariances(const RowSpread& spread, std::size_t fileRows,
                                             std::size_t k, std::vector<double>& variances) const {
  // Two divisions in this order fix the rounding. A total of 120 over 10 rows and 3 coordinates
  // gives 12, then a variance of 4 for every component.
  const double shaped = spread.total / static_cast<double>(fileRows);
  const double startingVariance =
      shaped / static_cast<double>(spread.perCoordinate.size());
  // Values are appended, so entries already in the vector stay in front of these k.
  for (std::size_t c = 0; c < k; ++c) variances.push_back(startingVariance);
}

void SphericalCovariance::prepare(const MixtureParameters& parameters,
                                  PassConstants& constants) const {
  const std::size_t k = parameters.weights.size();
  const double halfDimension = 0.5 * static_cast<double>(parameters.means.width());
  // Constants are interleaved: slot 2c holds the log constant and slot 2c + 1 the factor for the
  // squared distance. The log term helpers rely on this layout, so all three must change together.
  constants.perComponent.resize(2 * k);
  for (std::size_t c = 0; c < k; ++c) {
    const double v = parameters.variances[c];
    constants.perComponent[2 * c] =
        portableLog(parameters.weights[c]) - halfDimension * portableLog(kTwoPi * v);
    // Storing the halved reciprocal leaves one multiplication per row and component; v = 0.25
    // gives 2.
    constants.perComponent[2 * c + 1] = 0.5 / v;
  }
}

namespace {

// a_c = K_c - q_c * (0.5 / v_c), q_c the row's squared distance to mean c.
void sphericalLogTerms(DataRow row, const MixtureParameters& parameters,
                       const PassConstants& constants, double* terms) noexcept {
  const std::size_t k = parameters.weights.size();
  const double* perComponent = constants.perComponent.data();
  for (std::size_t c = 0; c < k; ++c) {
    terms[c] = perComponent[2 * c] -
               squaredDistance(row, parameters.means[c]) * perComponent[2 * c + 1];
  }
}

// The same from the row's squared distances to the means.
void sphericalLogTermsFromDistances(std::span<const double> distances,
                                    const MixtureParameters& parameters,
                                    const PassConstants& constants, double* terms) noexcept {
  const std::size_t k = parameters.weights.size();
  const double* perComponent = constants.perComponent.data();
  for (std::size_t c = 0; c < k; ++c) {
    terms[c] = perComponent[2 * c] - distances[c] * perComponent[2 * c + 1];
  }
}

}  // namespace

void SphericalCovariance::posteriorsOfRows(const RowTable& rows, const RowTable* distances,
                                           std::size_t begin, std::size_t end,
                                           const MixtureParameters& parameters,
                                           const PassConstants& constants, std::span<double>,
                                           RowTable& posteriors,
                                           double* rowLogLikelihoods) const {
  const std::size_t k = parameters.weights.size();
  // The block belongs to this call, so concurrent calls do not share it; the span parameter is
  // left unnamed and unused.
  std::vector<double> block(kLogTermRows * k);
  // Choosing the source here tests the pointer once per call, not once per row. Given distances
  // must be to the means in parameters, with row j of that table matching row j of rows.
  if (distances) {
    posteriorsOfRowsInBlocks(
        begin, end, k,
        [&](std::size_t j, double* terms) {
          sphericalLogTermsFromDistances((*distances)[j], parameters, constants, terms);
        },
        block, posteriors, rowLogLikelihoods);
  } else {
    posteriorsOfRowsInBlocks(
        begin, end, k,
        [&](std::size_t j, double* terms) {
          sphericalLogTerms(rows[j], parameters, constants, terms);
        },
        block, posteriors, rowLogLikelihoods);
  }
}

double SphericalCovariance::rowPosteriors(DataRow row, const MixtureParameters& parameters,
                                          const PassConstants& constants,
                                          std::span<double> scratch,
                                          std::span<double> posteriors,
    bool withLikelihood) const noexcept {
  // scratch needs room for at least k values: the log terms fill its first k entries, and
  // normalisation reads the same ones.
  const std::size_t k = parameters.weights.size();
  sphericalLogTerms(row, parameters, constants, scratch.data());
  return posteriorsFromLogTerms(scratch.first(k), posteriors, withLikelihood);
}

// Adds to sums without clearing them, so a caller can carry on from earlier rows. Only components
// first to last - 1 are touched, and each one receives its rows in increasing order however the
// components are divided between calls.
void SphericalCovariance::continueVarianceSums(const RowTable& rows, std::size_t usedRows,
                                               const RowTable& responsibilities,
                                               const RowTable& newMeans, std::size_t first,
                                               std::size_t last, std::span<double> sums) const {
  for (std::size_t j = 0; j < usedRows; ++j) {
    DataRow row = rows[j];
    const double* r = responsibilities[j].data();
    for (std::size_t c = first; c < last; ++c) {
      sums[c] += r[c] * squaredDistance(row, newMeans[c]);
    }
  }
}

double SphericalCovariance::rowPosteriorsFromDistances(std::span<const double> distances,
                                                       const MixtureParameters& parameters,
                                                       const PassConstants& constants,
                                                       std::span<double> scratch,
                                                       std::span<double> posteriors,
    bool withLikelihood) const noexcept {
  const std::size_t k = parameters.weights.size();
  sphericalLogTermsFromDistances(distances, parameters, constants, scratch.data());
  return posteriorsFromLogTerms(scratch.first(k), posteriors, withLikelihood);
}

// Gives the same sums as continueVarianceSums without revisiting coordinates, provided the
// distances were taken to the new means, not to those the responsibilities came from. A
// responsibility of 0.25 and a distance of 8 add 2.
void SphericalCovariance::continueVarianceSumsFromDistances(const RowTable& distances,
                                                            std::size_t usedRows,
                                                            const RowTable& responsibilities,
                                                            std::size_t first, std::size_t last,
                                                            std::span<double> sums) const {
  for (std::size_t j = 0; j < usedRows; ++j) {
    const double* q = distances[j].data();
    const double* r = responsibilities[j].data();
    for (std::size_t c = first; c < last; ++c) sums[c] += r[c] * q[c];
  }
}

void SphericalCovariance::finishVariances(std::span<const double> sums,
                                          std::span<const double> totals, std::size_t dimension,
                                          std::span<double> variances) const {
  const double d = static_cast<double>(dimension);
  // A sum of 24 with d = 3 and a total of 4 gives 24 / 12 = 2.
  for (std::size_t c = 0; c < totals.size(); ++c) variances[c] = sums[c] / (d * totals[c]);
}

}  // namespace mixfit
