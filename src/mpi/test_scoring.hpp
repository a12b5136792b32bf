#pragma once

#include "model/gaussian_mixture.hpp"
#include "mpi/rank_channel.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit::mpi {

// Collective. Scores the used test rows that rank 0 has read into `model.testRows` over all
// ranks and leaves their posteriors, in row order, in `model.testPosteriors` on rank 0. Rank 0
// hands rank r the rows partitionRange(used rows, ranks, r); every rank scores its rows with
// the mixture in its `model` (the same on every rank after the fit), by the same arithmetic as
// GaussianMixture::classify, and sends the posteriors back. Row values never change on the way.
//
// Why rank 0 reads the test file: where a record starts depends on every token before it (a
// number ends at the first character that cannot continue it, and the rest of that word is the
// next token, a label or a number by its place in the record), so a rank cannot find the
// records of a byte range without reading the file from its start.
//
// Throws std::bad_alloc on every rank when any rank cannot hold its share.
void scoreTestShares(const RankChannel& channel, ThreadPool& pool, GaussianMixture& model);

}  // namespace mixfit::mpi
