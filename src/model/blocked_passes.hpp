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
//
// Each round therefore comes in two steps: the partials of the slice's whole blocks, formed on
// the workers, and their addition to the running sums in block order (with the rows of a head,
// which continue the open block), on the calling thread. A round called with the running sums
// takes both steps; a slice whose running sums arrive later (a later process's) forms its
// partials first (meanSums without sums, prepareVarianceSums) and adds them once the sums are
// there (meanSums with sums, varianceSums, with the same slice).

#include <cstddef>
#include <memory>
#include <vector>

#include "model/em_passes.hpp"
#include "model/em_row_loops.hpp"
#include "model/sum_carrier.hpp"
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
  // distances into its posteriors, block by block. With `sums` null, the posteriors and the
  // partials of the slice's whole blocks, which a later call with `sums` (and without
  // `posteriors`) for the same slice then only adds.
  void meanSums(ThreadPool& pool, RowSlice slice, PosteriorBlocks* posteriors, RunningSums* sums);

  // Continues the variance sums from `newMeans` (coordinate-major, stride entries per
  // coordinate, zero beyond k). When `storeDistances`, the rows' squared distances to the new
  // means are the table's next content: stored here, or, where the plan forms them with the
  // posteriors, formed by the next posteriors of each slice, block by block just before the
  // block's posteriors (the table is then written once per iteration instead of twice).
  void varianceSums(ThreadPool& pool, RowSlice slice, const double* newMeans, RunningSums& sums,
                    bool storeDistances);
  // The first step of varianceSums: the partials of the slice's whole blocks (and their
  // distances), which the next varianceSums with the same arguments then only adds.
  void prepareVarianceSums(ThreadPool& pool, RowSlice slice, const double* newMeans,
                           bool storeDistances);

  // The table holds distances (squaredDistances wrote them): nothing is pending.
  void distancesStored() noexcept { distancesPending_ = false; }

private:
  // The round whose partials are formed and not yet added: its slice and, for the variance
  // sums, its new means and whether the distances are stored now.
  struct Formed {
    bool yes = false;
    RowSlice slice;
    const double* newMeans = nullptr;
    bool storeDistances = false;
    bool matches(RowSlice other, const double* means = nullptr, bool store = false) const noexcept;
  };
  void formMeanPartials(ThreadPool& pool, RowSlice slice, PosteriorBlocks* posteriors);
  void addMeanPartials(RowSlice slice, RunningSums& sums);
  void formVariancePartials(ThreadPool& pool, RowSlice slice, const double* newMeans,
                            bool storeDistances);
  void addVariancePartials(RowSlice slice, const double* newMeans, RunningSums& sums);

  const PassPlan& plan_;
  const RowLoopTable& loops_;
  std::size_t stride_, partialSize_;
  std::vector<double> partials_;  // one record of partial sums per block of a slice
  // The means whose squared distances the table is to hold, not yet formed.
  std::vector<double> pendingMeans_;
  bool distancesPending_ = false;
  Formed meansFormed_, variancesFormed_;
  bool storeNow_ = false;  // the formed variance round stores its rows' distances itself
};

// The starting parameters' sums in the blocked order over the used rows of the file, of which
// this process holds `usedRows` rows of d values at `values`, from file row carrier.firstRow():
// overallMean[i] = (blocked sum of x(j,i)) * reciprocal; returns the blocked sum over j, and
// within a row over i, of (x(j,i) - overallMean[i])^2. Each process forms its whole blocks'
// partials on `pool`, then the carrier hands on the running sums and the open block's partial
// (rounds overallMean and spread, 2 d and 2 values).
double blockedStartingSpread(ThreadPool& pool, const double* values, std::size_t usedRows,
                             std::size_t d, double reciprocal, std::vector<double>& overallMean,
                             SumCarrier& carrier = oneProcess());

}  // namespace mixfit
