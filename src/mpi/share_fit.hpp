#pragma once

#include <vector>

#include "model/sum_carrier.hpp"
#include "mpi/rank_channel.hpp"
#include "mpi/training_share.hpp"

namespace mixfit::mpi {

// The sums of a fit over the ranks' shares (model/sum_carrier.hpp): every running sum is passed
// from rank 0 to the last rank, each rank continuing it with its own rows in row order, and the
// last rank's totals are broadcast, so that every rank holds, after every round, exactly the
// sums that one process forms over all rows, and all ranks leave the fit by the same error or
// the same convergence. In the blocked order each rank forms its whole blocks' partials before
// the running sums arrive, and the partial of a block cut by a rank boundary goes on beside
// them, so that what passes the ranks is one addition per block. Every call is collective.
class RankSumCarrier final : public SumCarrier {
public:
  RankSumCarrier(const RankChannel& channel, const TrainingShare& share)
      : channel_(channel), share_(share) {}

  bool startsSums() const noexcept override { return channel_.isFirst(); }
  // The starting means are the first rows of the file: each rank broadcasts those it holds.
  std::size_t gatherLeadingRows(const RowTable& held, std::size_t count,
                                double* target) const override;
  // Beside the mean sums when every rank works on one thread, as in one process, else beside
  // the variance sums, whose chains are the longest.
  bool grandTotalWithMeanSums(const IterationPasses& passes) const override;
  void agreeOnAllocation(bool allocated) const override;
  std::size_t firstRow() const noexcept override { return share_.firstRow; }
  bool rowsFollow() const noexcept override {
    return share_.firstRow + share_.rows.rowCount() < share_.rowCount;
  }
  void prepare(const RunningSums& sums, SumOrder order) override;
  void carry(SumRound round, double* sums, std::size_t count,
             const std::function<void()>& continueHere) override;
  void carry(SumRound round, RunningSums& sums, const std::function<void()>& continueHere) override;

private:
  const RankChannel& channel_;
  const TrainingShare& share_;
  std::vector<double> meanMessage_, varianceMessage_;
  bool withOpenBlock_ = false;  // the blocked order: the open block's partials go with the sums
};

}  // namespace mixfit::mpi
