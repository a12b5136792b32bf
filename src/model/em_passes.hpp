#pragma once
// The passes of one EM iteration over a slice of consecutive rows, with the iteration's running
// sums carried in and out, so that the rows of one iteration may come in several slices (one
// after another on this machine, or one slice per process, each continuing the sums its
// predecessor hands on). fitMixture runs them over all rows as one slice.
//
// One iteration, for every slice in row order:
//   posteriorsAndMeanSums (or posteriors, then continueMeanSums) with the iteration's starting
//     variances and weights;
// then, once every slice is through: the new means m'(c,i) = meanSums[i][c] / totals[c];
// then, for every slice in row order:
//   continueVarianceSums with those new means;
// then variances[c] = varianceSums[c] / totals[c] and weights[c] = (1 / grandTotal) * totals[c].
// The grand total advances in exactly one of the two rounds, whichever the caller names; it
// feeds only the weights, so in the second round it runs beside the variance sums.
//
// In the ordered order every sum starts at 0 (RunningSums::clear), runs over rows in increasing
// order, and within a row over components (and coordinates) in increasing order, whatever the
// number of workers; in the blocked order (see SumOrder) each sum is 0 plus the partial sums of
// fixed blocks of rows, numbered by the global row index, in block order. Either way the
// results are the same doubles on any pool. How the work is shared out is the PassPlan's. A slice's table holds its rows' squared
// distances to the current means before the first round, its posteriors after it, and, when the
// second round stores distances, the distances to the new means after that (in the blocked
// order it still holds the posteriors then, and the next first round forms the distances of
// each block just before its posteriors, from the new means the second round was given).

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "model/pass_plan.hpp"
#include "model/sum_order.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// Consecutive rows: `rowCount` rows of d values, and their rows of the working table (k values
// each: squared distances or posteriors, see above).
struct RowSlice {
  const double* values = nullptr;
  double* table = nullptr;
  std::size_t rowCount = 0;
  // Blocked order only: the global index of the slice's first row, and whether the rows of a
  // block cut by the slice's end go on in the next slice (whose first row is then the next
  // global row). The sums of a block cut by a slice boundary are still one chain: the part of
  // the block before the boundary is carried in RunningSums::open to the next slice.
  std::size_t firstRow = 0;
  bool blockGoesOn = false;
};

// The sums of one iteration, or of one block of rows. The per-component tables are
// coordinate-major with `stride` entries per coordinate (stride >= k; entries beyond k are
// scratch and are left out of every result).
struct IterationSums {
  IterationSums(std::size_t d, std::size_t k);

  std::size_t stride;
  std::vector<double> meanSums;      // [i * stride + c]: sum over j of r(j,c) * x(j,i)
  std::vector<double> totals;        // [c]: sum over j of r(j,c)
  double grandTotal = 0.0;           // sum over j, and within a row over c, of r(j,c)
  std::vector<double> varianceSums;  // [c]: sum over j, i of (x - m') * r(j,c) * (x - m')

  void clear() noexcept;
};

// The running sums of one iteration; in the blocked order the sums of the blocks done so far,
// and the partial sums of the block that a slice boundary cut (`open`), to be continued by the
// next slice.
struct RunningSums : IterationSums {
  RunningSums(std::size_t d, std::size_t k) : IterationSums(d, k), open(d, k) {}

  IterationSums open;

  // Every sum to 0, for the first slice of an iteration.
  void clear() noexcept {
    IterationSums::clear();
    open.clear();
  }
};

class IterationPasses {
public:
  // Passes over slices of at most `maxRows` rows of `d` values under `k` components, on the
  // workers of `pool`: all of them when the work of a slice of maxRows rows pays for them,
  // fewer (down to the calling thread alone) when it does not. The scratch tables are made
  // here, once, and serve every iteration of a fit. One pass at a time (the pool runs one task
  // at a time).
  // The sums in `order`.
  IterationPasses(ThreadPool& pool, std::size_t d, std::size_t k, std::size_t maxRows,
                  SumOrder order = SumOrder::ordered);
  IterationPasses(const IterationPasses&) = delete;
  IterationPasses& operator=(const IterationPasses&) = delete;
  ~IterationPasses();

  // The workers the passes use; 1 means the one-thread loops on the calling thread.
  std::size_t workerCount() const noexcept { return plan_.workers; }
  const PassPlan& plan() const noexcept { return plan_; }
  // The stride of the coordinate-major tables (RunningSums, the new means).
  std::size_t stride() const noexcept { return stride_; }
  // Where the grand total costs least (see PassPlan): true beside the mean sums, false beside
  // the variance sums. Either gives the same doubles. Always true in the blocked order, whose
  // passes ignore the `withGrandTotal` flags and form it with the mean sums.
  bool grandTotalWithMeanSums() const noexcept { return plan_.grandTotalWithMeanSums; }

  // Sets each row's table entries to its squared distances to `means` (k rows of d values), as
  // squaredDistance forms them. A fit over the slice starts here: on slices of many rows the
  // passes then take a column-major copy of its values (in the first continueVarianceSums that
  // stores distances) and read it in the later mean sums of the same slice, so the slice's values
  // must not change until the next call of squaredDistances.
  void squaredDistances(RowSlice slice, const RowTable& means);

  // squaredDistances and then posteriors, a block of rows at a time: the scoring of rows.
  void scoreRows(RowSlice slice, const RowTable& means, std::span<const double> variances,
                 std::span<const double> weights);

  // (a) Turns each row's squared distances into its posteriors under (variances, weights), in
  // place: componentDensity and normalizePosteriors exactly, with the log-space fallback for a
  // row whose weighted sum cannot be normalised. Parallel over rows. In the blocked order also
  // the partial sums of the slice's whole blocks, which the next continueMeanSums of the same
  // slice then only adds in block order.
  void posteriors(RowSlice slice, std::span<const double> variances,
                  std::span<const double> weights);

  // (b) Continues the mean sums, the component totals and, when `withGrandTotal`, the grand
  // total over the slice's posteriors. Each sum on one worker, in row order.
  void continueMeanSums(RowSlice slice, RunningSums& sums, bool withGrandTotal);

  // (a) and then (b) with the same results, overlapped: the sums advance over rows whose
  // posteriors are done while other workers form those of the rows ahead.
  void posteriorsAndMeanSums(RowSlice slice, std::span<const double> variances,
                             std::span<const double> weights, RunningSums& sums,
                             bool withGrandTotal);

  // (c) Continues the variance sums from `newMeans` (coordinate-major, d rows of stride()
  // entries, zero beyond k) over the slice's posteriors and, when `withGrandTotal`, the grand
  // total; when `storeDistances`, then replaces each row's posteriors with its squared distances
  // to the new means, for the next iteration. Each sum on one worker, in row order; the
  // distances in parallel over rows on the other workers, each row's once no sum needs its
  // posteriors any more. With no worker beside the sweeper all of it runs in one loop.
  void continueVarianceSums(RowSlice slice, const double* newMeans, RunningSums& sums,
                            bool withGrandTotal, bool storeDistances);

  // In the blocked order, the part of (c) that needs no running sum, for a slice whose sums
  // arrive later: the partial sums of its whole blocks (and their distances when
  // `storeDistances`), on the workers; the next continueVarianceSums with the same slice, means
  // and storeDistances then only adds them in block order. In the ordered order, nothing.
  void prepareVarianceSums(RowSlice slice, const double* newMeans, bool storeDistances);

private:
  struct Workspace;
  struct Blocked;
  ThreadPool& pool_;
  PassPlan plan_;
  std::size_t d_, k_, stride_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<Blocked> blocked_;
};

}  // namespace mixfit
