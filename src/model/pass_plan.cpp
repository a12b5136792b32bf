#include "model/pass_plan.hpp"

#include <algorithm>

#include "model/em_row_loops.hpp"

namespace mixfit {
namespace {

constexpr std::size_t kPosteriorBlockRows = 128;

// The rows of one block of the sweeps on several workers: whole posterior blocks, about 16k
// values of a row's coordinates each, so that a sweep's wait for a block is rare and the last
// block is short. On one worker, one posterior block, whose values and posteriors stay in the
// first-level cache from the posteriors to the sums.
std::size_t sweepBlockRows(std::size_t workers, std::size_t d) {
  if (workers == 1) return kPosteriorBlockRows;
  const std::size_t rows = 16384 / std::max<std::size_t>(d, 1);
  return std::clamp<std::size_t>(rows / kPosteriorBlockRows, 1, 16) * kPosteriorBlockRows;
}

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

// Where the grand total costs least. On one worker it goes with the mean sums, in the loop
// that forms them all. Beside the column sweepers the first round has no worker to spare for
// it, while the second round's variance sums take far longer than the grand total's chain. On
// two workers the second round has one sweeper, which takes the grand total in the same loop as
// the variance sums at no cost (its chain is no longer than theirs), while the other worker has
// only the distances and waits for the sweeper at the end; in the first round the grand
// total's chain would take a worker's time from the posteriors. Otherwise, with at most eight
// components, whose mean sums are few enough that the grand total's sweeper runs beside them,
// it goes with the mean sums; with more, beside the variance sums.
bool totalWithMeanSums(SumOrder order, std::size_t workers, bool columns, std::size_t k) {
  // Blocked: each block's partials are formed in one loop, the grand total with the mean sums.
  if (order == SumOrder::blocked || workers == 1) return true;
  if (columns || workers == 2) return false;
  return componentGroups(k) <= 2;
}

MeanSweepers meanSweepers(std::vector<std::vector<SumChunk>> chunks, std::size_t workers,
                          bool withTotal) {
  MeanSweepers sweepers;
  sweepers.chunks = std::move(chunks);
  sweepers.separateTotal = withTotal && sweepers.chunks.size() < workers;
  sweepers.oneLoop = sweepers.chunks.size() == 1 && workers == 1;
  return sweepers;
}

}  // namespace

std::size_t PassPlan::workersFor(const ThreadPool& pool, std::size_t rows, std::size_t d,
                                 std::size_t k) {
  // One iteration costs about a nanosecond for each row, component and coordinate, plus a few
  // for each row and component (the exponential).
  if (k == 0 || rows == 0) return 1;
  return pool.workersFor(static_cast<double>(rows) * static_cast<double>(k) *
                         static_cast<double>(d + 8));
}

PassPlan::PassPlan(std::size_t workerCount, std::size_t rowCount, std::size_t width,
                   std::size_t components, SumOrder sumOrder)
    : workers(std::max<std::size_t>(workerCount, 1)),
      maxRows(rowCount),
      d(width),
      k(components),
      order(sumOrder),
      sweepRows(sweepBlockRows(workers, d)),
      takesColumns(order == SumOrder::ordered && wantsColumns(maxRows, d, workers)),
      grandTotalWithMeanSums(totalWithMeanSums(order, workers, takesColumns, k)),
      distancesWithPosteriors(order == SumOrder::blocked && workers > 1) {
  const std::size_t groups = componentGroups(k);
  meansOnRows = meanSweepers(
      partitionSums(groups, d + 1, kMaxChunkCoordinates, rowSweepers(groups, d, workers)),
      workers, grandTotalWithMeanSums);
  if (takesColumns) {
    meansOnColumns = meanSweepers(
        partitionStretches(groups, d, kMaxChunkCoordinates, columnSweepers(d, workers)), workers,
        grandTotalWithMeanSums);
  }
}

VarianceSweepers PassPlan::varianceSweepers(bool storeDistances) const noexcept {
  // One sweeper per two groups of components (two chains of additions fit in the time of one,
  // and each sweeper reads every row once) and one for the grand total when the workers allow
  // (one worker left for the distances), else one sweeper for everything, in one loop. The
  // distances go to the other workers even when one sweeper takes every sum: beside two groups'
  // sums they would fill the processor's adders, so that the chains no longer advance at one
  // addition per latency, and the rows a sweeper reads were written by other workers in the
  // first round, so its loop waits on memory more than on its chains. The workers that stay
  // busy through this round are also awake when the next first round starts. With no worker
  // beside the sweeper, it forms every sum and the distances in one loop.
  VarianceSweepers sweepers;
  const std::size_t groups = componentGroups(k);
  const std::size_t available = storeDistances ? workers - 1 : workers;
  sweepers.withTotal = !grandTotalWithMeanSums;
  sweepers.separateTotal = sweepers.withTotal && available >= 2;
  const std::size_t wanted = std::max<std::size_t>((groups + 1) / 2, 1);
  sweepers.groupSweepers = sweepers.separateTotal
                               ? std::min(wanted, available - 1)
                               : std::min(wanted, std::max<std::size_t>(available, 1));
  sweepers.oneLoop = workers == 1;
  return sweepers;
}

}  // namespace mixfit
