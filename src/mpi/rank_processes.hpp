#pragma once
// The run (app/run.hpp) over the ranks of an MPI job: rank 0 speaks; every rank reads its own
// byte range of the training file and fits its share of the rows, the sums passing the ranks in
// order; the test file and the model file are read and the result and the model file written
// by rank 0, and the test rows scored by all ranks. A fault one rank finds alone becomes the
// same error on every rank, so that all ranks leave with the same status.

#include "app/run.hpp"
#include "mpi/rank_channel.hpp"
#include "mpi/share_fit.hpp"
#include "mpi/training_share.hpp"

namespace mixfit::mpi {

class RankProcesses final : public RunProcesses {
public:
  explicit RankProcesses(const RankChannel& channel) : channel_(channel), sums_(channel, share_) {}

  bool speaks() const override { return channel_.isFirst(); }
  const char* programName() const override { return "mixfit-mpi"; }
  // The weights would have to follow the rows to their ranks: not yet.
  bool weighsRows() const override { return false; }
  // What rank 0's environment says, except that without MIXFIT_THREADS every rank uses its own
  // share of its machine's processors.
  RunSettings readSettings() override;
  void onSpeaker(const std::function<void()>& step, const std::string& outOfMemory) override;
  bool readTraining(GaussianMixture& model, const std::string& inputFileName,
                    const InputFormat& format, ThreadPool& pool, const std::string& outOfMemory,
                    TrainingFileFacts& facts, std::vector<std::string>& names,
                    std::vector<double>& weights) override;
  // The ranks read the training file in the text format only, each its own byte range: --format
  // csv and tsv are refused. --no-labels, --output and --output-format work as in mixfit (rank 0
  // reads the test file and writes the result).
  void refuseDataOptions(const DataOptions& options) const override;
  TrainingRows trainingRows(const GaussianMixture& model) const override;
  SumCarrier& sumCarrier() override { return sums_; }
  void releaseTraining(GaussianMixture& model) override;
  void score(GaussianMixture& model, ThreadPool& pool) override;
  // Rank 0 reads the file; every rank takes its text, which reads back to the same doubles.
  SavedModel readModel(const std::string& modelFileName, const std::string& outOfMemory) override;

private:
  const RankChannel& channel_;
  TrainingShare share_;
  RankSumCarrier sums_;
};

}  // namespace mixfit::mpi
