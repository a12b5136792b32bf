/*
 * Shows live progress on standard error while a file is read and while a fit runs, and prints the
 * closing summary. Each class keeps overwriting one line, at most once per kRedrawInterval and
 * only when standard error is a terminal; the fit classes give their warnings without a terminal
 * as well. ReadProgress samples from its own thread, while the two fit classes draw from within
 * the iteration callbacks. Their end() clears the line and fixes the elapsed time, so it has to
 * come before summarize().
 */
#include "app/progress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <utility>

#include "app/warnings.hpp"
#include "model/counted.hpp"

namespace mixfit {
namespace {

using Clock = std::chrono::steady_clock;

// Files below this size are read before a person could read a share.
constexpr long long kLargeFile = 64LL << 20;
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

bool errorsGoToTerminal() { return ::isatty(STDERR_FILENO) == 1; }

// The bytes this process has read so far, all descriptors together; -1 when unknown.
long long bytesReadByProcess() {
  // The file has lines of a key and a number, such as rchar: 1234. Where it cannot be opened the
  // loop body never runs and the result is -1.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// Returns to the first column and erases from there, so that the next text does not land behind
// leftovers.
void clearLine() { std::fputs("\r\033[K", stderr); }

}  // namespace

ReadProgress::ReadProgress(const std::string& fileName) {
  struct stat info {};
  if (!errorsGoToTerminal() || ::stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size < kLargeFile) {
    return;
  }
  // The count covers the whole process, so what was read before this point is subtracted from each
  // later sample.
  const long long start = bytesReadByProcess();
  if (start < 0) return;
  const long long size = info.st_size;
  // The name and the numbers are captured by value because the thread goes on after the
  // constructor has returned.
  watcher_ = std::jthread([fileName, start, size](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    bool drawn = false;
    std::unique_lock lock(mutex);
    for (;;) {
      // The predicate is never true, so the wait ends with the interval, or at once on a stop
      // request. A read shorter than one interval therefore draws nothing.
      wake.wait_for(lock, stop, kRedrawInterval, [] { return false; });
      if (stop.stop_requested()) break;
      const long long read = bytesReadByProcess() - start;
      int percent = static_cast<int>(100.0 * static_cast<double>(read) / static_cast<double>(size));
      // Other reads of the process count too, so the share can pass 100 before the file is done,
      // and a failed sample can make it negative. With 50 of 200 MiB read it shows 25%.
      if (percent > 99) percent = 99;
      if (percent < 0) percent = 0;
      std::fprintf(stderr, "\r\033[Kmixfit: reading %s: %d%%", fileName.c_str(), percent);
      drawn = true;
    }
    if (drawn) clearLine();
  });
}

ReadProgress::~ReadProgress() = default;  // the jthread asks its watcher to stop and joins it

FitProgress::FitProgress(GaussianMixture& model, std::string inputFileName)
    : model_(model),
      inputFileName_(std::move(inputFileName)),
      slowFit_(inputFileName_, model.epsilon),
      shown_(errorsGoToTerminal()),
      start_(Clock::now()),
      lastDrawn_(start_) {
  // The observer holds this, so the object must stay at its address and the model must outlive it;
  // end() takes the observer out again.
  model_.setIterationObserver([this](std::size_t iteration, double change) {
    iterations_ = iteration;
    if (iteration == kLongFitIterations) {
      // A warning must start on an empty line; drawn_ then records that nothing is left to clear.
      if (drawn_) clearLine();
      drawn_ = false;
      warnAboutMeansTooLargeToConverge(inputFileName_, model_, iteration, change);
    }
    if (slowFit_.observe(iteration, change)) {
      if (drawn_) clearLine();
      drawn_ = false;
      slowFit_.warn();
    }
    if (!shown_) return;
    const auto now = Clock::now();
    // lastDrawn_ starts at the construction time, so a fit shorter than the interval draws
    // nothing.
    if (now - lastDrawn_ < kRedrawInterval) return;
    lastDrawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\r\033[Kmixfit: iteration %zu, the means moved by %.3g, %.1f s",
                 iteration, change, seconds);
    drawn_ = true;
  });
}

FitProgress::~FitProgress() { end(); }

void FitProgress::end() {
  model_.setIterationObserver({});
  if (!shown_) return;
  // Once a time is recorded, a later call, such as the one from the destructor, leaves it alone.
  if (seconds_ == 0.0) seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
  if (drawn_) clearLine();
  drawn_ = false;
}

void FitProgress::summarize() const {
  if (!shown_) return;
  // The watcher sees every iteration but the one that ended training.
  const std::size_t iterations = iterations_ + 1;
  std::fprintf(stderr, "mixfit: the fit converged in %zu %s (%.2f s):\n", iterations,
               iterations == 1 ? "iteration" : "iterations", seconds_);
  // A mean of width 6 prints its first four coordinates and then an ellipsis.
  constexpr std::size_t kShownCoordinates = 4;
  const std::size_t d = model_.means.width();
  for (std::size_t c = 0; c < model_.weights.size(); ++c) {
    std::fprintf(stderr, "  component %zu: weight %.4g, variance %.4g, mean (", c,
                 model_.weights[c], model_.variances[c]);
    const DataRow mean = model_.means[c];
    for (std::size_t i = 0; i < d && i < kShownCoordinates; ++i) {
      std::fprintf(stderr, i == 0 ? "%.4g" : ", %.4g", mean[i]);
    }
    std::fputs(d > kShownCoordinates ? ", ...)\n" : ")\n", stderr);
  }
}

SearchProgress::SearchProgress(std::string inputFileName, double epsilon, bool likelihood,
                               bool labelled)
    : inputFileName_(std::move(inputFileName)),
      epsilon_(epsilon),
      likelihood_(likelihood),
      labelled_(labelled),
      shown_(errorsGoToTerminal()),
      start_(Clock::now()),
      lastDrawn_(start_) {}

SearchProgress::~SearchProgress() { end(); }

void SearchProgress::startFit(std::size_t k, std::size_t restart) {
  label_ = labelled_ ? "k " + std::to_string(k) + ", restart " + std::to_string(restart) + ": "
                     : std::string();
  // Each fit gets a new watch, so that nothing seen in the previous one counts. Its name drops the
  // last two characters of the label, the colon and the blank: data.txt (k 3, restart 2).
  slowFit_.emplace(labelled_ ? inputFileName_ + " (" + label_.substr(0, label_.size() - 2) + ")"
                             : inputFileName_,
                   epsilon_, likelihood_);
}

void SearchProgress::observe(std::size_t iteration, double change) {
  // Before the first startFit there is no watch, and only the live line is drawn.
  if (slowFit_ && slowFit_->observe(iteration, change)) {
    if (drawn_) clearLine();
    drawn_ = false;
    slowFit_->warn();
  }
  if (!shown_) return;
  const auto now = Clock::now();
  if (now - lastDrawn_ < kRedrawInterval) return;
  lastDrawn_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  if (likelihood_ && !std::isfinite(change)) {  // iteration 1 has no change of the likelihood
    std::fprintf(stderr, "\r\033[Kmixfit: %siteration %zu, %.1f s", label_.c_str(), iteration,
                 seconds);
  } else {
    std::fprintf(stderr, "\r\033[Kmixfit: %siteration %zu, %s by %.3g, %.1f s", label_.c_str(),
                 iteration,
                 likelihood_ ? "the mean log-likelihood per row changed" : "the means moved",
                 change, seconds);
  }
  drawn_ = true;
}

void SearchProgress::end() {
  if (!shown_) return;
  // start_ is set once, at construction, so the time covers all fits of the search together.
  if (seconds_ == 0.0) seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
  if (drawn_) clearLine();
  drawn_ = false;
}

void SearchProgress::summarize(const std::string& which, std::size_t iterations,
                               const RowTable& means, const std::vector<double>& variances,
                               const std::vector<double>& weights) const {
  if (!shown_) return;
  std::fprintf(stderr, "mixfit: %s converged in %s (%.2f s%s):\n", which.c_str(),
               counted(iterations, "iteration", "iterations").c_str(), seconds_,
               labelled_ ? " for every fit" : "");
  constexpr std::size_t kShownCoordinates = 4;
  const std::size_t d = means.width();
  const std::size_t k = weights.size();
  const std::size_t perComponent = k == 0 ? 1 : variances.size() / k;
  for (std::size_t c = 0; c < k; ++c) {
    std::fprintf(stderr, "  component %zu: weight %.4g, ", c, weights[c]);
    if (perComponent == 1) {
      std::fprintf(stderr, "variance %.4g", variances[c]);
    } else {
      std::fputs("variances (", stderr);
      for (std::size_t i = 0; i < perComponent && i < kShownCoordinates; ++i) {
        // The variances lie component by component: with three each, component 1 prints entries 3,
        // 4 and 5.
        std::fprintf(stderr, i == 0 ? "%.4g" : ", %.4g", variances[c * perComponent + i]);
      }
      std::fputs(perComponent > kShownCoordinates ? ", ...)" : ")", stderr);
    }
    std::fputs(", mean (", stderr);
    const DataRow mean = means[c];
    for (std::size_t i = 0; i < d && i < kShownCoordinates; ++i) {
      std::fprintf(stderr, i == 0 ? "%.4g" : ", %.4g", mean[i]);
    }
    std::fputs(d > kShownCoordinates ? ", ...)\n" : ")\n", stderr);
  }
}

}  // namespace mixfit
