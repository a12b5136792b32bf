/*
 * Passes the running sums of a fit from rank to rank as flat messages of doubles, and lets the
 * ranks agree on choices that must not differ between them. For each round the sums are unpacked
 * from the message, continued with the local rows and packed again, and at the end every rank
 * unpacks the last rank's totals. prepare sizes the message buffers and must run before sums are
 * carried as RunningSums. Pack and unpack functions come in pairs that must keep the same field
 * order.
 */
#include "mpi/share_fit.hpp"

#include <algorithm>
#include <new>

namespace mixfit::mpi {
namespace {

// The running sums as one message, in a fixed order: the mean sums, the component totals and the
// grand total after the first round; the variance sums and the grand total after the second;
// in the blocked order each followed by the same sums of the open block.
void packMeanSums(const IterationSums& sums, double*& message) {
  // The pointer is taken by reference and left behind the last value written, so a second call
  // appends the open block's sums.
  message = std::copy(sums.meanSums.begin(), sums.meanSums.end(), message);
  message = std::copy(sums.totals.begin(), sums.totals.end(), message);
  *message++ = sums.grandTotal;
}
void unpackMeanSums(const double*& message, IterationSums& sums) {
  // The lengths come from the receiving sums, which must therefore be sized alike on all ranks.
  std::copy(message, message + sums.meanSums.size(), sums.meanSums.begin());
  message += sums.meanSums.size();
  std::copy(message, message + sums.totals.size(), sums.totals.begin());
  message += sums.totals.size();
  sums.grandTotal = *message++;
}
void packVarianceSums(const IterationSums& sums, double*& message) {
  message = std::copy(sums.varianceSums.begin(), sums.varianceSums.end(), message);
  *message++ = sums.grandTotal;
}
void unpackVarianceSums(const double*& message, IterationSums& sums) {
  std::copy(message, message + sums.varianceSums.size(), sums.varianceSums.begin());
  message += sums.varianceSums.size();
  sums.grandTotal = *message++;
}
void packOpenVarianceSums(const IterationSums& sums, double*& message) {
  // No grand total is packed for the open block here, which is why prepare counts only one in the
  // variance message.
  message = std::copy(sums.varianceSums.begin(), sums.varianceSums.end(), message);
}
void unpackOpenVarianceSums(const double*& message, IterationSums& sums) {
  std::copy(message, message + sums.varianceSums.size(), sums.varianceSums.begin());
  message += sums.varianceSums.size();
}

int tagOf(SumRound round) {
  switch (round) {
    case SumRound::overallMean: return kTagOverallMean;
    case SumRound::spread: return kTagSpread;
    case SumRound::meanRound: return kTagMeanRound;
    case SumRound::varianceRound: return kTagVarianceRound;
    case SumRound::modelRound: return kTagModelRound;
  }
  return 0;
}

}  // namespace

std::size_t RankSumCarrier::gatherLeadingRows(const RowTable& held, std::size_t count,
                                              double* target) const {
  const std::size_t d = held.width();
  // `target` needs room for this many rows; a file with fewer than `count` rows yields them all.
  const std::size_t copied = std::min<std::uint64_t>(count, share_.rowCount);
  for (int owner = 0; owner < channel_.size(); ++owner) {
    const IndexRange rows = partitionRange(share_.rowCount,
                                           static_cast<std::size_t>(channel_.size()),
                                           static_cast<std::size_t>(owner));
    // If rank 0 holds rows 0 to 2 and rank 1 rows 3 to 5, a count of 4 takes three rows from rank
    // 0 and one from rank 1.
    const std::size_t last = std::min<std::size_t>(rows.end, copied);
    // Every rank computes the same ranges and skips the same owners, so the broadcasts below stay
    // matched.
    if (rows.begin >= last) continue;
    double* part = target + rows.begin * d;
    // held starts at the rank's first row, so its leading rows are the ones that belong at
    // rows.begin.
    if (owner == channel_.rank()) std::copy(held.data(), held.data() + (last - rows.begin) * d, part);
    channel_.broadcastDoubles(part, (last - rows.begin) * d, owner);
  }
  return copied;
}

bool RankSumCarrier::grandTotalWithMeanSums(const IterationPasses& passes) const {
  int workers = static_cast<int>(passes.workerCount()), mostWorkers = 1;
  // The maximum gives every rank the same answer even if their worker counts differ; a rank
  // deciding alone could form the grand total in another round than its neighbours.
  MPI_Allreduce(&workers, &mostWorkers, 1, MPI_INT, MPI_MAX, channel_.comm());
  return mostWorkers == 1;
}

void RankSumCarrier::agreeOnAllocation(bool allocated) const {
  int mine = allocated ? 1 : 0;
  int everyone = 0;
  // The minimum of the flags is 1 only if every rank could allocate, so one failure makes all
  // ranks throw.
  MPI_Allreduce(&mine, &everyone, 1, MPI_INT, MPI_MIN, channel_.comm());
  if (everyone == 0) throw std::bad_alloc();
}

void RankSumCarrier::prepare(const RunningSums& sums, SumOrder order) {
  withOpenBlock_ = order == SumOrder::blocked;
  const std::size_t copies = withOpenBlock_ ? 2 : 1;
  // With 6 mean sums and 2 totals the message has 9 values, or 18 with the open block.
  meanMessage_.resize(copies * (sums.meanSums.size() + sums.totals.size() + 1));
  varianceMessage_.resize(sums.varianceSums.size() + 1 +
                          (withOpenBlock_ ? sums.varianceSums.size() : 0));
}

void RankSumCarrier::carry(SumRound round, double* sums, std::size_t count,
                           const std::function<void()>& continueHere) {
  // The argument is ignored because chainSums receives into and sends from `sums` itself, so
  // continueHere must add to that same array.
  channel_.chainSums(sums, count, tagOf(round), [&](double*) { continueHere(); });
}

void RankSumCarrier::carry(SumRound round, RunningSums& sums,
                           const std::function<void()>& continueHere) {
  const bool means = round == SumRound::meanRound;
  std::vector<double>& message = means ? meanMessage_ : varianceMessage_;
  auto pack = [&](double* to) {
    if (means) {
      packMeanSums(sums, to);
      if (withOpenBlock_) packMeanSums(sums.open, to);
    } else {
      packVarianceSums(sums, to);
      if (withOpenBlock_) packOpenVarianceSums(sums.open, to);
    }
  };
  auto unpack = [&](const double* from) {
    if (means) {
      unpackMeanSums(from, sums);
      if (withOpenBlock_) unpackMeanSums(from, sums.open);
    } else {
      unpackVarianceSums(from, sums);
      if (withOpenBlock_) unpackOpenVarianceSums(from, sums.open);
    }
  };
  channel_.chainSums(message.data(), message.size(), tagOf(round), [&](double* carried) {
    // Nothing has arrived on rank 0, whose buffer may still hold the totals of the round before;
    // it continues from what `sums` holds already.
    if (!channel_.isFirst()) unpack(carried);
    continueHere();
    // chainSums sends the buffer right after this step, so the continued sums must be back in it.
    pack(carried);
  });
  // The buffer now holds the last rank's totals, which replace the partial sums on the earlier
  // ranks.
  unpack(message.data());
}

}  // namespace mixfit::mpi
