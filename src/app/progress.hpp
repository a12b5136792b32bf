#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/warnings.hpp"
#include "model/gaussian_mixture.hpp"

namespace mixfit {

// Progress for a person watching: shown on standard error, and only when it is a terminal, so
// that files and pipes that collect a run's messages never hold any of it.

// While it lives, shows the share of a large regular file read so far, from the bytes the
// process has read (so the readers need not report it). Clears its line when it ends.
class ReadProgress {
public:
  explicit ReadProgress(const std::string& fileName);
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;
  ~ReadProgress();

private:
  std::jthread watcher_;
};

// While training runs, one line rewritten in place with the iteration, the means' change and the
// time so far; summarize() then shows the fitted mixture. On any standard error, a fit still
// running after 10,000 iterations with means too large to meet the threshold gets a warning.
class FitProgress {
public:
  FitProgress(GaussianMixture& model, std::string inputFileName);
  FitProgress(const FitProgress&) = delete;
  FitProgress& operator=(const FitProgress&) = delete;
  ~FitProgress();

  // Stops watching and clears the progress line.
  void end();
  // The iterations, the time and, per component, its weight, variance and first coordinates.
  void summarize() const;

private:
  GaussianMixture& model_;
  std::string inputFileName_;
  SlowFitWatch slowFit_;
  bool shown_;
  bool drawn_ = false;
  std::size_t iterations_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_;
  double seconds_ = 0.0;
};

// The same for the fits of the model options, one after another (restarts, the choice of k):
// while each runs, the line names it (k and restart, when there are several) with its iteration,
// the means' change and the time; on any standard error, each fit's slow-fit warnings.
// summarize() then shows the chosen fit.
class SearchProgress {
public:
  // `labelled`: several fits will run, so each line names its fit.
  // `likelihood`: the fits stop by the change of the mean log-likelihood per row (--tol), whose
  // change the line and the warnings then show, against the threshold `epsilon`.
  SearchProgress(std::string inputFileName, double epsilon, bool likelihood, bool labelled);
  SearchProgress(const SearchProgress&) = delete;
  SearchProgress& operator=(const SearchProgress&) = delete;
  ~SearchProgress();

  // A new fit starts: its iterations count afresh, and so does its slow-fit watch.
  void startFit(std::size_t k, std::size_t restart);
  // After every iteration that does not end the current fit.
  void observe(std::size_t iteration, double change);
  // Stops drawing and clears the line.
  void end();
  // The chosen fit: its iterations, the whole time and, per component, its weight, variances
  // (`variancesPerComponent` each) and first coordinates.
  void summarize(const std::string& which, std::size_t iterations, const RowTable& means,
                 const std::vector<double>& variances, const std::vector<double>& weights) const;

private:
  std::string inputFileName_;
  double epsilon_;
  bool likelihood_;
  bool labelled_;
  bool shown_;
  bool drawn_ = false;
  std::string label_;
  std::optional<SlowFitWatch> slowFit_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_;
  double seconds_ = 0.0;
};

}  // namespace mixfit
