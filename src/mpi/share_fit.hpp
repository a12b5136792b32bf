#pragma once

#include <cstdint>
#include <vector>

#include "model/em_kernels.hpp"
#include "model/tables.hpp"
#include "mpi/rank_channel.hpp"
#include "mpi/training_share.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit::mpi {

// Collective. The starting parameters of a fit over the ranks' shares, bit for bit those that
// GaussianMixture::initialize sets from the whole table: the means are file rows 0 to
// clusterCount - 1 (row `rowCount` being the end-of-file row), every variance the mean squared
// distance of the rows from their overall mean, every weight 1 / clusterCount. The overall
// mean's sums and the squared distance's sum each pass the ranks in order, so that every sum
// runs over the rows in file order. Requires 1 <= clusterCount <= rowCount + 1.
void initializeFromShares(const RankChannel& channel, const TrainingShare& share,
                          std::int32_t clusterCount, RowTable& means,
                          std::vector<double>& variances, std::vector<double>& weights);

// Collective. Fits the mixture to the ranks' shares by EM, as fitMixture fits it to the whole
// table, with exactly its results: every rank computes its own rows' posteriors and squared
// distances (with the threads of `pool`), and every running sum of an iteration is passed from
// rank 0 to the last rank, each rank continuing it with its own rows in row order; the last
// rank's totals are broadcast, so that every rank holds the same parameters after every
// iteration and all ranks leave by the same error or the same convergence.
//
// Throws MixfitError, on every rank alike, for the faults fitMixture throws for;
// `afterIteration` watches every iteration that does not end training, on every rank.
FitSummary fitShares(const RankChannel& channel, ThreadPool& pool, const TrainingShare& share,
                     RowTable& means, std::vector<double>& variances,
                     std::vector<double>& weights, double epsilon,
                     const IterationObserver& afterIteration = {});

}  // namespace mixfit::mpi
