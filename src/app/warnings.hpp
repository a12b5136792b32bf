#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/data_files.hpp"
#include "io/test_line_tally.hpp"
#include "model/fit_warnings.hpp"
#include "model/gaussian_mixture.hpp"

namespace mixfit {

// Warnings for the person running the program: one line each on standard error, beginning
// "mixfit: warning: ", naming the file and what to do. They never change standard output, the
// result file or the exit status. They take what the readers found while reading: no file is
// looked at again.

// After the read message for a file that could not be opened or read: the system's reason, from
// the open or read that failed.
void explainUnreadable(const std::string& fileName, const ReadFailure& failure);

// The first line of the training file holds a tab, two spaces in a row, or a space at its start
// or end, so that its dimension (its spaces plus one) may not be what was meant. Said of regular
// files only, as it always has been.
void warnAboutFirstLine(const std::string& inputFileName, const TrainingFileFacts& facts);

// Two of the starting means (the first clusterCount rows) are identical: such components stay
// equal for the whole fit.
void warnAboutStartingMeans(const std::string& inputFileName, const GaussianMixture& model);

// After training: components whose means ended up under 0.001 standard deviations apart with
// variances within 0.1%, and how many distinct components the fit found. `startingMeans` (the
// means the fit started from: the first clusterCount rows) tells the two causes apart: merged
// components that started from rows lying at least a final standard deviation apart, pair by
// pair, were merged by the model's wide components, which row order cannot mend; otherwise
// some of them started in the same cluster, and the warning advises one row of each first.
void warnAboutEqualComponents(const std::string& inputFileName, const GaussianMixture& model,
                              const StartingMeans& startingMeans);

// The same for any model, the means compared in each coordinate's own deviations. With
// `remedies`, the warning ends with them; without, with the default model's advice.
void warnAboutEqualComponents(const std::string& inputFileName, const FittedComponents& fitted,
                              const StartingMeans& startingMeans, const char* remedies);

// After training: components whose weight ended below one row's share (1 / usedRows) hold
// practically no row, so the fit found fewer components than asked for although no two of them
// are alike. Names them, their weights and `remedies`.
void warnAboutSmallComponents(const std::string& inputFileName,
                              const std::vector<double>& weights, std::size_t usedRows,
                              const char* remedies);


// Among several fits, the iteration limit (named by `limitName`) ended the chosen one before it
// converged: it won as it stood.
void warnAboutUnconvergedChoice(const std::string& inputFileName, std::size_t iterations,
                                const std::string& limitName);

// --select-k chose the largest k it tried (the smaller of --select-k and clusterCount): the best
// number of components may lie beyond it.
void warnAboutLargestK(const std::string& inputFileName, std::size_t largest,
                       std::size_t selectK, std::int32_t clusterCount);

// A fit still running after this many iterations is worth a word if rounding may be why.
inline constexpr std::size_t kLongFitIterations = 10000;

// A fit still running after `iteration` iterations whose means are so large that one unit in
// their last place, added up, reaches the threshold: rounding alone may keep it from ever
// converging. Says so, with the means' last change, and what to do.
void warnAboutMeansTooLargeToConverge(const std::string& inputFileName,
                                      const GaussianMixture& model, std::size_t iteration,
                                      double change);

// Watches a fit's iterations for one that is slow to converge, which would otherwise run on in
// silence: the fit itself is never changed. When the iteration count reaches 100,000, and again
// at each tenfold (1,000,000, 10,000,000, ...), one warning names the file, the iterations, the
// change now and the smallest change so far with its iteration, and says that the fit may never
// converge and that MIXFIT_MAX_ITERATIONS bounds it. A fit whose iterations are slow (many rows)
// would take long to reach 100,000, so one warning comes earlier, at 5,000 iterations, when the
// smallest change so far, falling at its pace since iteration 2,500, would
// not reach the threshold by iteration 100,000. Every number it uses is the same at every thread
// and rank count, and so are its warnings.
class SlowFitWatch {
public:
  static constexpr std::size_t kFirstWarning = 100000;
  static constexpr std::size_t kEarlyLook = 5000;

  // `likelihood`: the change watched is that of the mean log-likelihood per row (the rule of
  // --tol), not the means' movement.
  SlowFitWatch(std::string inputFileName, double epsilon, bool likelihood = false);

  // Takes the change of one more iteration; true when its warning is due now (see warn()).
  bool observe(std::size_t iteration, double change);
  // Prints the warning that observe() found due.
  void warn() const;

private:
  std::string inputFileName_;
  double epsilon_;
  bool likelihood_;
  std::size_t nextWarning_ = kFirstWarning;
  std::size_t iteration_ = 0;
  double change_ = 0.0;
  double smallest_ = 0.0;
  std::size_t smallestIteration_ = 0;
  double smallestAtHalf_ = 0.0;  // the smallest change up to iteration kEarlyLook / 2
  bool early_ = false;
};

// The test file seems to lack its label column: every line holds `dimension` numbers and nothing
// else, or a few records run across lines where the others keep to one line each. `lines` is
// the reader's tally of the file's lines, so the file is not read again (and pipes are judged
// too).
void warnAboutTestLayout(const std::string& testFileName, std::int32_t dimension,
                         const TestLineTally& lines);

}  // namespace mixfit
