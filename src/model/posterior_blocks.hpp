#pragma once
// The posteriors of rows a block of 128 rows at a time, on any worker: the row loops of the
// processor, the per-component constants repeated once per row of a block, and each worker's
// scratch. Shared by the passes in either order of the sums.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "model/em_row_loops.hpp"
#include "model/mixture_math.hpp"

namespace mixfit {

// The row loops of the chosen instruction set (by default the widest this processor has).
inline const RowLoopTable& rowLoopsFor(std::size_t k) { return chosenRowLoops(k); }

class PosteriorBlocks {
public:
  static constexpr std::size_t kBlockRows = 128;

  PosteriorBlocks(const RowLoopTable& loops, std::size_t k, std::size_t workers)
      : loops_(loops), weighted_(workers, std::vector<double>(kBlockRows * k)) {}

  // Per-component constants repeated once for every row of a block, so that the divisions of a
  // block are one loop over adjacent memory. Before the posteriors of a pass.
  void prepare(std::span<const double> variances, std::span<const double> weights) {
    variances_ = variances;
    weights_ = weights;
    const std::size_t k = variances.size();
    twiceVariances_.resize(kBlockRows * k);
    normalisers_.resize(kBlockRows * k);
    blockWeights_.resize(kBlockRows * k);
    for (std::size_t row = 0; row < kBlockRows; ++row) {
      for (std::size_t c = 0; c < k; ++c) {
        twiceVariances_[row * k + c] = 2.0 * variances[c];
        normalisers_[row * k + c] = variances[c] * kDensityNormaliser;
        blockWeights_[row * k + c] = weights[c];
      }
    }
  }

  // Rows [first, last) of `table` (k entries per row) from squared distances to posteriors,
  // in place, with the scratch of `worker`.
  void ofRows(double* table, std::size_t first, std::size_t last, std::size_t k,
              std::size_t worker) {
    for (std::size_t row = first; row < last; row += kBlockRows) {
      const std::size_t count = std::min(kBlockRows, last - row);
      loops_.posteriorsOfBlock(table + row * k, count, k, twiceVariances_.data(),
                               normalisers_.data(), blockWeights_.data(), variances_.data(),
                               weights_.data(), weighted_[worker].data());
    }
  }

private:
  const RowLoopTable& loops_;
  std::vector<std::vector<double>> weighted_;
  std::vector<double> twiceVariances_, normalisers_, blockWeights_;
  std::span<const double> variances_, weights_;
};

}  // namespace mixfit
