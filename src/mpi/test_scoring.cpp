/*
 * Spreads the scoring of the test rows over the ranks. Rank 0 broadcasts the table's shape, sends
 * each peer its range of rows, scores its own and collects the posteriors into the model's result
 * table. All ranks derive the ranges from the same row count, so senders and receivers agree on
 * sizes without further messages. Each rank must already hold the same means, variances and
 * weights.
 */
#include "mpi/test_scoring.hpp"

#include <memory>
#include <new>

#include "model/em_passes.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit::mpi {

void scoreTestShares(const RankChannel& channel, ThreadPool& pool, GaussianMixture& model) {
  const int ranks = channel.size();
  std::uint64_t header[2] = {0, 0};  // used test rows, row length
  if (channel.isFirst()) {
    const long long used = usedRowCount(model.testRows.rowCount());
    // The count is signed, and a negative one cast directly would become a huge unsigned number.
    header[0] = used > 0 ? static_cast<std::uint64_t>(used) : 0;
    header[1] = model.testRows.width();
  }
  MPI_Bcast(header, 2, MPI_UINT64_T, 0, channel.comm());
  const std::uint64_t used = header[0];
  const std::size_t d = static_cast<std::size_t>(header[1]);
  const std::size_t k = model.weights.size();
  const IndexRange mine = partitionRange(used, static_cast<std::size_t>(ranks),
                                         static_cast<std::size_t>(channel.rank()));

  RowTable rows(d), posteriors(k);
  std::unique_ptr<IterationPasses> passes;
  int allocated = 1;
  try {
    if (channel.isFirst()) {
      model.testPosteriors.reset(k);
      model.testPosteriors.appendZeroRows(used);
    } else {
      rows.appendZeroRows(mine.size());
    }
    // Rank 0 needs no posterior buffer of its own, as it writes straight into the result table.
    posteriors.appendZeroRows(channel.isFirst() ? 0 : mine.size());
    passes = std::make_unique<IterationPasses>(pool, d, k, mine.size());
  } catch (const std::bad_alloc&) {
    allocated = 0;
  }
  int everyone = 0;
  // The ranks agree before any rows move; otherwise a rank that threw would leave its partner
  // waiting for a message.
  MPI_Allreduce(&allocated, &everyone, 1, MPI_INT, MPI_MIN, channel.comm());
  if (everyone == 0) throw std::bad_alloc();

  if (channel.isFirst()) {
    for (int peer = 1; peer < ranks; ++peer) {
      const IndexRange theirs = partitionRange(used, static_cast<std::size_t>(ranks),
                                               static_cast<std::size_t>(peer));
      // Row offsets are multiplied by d because the table is one flat array: a range starting at
      // row 4 with d = 3 begins at value 12.
      channel.sendDoubles(peer, model.testRows.data() + theirs.begin * d, theirs.size() * d,
                          kTagTestRows);
    }
    // Rank 0 scores its own rows where they lie, straight into the result table.
    if (!mine.empty()) {
      passes->scoreRows({model.testRows.data(), model.testPosteriors.data(), mine.size()},
                        model.means, model.variances, model.weights);
    }
    for (int peer = 1; peer < ranks; ++peer) {
      const IndexRange theirs = partitionRange(used, static_cast<std::size_t>(ranks),
                                               static_cast<std::size_t>(peer));
      // Collected in rank order after rank 0's own work; each peer's rows go to the range they
      // came from, so the file's order is kept.
      channel.receiveDoubles(peer, model.testPosteriors.data() + theirs.begin * k,
                             theirs.size() * k, kTagTestPosteriors);
    }
  } else {
    channel.receiveDoubles(0, rows.data(), mine.size() * d, kTagTestRows);
    // With fewer used rows than ranks a share can be empty; its transfers then have a count of 0
    // and send no message on either side.
    if (!mine.empty()) {
      passes->scoreRows({rows.data(), posteriors.data(), mine.size()}, model.means,
                        model.variances, model.weights);
    }
    channel.sendDoubles(0, posteriors.data(), mine.size() * k, kTagTestPosteriors);
  }
}

}  // namespace mixfit::mpi
