#include "model/covariance_policy.hpp"

#include "model/covariance_diagonal.hpp"
#include "model/covariance_shaped.hpp"
#include "model/covariance_spherical.hpp"

namespace mixfit {

const CovariancePolicy& covariancePolicy(CovarianceKind kind) {
  static const ShapedCovariance shaped;
  static const SphericalCovariance spherical;
  static const DiagonalCovariance diagonal;
  switch (kind) {
    case CovarianceKind::spherical: return spherical;
    case CovarianceKind::diagonal: return diagonal;
    case CovarianceKind::shaped: break;
  }
  return shaped;
}

}  // namespace mixfit
