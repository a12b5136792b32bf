/*
 * Sums rows in blocks fixed by the global row index, so the rounding does not depend on how the
 * rows are shared among workers or slices. A round has two steps: the workers fill one record of
 * partials_ per piece of the slice, then the calling thread adds the records in order, working in
 * the head's rows, which must start from the open partial. The mean and variance rounds share
 * partials_ and the table, so forming one drops what was formed for the other. Slices have to be
 * added in row order, because the open partial links each to the next. The starting mean and
 * spread take the same two steps through a SumCarrier.
 */
#include "model/blocked_passes.hpp"

#include <algorithm>
#include <atomic>

namespace mixfit {
namespace {

constexpr std::size_t kB = kSumBlockRows;

// Each worker takes the next unclaimed block until none is left.
template <typename Work>
void runOverBlocks(ThreadPool& pool, std::size_t workers, std::size_t blocks, Work&& work) {
  // Relaxed order is enough: the atomic add alone hands out an index once, and no data passes
  // between workers through the counter. Which worker gets a block does not matter to the sums, as
  // a block's partial depends on its rows alone.
  std::atomic<std::size_t> next{0};
  pool.run(workers, [&](std::size_t worker) {
    // Keeps the index passed to `work` below `workers`, whatever the pool calls this with.
    if (worker >= workers) return;
    for (std::size_t b = next.fetch_add(1, std::memory_order_relaxed); b < blocks;
         b = next.fetch_add(1, std::memory_order_relaxed)) {
      work(b, worker);
    }
  });
}

// The blocks of a slice, numbered from 0 in the slice: a head (the rest of a block that an
// earlier slice began) when the slice starts inside a block, then whole blocks, the last of
// which may be short.
struct Pieces {
  std::size_t rows, head, count;
  bool headCloses, tailGoesOn;

  // With blocks of 8 rows, a slice of 20 rows from global row 5 has offset 5, head min(20, 3) = 3
  // and count 1 + (17 + 7) / 8 = 4: rows 0-2, 3-10, 11-18 and 19. An empty slice has no pieces, so
  // the open partial passes through it unchanged.
  explicit Pieces(RowSlice slice) : rows(slice.rowCount) {
    const std::size_t offset = slice.firstRow % kB;
    head = offset == 0 ? 0 : std::min(rows, kB - offset);
    count = (head > 0 ? 1 : 0) + (rows - head + kB - 1) / kB;
    // The head completes its block at a block boundary, or at the end of the rows.
    headCloses = head > 0 && (offset + head == kB || !slice.blockGoesOn);
    // A slice that lies inside one block can have a head and this flag set together: its only
    // piece is then the head, so the loops over pieces test isHead before they test for the tail.
    tailGoesOn = slice.blockGoesOn && (slice.firstRow + rows) % kB != 0;
  }
  bool isHead(std::size_t piece) const { return head > 0 && piece == 0; }
  IndexRange range(std::size_t piece) const {
    if (isHead(piece)) return {0, head};
    // The head, when there is one, takes number 0 and shifts the others by one: in the example of
    // the constructor, piece 2 begins at 3 + (2 - 1) * 8 = 11.
    const std::size_t begin = head + (piece - (head > 0 ? 1 : 0)) * kB;
    return {begin, std::min(rows, begin + kB)};
  }
};

}  // namespace

// The plan and the loop table are held by reference and must outlive this object. With d = 2 and a
// stride of 8, a record needs 16 + 16 + 1 = 33 values and is rounded up to 40.
BlockedPasses::BlockedPasses(const PassPlan& plan, const RowLoopTable& loops)
    : plan_(plan), loops_(loops), stride_(componentStride(plan.k)) {
  // A record: mean sums, totals, grand total, variance sums; whole cache lines.
  partialSize_ = (plan.d * stride_ + 2 * stride_ + 1 + 7) / 8 * 8;
  // A slice can touch up to two blocks more than maxRows / kB: with blocks of 8 rows, 10 rows from
  // offset 7 make pieces of 1, 8 and 1 rows, and 10 / 8 + 2 = 3. The head's record stays unused,
  // which keeps piece numbers and record numbers the same.
  partials_.resize((plan.maxRows / kB + 2) * partialSize_);
}

BlockedPasses::~BlockedPasses() = default;

// Addresses and counts are compared, not the numbers behind them, so the rows, the table and the
// means must keep their contents between the forming of a round and its addition.
bool BlockedPasses::Formed::matches(RowSlice other, const double* means,
                                    bool store) const noexcept {
  return yes && slice.values == other.values && slice.table == other.table &&
         slice.rowCount == other.rowCount && slice.firstRow == other.firstRow &&
         slice.blockGoesOn == other.blockGoesOn && newMeans == means && storeDistances == store;
}

void BlockedPasses::meanSums(ThreadPool& pool, RowSlice slice, PosteriorBlocks* posteriors,
                             RunningSums* sums) {
  variancesFormed_.yes = false;
  if (sums == nullptr) {
    formMeanPartials(pool, slice, posteriors);
    meansFormed_ = {true, slice};
    return;
  }
  // Given posteriors, the table is about to be rewritten, so partials formed earlier cannot serve.
  // Without them, the table is taken to hold posteriors already, and partials are formed only if
  // the last call did not leave them for this very slice.
  if (posteriors != nullptr || !meansFormed_.matches(slice)) {
    formMeanPartials(pool, slice, posteriors);
  }
  meansFormed_.yes = false;
  addMeanPartials(slice, *sums);
}

void BlockedPasses::formMeanPartials(ThreadPool& pool, RowSlice slice,
                                     PosteriorBlocks* posteriors) {
  const std::size_t d = plan_.d, k = plan_.k;
  const std::size_t meanSize = d * stride_;
  const Pieces pieces(slice);
  // The pending flag is not cleared here, so further slices of the same iteration get their
  // distances too; the next variance round or distancesStored() resets it.
  const double* centre = posteriors && distancesPending_ ? pendingMeans_.data() : nullptr;
  // Rows [first, last): their pending distances, then their posteriors.
  auto prepareRows = [&](std::size_t first, std::size_t last, std::size_t worker) {
    // The distances go first because the posteriors are made from them in the same table entries.
    if (centre) loops_.distancesOfRows(slice.values, slice.table, first, last, d, k, centre);
    if (posteriors) posteriors->ofRows(slice.table, first, last, k, worker);
  };
  runOverBlocks(pool, std::min(plan_.workers, pieces.count), pieces.count,
                [&](std::size_t piece, std::size_t worker) {
                  const IndexRange rows = pieces.range(piece);
                  // Distances and posteriors depend on the row alone, so a head's can be formed
                  // before the running sums arrive; only its summation has to wait for
                  // addMeanPartials.
                  if (pieces.isHead(piece)) {
                    // A head's sums continue the open block's, when the running sums are here.
                    for (std::size_t first = rows.begin; first < rows.end;
                         first += PosteriorBlocks::kBlockRows) {
                      prepareRows(first, std::min(rows.end, first + PosteriorBlocks::kBlockRows),
                                  worker);
                    }
                    return;
                  }
                  double* partial = partials_.data() + piece * partialSize_;
                  // Records are reused from round to round, so the mean sums, totals and grand
                  // total restart from 0. The variance part behind them is cleared by its own
                  // round.
                  std::fill(partial, partial + meanSize + stride_ + 1, 0.0);
                  double& grandTotal = partial[meanSize + stride_];
                  for (std::size_t first = rows.begin; first < rows.end;
                       first += PosteriorBlocks::kBlockRows) {
                    const std::size_t last =
                        std::min(rows.end, first + PosteriorBlocks::kBlockRows);
                    prepareRows(first, last, worker);
                    loops_.accumulate(slice.table, slice.values, first, last, d, k, partial,
                                      partial + meanSize, grandTotal);
                  }
                });
}

// Floating-point addition is not associative, so this runs on one thread in piece order; adding
// records as workers finish would change the last bits from run to run.
void BlockedPasses::addMeanPartials(RowSlice slice, RunningSums& sums) {
  const std::size_t d = plan_.d, k = plan_.k;
  const std::size_t meanSize = d * stride_;
  const Pieces pieces(slice);
  // The partials in block order.
  auto add = [&](const double* meanPartial, const double* totalPartial, double grandPartial) {
    for (std::size_t s = 0; s < meanSize; ++s) sums.meanSums[s] += meanPartial[s];
    for (std::size_t c = 0; c < stride_; ++c) sums.totals[c] += totalPartial[c];
    sums.grandTotal += grandPartial;
  };
  IterationSums& open = sums.open;
  for (std::size_t piece = 0; piece < pieces.count; ++piece) {
    if (pieces.isHead(piece)) {
      // Adds row by row onto the open partial, as if one slice had held the whole block. The
      // head's table entries must already be posteriors, which the forming step saw to.
      loops_.accumulate(slice.table, slice.values, 0, pieces.head, d, k, open.meanSums.data(),
                        open.totals.data(), open.grandTotal);
      if (!pieces.headCloses) continue;
      add(open.meanSums.data(), open.totals.data(), open.grandTotal);
      // The block is now in the running sums, so the open partial is emptied and hands on nothing
      // that has been counted.
      std::fill(open.meanSums.begin(), open.meanSums.end(), 0.0);
      std::fill(open.totals.begin(), open.totals.end(), 0.0);
      open.grandTotal = 0.0;
      continue;
    }
    const double* partial = partials_.data() + piece * partialSize_;
    if (piece + 1 == pieces.count && pieces.tailGoesOn) {
      // The tail's block begins in this slice, so its partial replaces the open one instead of
      // being added to it.
      std::copy(partial, partial + meanSize, open.meanSums.begin());
      std::copy(partial + meanSize, partial + meanSize + stride_, open.totals.begin());
      open.grandTotal = partial[meanSize + stride_];
      continue;
    }
    add(partial, partial + meanSize, partial[meanSize + stride_]);
  }
}

void BlockedPasses::varianceSums(ThreadPool& pool, RowSlice slice, const double* newMeans,
                                 RunningSums& sums, bool storeDistances) {
  if (!variancesFormed_.matches(slice, newMeans, storeDistances)) {
    formVariancePartials(pool, slice, newMeans, storeDistances);
  }
  // Formed partials serve one addition only; a repeated call forms them again.
  variancesFormed_.yes = false;
  addVariancePartials(slice, newMeans, sums);
}

void BlockedPasses::prepareVarianceSums(ThreadPool& pool, RowSlice slice, const double* newMeans,
                                        bool storeDistances) {
  formVariancePartials(pool, slice, newMeans, storeDistances);
  variancesFormed_ = {true, slice, newMeans, storeDistances};
}

void BlockedPasses::formVariancePartials(ThreadPool& pool, RowSlice slice, const double* newMeans,
                                         bool storeDistances) {
  // The distances stored in this round overwrite the posteriors that the mean partials came from.
  meansFormed_.yes = false;
  const std::size_t d = plan_.d, k = plan_.k;
  const std::size_t at = d * stride_ + stride_ + 1;
  const Pieces pieces(slice);
  // When late, the table keeps its posteriors through this round and the distances wait for
  // formMeanPartials. A round that stores now, or not at all, also cancels what was pending
  // before.
  const bool late = storeDistances && plan_.distancesWithPosteriors;
  storeNow_ = storeDistances && !late;
  distancesPending_ = late;
  // Copied, since the means are needed again in the next mean round, when the caller's array may
  // hold something else.
  if (late) pendingMeans_.assign(newMeans, newMeans + d * stride_);
  const bool storeNow = storeNow_;
  runOverBlocks(pool, std::min(plan_.workers, pieces.count), pieces.count,
                [&](std::size_t piece, std::size_t) {
                  // The head's posteriors must also stay in the table until its spread is summed,
                  // so its distances are not stored here either.
                  if (pieces.isHead(piece)) return;  // added with the running sums
                  const IndexRange rows = pieces.range(piece);
                  double* partial = partials_.data() + piece * partialSize_ + at;
                  std::fill(partial, partial + stride_, 0.0);
                  loops_.spreadAndDistances(slice.values + rows.begin * d,
                                            slice.table + rows.begin * k, rows.size(), d, k,
                                            newMeans, partial, storeNow, nullptr);
                });
}

void BlockedPasses::addVariancePartials(RowSlice slice, const double* newMeans,
                                        RunningSums& sums) {
  const std::size_t d = plan_.d, k = plan_.k;
  const std::size_t at = d * stride_ + stride_ + 1;
  const Pieces pieces(slice);
  IterationSums& open = sums.open;
  for (std::size_t piece = 0; piece < pieces.count; ++piece) {
    if (pieces.isHead(piece)) {
      // storeNow_ was set when this round was formed, so the head's distances are treated like
      // those of the other pieces.
      loops_.spreadAndDistances(slice.values, slice.table, pieces.head, d, k, newMeans,
                                open.varianceSums.data(), storeNow_, nullptr);
      if (!pieces.headCloses) continue;
      for (std::size_t c = 0; c < stride_; ++c) sums.varianceSums[c] += open.varianceSums[c];
      std::fill(open.varianceSums.begin(), open.varianceSums.end(), 0.0);
      continue;
    }
    const double* partial = partials_.data() + piece * partialSize_ + at;
    if (piece + 1 == pieces.count && pieces.tailGoesOn) {
      std::copy(partial, partial + stride_, open.varianceSums.begin());
      continue;
    }
    for (std::size_t c = 0; c < stride_; ++c) sums.varianceSums[c] += partial[c];
  }
}

namespace {

// `count` sums of the rows of `slice` (values only) in the blocked order, handed on by `carrier`
// in `round`: addRow(j, partial) adds row j's terms (j counted in the slice) to `count` partial
// sums. The whole blocks' partials are formed on the workers before the running sums arrive;
// `carried` holds the running sums and then the open block's partial (2 * count values), and
// ends with the totals over all rows.
template <typename AddRow>
void carryBlockedSums(ThreadPool& pool, std::size_t workers, RowSlice slice, std::size_t count,
                      SumCarrier& carrier, SumRound round, double* carried, AddRow addRow) {
  const Pieces pieces(slice);
  std::vector<double> partials(pieces.count * count, 0.0);
  runOverBlocks(pool, std::min(workers, pieces.count), pieces.count,
                [&](std::size_t piece, std::size_t) {
                  // The head's partial stays at 0 and is not read: its rows go straight onto the
                  // open partial below.
                  if (pieces.isHead(piece)) return;
                  const IndexRange rows = pieces.range(piece);
                  double* partial = partials.data() + piece * count;
                  for (std::size_t j = rows.begin; j < rows.end; ++j) addRow(j, partial);
                });
  // This part runs once the carrier has filled `carried`: the first `count` values are the running
  // sums, the next `count` the open partial.
  carrier.carry(round, carried, 2 * count, [&] {
    double* sums = carried;
    double* open = carried + count;
    for (std::size_t piece = 0; piece < pieces.count; ++piece) {
      const double* partial = partials.data() + piece * count;
      if (pieces.isHead(piece)) {
        for (std::size_t j = 0; j < pieces.head; ++j) addRow(j, open);
        if (!pieces.headCloses) continue;
        // A head that completes its block joins the common addition below; the address then tells
        // that the open partial has to be cleared.
        partial = open;
      } else if (piece + 1 == pieces.count && pieces.tailGoesOn) {
        std::copy(partial, partial + count, open);
        continue;
      }
      for (std::size_t s = 0; s < count; ++s) sums[s] += partial[s];
      if (partial == open) std::fill(open, open + count, 0.0);
    }
  });
}

}  // namespace

// Two rounds are needed because the spread is taken about the finished mean. For one process with
// d = 1, values 1 and 3 and reciprocal 0.5, the first round gives 4, the mean is 2, and the second
// returns 1 + 1 = 2.
double blockedStartingSpread(ThreadPool& pool, const double* values, std::size_t usedRows,
                             std::size_t d, double reciprocal, std::vector<double>& overallMean,
                             SumCarrier& carrier) {
  const std::size_t workers =
      pool.workersFor(static_cast<double>(usedRows) * static_cast<double>(d));
  RowSlice slice{values, nullptr, usedRows};
  slice.firstRow = carrier.firstRow();
  slice.blockGoesOn = carrier.rowsFollow();
  std::vector<double> carried(2 * d, 0.0);
  carryBlockedSums(pool, workers, slice, d, carrier, SumRound::overallMean, carried.data(),
                   [&](std::size_t j, double* sums) {
                     for (std::size_t i = 0; i < d; ++i) sums[i] += values[j * d + i];
                   });
  // Only the running sums are taken; the second half of `carried` belongs to the open block.
  overallMean.assign(carried.begin(), carried.begin() + static_cast<std::ptrdiff_t>(d));
  for (std::size_t i = 0; i < d; ++i) overallMean[i] = overallMean[i] * reciprocal;
  double spread[2] = {0.0, 0.0};
  carryBlockedSums(pool, workers, slice, 1, carrier, SumRound::spread, spread,
                   [&](std::size_t j, double* sum) {
                     // Starts from the block's sum, not from 0: summing the row first and adding
                     // it as one number would round differently.
                     double partial = *sum;
                     for (std::size_t i = 0; i < d; ++i) {
                       const double difference = values[j * d + i] - overallMean[i];
                       partial += difference * difference;
                     }
                     *sum = partial;
                   });
  return spread[0];
}

}  // namespace mixfit
