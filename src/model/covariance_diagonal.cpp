/*
 * Evaluates and re-estimates Gaussian components that have a separate variance for each
 * coordinate. In a pass, prepare turns the parameters into constants, which the posterior methods
 * then combine with the rows to get log terms and normalise them. The variance sums are continued
 * about the new means and finally divided by the component totals. The object holds no state of
 * its own: constants, sums and results live with the caller, and per-coordinate arrays are laid
 * out by component, at c * d + i.
 */
#include "model/covariance_diagonal.hpp"

#include <vector>

#include "model/normalised_posteriors.hpp"
#include "model/policy_row_loops.hpp"
#include "model/portable_exp_log.hpp"
#include "model/spread_of_rows.hpp"

namespace mixfit {

// Weights sum to 1 and so leave k - 1 free; means and variances add k * d each. For k = 3 and d =
// 2 that is 2 + 6 + 6 = 14. The products are formed in double, so they cannot wrap as integers
// would.
double DiagonalCovariance::freeParameters(std::size_t k, std::size_t d) const noexcept {
  const double kk = static_cast<double>(k);
  const double kd = kk * static_cast<double>(d);
  return (kk - 1.0) + kd + kd;
}

// Appends the same variances for each component, keeping whatever the vector already holds.
// Spreads 8 and 2 over 4 rows with k = 2 append 2, 0.5, 2, 0.5.
void DiagonalCovariance::firstRowsVariances(const RowSpread& spread, std::size_t fileRows,
                                            std::size_t k, std::vector<double>& variances) const {
  for (std::size_t c = 0; c < k; ++c) {
    for (double sum : spread.perCoordinate) variances.push_back(sum / static_cast<double>(fileRows));
  }
}

// Takes the logarithms and divisions out of the row loops. With one coordinate, weight 0.5 and
// variance 0.25, perValue is 2 and perComponent is log(0.5) - 0.5 * log(2 pi * 0.25), about
// -0.919. Variances must be positive for both to be finite.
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
      logNormaliser += 0.5 * portableLog(kTwoPi * v);
      constants.perValue[c * d + i] = 0.5 / v;
    }
    constants.perComponent[c] = portableLog(parameters.weights[c]) - logNormaliser;
  }
}

// The log terms go into the caller's scratch, which must hold at least one value per component.
double DiagonalCovariance::rowPosteriors(DataRow row, const MixtureParameters& parameters,
                                         const PassConstants& constants,
                                         std::span<double> scratch,
                                         std::span<double> posteriors,
    bool withLikelihood) const noexcept {
  chosenPolicyRowLoops().diagonalLogTerms(row, parameters, constants, scratch.data());
  return posteriorsFromLogTerms(scratch.first(parameters.weights.size()), posteriors,
                                withLikelihood);
}

// The distance table is ignored: a distance already summed over coordinates cannot be weighted by
// each coordinate's own variance.
void DiagonalCovariance::posteriorsOfRows(const RowTable& rows, const RowTable*,
                                          std::size_t begin, std::size_t end,
                                          const MixtureParameters& parameters,
                                          const PassConstants& constants, std::span<double>,
                                          RowTable& posteriors,
                                          double* rowLogLikelihoods) const {
  const std::size_t k = parameters.weights.size();
  const PolicyRowLoops& loops = chosenPolicyRowLoops();
  // Allocated per call instead of using the scratch argument, so calls on separate row ranges
  // share no term buffer.
  std::vector<double> block(kLogTermRows * k);
  posteriorsOfRowsInBlocks(
      begin, end, k,
      [&](std::size_t j, double* terms) {
        loops.diagonalLogTerms(rows[j], parameters, constants, terms);
      },
      block, posteriors, rowLogLikelihoods);
}

void DiagonalCovariance::continueVarianceSums(const RowTable& rows, std::size_t usedRows,
                                              const RowTable& responsibilities,
                                              const RowTable& newMeans, std::size_t first,
                                              std::size_t last, std::span<double> sums) const {
  chosenPolicyRowLoops().diagonalVarianceSums(rows, usedRows, responsibilities, newMeans, first,
                                              last, sums);
}

// Sums 6 and 3 with a total of 12 give variances 0.5 and 0.25. The totals must be nonzero, as the
// division is done without a check.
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
