/*
 * Carries out the E-step and the variance half of the M-step for components that each have their
 * own d x d covariance. prepare reduces each covariance to an inverse Cholesky factor and one log
 * constant, which the row steps read in its place, so it must run again whenever the parameters
 * change. It does not look at whether a factorisation stopped early, so covarianceProblem has to
 * come back empty first. Of the scatter sums, finishVariances uses the lower triangles only.
 */
#include "model/covariance_full.hpp"

#include <cstdio>
#include <vector>

#include "model/covariance_matrix.hpp"
#include "model/normalised_posteriors.hpp"
#include "model/policy_row_loops.hpp"
#include "model/portable_exp_log.hpp"
#include "model/spread_of_rows.hpp"

namespace mixfit {
namespace {

// Rows whose log-terms are formed together before their posteriors: enough for the row loops'
// blocks, few enough to stay in cache.
constexpr std::size_t kRowsPerChunk = 256;

}  // namespace

// Runs the same factorisation as prepare, so a component that passes here also gets a complete
// factor there. One buffer serves every component, because choleskyLower clears it first.
std::string positiveDefiniteProblem(const MixtureParameters& parameters, std::size_t components) {
  const std::size_t d = parameters.means.width();
  std::vector<double> factor(d * d);
  for (std::size_t c = 0; c < components; ++c) {
    double failedValue = 0.0;
    const std::size_t step =
        choleskyLower(parameters.variances.data() + c * d * d, d, factor.data(), &failedValue);
    if (step == d) continue;
    char value[40];
    std::snprintf(value, sizeof value, "%.17g", failedValue);
    return "the covariance of component " + std::to_string(c) +
           " is not positive definite (its Cholesky factor's step " + std::to_string(step) +
           " gives " + value + "): give --reg-covar (for example 1e-6) or fewer components";
  }
  return {};
}

std::string FullCovariance::covarianceProblem(const MixtureParameters& parameters) const {
  return positiveDefiniteProblem(parameters, parameters.weights.size());
}

double FullCovariance::freeParameters(std::size_t k, std::size_t d) const noexcept {
  const double kk = static_cast<double>(k);
  const double dd = static_cast<double>(d);
  // A symmetric matrix has d (d + 1) / 2 free entries although d * d are stored: k = 2 and d = 3
  // give 1 + 6 + 12 = 19.
  return (kk - 1.0) + kk * dd + kk * (dd * (dd + 1.0) / 2.0);
}

void FullCovariance::firstRowsVariances(const RowSpread& spread, std::size_t fileRows,
                                        std::size_t k, std::vector<double>& variances) const {
  // Appends k equal matrices, so `variances` has to arrive empty for component c's to begin at c *
  // d * d.
  for (std::size_t c = 0; c < k; ++c) {
    for (double sum : spread.crossProducts) variances.push_back(sum / static_cast<double>(fileRows));
  }
}

void FullCovariance::prepare(const MixtureParameters& parameters,
                             PassConstants& constants) const {
  const std::size_t k = parameters.weights.size();
  const std::size_t d = parameters.means.width();
  constants.perComponent.resize(k);
  constants.perValue.resize(k * d * d);
  std::vector<double> factor(d * d);
  const double halfDimensionLogTwoPi = (0.5 * static_cast<double>(d)) * portableLog(kTwoPi);
  for (std::size_t c = 0; c < k; ++c) {
    choleskyLower(parameters.variances.data() + c * d * d, d, factor.data());
    invertLower(factor.data(), d, constants.perValue.data() + c * d * d);
    double logDeterminantHalf = 0.0;
    // det(S) is the squared product of the factor's diagonal, so the sum of its logs is half of
    // log det(S): a diagonal of 2 and 3 gives log 6, half of log 36.
    for (std::size_t i = 0; i < d; ++i) logDeterminantHalf += portableLog(factor[i * d + i]);
    constants.perComponent[c] =
        (portableLog(parameters.weights[c]) - halfDimensionLogTwoPi) - logDeterminantHalf;
  }
}

void FullCovariance::posteriorsOfRows(const RowTable& rows, const RowTable*, std::size_t begin,
                                      std::size_t end, const MixtureParameters& parameters,
                                      const PassConstants& constants, std::span<double>,
                                      RowTable& posteriors, double* rowLogLikelihoods) const {
  const std::size_t k = parameters.weights.size();
  const std::size_t d = rows.width();
  const PolicyRowLoops& loops = chosenPolicyRowLoops();
  std::vector<double> terms(kRowsPerChunk * k);
  for (std::size_t first = begin; first < end; first += kRowsPerChunk) {
    // 600 rows make chunks of 256, 256 and 88; `terms` is refilled from its start for each.
    const std::size_t count = end - first < kRowsPerChunk ? end - first : kRowsPerChunk;
    loops.fullLogTerms(rows.data() + first * d, count, d, k, parameters.means.data(),
                       constants.perValue.data(), constants.perComponent.data(), terms.data());
    for (std::size_t part = 0; part < count; part += kLogTermRows) {
      const std::size_t rowsHere = count - part < kLogTermRows ? count - part : kLogTermRows;
      // `terms` is indexed from the chunk's first row but `posteriors` by the row's place in the
      // whole table, hence part on one side and first + part on the other.
      posteriorsFromLogTermsOfRows(terms.data() + part * k, rowsHere, k, posteriors,
                                   first + part, rowLogLikelihoods);
    }
  }
}

double FullCovariance::rowPosteriors(DataRow row, const MixtureParameters& parameters,
                                     const PassConstants& constants, std::span<double> scratch,
                                     std::span<double> posteriors,
                                     bool withLikelihood) const noexcept {
  const std::size_t k = parameters.weights.size();
  // The block loop run on a single row; its k log-terms go into `scratch`, which must hold at
  // least k doubles.
  chosenPolicyRowLoops().fullLogTerms(row.data(), 1, row.size(), k, parameters.means.data(),
                                      constants.perValue.data(), constants.perComponent.data(),
                                      scratch.data());
  return posteriorsFromLogTerms(scratch.first(k), posteriors, withLikelihood);
}

void FullCovariance::continueVarianceSums(const RowTable& rows, std::size_t usedRows,
                                          const RowTable& responsibilities,
                                          const RowTable& newMeans, std::size_t first,
                                          std::size_t last, std::span<double> sums) const {
  // Turns components into chain ranges: for d = 3 a component has 6 chains, so components [1, 3)
  // are chains [6, 18).
  const std::size_t triangle = varianceChainsPerComponent(rows.width());
  continueVarianceChains(rows, usedRows, responsibilities, newMeans, first * triangle,
                         last * triangle, sums);
}

void FullCovariance::varianceChainEntries(std::size_t chain, std::size_t d, std::size_t& begin,
                                          std::size_t& end) const noexcept {
  const std::size_t triangle = d * (d + 1) / 2;
  const std::size_t c = chain / triangle;
  // Peels off triangle rows of length 1, 2, 3 and so on until `within` is a column of row i;
  // within > i means a whole row is left, so the subtraction cannot wrap. For d = 3, chain 10
  // gives c = 1 and within = 4, then 3, then 1 at i = 2, so begin = 9 + 6 + 1 = 16.
  std::size_t within = chain % triangle, i = 0;
  while (within > i) within -= ++i;
  begin = c * d * d + i * d + within;
  end = begin + 1;
}

void FullCovariance::continueVarianceChains(const RowTable& rows, std::size_t usedRows,
                                            const RowTable& responsibilities,
                                            const RowTable& newMeans, std::size_t first,
                                            std::size_t last, std::span<double> sums) const {
  chosenPolicyRowLoops().fullScatterSums(rows, usedRows, responsibilities, newMeans, first, last,
                                         sums);
}

void FullCovariance::finishVariances(std::span<const double> sums,
                                     std::span<const double> totals, std::size_t d,
                                     std::span<double> variances) const {
  for (std::size_t c = 0; c < totals.size(); ++c) {
    double* covariance = variances.data() + c * d * d;
    const double* sum = sums.data() + c * d * d;
    for (std::size_t i = 0; i < d; ++i) {
      // Entries of `sums` above the diagonal are not read, so whatever the chain loops leave there
      // has no effect.
      for (std::size_t l = 0; l <= i; ++l) covariance[i * d + l] = sum[i * d + l] / totals[c];
    }
    mirrorLower(covariance, d);
  }
}

}  // namespace mixfit
