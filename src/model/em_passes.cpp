#include "model/em_passes.hpp"

#include <algorithm>
#include <functional>

#include "model/blocked_passes.hpp"
#include "model/em_row_loops.hpp"
#include "model/mixture_math.hpp"
#include "model/posterior_blocks.hpp"
#include "parallel/block_sweeps.hpp"
#include "parallel/sum_partition.hpp"

namespace mixfit {
namespace {

constexpr std::size_t kBlockRows = PosteriorBlocks::kBlockRows;

// Rows whose values and posteriors fill about 32 KB, the first-level cache.
std::size_t cachedRows(std::size_t d, std::size_t k) {
  return std::max<std::size_t>(16, 4096 / (d + k + 1));
}

}  // namespace

IterationSums::IterationSums(std::size_t d, std::size_t k)
    : stride(componentStride(k)), meanSums(d * stride), totals(stride), varianceSums(stride) {}

void IterationSums::clear() noexcept {
  std::fill(meanSums.begin(), meanSums.end(), 0.0);
  std::fill(totals.begin(), totals.end(), 0.0);
  grandTotal = 0.0;
  std::fill(varianceSums.begin(), varianceSums.end(), 0.0);
}

struct IterationPasses::Blocked : BlockedPasses {
  using BlockedPasses::BlockedPasses;
};

struct IterationPasses::Workspace {
  const PassPlan& plan;
  const RowLoopTable& loops;
  PosteriorBlocks posteriors;
  BlockSweeps sweeps;
  // Each sweeper's running sums while it sweeps, the grand total last.
  std::vector<std::vector<double>> ownSums;
  const std::vector<SumChunk> noChunks;
  // The column-major copy of the values (value i of row j at columns[i * maxRows + j]), when
  // the plan takes one, and the slice it was taken from.
  std::size_t columnStride;
  std::unique_ptr<double[]> columns;
  const double* columnsOf = nullptr;
  std::size_t columnRows = 0;

  Workspace(const PassPlan& passPlan, const RowLoopTable& rowLoops)
      : plan(passPlan),
        loops(rowLoops),
        posteriors(rowLoops, plan.k, plan.workers),
        sweeps((plan.maxRows + plan.sweepRows - 1) / plan.sweepRows + 1, plan.workers),
        columnStride(plan.maxRows) {
    // Left uninitialised: the workers that fill it touch its pages first.
    if (plan.takesColumns) columns.reset(new double[plan.maxRows * plan.d]);
    for (std::size_t w = 0; w < plan.workers; ++w) {
      std::size_t size = 4 * componentGroups(plan.k);
      for (const MeanSweepers* sweepers : {&plan.meansOnRows, &plan.meansOnColumns}) {
        if (w >= sweepers->chunks.size()) continue;
        std::size_t chunkLanes = 0;
        for (const SumChunk& chunk : sweepers->chunks[w]) {
          chunkLanes += 4 * (coordinatesOf(chunk, plan.d) + 1);
        }
        size = std::max(size, chunkLanes);
      }
      // A cache line of room on both sides of the grand total keeps it off other workers' lines.
      ownSums.emplace_back(size + 16, 0.0);
    }
  }

  std::size_t blocksOf(std::size_t rows) const { return (rows + plan.sweepRows - 1) / plan.sweepRows; }
  IndexRange rowsOfBlock(std::size_t block, std::size_t rows) const {
    return {block * plan.sweepRows, std::min(rows, (block + 1) * plan.sweepRows)};
  }

  bool hasColumnsOf(RowSlice slice) const {
    return plan.takesColumns && slice.values == columnsOf && slice.rowCount == columnRows;
  }
  // Until the copy is taken (the first round of a fit) the mean sums read the rows.
  const MeanSweepers& meanSweepersOf(RowSlice slice) const {
    return hasColumnsOf(slice) ? plan.meansOnColumns : plan.meansOnRows;
  }

  // One sweeper's mean sums over rows [first, last). The grand total, when it advances here,
  // goes where the plan puts it. A sweeper that carries every sum forms them in one loop. One
  // with several chunks takes them a few rows at a time, so that the rows stay in its cache
  // from one chunk to the next instead of coming from memory once per chunk; one with a single
  // chunk takes all its rows in one call, so that the rows it asks for ahead of the one it sums
  // run on without a break. Its sums live in its own memory during the sweep: taken from `sums`
  // at the first block, given back after the last.
  void meanSumsOfRows(RowSlice slice, std::size_t sweeper, std::size_t first, std::size_t last,
                      bool firstStep, bool lastStep, RunningSums& sums, bool withGrandTotal) {
    const std::size_t d = plan.d, k = plan.k, stride = sums.stride;
    const MeanSweepers& sweepers = meanSweepersOf(slice);
    if (sweepers.oneLoop) {
      double unused = 0.0;
      loops.accumulate(slice.table, slice.values, first, last, d, k, sums.meanSums.data(),
                       sums.totals.data(), withGrandTotal ? sums.grandTotal : unused);
      return;
    }
    double* own = ownSums[sweeper].data();
    const bool fromColumns = hasColumnsOf(slice);
    const bool separateTotal = withGrandTotal && sweepers.separateTotal;
    const bool totalOnly = sweeper == sweepers.chunks.size();
    const bool carriesTotal =
        withGrandTotal && (totalOnly || (!separateTotal && sweeper + 1 == sweepers.chunks.size()));
    const std::vector<SumChunk>& chunks = totalOnly ? noChunks : sweepers.chunks[sweeper];
    double& ownTotal = ownSums[sweeper].back();
    if (firstStep) {
      double* at = own;
      for (const SumChunk& chunk : chunks) {
        const std::size_t coordinates = coordinatesOf(chunk, d);
        for (std::size_t u = 0; u < coordinates; ++u, at += 4) {
          for (std::size_t lane = 0; lane < 4; ++lane) {
            const std::size_t c = 4 * chunk.group + lane;
            at[lane] = c < k ? sums.meanSums[(chunk.first + u) * stride + c] : 0.0;
          }
        }
        for (std::size_t lane = 0; lane < 4; ++lane, ++at) {
          const std::size_t c = 4 * chunk.group + lane;
          *at = c < k && hasTotals(chunk, d) ? sums.totals[c] : 0.0;
        }
      }
      if (carriesTotal) ownTotal = sums.grandTotal;
    }
    const std::size_t step = chunks.size() <= 1 ? last - first : cachedRows(d, k);
    for (std::size_t begin = first; begin < last; begin += step) {
      const std::size_t end = std::min(last, begin + step);
      double* at = own;
      for (const SumChunk& chunk : chunks) {
        const std::size_t coordinates = coordinatesOf(chunk, d);
        if (fromColumns) {
          loops.meanSumsOfColumns(slice.table, columns.get(), columnStride, begin, end, k,
                                  chunk.group, chunk.first, coordinates, at);
        } else {
          loops.meanSumsOfChunk(slice.table, slice.values, begin, end, d, k, chunk.group,
                                chunk.first, coordinates, at);
        }
        at += 4 * (coordinates + 1);
      }
      if (carriesTotal) {
        loops.varianceSums(slice.values, slice.table, begin, end, d, k, nullptr, 0, 0, nullptr,
                           &ownTotal);
      }
    }
    if (lastStep) {
      const double* at = own;
      for (const SumChunk& chunk : chunks) {
        const std::size_t coordinates = coordinatesOf(chunk, d);
        for (std::size_t u = 0; u < coordinates; ++u, at += 4) {
          for (std::size_t lane = 0; lane < 4 && 4 * chunk.group + lane < k; ++lane) {
            sums.meanSums[(chunk.first + u) * stride + 4 * chunk.group + lane] = at[lane];
          }
        }
        for (std::size_t lane = 0; lane < 4 && 4 * chunk.group + lane < k; ++lane) {
          if (hasTotals(chunk, d)) sums.totals[4 * chunk.group + lane] = at[lane];
        }
        at += 4;
      }
      if (carriesTotal) sums.grandTotal = ownTotal;
    }
  }

  // The sweepers of the first round: the mean sums' and the grand total's own when it has one.
  std::size_t meanSweeperCount(RowSlice slice, bool withGrandTotal) const {
    const MeanSweepers& sweepers = meanSweepersOf(slice);
    return sweepers.chunks.size() + (withGrandTotal && sweepers.separateTotal ? 1 : 0);
  }

  // Rows `rows` of the slice into the column-major copy.
  void copyColumns(RowSlice slice, IndexRange rows) {
    const std::size_t d = plan.d;
    for (std::size_t i = 0; i < d; ++i) {
      double* column = columns.get() + i * columnStride;
      for (std::size_t j = rows.begin; j < rows.end; ++j) column[j] = slice.values[j * d + i];
    }
  }

  // The sums of a chunk of a group's d + 1 sums: coordinates, then the component totals.
  static std::size_t coordinatesOf(const SumChunk& chunk, std::size_t d) {
    return std::min(chunk.first + chunk.count, d) - std::min(chunk.first, d);
  }
  static bool hasTotals(const SumChunk& chunk, std::size_t d) {
    return chunk.first + chunk.count > d;
  }
};

IterationPasses::IterationPasses(ThreadPool& pool, std::size_t d, std::size_t k,
                                 std::size_t maxRows, SumOrder order)
    : pool_(pool),
      plan_(PassPlan::workersFor(pool, maxRows, d, k), maxRows, d, k, order),
      d_(d),
      k_(k),
      stride_(componentStride(k)),
      workspace_(std::make_unique<Workspace>(plan_, rowLoopsFor(k))) {
  if (order == SumOrder::blocked) blocked_ = std::make_unique<Blocked>(plan_, rowLoopsFor(k));
}

IterationPasses::~IterationPasses() = default;

void IterationPasses::squaredDistances(RowSlice slice, const RowTable& means) {
  // A fit starts here: the column-major copy, if any, is taken again from this slice's values
  // (see continueVarianceSums).
  workspace_->columnsOf = nullptr;
  workspace_->columnRows = 0;
  if (blocked_) blocked_->distancesStored();
  const std::size_t workers = plan_.workers;
  pool_.run(workers, [&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(slice.rowCount, workers, worker);
    for (std::size_t j = range.begin; j < range.end; ++j) {
      DataRow row{slice.values + j * d_, d_};
      for (std::size_t c = 0; c < k_; ++c) slice.table[j * k_ + c] = squaredDistance(row, means[c]);
    }
  });
}

void IterationPasses::scoreRows(RowSlice slice, const RowTable& means,
                                std::span<const double> variances,
                                std::span<const double> weights) {
  PosteriorBlocks& posteriors = workspace_->posteriors;
  posteriors.prepare(variances, weights);
  const std::size_t workers = plan_.workers;
  const std::size_t blocks = (slice.rowCount + kBlockRows - 1) / kBlockRows;
  pool_.run(workers, [&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(blocks, workers, worker);
    const std::size_t last = std::min(slice.rowCount, range.end * kBlockRows);
    for (std::size_t block = range.begin * kBlockRows; block < last; block += kBlockRows) {
      const std::size_t end = std::min(last, block + kBlockRows);
      for (std::size_t j = block; j < end; ++j) {
        DataRow row{slice.values + j * d_, d_};
        for (std::size_t c = 0; c < k_; ++c) slice.table[j * k_ + c] = squaredDistance(row, means[c]);
      }
      posteriors.ofRows(slice.table, block, end, k_, worker);
    }
  });
}

void IterationPasses::posteriors(RowSlice slice, std::span<const double> variances,
                                 std::span<const double> weights) {
  PosteriorBlocks& posteriors = workspace_->posteriors;
  posteriors.prepare(variances, weights);
  if (blocked_) {
    blocked_->meanSums(pool_, slice, &posteriors, nullptr);
    return;
  }
  const std::size_t workers = plan_.workers;
  const std::size_t blocks = (slice.rowCount + kBlockRows - 1) / kBlockRows;
  pool_.run(workers, [&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(blocks, workers, worker);
    posteriors.ofRows(slice.table, range.begin * kBlockRows,
                      std::min(slice.rowCount, range.end * kBlockRows), k_, worker);
  });
}

void IterationPasses::continueMeanSums(RowSlice slice, RunningSums& sums, bool withGrandTotal) {
  if (blocked_) {
    blocked_->meanSums(pool_, slice, nullptr, &sums);
    return;
  }
  Workspace& space = *workspace_;
  const std::size_t blocks = space.blocksOf(slice.rowCount);
  space.sweeps.run(pool_, plan_.workers, blocks, BlockOrder::tasksFirst,
                   space.meanSweeperCount(slice, withGrandTotal), {},
                   [&](std::size_t sweeper, std::size_t begin, std::size_t end) {
                     space.meanSumsOfRows(slice, sweeper,
                                          space.rowsOfBlock(begin, slice.rowCount).begin,
                                          space.rowsOfBlock(end - 1, slice.rowCount).end,
                                          begin == 0, end == blocks, sums, withGrandTotal);
                   });
}

void IterationPasses::posteriorsAndMeanSums(RowSlice slice, std::span<const double> variances,
                                            std::span<const double> weights, RunningSums& sums,
                                            bool withGrandTotal) {
  Workspace& space = *workspace_;
  space.posteriors.prepare(variances, weights);
  if (blocked_) {
    blocked_->meanSums(pool_, slice, &space.posteriors, &sums);
    return;
  }
  const std::size_t blocks = space.blocksOf(slice.rowCount);
  space.sweeps.run(
      pool_, plan_.workers, blocks, BlockOrder::tasksFirst,
      space.meanSweeperCount(slice, withGrandTotal),
      [&](std::size_t block, std::size_t worker) {
        const IndexRange rows = space.rowsOfBlock(block, slice.rowCount);
        space.posteriors.ofRows(slice.table, rows.begin, rows.end, k_, worker);
      },
      [&](std::size_t sweeper, std::size_t begin, std::size_t end) {
        space.meanSumsOfRows(slice, sweeper, space.rowsOfBlock(begin, slice.rowCount).begin,
                             space.rowsOfBlock(end - 1, slice.rowCount).end, begin == 0,
                             end == blocks, sums, withGrandTotal);
      });
}

void IterationPasses::prepareVarianceSums(RowSlice slice, const double* newMeans,
                                          bool storeDistances) {
  if (blocked_) blocked_->prepareVarianceSums(pool_, slice, newMeans, storeDistances);
}

void IterationPasses::continueVarianceSums(RowSlice slice, const double* newMeans,
                                           RunningSums& sums, bool withGrandTotal,
                                           bool storeDistances) {
  if (blocked_) {
    blocked_->varianceSums(pool_, slice, newMeans, sums, storeDistances);
    return;
  }
  Workspace& space = *workspace_;
  const RowLoopTable& loops = space.loops;
  VarianceSweepers plan = plan_.varianceSweepers(storeDistances);
  // The caller names the round of the grand total (the plan's unless several processes must
  // agree on one).
  if (!withGrandTotal) plan.separateTotal = false;
  const std::size_t groups = componentGroups(k_);
  const std::size_t groupSweepers = plan.groupSweepers;
  const std::size_t sweepers = plan.sweeperCount();
  const std::size_t blocks = space.blocksOf(slice.rowCount);
  // The column-major copy for the mean sums is taken by the distances of the first iteration
  // that stores them: those workers read the rows anyway, and they would otherwise wait for the
  // variance sums, so the copy costs the fit no time of its own (and a fit of one iteration
  // needs none).
  const bool takesCopy = storeDistances && plan_.takesColumns && !space.hasColumnsOf(slice) &&
                         slice.rowCount <= space.columnStride;
  BlockTask distances;
  if (storeDistances && !plan.oneLoop) {
    distances = [&](std::size_t block, std::size_t) {
      const IndexRange rows = space.rowsOfBlock(block, slice.rowCount);
      loops.distancesOfRows(slice.values, slice.table, rows.begin, rows.end, d_, k_, newMeans);
      if (takesCopy) space.copyColumns(slice, rows);
    };
  }
  space.sweeps.run(
      pool_, plan_.workers, blocks, BlockOrder::sweepsFirst, sweepers, distances,
      [&](std::size_t sweeper, std::size_t begin, std::size_t end) {
        const std::size_t first = space.rowsOfBlock(begin, slice.rowCount).begin;
        const std::size_t last = space.rowsOfBlock(end - 1, slice.rowCount).end;
        const bool totalHere = withGrandTotal && (plan.separateTotal ? sweeper == groupSweepers
                                                                     : sweeper == 0);
        if (plan.oneLoop) {
          // The one sweeper: every sum and the distances in one loop over its rows.
          loops.spreadAndDistances(slice.values + first * d_, slice.table + first * k_,
                                   last - first, d_, k_, newMeans, sums.varianceSums.data(),
                                   storeDistances, totalHere ? &sums.grandTotal : nullptr);
          return;
        }
        const IndexRange mine = sweeper == groupSweepers
                                    ? IndexRange{0, 0}
                                    : partitionRange(groups, groupSweepers, sweeper);
        // The sweeper's sums in its own memory (see meanSumsOfRows), indexed as `spread` is.
        std::vector<double>& own = space.ownSums[sweeper];
        double& ownTotal = own.back();
        const std::size_t c0 = std::min(k_, 4 * mine.begin), c1 = std::min(k_, 4 * mine.end);
        if (begin == 0) {
          for (std::size_t c = c0; c < c1; ++c) own[c] = sums.varianceSums[c];
          for (std::size_t c = c1; c < 4 * mine.end; ++c) own[c] = 0.0;
          if (totalHere) ownTotal = sums.grandTotal;
        }
        // Groups that do not share one loop (one, two or all groups do): a few rows at a time.
        const std::size_t step = mine.size() <= 2 || mine.size() == groups
                                     ? last - first
                                     : cachedRows(d_, k_);
        for (std::size_t row = first; row < last; row += step) {
          loops.varianceSums(slice.values, slice.table, row, std::min(last, row + step), d_,
                             k_, newMeans, mine.begin, mine.end, own.data(),
                             totalHere ? &ownTotal : nullptr);
        }
        if (end == blocks) {
          for (std::size_t c = c0; c < c1; ++c) sums.varianceSums[c] = own[c];
          if (totalHere) sums.grandTotal = ownTotal;
        }
      });
  if (takesCopy) {
    space.columnsOf = slice.values;
    space.columnRows = slice.rowCount;
  }
}

}  // namespace mixfit
