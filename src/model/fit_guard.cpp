/*
 * Ends a fit whose parameters repeat or that reaches its iteration limit, by throwing an error
 * that says which. The first call of afterIteration saves a snapshot; later calls compare the new
 * parameters with it, then throw or, when its window is used up, move it forward. The snapshot is
 * one flat buffer of means, variances and weights, so save and matchesSaved must agree on that
 * order. Iterations have to be numbered from 1, since a saved iteration of 0 stands for no
 * snapshot.
 */
#include "model/fit_guard.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "model/mixfit_error.hpp"
#include "model/counted.hpp"

namespace mixfit {
namespace {

std::string shortNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

}  // namespace

double lastPlaceOfMeans(const RowTable& means) {
  double total = 0.0;
  const double* values = means.data();
  const std::size_t count = means.rowCount() * means.width();
  for (std::size_t index = 0; index < count; ++index) {
    // The magnitude is taken first so that the step leads away from zero: for -1.0 it gives 2^-52,
    // where stepping up from -1.0 itself would give half that. An infinite mean makes the total
    // not a number.
    const double magnitude = std::fabs(values[index]);
    total += std::nextafter(magnitude, HUGE_VAL) - magnitude;
  }
  return total;
}

FitGuard::FitGuard(std::size_t iterationLimit, double epsilon, FitGuardWording wording)
    : iterationLimit_(iterationLimit), epsilon_(epsilon), wording_(std::move(wording)) {}

void FitGuard::save(std::size_t iteration, const RowTable& means,
                    std::span<const double> variances, std::span<const double> weights) {
  const std::size_t meanValues = means.rowCount() * means.width();
  savedState_.resize(meanValues + variances.size() + weights.size());
  double* out = savedState_.data();
  // An empty table or span may have a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (meanValues > 0) std::memcpy(out, means.data(), meanValues * sizeof(double));
  out += meanValues;
  if (!variances.empty()) std::memcpy(out, variances.data(), variances.size() * sizeof(double));
  out += variances.size();
  if (!weights.empty()) std::memcpy(out, weights.data(), weights.size() * sizeof(double));
  savedIteration_ = iteration;
  // Opposite extremes, so that the next finite change sets both. The saved iteration's own change
  // is left out, as it belongs to the step that led here.
  smallestChange_ = HUGE_VAL;
  largestChange_ = 0.0;
}

// Bit for bit: the next iteration is a function of the bits, whatever they mean as numbers.
bool FitGuard::matchesSaved(const RowTable& means, std::span<const double> variances,
                            std::span<const double> weights) const {
  const std::size_t meanValues = means.rowCount() * means.width();
  if (savedState_.size() != meanValues + variances.size() + weights.size()) return false;
  const double* saved = savedState_.data();
  if (meanValues > 0 && std::memcmp(saved, means.data(), meanValues * sizeof(double)) != 0) {
    return false;
  }
  saved += meanValues;
  if (!variances.empty() &&
      std::memcmp(saved, variances.data(), variances.size() * sizeof(double)) != 0) {
    return false;
  }
  saved += variances.size();
  return weights.empty() || std::memcmp(saved, weights.data(), weights.size() * sizeof(double)) == 0;
}

void FitGuard::afterIteration(std::size_t iteration, double change, const RowTable& means,
                              std::span<const double> variances,
                              std::span<const double> weights) {
  if (savedIteration_ == 0) {
    save(iteration, means, variances, weights);
  } else {
    if (change < smallestChange_) smallestChange_ = change;
    if (change > largestChange_) largestChange_ = change;
    if (matchesSaved(means, variances, weights)) {
      // Each state since the save has been compared, so the first match gives the shortest period;
      // 1 means that an iteration gave back its own input.
      const std::size_t period = iteration - savedIteration_;
      std::string message = "the fit does not converge: the parameters after iteration " +
                            std::to_string(iteration) + " repeat those after iteration " +
                            std::to_string(savedIteration_) + ", so it would cycle every " +
                            std::to_string(period) + (period == 1 ? " iteration" : " iterations") +
                            (wording_.likelihoodChange
                                 ? " for ever with the mean log-likelihood per row changing by "
                                 : " for ever with the means moving by ");
      message += smallestChange_ == largestChange_
                     ? shortNumber(largestChange_)
                     : shortNumber(smallestChange_) + " to " + shortNumber(largestChange_);
      message += " per iteration, never below " + shortNumber(epsilon_);
      const double lastPlace = lastPlaceOfMeans(means);
      // Two coordinates of 1e16 each have a gap of 2 to the next number, so the total of 4 exceeds
      // a threshold of 0.001 and the hint is added.
      if (!wording_.likelihoodChange && lastPlace >= epsilon_) {
        message += "; the means are so large that one unit in their last place adds up to " +
                   shortNumber(lastPlace) + ": shift the data toward zero";
      }
      throw MixfitError(message, kExitDataError);
    }
    // Saves fall at iterations 1, 2, 4, 8 and so on. A cycle of period 3 is missed from the save
    // at 2, whose window ends at 4, and found at 7 from the save at 4. Saving must follow the
    // comparison, or a state would match itself.
    if (iteration - savedIteration_ == window_) {
      window_ *= 2;
      save(iteration, means, variances, weights);
    }
  }
  if (iterationLimit_ != 0 && iteration >= iterationLimit_) {
    std::string message = "the fit did not converge in " +
                          counted(iterationLimit_, "iteration", "iterations") + " (" +
                          wording_.limitName + ")";
    if (!wording_.likelihoodChange) {
      message += ": the means still moved by " + shortNumber(change) + " in the last one";
    } else if (std::isfinite(change)) {
      message += ": the mean log-likelihood per row still changed by " + shortNumber(change) +
                 " in the last one";
    }
    throw MixfitError(message, kExitDataError);
  }
}

}  // namespace mixfit
