#pragma once
// How the passes of an EM iteration share their work among the workers of a pool: how many
// workers a pass uses, which running sums each sweeper carries, whether the mean sums read a
// column-major copy of the values, in which round the grand total advances, and the blocks the
// rows are cut into. Pure: the same arguments give the same plan, and no plan changes a result
// (every sum is carried whole by one sweeper, in row order, or, in the blocked order, formed
// from fixed blocks of rows); a plan only decides how fast the passes run. One worker is the
// plan's smallest case: one sweeper that carries every sum in one loop over the rows.

#include <cstddef>
#include <vector>

#include "model/sum_order.hpp"
#include "parallel/sum_partition.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// The mean sums (per group of four components: d coordinates, then the component totals) dealt
// to the sweepers of the first round.
struct MeanSweepers {
  std::vector<std::vector<SumChunk>> chunks;  // entry s: the chunks of sweeper s
  // The grand total, when it advances in this round, on a sweeper of its own (the one after the
  // mean sums' sweepers); else with the last of them.
  bool separateTotal = false;
  // No worker beside the one sweeper, which carries every mean sum (and the grand total when
  // it advances here): it forms them all in one loop.
  bool oneLoop = false;
  std::size_t sweeperCount() const noexcept { return chunks.size() + (separateTotal ? 1 : 0); }
};

// The sweepers of the second round: the variance sums of `groupSweepers` sweepers, each a run of
// consecutive groups, and the grand total when it advances in this round.
struct VarianceSweepers {
  std::size_t groupSweepers = 1;
  bool separateTotal = false;  // the grand total on sweeper `groupSweepers`, else on sweeper 0
  bool withTotal = false;      // the grand total advances in this round
  // No worker beside the one sweeper: it forms every sum, and stores the distances, in one loop.
  bool oneLoop = false;
  std::size_t sweeperCount() const noexcept { return groupSweepers + (separateTotal ? 1 : 0); }
};

struct PassPlan {
  // The plan of passes over slices of at most `maxRows` rows of `d` values under `k` components
  // on `workers` workers (at least 1).
  PassPlan(std::size_t workers, std::size_t maxRows, std::size_t d, std::size_t k, SumOrder order);

  // The workers that a slice of `rows` rows pays for on `pool`.
  static std::size_t workersFor(const ThreadPool& pool, std::size_t rows, std::size_t d,
                                std::size_t k);

  std::size_t workers, maxRows, d, k;
  SumOrder order;
  // The rows of one block of the sweeps (a multiple of the posterior block of 128 rows).
  std::size_t sweepRows;
  // The mean sums read a column-major copy of the values, taken in the first second round that
  // stores distances (ordered order only).
  bool takesColumns;
  // The grand total advances beside the mean sums (the first round), else beside the variance
  // sums (the second round). Either gives the same doubles.
  bool grandTotalWithMeanSums;
  // Blocked order: the next distances are formed by the first round, just before each block's
  // posteriors, instead of by the second round beside the variance sums. It writes the table
  // once per iteration instead of twice, which pays where the workers wait on memory (several
  // of them), but forms the differences twice, which costs where they compute (one).
  bool distancesWithPosteriors;
  // The first round's sweepers on row-major values and on the copy.
  MeanSweepers meansOnRows, meansOnColumns;

  // The second round's sweepers, when it stores the next distances or not.
  VarianceSweepers varianceSweepers(bool storeDistances) const noexcept;
};

}  // namespace mixfit
