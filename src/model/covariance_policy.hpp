#pragma once
// The covariance model of a fit, as a small policy: how one row's posteriors and log-likelihood
// follow from the parameters (the E-step of one row), how the variances follow from the
// responsibilities and the new means (the variance half of the M-step), which starting variances
// the first-rows start gives, and how many free parameters a fit of k components has. The fit
// loop (policy_fit) and the starts (start_first_rows, start_kmeanspp) use nothing else of a
// model, so every model is one file of its own: covariance_shaped (the default model of the
// program), covariance_spherical, covariance_diagonal, covariance_full and covariance_tied.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "model/spread_of_rows.hpp"
#include "model/tables.hpp"

namespace mixfit {

// The parameters of a mixture of k components over rows of d values: k rows of d means, k
// weights, and variancesPerComponent variances per component (component c's at
// variances[c * perComponent + i]; for the full and tied models a d x d row-major matrix per
// component, the tied model's k matrices all the same).
struct MixtureParameters {
  RowTable means;
  std::vector<double> variances;
  std::vector<double> weights;

  std::size_t componentCount() const noexcept { return weights.size(); }
};

// Values a policy forms once per pass from the parameters (logarithms, reciprocals), so that the
// per-row work does not repeat them. Their meaning belongs to the policy.
struct PassConstants {
  std::vector<double> perComponent;  // policy-defined, a few values per component
  std::vector<double> perValue;      // policy-defined, k * variancesPerComponent values
};

enum class CovarianceKind { shaped, spherical, diagonal, full, tied };

class CovariancePolicy {
public:
  virtual ~CovariancePolicy() = default;

  virtual CovarianceKind kind() const noexcept = 0;
  // The name the options and messages use: "shaped", "spherical", "diagonal", "full", "tied".
  virtual const char* name() const noexcept = 0;
  // Whether the density integrates to one, so that likelihoods of fits with different k (and
  // their BIC) can be compared.
  virtual bool normalised() const noexcept = 0;
  // Variances per component: 1, the dimension d, or d * d (a covariance matrix).
  virtual std::size_t variancesPerComponent(std::size_t dimension) const noexcept = 0;
  // Whether entry `index` (0 to variancesPerComponent - 1) of a component is a variance, which
  // --reg-covar raises and --min-variance floors, rather than a covariance of two coordinates.
  virtual bool isVarianceEntry(std::size_t index, std::size_t dimension) const noexcept {
    (void)index, (void)dimension;
    return true;
  }
  // Why `parameters` cannot be used by the E-step (a covariance matrix that is not positive
  // definite), or empty when they can. Called after every M-step and on the start, once the
  // variances themselves are known to be positive and finite.
  virtual std::string covarianceProblem(const MixtureParameters& parameters) const {
    (void)parameters;
    return {};
  }
  // Whether firstRowsVariances needs the spread's cross products.
  virtual bool needsCrossProducts() const noexcept { return false; }
  // Free parameters of k components in d coordinates, for the BIC: k - 1 weights, k d means and
  // the variances.
  virtual double freeParameters(std::size_t k, std::size_t dimension) const noexcept = 0;

  // The starting variances of the first-rows start, from the spread of the file's `fileRows`
  // used rows (appended to `variances`, k * variancesPerComponent values).
  virtual void firstRowsVariances(const RowSpread& spread, std::size_t fileRows, std::size_t k,
                                  std::vector<double>& variances) const = 0;

  // Forms the pass constants of `parameters`.
  virtual void prepare(const MixtureParameters& parameters, PassConstants& constants) const = 0;

  // The E-step of one row: writes its k posteriors and, `withLikelihood`, returns its
  // log-likelihood, log of the sum over c of weight c times density c (otherwise 0, and the
  // logarithm is not formed). `scratch` holds k doubles.
  virtual double rowPosteriors(DataRow row, const MixtureParameters& parameters,
                               const PassConstants& constants, std::span<double> scratch,
                               std::span<double> posteriors, bool withLikelihood) const noexcept = 0;

  // Continues the variance sums of components [first, last), sums[c * perComponent + i], over
  // rows 0 to usedRows - 1, their responsibilities (usedRows rows of k) and the new means. Each
  // sum runs on from the value it holds (0 on the first rows of the file, the running value the
  // rows before left otherwise) in increasing row order as one chain, so any split of the
  // components among threads, and of the rows among processes, gives the same doubles.
  virtual void continueVarianceSums(const RowTable& rows, std::size_t usedRows,
                                    const RowTable& responsibilities, const RowTable& newMeans,
                                    std::size_t first, std::size_t last,
                                    std::span<double> sums) const = 0;

  // The variance sums as chains, for sharing the round among more threads than there are
  // components: each component's sums make varianceChainsPerComponent(d) chains (1: all of
  // them one unit); chain `chain` keeps its sums at entries [begin, end) of `sums`
  // (varianceChainEntries); continueVarianceChains continues chains [first, last) as
  // continueVarianceSums does, and may change other entries of `sums` as well (the caller keeps
  // only the chains' entries). Any split of the chains gives the same doubles.
  virtual std::size_t varianceChainsPerComponent(std::size_t dimension) const noexcept {
    (void)dimension;
    return 1;
  }
  virtual void varianceChainEntries(std::size_t chain, std::size_t dimension, std::size_t& begin,
                                    std::size_t& end) const noexcept {
    const std::size_t per = variancesPerComponent(dimension);
    begin = chain * per;
    end = begin + per;
  }
  virtual void continueVarianceChains(const RowTable& rows, std::size_t usedRows,
                                      const RowTable& responsibilities, const RowTable& newMeans,
                                      std::size_t first, std::size_t last,
                                      std::span<double> sums) const {
    continueVarianceSums(rows, usedRows, responsibilities, newMeans, first, last, sums);
  }

  // The E-step of rows [begin, end) of `rows` (or, when `distances` is given, of their squared
  // distances to the means, for a model that usesSquaredDistances): each row's posteriors into
  // its row of `posteriors` and, when `rowLogLikelihoods` is given, its log-likelihood at
  // rowLogLikelihoods[j]. One call per block of rows; the models' own overrides call their row
  // step directly (eachRowPosteriors), so the row step is not a virtual call.
  virtual void posteriorsOfRows(const RowTable& rows, const RowTable* distances,
                                std::size_t begin, std::size_t end,
                                const MixtureParameters& parameters,
                                const PassConstants& constants, std::span<double> scratch,
                                RowTable& posteriors, double* rowLogLikelihoods) const;

  // Whether the model's E-step and variance sums depend on each row only through its squared
  // distances to the means (sums of squares from coordinate 0 up, as squaredDistance forms
  // them). The loop then forms the distances to the new means once, in parallel over rows, for
  // the variance sums, and the next iteration's E-step takes the same doubles from that table.
  virtual bool usesSquaredDistances() const noexcept { return false; }

  // For such a model: rowPosteriors from the row's k squared distances to the means.
  virtual double rowPosteriorsFromDistances(std::span<const double> distances,
                                            const MixtureParameters& parameters,
                                            const PassConstants& constants,
                                            std::span<double> scratch,
                                            std::span<double> posteriors, bool withLikelihood) const noexcept {
    (void)distances, (void)parameters, (void)constants, (void)scratch, (void)posteriors;
    (void)withLikelihood;
    return 0.0;
  }

  // For such a model: continueVarianceSums from each row's k squared distances to the new
  // means, the same doubles.
  virtual void continueVarianceSumsFromDistances(const RowTable& distances, std::size_t usedRows,
                                                 const RowTable& responsibilities,
                                                 std::size_t first, std::size_t last,
                                                 std::span<double> sums) const {
    (void)distances, (void)usedRows, (void)responsibilities, (void)first, (void)last, (void)sums;
  }

  // The variances from the finished sums over all rows and each component's responsibility
  // total, in rows of `dimension` values.
  virtual void finishVariances(std::span<const double> sums, std::span<const double> totals,
                               std::size_t dimension, std::span<double> variances) const = 0;
};

// posteriorsOfRows for a model of type Model, its row steps called without virtual dispatch.
template <typename Model>
void eachRowPosteriors(const Model& model, const RowTable& rows, const RowTable* distances,
                       std::size_t begin, std::size_t end, const MixtureParameters& parameters,
                       const PassConstants& constants, std::span<double> scratch,
                       RowTable& posteriors, double* rowLogLikelihoods) {
  const bool withLikelihood = rowLogLikelihoods != nullptr;
  for (std::size_t j = begin; j < end; ++j) {
    const double rowLogLikelihood =
        distances ? model.Model::rowPosteriorsFromDistances((*distances)[j], parameters,
                                                            constants, scratch,
                                                            posteriors.mutableRow(j),
                                                            withLikelihood)
                  : model.Model::rowPosteriors(rows[j], parameters, constants, scratch,
                                               posteriors.mutableRow(j), withLikelihood);
    if (withLikelihood) rowLogLikelihoods[j] = rowLogLikelihood;
  }
}

// The policy of `kind`.
const CovariancePolicy& covariancePolicy(CovarianceKind kind);

}  // namespace mixfit
