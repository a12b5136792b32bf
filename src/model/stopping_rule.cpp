/*
 * Chooses the stopping rule from the optional tolerances and does the arithmetic of the likelihood
 * test.
 */
#include "model/stopping_rule.hpp"

#include <cmath>

namespace mixfit {

StoppingRefusal chooseStoppingRule(bool normalised, std::optional<double> tolerance,
                                   std::optional<double> meansTolerance, StoppingRule& rule) {
  if (tolerance && meansTolerance) return StoppingRefusal::bothGiven;
  // Values are checked before the model kind, so a negative tolerance with the shaped model
  // reports toleranceNegative, not toleranceShaped. NaN and infinity are refused as well.
  if (tolerance && !(std::isfinite(*tolerance) && *tolerance >= 0.0)) {
    return StoppingRefusal::toleranceNegative;
  }
  if (meansTolerance && !(std::isfinite(*meansTolerance) && *meansTolerance > 0.0)) {
    return StoppingRefusal::meansNotPositive;
  }
  if (!normalised) {
    if (tolerance) return StoppingRefusal::toleranceShaped;
    if (meansTolerance) return StoppingRefusal::meansShaped;
    rule = kMeansRule;
    return StoppingRefusal::none;
  }
  if (tolerance) {
    rule = {StoppingKind::likelihoodChange, *tolerance};
  } else if (meansTolerance) {
    rule = {StoppingKind::meansMove, *meansTolerance};
  } else {
    rule = kLikelihoodRule;
  }
  return StoppingRefusal::none;
}

double meanLogLikelihood(double total, double rows) noexcept { return total / rows; }

bool likelihoodSettled(double previous, double current, double tolerance) noexcept {
  // A NaN on either side compares false, so the fit is not taken as settled. Means of -2.5 and
  // -2.4995 settle at 1e-3.
  return std::fabs(current - previous) < tolerance;
}

}  // namespace mixfit
