#pragma once
// The passes of an EM iteration in the blocked order of the sums (see SumOrder), and the
// blocked sums of the starting parameters.
//
// Every worker takes whole blocks of kSumBlockRows rows, numbered by the global row index, and
// forms each block's partial sums from 0 in the one loop that forms them all, the block's
// posteriors (or its next distances) beside them; the calling thread then adds the partials to
// the running sums in block order. A slice that starts inside a block (its first row's global
// index not a multiple of kSumBlockRows) continues that block's partial sums, which the slice
// before left in RunningSums::open, over its first rows; a slice whose last block goes on in
// the next slice (RowSlice::blockGoesOn) leaves that block's partial in `open` instead of adding
// it. So the slices of several processes, each forming its own blocks' partials at once and
// then handing on (running sums, open partial) in slice order, give the bits of one process:
// the chain handed on is one addition per block, not one per row.

#include <cstddef>
#include <memory>
#include <vector>

#include "model/em_passes.hpp"
#include "model/em_row_loops.hpp"
#include "model/pass_plan.hpp"
#include "model/posterior_blocks.hpp"

namespace mixfit {

class BlockedPasses {
public:
  BlockedPasses(const PassPlan& plan, const RowLoopTable& loops);
  BlockedPasses(const BlockedPasses&) = delete;
  BlockedPasses& operator=(const BlockedPasses&) = delete;
  ~BlockedPasses();

  // Continues the mean sums, the component totals and the grand total over the slice's
  // posteriors; with `posteriors` (prepared for the iteration), first turns each row's squared
  // distances into its posteriors, block by block. With `sums` null, only the posteriors.
  void meanSums(ThreadPool& pool, RowSlice slice, PosteriorBlocks* posteriors, RunningSums* sums);

  // Continues the variance sums from `newMeans` (coordinate-major, stride entries per
  // coordinate, zero beyond k). When `storeDistances`, the rows' squared distances to the new
  // means are the table's next content: stored here, or, where the plan forms them with the
  // posteriors, formed by the next posteriors of each slice, block by block just before the
  // block's posteriors (the table is then written once per iteration instead of twice).
  void varianceSums(ThreadPool& pool, RowSlice slice, const double* newMeans, RunningSums& sums,
                    bool storeDistances);

  // The table holds distances (squaredDistances wrote them): nothing is pending.
  void distancesStored() noexcept { distancesPending_ = false; }

private:
  struct Pieces;
  const PassPlan& plan_;
  const RowLoopTable& loops_;
  std::size_t stride_, partialSize_;
  std::vector<double> partials_;  // one record of partial sums per block of a slice
  // The means whose squared distances the table is to hold, not yet formed.
  std::vector<double> pendingMeans_;
  bool distancesPending_ = false;
};

// The starting parameters' sums in the blocked order over rows 0 to usedRows - 1 of `values`
// (rows of d values): overallMean[i] = (blocked sum of x(j,i)) * reciprocal; returns the blocked
// sum over j, and within a row over i, of (x(j,i) - overallMean[i])^2.
double blockedStartingSpread(ThreadPool& pool, const double* values, std::size_t usedRows,
                             std::size_t d, double reciprocal, std::vector<double>& overallMean);

}  // namespace mixfit
