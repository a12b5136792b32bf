#pragma once
// The texts of the warnings after a fit, for any caller: the program prints them on standard
// error after "mixfit: warning: ", the Python module raises them as warnings.warn. Each names
// `inputFileName` first and ends with what to do.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/fit_search.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/tables.hpp"

namespace mixfit {

// The means a fit started from, row after row.
struct StartingMeans {
  explicit StartingMeans(const GaussianMixture& model);
  explicit StartingMeans(const RowTable& means);
  std::size_t rows = 0, width = 0;
  std::vector<double> values;  // row after row
};

// The fitted components of any model: k rows of means and variancesPerComponent variances per
// component (1: one for all coordinates; the dimension: one per coordinate).
struct FittedComponents {
  const RowTable& means;
  const std::vector<double>& variances;
  std::size_t variancesPerComponent;
};

// What the merge warning suggests when the model itself merged well-separated starting rows:
// besides scaling and fewer components, a normalised model from spread-out starts.
inline constexpr const char* kRemediesForMergedClusters =
    "scale the coordinates to similar ranges, or ask for fewer components; or fit a normalised "
    "model from spread-out starts: --covariance spherical --init kmeans++ (and --select-k to "
    "choose the number)";

// Components whose means ended up under 0.001 standard deviations apart with variances within
// 0.1%, and how many distinct components the fit found; none when every component is distinct.
// `startingMeans` tells the two causes apart: merged components that started from rows lying at
// least a final standard deviation apart, pair by pair, were merged by the model's wide
// components, which row order cannot mend; otherwise some of them started in the same cluster.
// With `remedies`, the text ends with them; without, with the default model's advice.
std::optional<std::string> equalComponentsWarning(const std::string& inputFileName,
                                                  const FittedComponents& fitted,
                                                  const StartingMeans& startingMeans,
                                                  const char* remedies);

// Components whose weight ended below one row's share (1 / usedRows), and `remedies`; none
// when there are none.
std::optional<std::string> smallComponentsWarning(const std::string& inputFileName,
                                                  const std::vector<double>& weights,
                                                  std::size_t usedRows, const char* remedies);

// What the warnings after a fit of the model options suggest, by its start.
const char* remediesForStart(StartKind start) noexcept;

}  // namespace mixfit
