#include "model/em_passes.hpp"

#include <algorithm>
#include <functional>

#include "model/em_row_loops.hpp"
#include "model/mixture_math.hpp"
#include "parallel/block_sweeps.hpp"
#include "parallel/sum_partition.hpp"

namespace mixfit {
namespace {

// Rows are turned into posteriors a block at a time (see RowLoopTable::posteriorsOfBlock).
constexpr std::size_t kBlockRows = 128;

const RowLoopTable& rowLoopsFor(std::size_t k) {
  return chosenRowLoops(k);
}

// The workers that a slice of `rows` rows pays for: one iteration costs about a nanosecond for
// each row, component and coordinate, plus a few for each row and component (the exponential).
std::size_t workersFor(const ThreadPool& pool, std::size_t rows, std::size_t d, std::size_t k) {
  if (k == 0 || rows == 0) return 1;
  return pool.workersFor(static_cast<double>(rows) * static_cast<double>(k) *
                         static_cast<double>(d + 8));
}

// The rows of one block of the sweeps: whole posterior blocks, about 16k values of a row's
// coordinates each, so that a sweep's wait for a block is rare and the last block is short.
std::size_t sweepBlockRows(std::size_t d) {
  const std::size_t rows = 16384 / std::max<std::size_t>(d, 1);
  return std::clamp<std::size_t>(rows / kBlockRows, 1, 16) * kBlockRows;
}

// Rows whose values and posteriors fill about 32 KB, the first-level cache.
std::size_t cachedRows(std::size_t d, std::size_t k) {
  return std::max<std::size_t>(16, 4096 / (d + k + 1));
}

// Per-component constants repeated once for every row of a block, so that the divisions of a
// block are one loop over adjacent memory.
struct BlockConstants {
  std::vector<double> twiceVariances, normalisers, weights;

  void prepare(std::span<const double> variances, std::span<const double> componentWeights) {
    std::size_t k = variances.size();
    twiceVariances.resize(kBlockRows * k);
    normalisers.resize(kBlockRows * k);
    weights.resize(kBlockRows * k);
    for (std::size_t row = 0; row < kBlockRows; ++row) {
      for (std::size_t c = 0; c < k; ++c) {
        twiceVariances[row * k + c] = 2.0 * variances[c];
        normalisers[row * k + c] = variances[c] * kDensityNormaliser;
        weights[row * k + c] = componentWeights[c];
      }
    }
  }
};

// Whether the mean sums read the values from a column-major copy: on slices whose values come
// from memory rather than from a cache, and with workers enough for several sweepers beside the
// posteriors, or, on rows of 32 values or more, whose mean sums are most of the first round, on
// any pool. A sweeper of row-major values reads every cache line of every row, whichever
// coordinates it sums, so that its reading of the rows bounds the first round; on the copy each
// sweeper reads only the columns of its coordinates. The copy takes as much memory as the
// values, so it is only taken while that stays small beside what the machine holds: a table of
// billions of values must still fit where it fits without the copy, and on the largest tables
// the variance sums' chain, not the reading, bounds an iteration anyway.
constexpr double kColumnValueBytes = 8.0 * 1024 * 1024;
constexpr double kMostColumnValueBytes = 128.0 * 1024 * 1024;
bool wantsColumns(std::size_t rows, std::size_t d, std::size_t workers) {
  const double valueBytes = static_cast<double>(rows) * static_cast<double>(d) * 8.0;
  const bool workersEnough = workers >= 5 || (workers >= 2 && d >= 32);
  return workersEnough && d >= 2 && valueBytes >= kColumnValueBytes &&
         valueBytes <= kMostColumnValueBytes;
}
// The sweepers of the mean sums on the copy: each reads its columns and every row's
// posteriors, so more sweepers read fewer bytes each but leave fewer workers for the
// posteriors, whose exponentials are most of the first round's work on rows of a few values.
// About one in five workers balances the two. Rows of more coordinates take as many sweepers
// as their columns need (at most kMaxChunkCoordinates each), up to every worker: there the
// mean sums are most of the round, the posteriors few beside them, and a sweeper of row-major
// values would read every cache line of a row's stretch and the posteriors of all groups for
// a few coordinates, so the copy still reads far less.
std::size_t columnSweepers(std::size_t d, std::size_t workers) {
  const std::size_t needed = (d + kMaxChunkCoordinates - 1) / kMaxChunkCoordinates;
  return std::min(workers, std::max({std::size_t{2}, workers / 5, needed}));
}

// The most sweepers of the mean sums on row-major values. Where a group's sums need fewer
// chunks than there are workers, each chunk has a sweeper of its own (see partitionSums). Where
// they need more, every worker would sweep a stretch of each row; but on rows of fewer than 32
// values the mean sums of a row cost less than its posteriors (an exponential and a division
// for each component, against a multiplication and an addition for each component and value),
// so one sweeper per four workers takes them all while it still has time for posteriors
// (a sweeper forms posteriors whenever it would wait), and every sweeper fewer reads the
// rows once less.
std::size_t rowSweepers(std::size_t groups, std::size_t d, std::size_t workers) {
  const std::size_t stretches = (d + 1 + kMaxChunkCoordinates - 1) / kMaxChunkCoordinates;
  if (groups * stretches <= workers || d >= 32) return workers;
  return std::max<std::size_t>(1, workers / 4);
}

// The mean sums dealt to at most `wanted` sweepers of column-major values: the coordinates cut
// into stretches of nearly equal length (at most kMaxChunkCoordinates each), the component
// totals with the last stretch, and each sweeper taking a run of consecutive stretches, each of
// them for every group (one stretch per sweeper where the sweepers are enough for one each).
std::vector<std::vector<SumChunk>> columnPlan(std::size_t groups, std::size_t d,
                                              std::size_t wanted) {
  const std::size_t stretches =
      std::max(std::min(wanted, d), (d + kMaxChunkCoordinates - 1) / kMaxChunkCoordinates);
  const std::size_t sweepers = std::min(std::max<std::size_t>(wanted, 1), stretches);
  std::vector<std::vector<SumChunk>> plan(sweepers);
  for (std::size_t sweeper = 0; sweeper < sweepers; ++sweeper) {
    const IndexRange mine = partitionRange(stretches, sweepers, sweeper);
    for (std::size_t s = mine.begin; s < mine.end; ++s) {
      const IndexRange range = partitionRange(d, stretches, s);
      const std::size_t count = range.size() + (s + 1 == stretches ? 1 : 0);
      for (std::size_t g = 0; g < groups; ++g) plan[sweeper].push_back({g, range.begin, count});
    }
  }
  return plan;
}

}  // namespace

RunningSums::RunningSums(std::size_t d, std::size_t k)
    : stride(componentStride(k)), meanSums(d * stride), totals(stride), varianceSums(stride) {}

void RunningSums::clear() noexcept {
  std::fill(meanSums.begin(), meanSums.end(), 0.0);
  std::fill(totals.begin(), totals.end(), 0.0);
  grandTotal = 0.0;
  std::fill(varianceSums.begin(), varianceSums.end(), 0.0);
}

struct IterationPasses::Workspace {
  const RowLoopTable& loops;
  BlockConstants constants;
  std::vector<std::vector<double>> weighted;  // scratch of each worker
  std::size_t sweepRows;
  BlockSweeps sweeps;
  // The mean sums dealt to the sweepers: per group, the d coordinates and then the totals; on
  // row-major values, and on the column-major copy when there is one.
  std::vector<std::vector<SumChunk>> rowPlan, columnsPlan;
  // Each sweeper's running sums while it sweeps, the grand total last.
  std::vector<std::vector<double>> ownSums;
  std::size_t workerCount;
  const std::vector<SumChunk> noChunks;
  // The column-major copy of the values (value i of row j at columns[i * maxRows + j]), when
  // the mean sums read one, and the slice it was taken from.
  bool byColumns;
  std::size_t columnStride, columnsWidth;
  std::unique_ptr<double[]> columns;
  const double* columnsOf = nullptr;
  std::size_t columnRows = 0;

  Workspace(std::size_t d, std::size_t k, std::size_t maxRows, std::size_t workers)
      : loops(rowLoopsFor(k)),
        weighted(workers, std::vector<double>(kBlockRows * k)),
        sweepRows(sweepBlockRows(d)),
        sweeps((maxRows + sweepRows - 1) / sweepRows + 1, workers),
        workerCount(workers),
        byColumns(wantsColumns(maxRows, d, workers)),
        columnStride(maxRows),
        columnsWidth(d) {
    rowPlan = partitionSums(componentGroups(k), d + 1, kMaxChunkCoordinates,
                            rowSweepers(componentGroups(k), d, workers));
    if (byColumns) {
      columnsPlan = columnPlan(componentGroups(k), d, columnSweepers(d, workers));
      // Left uninitialised: the workers that fill it touch its pages first.
      columns.reset(new double[maxRows * d]);
    }
    for (std::size_t w = 0; w < workers; ++w) {
      std::size_t size = 4 * componentGroups(k);
      for (const auto* plan : {&rowPlan, &columnsPlan}) {
        if (w >= plan->size()) continue;
        std::size_t chunkLanes = 0;
        for (const SumChunk& chunk : (*plan)[w]) chunkLanes += 4 * (coordinatesOf(chunk, d) + 1);
        size = std::max(size, chunkLanes);
      }
      // A cache line of room on both sides of the grand total keeps it off other workers' lines.
      ownSums.emplace_back(size + 16, 0.0);
    }
  }

  std::size_t blocksOf(std::size_t rows) const { return (rows + sweepRows - 1) / sweepRows; }
  IndexRange rowsOfBlock(std::size_t block, std::size_t rows) const {
    return {block * sweepRows, std::min(rows, (block + 1) * sweepRows)};
  }

  // Posteriors of rows [first, last) of the slice, a posterior block at a time.
  void posteriorsOfRows(RowSlice slice, std::size_t first, std::size_t last, std::size_t k,
                        std::span<const double> variances, std::span<const double> weights,
                        std::size_t worker) {
    for (std::size_t row = first; row < last; row += kBlockRows) {
      const std::size_t count = std::min(kBlockRows, last - row);
      loops.posteriorsOfBlock(slice.table + row * k, count, k, constants.twiceVariances.data(),
                              constants.normalisers.data(), constants.weights.data(),
                              variances.data(), weights.data(), weighted[worker].data());
    }
  }

  // One sweeper's mean sums over rows [first, last). The grand total, when it advances here,
  // has a sweeper of its own (the one after the mean sums' sweepers) when the workers allow,
  // else goes with the last of them. A sweeper with several chunks takes them a few rows at a
  // time, so that the rows stay in its cache from one chunk to the next instead of coming from
  // memory once per chunk; one with a single chunk takes all its rows in one call, so that the
  // rows it asks for ahead of the one it sums run on without a break. Its sums live in its own
  // memory during the sweep: taken from `sums` at the first block, given back after the last.
  void meanSumsOfRows(RowSlice slice, std::size_t sweeper, std::size_t first, std::size_t last,
                      bool firstStep, bool lastStep, std::size_t d, std::size_t k,
                      std::size_t stride, RunningSums& sums, bool withGrandTotal) {
    double* own = ownSums[sweeper].data();
    const bool fromColumns = hasColumnsOf(slice);
    const std::vector<std::vector<SumChunk>>& meanPlan = planOf(slice);
    const bool totalOnly = sweeper == meanPlan.size();
    const bool carriesTotal =
        withGrandTotal &&
        (totalOnly || (!separateTotal(slice, withGrandTotal) && sweeper + 1 == meanPlan.size()));
    const std::vector<SumChunk>& chunks = totalOnly ? noChunks : meanPlan[sweeper];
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

  // Rows `rows` of the slice into the column-major copy.
  void copyColumns(RowSlice slice, IndexRange rows) {
    const std::size_t d = columnsWidth;
    for (std::size_t i = 0; i < d; ++i) {
      double* column = columns.get() + i * columnStride;
      for (std::size_t j = rows.begin; j < rows.end; ++j) column[j] = slice.values[j * d + i];
    }
  }

  bool hasColumnsOf(RowSlice slice) const {
    return byColumns && slice.values == columnsOf && slice.rowCount == columnRows;
  }

  // The sweepers of the mean sums, with the grand total's own when it has one.
  // Until the copy is taken (the first round of a fit) the mean sums read the rows, with the
  // sweepers of row-major values.
  const std::vector<std::vector<SumChunk>>& planOf(RowSlice slice) const {
    return hasColumnsOf(slice) ? columnsPlan : rowPlan;
  }
  bool separateTotal(RowSlice slice, bool withGrandTotal) const {
    return withGrandTotal && planOf(slice).size() < workerCount;
  }
  std::size_t meanSweepers(RowSlice slice, bool withGrandTotal) const {
    return planOf(slice).size() + (separateTotal(slice, withGrandTotal) ? 1 : 0);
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
                                 std::size_t maxRows)
    : pool_(pool),
      d_(d),
      k_(k),
      stride_(componentStride(k)),
      workers_(workersFor(pool, maxRows, d, k)),
      workspace_(std::make_unique<Workspace>(d, k, maxRows, workers_)) {}

IterationPasses::~IterationPasses() = default;

bool IterationPasses::grandTotalWithMeanSums() const noexcept {
  // Beside the column sweepers the first round has no worker to spare for it, while the
  // second round's variance sums take far longer than the grand total's chain.
  if (workspace_->byColumns) return false;
  // On two workers the second round has one sweeper, which takes the grand total in the same
  // loop as the variance sums at no cost (its chain is no longer than theirs), while the other
  // worker has only the distances and waits for the sweeper at the end; in the first round
  // the grand total's chain would take a worker's time from the posteriors.
  if (workers_ == 2) return false;
  return workers_ == 1 || componentGroups(k_) <= 2;
}

void IterationPasses::squaredDistances(RowSlice slice, const RowTable& means) {
  // A fit starts here: the column-major copy, if any, is taken again from this slice's values
  // (see continueVarianceSums).
  workspace_->columnsOf = nullptr;
  workspace_->columnRows = 0;
  auto rowsOf = [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) {
      DataRow row{slice.values + j * d_, d_};
      for (std::size_t c = 0; c < k_; ++c) slice.table[j * k_ + c] = squaredDistance(row, means[c]);
    }
  };
  if (workers_ == 1) {
    rowsOf(0, slice.rowCount);
    return;
  }
  pool_.run([&](std::size_t worker) {
    if (worker >= workers_) return;
    const IndexRange range = partitionRange(slice.rowCount, workers_, worker);
    rowsOf(range.begin, range.end);
  });
}

void IterationPasses::scoreRows(RowSlice slice, const RowTable& means,
                                std::span<const double> variances,
                                std::span<const double> weights) {
  Workspace& space = *workspace_;
  space.constants.prepare(variances, weights);
  auto rowsOf = [&](std::size_t first, std::size_t last, std::size_t worker) {
    for (std::size_t block = first; block < last; block += kBlockRows) {
      const std::size_t end = std::min(last, block + kBlockRows);
      for (std::size_t j = block; j < end; ++j) {
        DataRow row{slice.values + j * d_, d_};
        for (std::size_t c = 0; c < k_; ++c) slice.table[j * k_ + c] = squaredDistance(row, means[c]);
      }
      space.posteriorsOfRows(slice, block, end, k_, variances, weights, worker);
    }
  };
  if (workers_ == 1) {
    rowsOf(0, slice.rowCount, 0);
    return;
  }
  const std::size_t blocks = (slice.rowCount + kBlockRows - 1) / kBlockRows;
  pool_.run([&](std::size_t worker) {
    if (worker >= workers_) return;
    const IndexRange range = partitionRange(blocks, workers_, worker);
    rowsOf(range.begin * kBlockRows, std::min(slice.rowCount, range.end * kBlockRows), worker);
  });
}

void IterationPasses::posteriors(RowSlice slice, std::span<const double> variances,
                                 std::span<const double> weights) {
  Workspace& space = *workspace_;
  space.constants.prepare(variances, weights);
  if (workers_ == 1) {
    space.posteriorsOfRows(slice, 0, slice.rowCount, k_, variances, weights, 0);
    return;
  }
  const std::size_t blocks = (slice.rowCount + kBlockRows - 1) / kBlockRows;
  pool_.run([&](std::size_t worker) {
    if (worker >= workers_) return;
    const IndexRange range = partitionRange(blocks, workers_, worker);
    space.posteriorsOfRows(slice, range.begin * kBlockRows,
                           std::min(slice.rowCount, range.end * kBlockRows), k_, variances,
                           weights, worker);
  });
}

void IterationPasses::continueMeanSums(RowSlice slice, RunningSums& sums, bool withGrandTotal) {
  Workspace& space = *workspace_;
  if (workers_ == 1) {
    double unused = 0.0;
    space.loops.accumulate(slice.table, slice.values, 0, slice.rowCount, d_, k_,
                           sums.meanSums.data(), sums.totals.data(),
                           withGrandTotal ? sums.grandTotal : unused);
    return;
  }
  const std::size_t blocks = space.blocksOf(slice.rowCount);
  space.sweeps.run(pool_, workers_, blocks, BlockOrder::tasksFirst,
                   space.meanSweepers(slice, withGrandTotal), {},
                   [&](std::size_t sweeper, std::size_t begin, std::size_t end) {
                     space.meanSumsOfRows(slice, sweeper,
                                          space.rowsOfBlock(begin, slice.rowCount).begin,
                                          space.rowsOfBlock(end - 1, slice.rowCount).end,
                                          begin == 0, end == blocks, d_, k_, stride_, sums,
                                          withGrandTotal);
                   });
}

void IterationPasses::posteriorsAndMeanSums(RowSlice slice, std::span<const double> variances,
                                            std::span<const double> weights, RunningSums& sums,
                                            bool withGrandTotal) {
  Workspace& space = *workspace_;
  space.constants.prepare(variances, weights);
  if (workers_ == 1) {
    // Block by block, so that each block's posteriors are still in the cache when the sums
    // take them.
    double unused = 0.0;
    double& grandTotal = withGrandTotal ? sums.grandTotal : unused;
    for (std::size_t first = 0; first < slice.rowCount; first += kBlockRows) {
      const std::size_t last = std::min(slice.rowCount, first + kBlockRows);
      space.posteriorsOfRows(slice, first, last, k_, variances, weights, 0);
      space.loops.accumulate(slice.table, slice.values, first, last, d_, k_,
                             sums.meanSums.data(), sums.totals.data(), grandTotal);
    }
    return;
  }
  const std::size_t blocks = space.blocksOf(slice.rowCount);
  space.sweeps.run(
      pool_, workers_, blocks, BlockOrder::tasksFirst, space.meanSweepers(slice, withGrandTotal),
      [&](std::size_t block, std::size_t worker) {
        const IndexRange rows = space.rowsOfBlock(block, slice.rowCount);
        space.posteriorsOfRows(slice, rows.begin, rows.end, k_, variances, weights, worker);
      },
      [&](std::size_t sweeper, std::size_t begin, std::size_t end) {
        space.meanSumsOfRows(slice, sweeper, space.rowsOfBlock(begin, slice.rowCount).begin,
                             space.rowsOfBlock(end - 1, slice.rowCount).end, begin == 0,
                             end == blocks, d_, k_, stride_, sums, withGrandTotal);
      });
}

void IterationPasses::continueVarianceSums(RowSlice slice, const double* newMeans,
                                           RunningSums& sums, bool withGrandTotal,
                                           bool storeDistances) {
  Workspace& space = *workspace_;
  const RowLoopTable& loops = space.loops;
  // One worker: every sum and the distances in one loop.
  if (workers_ == 1) {
    loops.spreadAndDistances(slice.values, slice.table, slice.rowCount, d_, k_, newMeans,
                             sums.varianceSums.data(), storeDistances,
                             withGrandTotal ? &sums.grandTotal : nullptr);
    return;
  }
  // Sweepers: one per two groups of components (two chains of additions fit in the time of
  // one, and each sweeper reads every row once) and one for the grand total when the workers
  // allow (one worker left for the distances), else one sweeper for everything, in one loop.
  // The distances go to the other workers even when one sweeper takes every sum: beside two
  // groups' sums they would fill the processor's adders, so that the chains no longer advance
  // at one addition per latency, and the rows a sweeper reads were written by other workers
  // in the first round, so its loop waits on memory more than on its chains. The workers that
  // stay busy through this round are also awake when the next first round starts.
  const std::size_t groups = componentGroups(k_);
  const std::size_t available = storeDistances ? workers_ - 1 : workers_;
  const bool separateTotal = withGrandTotal && available >= 2;
  const std::size_t wanted = (groups + 1) / 2;
  const std::size_t groupSweepers =
      separateTotal ? std::min(wanted, available - 1)
                    : std::min(wanted, std::max<std::size_t>(available, 1));
  const std::size_t sweepers = groupSweepers + (separateTotal ? 1 : 0);
  const std::size_t blocks = space.blocksOf(slice.rowCount);
  // The column-major copy for the mean sums is taken by the distances of the first iteration
  // that stores them: those workers read the rows anyway, and they would otherwise wait for the
  // variance sums, so the copy costs the fit no time of its own (and a fit of one iteration
  // needs none).
  const bool takesCopy = storeDistances && space.byColumns && !space.hasColumnsOf(slice) &&
                           slice.rowCount <= space.columnStride;
  BlockTask distances;
  if (storeDistances) {
    distances = [&](std::size_t block, std::size_t) {
      const IndexRange rows = space.rowsOfBlock(block, slice.rowCount);
      loops.distancesOfRows(slice.values, slice.table, rows.begin, rows.end, d_, k_, newMeans);
      if (takesCopy) space.copyColumns(slice, rows);
    };
  }
  space.sweeps.run(
      pool_, workers_, blocks, BlockOrder::sweepsFirst, sweepers, distances,
      [&](std::size_t sweeper, std::size_t begin, std::size_t end) {
        const std::size_t first = space.rowsOfBlock(begin, slice.rowCount).begin;
        const std::size_t last = space.rowsOfBlock(end - 1, slice.rowCount).end;
        const bool totalHere = sweeper == groupSweepers ||
                               (withGrandTotal && !separateTotal && sweeper == 0);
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
