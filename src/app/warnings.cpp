/*
 * Puts warnings on standard error, all through one helper that adds the common prefix. Some
 * functions test the facts themselves and return silently when there is nothing to say, some print
 * an optional text composed in the model code, and some print unconditionally because the caller
 * has already decided. SlowFitWatch alone keeps state between calls: observe() takes each
 * iteration's change and tells when a warning is due, and warn() then prints from what observe()
 * stored.
 */
#include "app/warnings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "model/fit_guard.hpp"
#include "model/counted.hpp"

namespace mixfit {
namespace {

// The text is passed as an argument and not as the format, so a percent sign in a file name prints
// as it stands.
void warn(const std::string& text) {
  std::fprintf(stderr, "mixfit: warning: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

void explainUnreadable(const std::string& fileName, const ReadFailure& failure) {
  if (!failure.opened) {
    warn(fileName + ": cannot open it (" + std::strerror(failure.error) +
         "): check the name, and that you may read it");
    return;
  }
  // An error of 0 means there is no system reason to quote, so a fixed phrase takes its place.
  warn(fileName + ": cannot read it (" +
       (failure.error != 0 ? std::strerror(failure.error) : "read failed") +
       "): give a readable text file");
}

void warnAboutFirstLine(const std::string& inputFileName, const TrainingFileFacts& facts) {
  const FirstLine& line = facts.firstLine;
  if (!facts.regular || !line.hasStrayBlanks()) return;
  std::vector<std::string> found;
  if (line.tab) found.push_back("a tab");
  if (line.doubleSpace) found.push_back("two spaces in a row");
  if (line.leadingSpace) found.push_back("a space at its start");
  if (line.trailingSpace()) found.push_back("a space at its end");
  std::string what;
  for (std::size_t index = 0; index < found.size(); ++index) {
    // Joins the findings as a sentence would: three become "a tab, two spaces in a row and a space
    // at its end", two are joined by "and" alone.
    if (index > 0) what += index + 1 == found.size() ? " and " : ", ";
    what += found[index];
  }
  warn(inputFileName + ":1: the first line holds " + what + ", so its " +
       std::to_string(line.spaces) + " spaces give the dimension " +
       std::to_string(line.rowLength()) +
       ", which may not be what was meant: separate its values by single spaces");
}

// Finds identical rows by sorting row indices by the rows' values, which puts equal rows side by
// side, so that only neighbours need comparing instead of every pair. The model must still hold
// its starting means, since the message speaks of them as rows of the input file.
void warnAboutStartingMeans(const std::string& inputFileName, const GaussianMixture& model) {
  // A negative count becomes 0 here; cast directly, it would turn into a huge size for the vector
  // below.
  const auto k = static_cast<std::size_t>(model.clusterCount > 0 ? model.clusterCount : 0);
  const std::size_t d = model.means.width();
  std::vector<std::size_t> order(k);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto rowLess = [&](std::size_t a, std::size_t b) {
    const DataRow left = model.means[a], right = model.means[b];
    for (std::size_t i = 0; i < d; ++i) {
      if (left[i] != right[i]) return left[i] < right[i];
    }
    // Equal rows are ordered by index, which makes the sorted order, and with it the pairs found,
    // the same on every run.
    return a < b;
  };
  std::sort(order.begin(), order.end(), rowLess);
  std::size_t first = 0, second = 0, pairs = 0;
  for (std::size_t index = 1; index < k; ++index) {
    const DataRow left = model.means[order[index - 1]], right = model.means[order[index]];
    if (!std::equal(left.begin(), left.end(), right.begin())) continue;
    const std::size_t a = std::min(order[index - 1], order[index]);
    const std::size_t b = std::max(order[index - 1], order[index]);
    // Keeps the pair that comes first in the file, not first in sorted order. Equal rows at
    // indices 0, 4 and 7 give the neighbours (0, 4) and (4, 7): the message names rows 1 and 5 and
    // adds "1 more".
    if (pairs == 0 || a < first || (a == first && b < second)) {
      first = a;
      second = b;
    }
    ++pairs;
  }
  if (pairs == 0) return;
  std::string others = pairs > 1 ? " (and " + std::to_string(pairs - 1) + " more such pairs)" : "";
  warn(inputFileName + ": rows " + std::to_string(first + 1) + " and " +
       std::to_string(second + 1) + " are identical" + others + ", and the first " +
       std::to_string(k) + " rows are the starting means: equal starting means give components " +
       "that stay equal for the whole fit; put one row of each cluster first");
}

void warnAboutEqualComponents(const std::string& inputFileName, const GaussianMixture& model,
                              const StartingMeans& startingMeans) {
  warnAboutEqualComponents(inputFileName, FittedComponents{model.means, model.variances, 1},
                           startingMeans, nullptr);
}

void warnAboutEqualComponents(const std::string& inputFileName, const FittedComponents& fitted,
                              const StartingMeans& startingMeans, const char* remedies) {
  // An empty optional means there is nothing to warn about. The overload above ends here too, with
  // null remedies.
  if (const auto text = equalComponentsWarning(inputFileName, fitted, startingMeans, remedies)) {
    warn(*text);
  }
}

void warnAboutSmallComponents(const std::string& inputFileName,
                              const std::vector<double>& weights, std::size_t usedRows,
                              const char* remedies) {
  if (const auto text = smallComponentsWarning(inputFileName, weights, usedRows, remedies)) {
    warn(*text);
  }
}

void warnAboutUnconvergedChoice(const std::string& inputFileName, std::size_t iterations,
                                const std::string& limitName) {
  warn(inputFileName + ": the chosen fit had not converged when " + limitName + " ended it after " +
       counted(iterations, "iteration", "iterations") +
       ": it won as it stood; allow more iterations to let every fit converge");
}

// Makes no test of its own: call it only when the chosen k was the largest tried. With --select-k
// 8 and clusterCount 5, that is 5.
void warnAboutLargestK(const std::string& inputFileName, std::size_t largest,
                       std::size_t selectK, std::int32_t clusterCount) {
  warn(inputFileName + ": the lowest BIC came at k = " + std::to_string(largest) +
       ", the largest tried (the smaller of --select-k " + std::to_string(selectK) +
       " and clusterCount " + std::to_string(clusterCount) +
       "): more components may fit better; raise both to try more");
}

void warnAboutMeansTooLargeToConverge(const std::string& inputFileName,
                                      const GaussianMixture& model, std::size_t iteration,
                                      double change) {
  const double lastPlace = lastPlaceOfMeans(model.means);
  // Written as a negation so that a NaN on either side also returns without a warning.
  if (!(lastPlace >= model.epsilon)) return;
  char numbers[256];
  std::snprintf(numbers, sizeof numbers,
                "the means still move by %.3g per iteration, and they are so large that one unit "
                "in their last place adds up to %.3g, above the threshold %g",
                change, lastPlace, model.epsilon);
  warn(inputFileName + ": after " + counted(iteration, "iteration", "iterations") + " " + numbers +
       ": rounding alone may keep the fit from ever converging; shift the data toward zero, or " +
       "bound the fit with MIXFIT_MAX_ITERATIONS");
}

// The likelihood flag changes only the wording in warn(); observe() treats both kinds of change
// alike.
SlowFitWatch::SlowFitWatch(std::string inputFileName, double epsilon, bool likelihood)
    : inputFileName_(std::move(inputFileName)), epsilon_(epsilon), likelihood_(likelihood) {}

// Call it once for every iteration, in order and counting from 1. The early look and the later
// warnings are matched by equality, so a skipped number loses its warning, and smallestIteration_
// at 0 stands for "no change seen yet".
bool SlowFitWatch::observe(std::size_t iteration, double change) {
  iteration_ = iteration;
  change_ = change;
  if (smallestIteration_ == 0 || change < smallest_) {
    smallest_ = change;
    smallestIteration_ = iteration;
  }
  // Must follow the update above, so that the change of this very iteration is included.
  if (iteration == kEarlyLook / 2) smallestAtHalf_ = smallest_;
  // Cleared on each call, so that a warning at 100,000 iterations or later does not repeat the
  // sentence about the pace.
  early_ = false;
  // The first condition keeps zero out of the division below; the second skips the forecast when
  // the threshold has already been passed.
  if (iteration == kEarlyLook && smallestAtHalf_ > 0.0 && smallest_ >= epsilon_) {
    // The pace per iteration of the smallest change since iteration kEarlyLook / 2, carried on.
    const double pace = std::log(smallest_ / smallestAtHalf_) / static_cast<double>(kEarlyLook / 2);
    // Assumes a geometric fall. From 1e-2 at iteration 2,500 to 1e-3 at 5,000, a threshold of 1e-6
    // needs three more factors of ten, so 7,500 iterations: within the 95,000 left, no warning.
    // From 1e-2 to 9.9e-3 it would need over two million, and the warning is due. No fall at all
    // counts as infinitely many.
    const double needed = pace < 0.0 ? std::log(epsilon_ / smallest_) / pace : HUGE_VAL;
    early_ = !(needed <= static_cast<double>(kFirstWarning - kEarlyLook));
    return early_;
  }
  if (iteration != nextWarning_) return false;
  // Where tenfold would overflow, 0 ends the series, since no iteration counted from 1 equals it.
  nextWarning_ = iteration <= SIZE_MAX / 10 ? iteration * 10 : 0;
  return true;
}

// Describes the latest observe() call, so call it before observing another iteration.
void SlowFitWatch::warn() const {
  char numbers[320];
  std::snprintf(numbers, sizeof numbers,
                "%s by %.3g in the last one, and by %.3g at the least (in iteration "
                "%zu), against the threshold %g",
                likelihood_ ? "the mean log-likelihood per row changed" : "the means moved",
                change_, smallest_, smallestIteration_, epsilon_);
  std::string text = inputFileName_ + ": the fit has not converged after " +
                     counted(iteration_, "iteration", "iterations") + ": " + numbers;
  if (early_) {
    text += "; at the pace of the last " + std::to_string(kEarlyLook / 2) +
            " iterations it would not fall below the threshold by iteration " +
            std::to_string(kFirstWarning);
  }
  // The qualification is needed: a plain warn would find this member function instead of the
  // helper.
  mixfit::warn(text + ": the fit may never converge, and it goes on; MIXFIT_MAX_ITERATIONS=N " +
               "bounds it to N iterations");
}

void warnAboutTestLayout(const std::string& testFileName, std::int32_t dimension,
                         const TestLineTally& lines) {
  if (dimension < 1) return;
  const std::string perRecord = std::to_string(dimension) + " numbers and a label";
  // With dimension 2 a record is three tokens, so from the lines "1 2" and "3 4" the 3 would be
  // read as a label.
  if (lines.oneShortLines > 0 && lines.recordLines == 0 && lines.otherLines == 0) {
    warn(testFileName + ": every line holds " + std::to_string(dimension) +
         (dimension == 1 ? " number" : " numbers") + " and no label, so numbers were read as " +
         "labels: the label column seems missing (each record is " + perRecord + ")");
  } else if (lines.recordLines > 0 && lines.firstOtherLine != 0 &&
             lines.oneShortLines + lines.otherLines < lines.recordLines) {
    // Reached only when the odd lines are fewer than the proper ones: 2 against 50 warns, 3
    // against 3 stays silent, as neither layout is then the usual one.
    warn(testFileName + ":" + std::to_string(lines.firstOtherLine) + ": this line holds " +
         counted(lines.firstOtherTokens, "token", "tokens") + " where the others hold " + perRecord +
         ", so records run across lines: a label seems missing");
  }
}

}  // namespace mixfit
