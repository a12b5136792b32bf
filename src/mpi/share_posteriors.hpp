#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "model/em_row_loops.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit::mpi {

// The per-row work of a share, parallel over blocks of rows on the workers of a pool: each
// row's squared distances and posteriors, formed by exactly the operations of componentDensity
// and normalizePosteriors (with the log-space fallback), so that a row's values never depend on
// which rank or worker forms them.
class SharePosteriors {
public:
  // For k components; allocates every buffer it will use.
  SharePosteriors(ThreadPool& pool, std::size_t k);

  // Rows [0, rowCount) of `table` (k per row) set to the squared distances of rows of `x` (d
  // values each) to `means`.
  void squaredDistances(const double* x, std::size_t rowCount, std::size_t d,
                        const RowTable& means, double* table);

  // The squared distances in `table` turned into posteriors under (variances, weights), in place.
  void posteriors(double* table, std::size_t rowCount, std::span<const double> variances,
                  std::span<const double> weights);

  const RowLoopTable& loops() const noexcept { return loops_; }

private:
  ThreadPool& pool_;
  std::size_t k_;
  const RowLoopTable& loops_;
  // The per-component constants repeated once per row of a block, as the row loops take them.
  std::vector<double> twiceVariances_, normalisers_, blockWeights_;
  std::vector<std::vector<double>> weighted_;  // scratch, one per worker
};

}  // namespace mixfit::mpi
