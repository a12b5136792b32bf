/*
 * Computes squared distances and then posteriors for a table of rows, with k values per row. Both
 * steps split the rows into blocks of kBlockRows and give each worker a contiguous range of
 * blocks, so workers write to separate parts of the table. posteriors overwrites the distances it
 * reads, so they must be formed anew before it is called again. The buffers belong to the object
 * and are shared by its calls.
 */
#include "mpi/share_posteriors.hpp"

#include <algorithm>

#include "model/mixture_math.hpp"

namespace mixfit::mpi {
namespace {

constexpr std::size_t kBlockRows = 128;

const RowLoopTable& rowLoopsFor(std::size_t k) {
  // The processor is asked once per process, and every later call reuses the answer.
  static const bool hasAvx2 = __builtin_cpu_supports("avx2");
  return hasAvx2 ? avx2::rowLoopsFor(k) : baseline::rowLoopsFor(k);
}

}  // namespace

SharePosteriors::SharePosteriors(ThreadPool& pool, std::size_t k)
    : pool_(pool), k_(k), loops_(rowLoopsFor(k)), twiceVariances_(kBlockRows * k),
      normalisers_(kBlockRows * k), blockWeights_(kBlockRows * k),
      weighted_(pool.size(), std::vector<double>(kBlockRows * k)) {}

void SharePosteriors::squaredDistances(const double* x, std::size_t rowCount, std::size_t d,
                                       const RowTable& means, double* table) {
  const std::size_t blocks = (rowCount + kBlockRows - 1) / kBlockRows;
  const std::size_t k = k_;
  pool_.run([&](std::size_t worker) {
    const IndexRange mine = partitionRange(blocks, pool_.size(), worker);
    // 300 rows make 3 blocks, whose end of 384 is cut back to 300.
    const std::size_t last = std::min(rowCount, mine.end * kBlockRows);
    for (std::size_t j = mine.begin * kBlockRows; j < last; ++j) {
      const DataRow row{x + j * d, d};
      for (std::size_t c = 0; c < k; ++c) table[j * k + c] = squaredDistance(row, means[c]);
    }
  });
}

void SharePosteriors::posteriors(double* table, std::size_t rowCount,
                                 std::span<const double> variances,
                                 std::span<const double> weights) {
  const std::size_t k = k_;
  // All rows of a block are filled whatever rowCount is; these buffers are written before the
  // workers start and only read by them.
  for (std::size_t row = 0; row < kBlockRows; ++row) {
    for (std::size_t c = 0; c < k; ++c) {
      twiceVariances_[row * k + c] = 2.0 * variances[c];
      normalisers_[row * k + c] = variances[c] * kDensityNormaliser;
      blockWeights_[row * k + c] = weights[c];
    }
  }
  const std::size_t blocks = (rowCount + kBlockRows - 1) / kBlockRows;
  pool_.run([&](std::size_t worker) {
    const IndexRange mine = partitionRange(blocks, pool_.size(), worker);
    for (std::size_t block = mine.begin; block < mine.end; ++block) {
      const std::size_t first = block * kBlockRows;
      // The last block may be short: of 300 rows it takes 44. Each worker has its own scratch, so
      // blocks can run at the same time.
      loops_.posteriorsOfBlock(table + first * k, std::min(kBlockRows, rowCount - first), k,
                               twiceVariances_.data(), normalisers_.data(), blockWeights_.data(),
                               variances.data(), weights.data(), weighted_[worker].data());
    }
  });
}

}  // namespace mixfit::mpi
