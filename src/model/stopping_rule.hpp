#pragma once
// When a fit of the policy loop stops: by the means' movement (the program's own rule, the only
// one of the shaped model) or by the change of the mean log-likelihood per row (the normalised
// models' default, as scikit-learn's GaussianMixture stops).
//
//   meansMove, value e: iteration n stops when the sum over c, then i, of |m_ci - m'_ci| < e; the
//     fit keeps the means of iteration n's start with its new variances and weights.
//   likelihoodChange, value t: the E-step of iteration n gives L_n, the mean log-likelihood per
//     row of the parameters at its start: (the sum over the used rows j from 0 up of the rows'
//     log-likelihoods, one chain over every process's rows in row order) / N, a true division
//     by the used-row count N. The M-step runs; for n >= 2 the fit stops after iteration n when
//     |L_n - L_{n-1}| < t, and keeps iteration n's M-step: its new means, variances and weights.
//     t = 0 never stops by the comparison: the fit ends when an iteration gives back the
//     parameters it started from, bit for bit (nothing can change any more), or at the
//     iteration bound.

#include <optional>

namespace mixfit {

enum class StoppingKind { meansMove, likelihoodChange };

struct StoppingRule {
  StoppingKind kind = StoppingKind::meansMove;
  double value = 1e-6;
};

// The shaped model's rule and what a model file without a "stopping" record was fitted with.
inline constexpr StoppingRule kMeansRule{StoppingKind::meansMove, 1e-6};
// The normalised models' rule when neither tolerance is given.
inline constexpr StoppingRule kLikelihoodRule{StoppingKind::likelihoodChange, 1e-3};

// Why the tolerances given cannot be used; none when they can.
enum class StoppingRefusal {
  none,
  bothGiven,           // a likelihood tolerance and a means tolerance together
  toleranceShaped,     // the likelihood tolerance with the shaped model
  meansShaped,         // the means tolerance with the shaped model
  toleranceNegative,   // not a finite number of at least 0
  meansNotPositive,    // not a finite number greater than 0 (0 would never stop the fit)
};

// The rule of a fit of a normalised model or not, from the tolerances given (none: not given).
// On a refusal `rule` is left as it was.
StoppingRefusal chooseStoppingRule(bool normalised, std::optional<double> tolerance,
                                   std::optional<double> meansTolerance, StoppingRule& rule);

// L = total / rows: the mean log-likelihood per row, a true division.
double meanLogLikelihood(double total, double rows) noexcept;

// Whether the likelihood rule stops after an iteration: |current - previous| < tolerance.
bool likelihoodSettled(double previous, double current, double tolerance) noexcept;

}  // namespace mixfit
