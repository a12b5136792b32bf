/*
 * Holds the default block E-step, which takes each row's posteriors either from the row or from
 * its distances, and the lookup from a kind to its shared policy object.
 */
#include "model/covariance_policy.hpp"

#include "model/covariance_diagonal.hpp"
#include "model/covariance_full.hpp"
#include "model/covariance_shaped.hpp"
#include "model/covariance_spherical.hpp"
#include "model/covariance_tied.hpp"

namespace mixfit {

void CovariancePolicy::posteriorsOfRows(const RowTable& rows, const RowTable* distances,
                                        std::size_t begin, std::size_t end,
                                        const MixtureParameters& parameters,
                                        const PassConstants& constants, std::span<double> scratch,
                                        RowTable& posteriors, double* rowLogLikelihoods) const {
  // Through the virtual row steps: models of their own override this with eachRowPosteriors.
  const bool withLikelihood = rowLogLikelihoods != nullptr;
  // j indexes the input and output tables alike, so calls on disjoint ranges write disjoint rows;
  // `scratch` is reused by each row, so concurrent calls need one each.
  for (std::size_t j = begin; j < end; ++j) {
    const double rowLogLikelihood =
        distances ? rowPosteriorsFromDistances((*distances)[j], parameters, constants, scratch,
                                               posteriors.mutableRow(j), withLikelihood)
                  : rowPosteriors(rows[j], parameters, constants, scratch,
                                  posteriors.mutableRow(j), withLikelihood);
    if (withLikelihood) rowLogLikelihoods[j] = rowLogLikelihood;
  }
}

const CovariancePolicy& covariancePolicy(CovarianceKind kind) {
  // Function-local statics are built once, on the first call, even with several threads, and live
  // until the program ends, so callers may keep the reference.
  static const ShapedCovariance shaped;
  static const SphericalCovariance spherical;
  static const DiagonalCovariance diagonal;
  static const FullCovariance full;
  static const TiedCovariance tied;
  switch (kind) {
    case CovarianceKind::full: return full;
    case CovarianceKind::tied: return tied;
    case CovarianceKind::spherical: return spherical;
    case CovarianceKind::diagonal: return diagonal;
    // Leaves the switch so that the final return also serves a value outside the enumerators.
    case CovarianceKind::shaped: break;
  }
  return shaped;
}

}  // namespace mixfit
