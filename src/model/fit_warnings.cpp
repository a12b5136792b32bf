/*
 * Builds the texts of two warnings from the finished parameters of a fit; nothing here changes the
 * fit, and an empty result means there is nothing to report. The first groups components that
 * ended practically equal, then measures how far apart the starting rows of each group lay, to
 * choose which explanation to append. The second compares each final weight with the share of a
 * single row. Both comparisons of components handle one variance per component as well as one per
 * coordinate.
 */
#include "model/fit_warnings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mixfit {
namespace {

// Components whose means lie closer than this many standard deviations apart, and whose
// variances agree within this share, give every row practically the same density: the fit
// found one component there, however many it was asked for. Distinct clusters lie about a
// standard deviation apart or more, so the margin is wide.
constexpr double kSameComponent = 1e-3;

// The separator goes in front of each member but the first, so {0, 2, 5} gives "0, 2 and 5" and
// {0, 2} gives "0 and 2".
std::string joinComponents(const std::vector<std::size_t>& members) {
  std::string text;
  for (std::size_t index = 0; index < members.size(); ++index) {
    if (index > 0) text += index + 1 == members.size() ? " and " : ", ";
    text += std::to_string(members[index]);
  }
  return text;
}

// Component c's variance of coordinate i: its one variance, or the coordinate's own.
double varianceOf(const FittedComponents& fitted, std::size_t c, std::size_t i) {
  // The variances lie component after component: with 3 per component, c = 2 and i = 1 read entry
  // 7; with one per component the entry is c, whatever i is.
  return fitted.variances[c * fitted.variancesPerComponent +
                          (fitted.variancesPerComponent > 1 ? i : 0)];
}

// The squared distance of two rows of d values divided by the variances (one for all
// coordinates: the squared distance over it, as the default model's warnings always formed it).
double squaredDeviations(const FittedComponents& fitted, std::size_t a, std::size_t b,
                         const double* left, const double* right) {
  const std::size_t d = fitted.means.width();
  if (fitted.variancesPerComponent == 1) {
    // The larger variance gives the smaller quotient, so two rows count as far apart only when
    // they are so for the wider component too. Rows 2 apart under variances 1 and 4 give 4 / 4 =
    // 1.
    const double variance = std::max(fitted.variances[a], fitted.variances[b]);
    double squaredDistance = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double difference = left[i] - right[i];
      squaredDistance += difference * difference;
    }
    return squaredDistance / variance;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < d; ++i) {
    const double variance = std::max(varianceOf(fitted, a, i), varianceOf(fitted, b, i));
    const double difference = left[i] - right[i];
    sum += difference * difference / variance;
  }
  return sum;
}

bool nearlySameComponent(const FittedComponents& fitted, std::size_t a, std::size_t b) {
  // Every variance within the share, and the means closer than kSameComponent deviations (in
  // each coordinate's larger variance).
  if (fitted.variancesPerComponent == 1) {
    const double varianceA = fitted.variances[a], varianceB = fitted.variances[b];
    const double largerVariance = std::max(varianceA, varianceB);
    // The share is relative to the larger variance: 2.0 and 2.001 differ by 0.001, within the
    // allowed 0.002001, and pass.
    if (std::fabs(varianceA - varianceB) > kSameComponent * largerVariance) return false;
    double squaredDistance = 0.0;
    for (std::size_t i = 0; i < fitted.means.width(); ++i) {
      const double difference = fitted.means[a][i] - fitted.means[b][i];
      squaredDistance += difference * difference;
    }
    // Both sides are squared, which spares a root, and the variance multiplies rather than
    // divides, so equal means with zero variances still match (0 <= 0).
    return squaredDistance <= kSameComponent * kSameComponent * largerVariance;
  }
  double standardisedDistance = 0.0;
  for (std::size_t i = 0; i < fitted.means.width(); ++i) {
    const double varianceA = varianceOf(fitted, a, i), varianceB = varianceOf(fitted, b, i);
    const double largerVariance = std::max(varianceA, varianceB);
    // A single coordinate outside the share is enough to keep the two components distinct.
    if (std::fabs(varianceA - varianceB) > kSameComponent * largerVariance) return false;
    const double difference = fitted.means[a][i] - fitted.means[b][i];
    standardisedDistance += difference * difference / largerVariance;
  }
  return standardisedDistance <= kSameComponent * kSameComponent;
}

}  // namespace

StartingMeans::StartingMeans(const GaussianMixture& model) : StartingMeans(model.means) {}

// The values are copied, so they still hold the start after training has changed the model's
// means. `values` is built from `rows` and `width`, which must therefore stay declared before it.
StartingMeans::StartingMeans(const RowTable& means)
    : rows(means.rowCount()),
      width(means.width()),
      values(means.data(), means.data() + rows * width) {}

std::optional<std::string> equalComponentsWarning(const std::string& inputFileName,
                                                  const FittedComponents& fitted,
                                                  const StartingMeans& startingMeans,
                                                  const char* remedies) {
  const std::size_t k = fitted.means.rowCount();
  // Each component joins the first earlier group whose first member it matches.
  std::vector<std::vector<std::size_t>> groups;
  // Only a group's first member is compared, so closeness does not chain: with means at 0, 0.0008
  // and 0.0016 deviations, components 0 and 1 share a group and 2 opens its own. Members stay in
  // increasing order.
  for (std::size_t c = 0; c < k; ++c) {
    bool placed = false;
    for (std::size_t g = 0; g < groups.size() && !placed; ++g) {
      if (nearlySameComponent(fitted, c, groups[g].front())) {
        groups[g].push_back(c);
        placed = true;
      }
    }
    if (!placed) groups.push_back({c});
  }
  // As many groups as components means that each stands alone; k = 0 also ends here.
  if (groups.size() == k) return std::nullopt;
  std::string merged;
  // The starting rows are indexed by component number below, so their shape must match the fitted
  // means; otherwise they are not read and the text makes no claim about them.
  bool startedApart = startingMeans.rows == k && startingMeans.width == fitted.means.width();
  double closest = HUGE_VAL;  // the nearest two starting rows of one group, in final deviations
  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    if (!merged.empty()) merged += "; ";
    merged += "components " + joinComponents(group);
    // One pair that started close settles the question for the whole fit, so later groups skip
    // this loop, though their members are still named above.
    for (std::size_t a = 0; a < group.size() && startedApart; ++a) {
      for (std::size_t b = a + 1; b < group.size(); ++b) {
        const std::size_t d = startingMeans.width;
        // The distance is between starting rows but in units of the final variances. Component 3
        // of a table with d = 2 starts at value 6.
        const double deviations = std::sqrt(
            squaredDeviations(fitted, group[a], group[b], &startingMeans.values[group[a] * d],
                              &startingMeans.values[group[b] * d]));
        // The negated test also catches NaN, which equal rows over a zero variance give (0 / 0),
        // and counts it as not apart.
        if (!(deviations >= 1.0)) startedApart = false;
        closest = std::min(closest, deviations);
      }
    }
  }
  std::string text = inputFileName + ": the fit found " + std::to_string(groups.size()) +
                     " distinct " + (groups.size() == 1 ? "component" : "components") + " of " +
                     std::to_string(k) + " (" + merged +
                     " ended with nearly the same mean and variance: means under 0.001 standard " +
                     "deviations apart, variances within 0.1%)";
  // The caller's advice takes precedence, and the starting rows then have no effect on the text.
  if (remedies) {
    text += std::string(": ") + remedies;
  } else if (startedApart) {
    // At least one group has two members here and no pair failed the test, so `closest` is the
    // smallest of the measured distances and at least 1.
    char apart[48];
    std::snprintf(apart, sizeof apart, "%.3g", closest);
    text += ", although they started from rows " + std::string(apart) +
            " or more final standard deviations apart, so that those rows lay in different " +
            "clusters: the model's wide components (one variance for all coordinates, starting " +
            "at the whole data's spread) merged them, which row order does not mend (see " +
            "the note on merged components in mixfit(1)); " + kRemediesForMergedClusters;
  } else {
    text += ": put one row of each cluster first, " + std::string(kRemediesForMergedClusters);
  }
  return text;
}

// Lists the components whose weight is strictly below 1 / usedRows. With 200 rows the bound is
// 0.005: a weight of 0.004 is reported, one of 0.005 is not. `remedies` is appended without a
// check, so unlike in equalComponentsWarning it must not be null.
std::optional<std::string> smallComponentsWarning(const std::string& inputFileName,
                                                  const std::vector<double>& weights,
                                                  std::size_t usedRows, const char* remedies) {
  if (usedRows == 0) return std::nullopt;
  const double oneRow = 1.0 / static_cast<double>(usedRows);
  std::vector<std::size_t> small;
  for (std::size_t c = 0; c < weights.size(); ++c) {
    if (weights[c] < oneRow) small.push_back(c);
  }
  if (small.empty()) return std::nullopt;
  char share[96];
  std::snprintf(share, sizeof share, "less than one row's share (1/%zu = %.3g)", usedRows, oneRow);
  std::string text = inputFileName + ": ";
  // A single component is quoted with its own weight, hence the comma before the share; several
  // are described by the shared bound alone.
  if (small.size() == 1) {
    char weight[48];
    std::snprintf(weight, sizeof weight, "%.3g", weights[small[0]]);
    text += "component " + std::to_string(small[0]) + " ended with weight " + weight + ", ";
  } else {
    text += "components " + joinComponents(small) + " ended with weights ";
  }
  // Components that are not small count as holding rows: one small component of four gives "only 3
  // of 4 components hold rows".
  const std::size_t holding = weights.size() - small.size();
  text += std::string(share) + ": only " + std::to_string(holding) + " of " +
          std::to_string(weights.size()) + " components " + (holding == 1 ? "holds" : "hold") +
          " rows; " + remedies;
  return text;
}

// More restarts help only a start that draws from its seed, since each restart has another seed; a
// fixed start would repeat the same fit, so the advice there is to change the start. Both texts
// are literals, which the caller must not free.
const char* remediesForStart(StartKind start) noexcept {
  return isRandomStart(start)
             ? "try more starts (--restarts 10), or ask for fewer components (--select-k "
               "chooses the number)"
             : "start from spread-out rows (--init kmeans++, with --restarts 10), or ask for "
               "fewer components (--select-k chooses the number)";
}

}  // namespace mixfit
