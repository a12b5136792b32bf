#pragma once
// The row loops of one EM iteration. Included by one translation unit per instruction set
// (each inside a namespace of its own), so that the same source runs with the widest vectors
// the processor has; the choice never changes a result, since every lane computes exactly the
// scalar operations.

#include <cstddef>
#include <optional>
#include <string_view>

namespace mixfit {

// The component count of the coordinate-major tables ([i][c]) that the row loops use: k rounded
// up to a whole number of 4-lane vectors while the accumulators fit in registers, k beyond.
inline constexpr std::size_t kMaxVectorComponents = 16;
inline std::size_t componentStride(std::size_t k) noexcept {
  return k <= kMaxVectorComponents ? (k + 3) / 4 * 4 : k;
}

struct RowLoopTable {
  // Turns `rowCount` rows of squared distances (k per row, in `values`) into the rows'
  // posteriors, in place, by exactly the operations of componentDensity and
  // normalizePosteriors (and the log-space fallback). The per-component constants
  // 2 * variance, variance * 2.506628 and weight come repeated once per row of the block;
  // `weighted` is scratch space of rowCount * k values.
  void (*posteriorsOfBlock)(double* values, std::size_t rowCount, std::size_t k,
                            const double* twiceVariances, const double* normalisers,
                            const double* blockWeights, const double* variances,
                            const double* weights, double* weighted);
  // Adds rows [first, last) of the posteriors `table` (k per row) to the sums of pass A: the
  // running total of all posteriors, row by row and component by component; each component's
  // total (`totals`, stride entries); and the sums of posterior times value (`sums`, d rows of
  // stride entries). Every sum advances in row order.
  void (*accumulate)(const double* table, const double* x, std::size_t first, std::size_t last,
                     std::size_t d, std::size_t k, double* sums, double* totals,
                     double& grandTotal);
  // Pass B: continues each component's variance sum from the new means `centre` (d rows of
  // stride entries, zero beyond k), one running sum over rows and coordinates, in `spread`
  // (stride entries); when `grandTotal` is not null, the running total of all posteriors; and,
  // when `storeDistances`, each row's squared distances to the new means in place of its
  // posteriors (once the row's posteriors are read), from the same differences.
  void (*spreadAndDistances)(const double* x, double* table, std::size_t usedRows,
                             std::size_t d, std::size_t k, const double* centre, double* spread,
                             bool storeDistances, double* grandTotal);

  // The loops of the passes when several workers share them. Components come in groups of four
  // (4g to 4g + 3, the lanes of one vector; the last group may be partial).
  //
  // One worker's share of the mean sums: continues, over rows [first, last) of the posteriors
  // `table`, the sums of the components of `group` with coordinates [coordinate, coordinate +
  // count) and those components' totals, held in `chunkSums`: four lanes per coordinate, then
  // four lanes of totals (lanes beyond k are scratch). Each sum advances in row order;
  // count <= kMaxChunkCoordinates. The worker keeps chunkSums in memory of its own, so that no
  // other worker's writes share its cache lines.
  void (*meanSumsOfChunk)(const double* table, const double* x, std::size_t first,
                          std::size_t last, std::size_t d, std::size_t k, std::size_t group,
                          std::size_t coordinate, std::size_t count, double* chunkSums);
  // meanSumsOfChunk with the values held column by column: value i of row j at
  // columns[i * columnStride + j]. A worker that sums a few coordinates then reads only their
  // columns, not every value of every row.
  void (*meanSumsOfColumns)(const double* table, const double* columns, std::size_t columnStride,
                            std::size_t first, std::size_t last, std::size_t k,
                            std::size_t group, std::size_t coordinate, std::size_t count,
                            double* chunkSums);
  // One worker's share of the variance sums: continues, over rows [first, last), the variance
  // sums of the components of groups [groupBegin, groupEnd) in `spread`, and, when
  // `grandTotal` is not null, the running total of all posteriors.
  void (*varianceSums)(const double* x, const double* table, std::size_t first, std::size_t last,
                       std::size_t d, std::size_t k, const double* centre,
                       std::size_t groupBegin, std::size_t groupEnd, double* spread,
                       double* grandTotal);
  // Rows [first, last) of `table` set to each row's squared distances to `centre`.
  void (*distancesOfRows)(const double* x, double* table, std::size_t first, std::size_t last,
                          std::size_t d, std::size_t k, const double* centre);
};

// The most coordinates one call of meanSumsOfChunk takes (its sums stay in registers).
inline constexpr std::size_t kMaxChunkCoordinates = 8;
// The groups of four components that k components form.
inline std::size_t componentGroups(std::size_t k) noexcept { return (k + 3) / 4; }

// The one list of the kernels in table order: a set of loops (VectorLoops<K>, GeneralLoops)
// becomes a table here, so that a new kernel is a member of RowLoopTable, one line below and its
// code in each set of loops.
template <class Loops, auto PosteriorsOfBlock>
constexpr RowLoopTable rowLoopTableOf() noexcept {
  return {PosteriorsOfBlock,        &Loops::accumulate,       &Loops::spreadAndDistances,
          &Loops::meanSumsOfChunk,  &Loops::meanSumsOfColumns, &Loops::varianceSums,
          &Loops::distancesOfRows};
}

// Each instruction set's loops for k components: its vector loops up to kMaxVectorComponents,
// the general loops (any k, baseline instructions) beyond.
namespace baseline {
const RowLoopTable& rowLoopsFor(std::size_t k) noexcept;
}
namespace avx2 {
const RowLoopTable& rowLoopsFor(std::size_t k) noexcept;
}
const RowLoopTable& generalRowLoops() noexcept;

// The instruction set whose row loops the passes run. Every set computes exactly the same
// doubles; the choice is there so that each can be tested on one machine.
enum class RowLoopSet { baseline, avx2 };
// Whether this processor can run `set`.
bool rowLoopSetAvailable(RowLoopSet set) noexcept;
// The set named "baseline" or "avx2"; nothing for any other text.
std::optional<RowLoopSet> rowLoopSetNamed(std::string_view name) noexcept;
// Until chooseRowLoops is called: the widest set this processor has. Call it before any pass
// runs, only with an available set.
void chooseRowLoops(RowLoopSet set) noexcept;
RowLoopSet chosenRowLoopSet() noexcept;
// The chosen set's loops for k components.
const RowLoopTable& chosenRowLoops(std::size_t k) noexcept;

}  // namespace mixfit
