#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "model/tables.hpp"

namespace mixfit {

// One unit in the last place of every mean coordinate, added up: the smallest movement the
// means can make when each coordinate moves at all. At or above the fit's threshold, rounding
// alone keeps the fit from meeting it unless the means stop moving exactly.
double lastPlaceOfMeans(const RowTable& means);

// Watches a fit between iterations and ends the ones that would never end.
//
// The parameters at the end of an iteration (means, variances, weights) determine every later
// iteration, so when they repeat an earlier state bit for bit the fit is in a cycle and can never
// meet its threshold. The guard finds such a repeat with constant memory by Brent's method: it
// keeps the state of one earlier iteration, moved forward to the current one whenever the
// distance reaches the next power of two, and compares every later state with it. It only
// compares: a fit that converges is not changed in any bit.
// How the messages name what the fit compares with its threshold and where its limit was set.
struct FitGuardWording {
  // The `change` given to afterIteration: the means' movement (false) or the change of the
  // mean log-likelihood per row (true).
  bool likelihoodChange = false;
  // The setting that gave the iteration limit.
  std::string limitName = "MIXFIT_MAX_ITERATIONS";
};

class FitGuard {
public:
  // `iterationLimit` 0: no limit. `epsilon`: the fit's threshold, named in the messages.
  FitGuard(std::size_t iterationLimit, double epsilon, FitGuardWording wording = {});

  // Called after every iteration that did not end training, with the parameters the next
  // iteration starts from. Throws MixfitError (exit status 1) when they repeat an earlier
  // iteration's, naming the iterations, the period and the means' movement, or when
  // `iteration` reaches the limit.
  void afterIteration(std::size_t iteration, double change, const RowTable& means,
                      std::span<const double> variances, std::span<const double> weights);

private:
  void save(std::size_t iteration, const RowTable& means, std::span<const double> variances,
            std::span<const double> weights);
  bool matchesSaved(const RowTable& means, std::span<const double> variances,
                    std::span<const double> weights) const;

  std::size_t iterationLimit_;
  double epsilon_;
  FitGuardWording wording_;
  std::vector<double> savedState_;
  std::size_t savedIteration_ = 0;
  std::size_t window_ = 1;
  // The smallest and largest change since the saved state: over one period once a repeat is found.
  double smallestChange_ = 0.0;
  double largestChange_ = 0.0;
};

}  // namespace mixfit
