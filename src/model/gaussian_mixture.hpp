#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/sum_order.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// The one model record of a run. It holds every table read from a file, every parameter of the
// mixture and every intermediate result; stages pass data to one another only through its
// fields. The driver calls readTrainingFile, initialize, train, readTestFile and classify, once
// each and in that order; classify ends by calling writeResults.
//
// Faults that a run cannot go on from (a malformed file, a fit that collapses, a result file
// that cannot be written) leave the operation as MixfitError. A data file that cannot be opened
// or read is reported with the readers' own message and leaves its table empty.
class GaussianMixture {
public:
  GaussianMixture();
  GaussianMixture(const GaussianMixture&) = delete;
  GaussianMixture& operator=(const GaussianMixture&) = delete;
  ~GaussianMixture();

  // The threads that every later operation uses, the calling thread included; 1 (the default)
  // runs everything on the calling thread. The results never depend on the count.
  void setThreadCount(std::size_t threadCount);
  ThreadPool& threadPool() noexcept { return *threadPool_; }

  // The most iterations train() runs before it gives up on a fit that has not converged;
  // 0 (the default) sets no limit. A fit whose parameters repeat is ended whatever the limit.
  void setIterationLimit(std::size_t iterationLimit) noexcept { iterationLimit_ = iterationLimit; }

  // The order of the sums over training rows in initialize and train (ordered by default).
  void setSumOrder(SumOrder order) noexcept { sumOrder_ = order; }

  // Called by train() after every iteration that does not end it, with the iteration's number
  // and the means' change, once the parameters of the next iteration are in place. For progress
  // reports; it must not change the record.
  using IterationWatcher = std::function<void(std::size_t iteration, double change)>;
  void setIterationWatcher(IterationWatcher watcher) { iterationWatcher_ = std::move(watcher); }

  // Fixes `dimension` from the spaces of the file's first line and appends the file's rows to
  // `trainRows`, the end-of-file row last. A file that cannot be opened or read prints the read
  // message twice and changes nothing. Throws MixfitError on a malformed file, and on one that
  // holds fewer than 2 data rows (found before the end-of-file row is built, so that a first
  // line of many spaces costs no row of that width).
  void readTrainingFile(std::string inputFileName);

  // Stores `clusterCount` and sets the starting means (training rows 0 to clusterCount - 1),
  // variances (the mean squared distance of the used rows from their overall mean) and weights
  // (1 / clusterCount). Requires clusterCount <= trainRows.rowCount().
  void initialize(std::int32_t clusterCount);

  // Runs EM iterations until the means move less than `epsilon` in one iteration. Throws
  // MixfitError when the starting variance or, after any iteration, a variance, a weight or the
  // change is not usable, when the parameters repeat an earlier iteration's (the fit would never
  // end), and when the iteration limit is reached.
  void train();

  // Appends the test file's records to `testRows` and `testLabels`, the end-of-file record last.
  // A file that cannot be opened or read prints the read message once and leaves both empty.
  // Throws MixfitError on a malformed file.
  void readTestFile(std::string testFileName);

  // Scores every used test row into `testPosteriors`, then calls writeResults(testFileName).
  void classify(std::string testFileName);

  // Writes `testFileName` + ".out": one line per used test row with its values, its label and its
  // posteriors. Throws MixfitError when the file cannot be created or written.
  void writeResults(std::string testFileName) const;

  RowTable trainRows;
  RowTable testRows;
  LabelTable testLabels;
  TestLineTally testLines;  // how the test file's tokens fell on its lines
  RowTable responsibilities;
  RowTable testPosteriors;
  RowTable means;
  std::vector<double> variances;
  std::vector<double> weights;
  std::int32_t dimension;
  std::int32_t clusterCount;
  double epsilon;

private:
  std::unique_ptr<ThreadPool> threadPool_;
  std::size_t iterationLimit_ = 0;
  SumOrder sumOrder_ = SumOrder::ordered;
  IterationWatcher iterationWatcher_;
};

}  // namespace mixfit
