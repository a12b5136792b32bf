#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/em_fit.hpp"
#include "model/sum_order.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// The one model record of a run. It holds every table read from a file, every parameter of the
// mixture and every intermediate result; stages pass data to one another only through its
// fields. The run (app/run.hpp) fills the tables with the readers (io/data_files.hpp), calls
// initialize, train and score, once each and in that order, and writes the result with the
// writer (io/result_writer.hpp). The threads are the run's: every operation that uses them is
// given the pool.
//
// Faults that a run cannot go on from (a fit that collapses, say) leave the operation as
// MixfitError.
class GaussianMixture {
public:
  GaussianMixture() = default;
  GaussianMixture(const GaussianMixture&) = delete;
  GaussianMixture& operator=(const GaussianMixture&) = delete;

  // The most iterations train() runs before it gives up on a fit that has not converged;
  // 0 (the default) sets no limit. A fit whose parameters repeat is ended whatever the limit.
  void setIterationLimit(std::size_t iterationLimit) noexcept { iterationLimit_ = iterationLimit; }
  // The setting that gave the limit, named when the fit reaches it.
  void setIterationLimitName(std::string name) { iterationLimitName_ = std::move(name); }

  // The order of the sums over training rows in initialize and train (ordered by default).
  void setSumOrder(SumOrder order) noexcept { sumOrder_ = order; }

  // Called by train() after every iteration that does not end it, with the iteration's number
  // and the means' change, once the parameters of the next iteration are in place. For progress
  // reports; it must not change the record.
  void setIterationObserver(IterationObserver observer) { iterationObserver_ = std::move(observer); }

  // The training rows of this record: all of `trainRows` but its end-of-file row.
  TrainingRows trainingRows() const;

  // Stores `clusterCount` and sets the starting means (training rows 0 to clusterCount - 1),
  // variances (the mean squared distance of the used rows from their overall mean) and weights
  // (1 / clusterCount), as initializeMixture sets them. Requires clusterCount <=
  // trainRows.rowCount().
  void initialize(std::int32_t clusterCount);
  // The same from `training`, this process's share of the file's rows, with the sums handed on
  // by `carrier`; sets `dimension` from the rows' width too.
  // `pool`, when given, forms the blocked order's sums on its workers.
  void initialize(std::int32_t clusterCount, const TrainingRows& training, SumCarrier& carrier,
                  ThreadPool* pool = nullptr);

  // Runs EM iterations on the workers of `pool` until the means move less than `epsilon` in one
  // iteration. Throws MixfitError when the starting variance or, after any iteration, a
  // variance, a weight or the change is not usable, when the parameters repeat an earlier
  // iteration's (the fit would never end), and when the iteration limit is reached.
  void train(ThreadPool& pool);
  // The same over `training` (see initialize), every process alike.
  void train(ThreadPool& pool, const TrainingRows& training, SumCarrier& carrier);

  // Scores every used test row into `testPosteriors` on the workers of `pool`.
  void score(ThreadPool& pool);

  RowTable trainRows;
  RowTable testRows;
  LabelTable testLabels;
  RowTable responsibilities;
  RowTable testPosteriors;
  RowTable means;
  std::vector<double> variances;
  std::vector<double> weights;
  std::int32_t dimension = 0;
  std::int32_t clusterCount = 0;
  double epsilon = 1e-6;
  // What the last train() did, for the model file: its iterations and the means' change in its
  // final iteration.
  std::uint64_t trainedIterations = 0;
  double finalChange = 0.0;

private:
  std::size_t iterationLimit_ = 0;
  std::string iterationLimitName_ = "MIXFIT_MAX_ITERATIONS";
  SumOrder sumOrder_ = SumOrder::ordered;
  IterationObserver iterationObserver_;
};

}  // namespace mixfit
