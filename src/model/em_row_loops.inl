// The vector row loops, written once; see em_row_loops.hpp. The including file defines
// MIXFIT_ROW_LOOPS_NAMESPACE and, for a wider instruction set than the baseline,
// MIXFIT_ROW_LOOPS_TARGET. Beyond kMaxVectorComponents components the general loops
// (em_row_loops_general.cpp, baseline only) serve every instruction set.

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "model/em_row_loops.hpp"
#include "model/em_row_lanes.inl"
#include "model/em_row_posteriors.inl"
#include "model/em_row_prefetch.inl"

namespace mixfit::MIXFIT_ROW_LOOPS_NAMESPACE {
namespace {

// K components, K fixed at compile time, in (K + 3) / 4 groups of four lanes, so that the
// accumulators stay in registers. Lanes beyond K hold zeros and are never stored.
template <std::size_t K>
struct VectorLoops {
  static constexpr std::size_t kGroups = (K + 3) / 4;
  static constexpr std::size_t kStride = 4 * kGroups;

  // Lanes 4g to 4g + 3 of a row of K values; zero beyond K.
  MIXFIT_ROW_LOOPS_TARGET
  static Lanes loadGroup(const double* __restrict row, std::size_t g) noexcept {
    if (4 * g + 4 <= K) return load(row + 4 * g);
    Lanes lanes = broadcast(0.0);
    for (std::size_t lane = 0; 4 * g + lane < K; ++lane) lanes[lane] = row[4 * g + lane];
    return lanes;
  }
  MIXFIT_ROW_LOOPS_TARGET
  static void storeGroup(double* __restrict row, std::size_t g, Lanes lanes) noexcept {
    if (4 * g + 4 <= K) {
      store(row + 4 * g, lanes);
      return;
    }
    for (std::size_t lane = 0; 4 * g + lane < K; ++lane) row[4 * g + lane] = lanes[lane];
  }

  MIXFIT_ROW_LOOPS_TARGET
  static void accumulate(const double* __restrict table, const double* __restrict x,
                         std::size_t first, std::size_t last, std::size_t d, std::size_t,
                         double* __restrict sums, double* __restrict totals,
                         double& grandTotal) {
    double total = grandTotal;
    Lanes componentTotals[kGroups];
    for (std::size_t g = 0; g < kGroups; ++g) componentTotals[g] = load(totals + 4 * g);
    for (std::size_t j = first; j < last; ++j) {
      const double* __restrict r = table + j * K;
      const double* __restrict values = x + j * d;
      for (std::size_t c = 0; c < K; ++c) total += r[c];
      Lanes posterior[kGroups];
      for (std::size_t g = 0; g < kGroups; ++g) {
        posterior[g] = loadGroup(r, g);
        componentTotals[g] += posterior[g];
      }
      for (std::size_t i = 0; i < d; ++i) {
        const Lanes value = broadcast(values[i]);
        double* __restrict row = sums + i * kStride;
        for (std::size_t g = 0; g < kGroups; ++g) {
          store(row + 4 * g, load(row + 4 * g) + posterior[g] * value);
        }
      }
    }
    for (std::size_t g = 0; g < kGroups; ++g) store(totals + 4 * g, componentTotals[g]);
    grandTotal = total;
  }

  template <bool kStoreDistances, bool kGrand>
  MIXFIT_ROW_LOOPS_TARGET
  static void spreadOnly(const double* __restrict x, double* __restrict table,
                         std::size_t usedRows, std::size_t d, const double* __restrict centre,
                         double* __restrict spreadOut, double* grandTotal) {
    Lanes spread[kGroups];
    for (std::size_t g = 0; g < kGroups; ++g) spread[g] = load(spreadOut + 4 * g);
    double total = kGrand ? *grandTotal : 0.0;
    for (std::size_t j = 0; j < usedRows; ++j) {
      double* __restrict r = table + j * K;
      const double* __restrict values = x + j * d;
      if constexpr (kGrand) {
        for (std::size_t c = 0; c < K; ++c) total += r[c];
      }
      Lanes posterior[kGroups], distance[kGroups];
      for (std::size_t g = 0; g < kGroups; ++g) {
        posterior[g] = loadGroup(r, g);
        distance[g] = broadcast(0.0);
      }
      for (std::size_t i = 0; i < d; ++i) {
        const Lanes value = broadcast(values[i]);
        const double* __restrict row = centre + i * kStride;
        for (std::size_t g = 0; g < kGroups; ++g) {
          const Lanes difference = value - load(row + 4 * g);
          spread[g] += (difference * posterior[g]) * difference;
          if constexpr (kStoreDistances) distance[g] += difference * difference;
        }
      }
      if constexpr (kStoreDistances) {
        for (std::size_t g = 0; g < kGroups; ++g) storeGroup(r, g, distance[g]);
      }
    }
    for (std::size_t g = 0; g < kGroups; ++g) store(spreadOut + 4 * g, spread[g]);
    if constexpr (kGrand) *grandTotal = total;
  }

  MIXFIT_ROW_LOOPS_TARGET
  static void spreadAndDistances(const double* __restrict x, double* __restrict table,
                                 std::size_t usedRows, std::size_t d, std::size_t,
                                 const double* __restrict centre, double* __restrict spreadOut,
                                 bool storeDistances, double* grandTotal) {
    if (grandTotal != nullptr) {
      if (storeDistances) {
        spreadOnly<true, true>(x, table, usedRows, d, centre, spreadOut, grandTotal);
      } else {
        spreadOnly<false, true>(x, table, usedRows, d, centre, spreadOut, grandTotal);
      }
    } else if (storeDistances) {
      spreadOnly<true, false>(x, table, usedRows, d, centre, spreadOut, nullptr);
    } else {
      spreadOnly<false, false>(x, table, usedRows, d, centre, spreadOut, nullptr);
    }
  }

  // Group g of a row, g known only at run time. Only the last group can be partial, and its
  // lanes are built in registers: lanes stored one by one and loaded as a vector would stall
  // every row on the store forwarding.
  MIXFIT_ROW_LOOPS_TARGET
  static Lanes loadGroupAt(const double* __restrict row, std::size_t g) noexcept {
    if (4 * g + 4 <= K) return load(row + 4 * g);
    const double* __restrict tail = row + 4 * (kGroups - 1);
    if constexpr (K % 4 == 1) return Lanes{tail[0], 0.0, 0.0, 0.0};
    if constexpr (K % 4 == 2) return Lanes{tail[0], tail[1], 0.0, 0.0};
    return Lanes{tail[0], tail[1], tail[2], 0.0};
  }

  // Where a mean-sum kernel finds value `u` of its coordinates in row j, and what it asks for
  // ahead of the row it sums. Row-major values: short rows too, since the posteriors come from
  // the workers that have just written them, and on rows of a few values the wait for them is
  // most of a row's time.
  struct RowMajorValues {
    const double* x;
    std::size_t d, coordinate;
    std::size_t ahead() const noexcept { return rowsAhead(d, true); }
    template <std::size_t U>
    MIXFIT_ROW_LOOPS_TARGET void prefetch(std::size_t row) const noexcept {
      if constexpr (U > 0) prefetchValues(x + row * d + coordinate, U);
    }
    double at(std::size_t row, std::size_t u) const noexcept { return x[row * d + coordinate + u]; }
  };
  // The column-major copy: the posteriors are asked for about 4 KB ahead; the columns are plain
  // streams that the processor's prefetching follows.
  struct ColumnValues {
    const double* columns;
    std::size_t stride, coordinate;
    std::size_t ahead() const noexcept { return std::max<std::size_t>(2, 512 / K); }
    template <std::size_t U>
    void prefetch(std::size_t) const noexcept {}
    double at(std::size_t row, std::size_t u) const noexcept {
      return columns[(coordinate + u) * stride + row];
    }
  };

  // U coordinates' sums of one group, in registers: named accumulators, not an array, which
  // the compiler may keep in memory, where every row would wait on the store of the row before.
  template <std::size_t U, class Values>
  MIXFIT_ROW_LOOPS_TARGET
  static void meanChunk(const double* __restrict table, Values values, std::size_t first,
                        std::size_t last, std::size_t g, double* __restrict at) {
    Lanes a0 = broadcast(0.0), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    if constexpr (U > 0) a0 = load(at);
    if constexpr (U > 1) a1 = load(at + 4);
    if constexpr (U > 2) a2 = load(at + 8);
    if constexpr (U > 3) a3 = load(at + 12);
    if constexpr (U > 4) a4 = load(at + 16);
    if constexpr (U > 5) a5 = load(at + 20);
    if constexpr (U > 6) a6 = load(at + 24);
    if constexpr (U > 7) a7 = load(at + 28);
    Lanes total = load(at + 4 * U);
    const std::size_t ahead = values.ahead();
    for (std::size_t j = first; j < last; ++j) {
      if (ahead != 0) {
        const std::size_t early = j + ahead < last ? j + ahead : last - 1;
        __builtin_prefetch(table + early * K + 4 * g);
        values.template prefetch<U>(early);
      }
      const Lanes posterior = loadGroupAt(table + j * K, g);
      if constexpr (U > 0) a0 += posterior * broadcast(values.at(j, 0));
      if constexpr (U > 1) a1 += posterior * broadcast(values.at(j, 1));
      if constexpr (U > 2) a2 += posterior * broadcast(values.at(j, 2));
      if constexpr (U > 3) a3 += posterior * broadcast(values.at(j, 3));
      if constexpr (U > 4) a4 += posterior * broadcast(values.at(j, 4));
      if constexpr (U > 5) a5 += posterior * broadcast(values.at(j, 5));
      if constexpr (U > 6) a6 += posterior * broadcast(values.at(j, 6));
      if constexpr (U > 7) a7 += posterior * broadcast(values.at(j, 7));
      total += posterior;
    }
    if constexpr (U > 0) store(at, a0);
    if constexpr (U > 1) store(at + 4, a1);
    if constexpr (U > 2) store(at + 8, a2);
    if constexpr (U > 3) store(at + 12, a3);
    if constexpr (U > 4) store(at + 16, a4);
    if constexpr (U > 5) store(at + 20, a5);
    if constexpr (U > 6) store(at + 24, a6);
    if constexpr (U > 7) store(at + 28, a7);
    store(at + 4 * U, total);
  }

  // meanChunk for `count` coordinates, chosen at run time.
  template <class Values>
  MIXFIT_ROW_LOOPS_TARGET
  static void meanChunkOf(std::size_t count, const double* __restrict table, Values values,
                          std::size_t first, std::size_t last, std::size_t g,
                          double* __restrict chunkSums) {
    switch (count) {
      case 0: return meanChunk<0>(table, values, first, last, g, chunkSums);
      case 1: return meanChunk<1>(table, values, first, last, g, chunkSums);
      case 2: return meanChunk<2>(table, values, first, last, g, chunkSums);
      case 3: return meanChunk<3>(table, values, first, last, g, chunkSums);
      case 4: return meanChunk<4>(table, values, first, last, g, chunkSums);
      case 5: return meanChunk<5>(table, values, first, last, g, chunkSums);
      case 6: return meanChunk<6>(table, values, first, last, g, chunkSums);
      case 7: return meanChunk<7>(table, values, first, last, g, chunkSums);
      default: return meanChunk<8>(table, values, first, last, g, chunkSums);
    }
  }

  MIXFIT_ROW_LOOPS_TARGET
  static void meanSumsOfChunk(const double* __restrict table, const double* __restrict x,
                              std::size_t first, std::size_t last, std::size_t d, std::size_t,
                              std::size_t g, std::size_t coordinate, std::size_t count,
                              double* __restrict chunkSums) {
    meanChunkOf(count, table, RowMajorValues{x, d, coordinate}, first, last, g, chunkSums);
  }

  MIXFIT_ROW_LOOPS_TARGET
  static void meanSumsOfColumns(const double* __restrict table, const double* __restrict columns,
                                std::size_t columnStride, std::size_t first, std::size_t last,
                                std::size_t, std::size_t g, std::size_t coordinate,
                                std::size_t count, double* __restrict chunkSums) {
    meanChunkOf(count, table, ColumnValues{columns, columnStride, coordinate}, first, last, g,
                chunkSums);
  }

  // NG groups from g0 (NG = 1, 2 or all), and the grand total when kGrand, in one loop over the
  // rows: their chains are independent, so they advance side by side.
  template <std::size_t NG, bool kGrand>
  MIXFIT_ROW_LOOPS_TARGET
  static void varianceOfGroups(const double* __restrict x, const double* __restrict table,
                               std::size_t first, std::size_t last, std::size_t d,
                               const double* __restrict centre, std::size_t g0,
                               double* __restrict spreadOut, double* grandTotal) {
    Lanes spread[NG];
    for (std::size_t q = 0; q < NG; ++q) spread[q] = load(spreadOut + 4 * (g0 + q));
    double total = kGrand ? *grandTotal : 0.0;
    const std::size_t ahead = rowsAhead(d, false);
    for (std::size_t j = first; j < last; ++j) {
      const double* __restrict r = table + j * K;
      const double* __restrict values = x + j * d;
      if (ahead != 0) {
        const std::size_t early = j + ahead < last ? j + ahead : last - 1;
        prefetchValues(table + early * K, K);
        prefetchValues(x + early * d, d);
      }
      if constexpr (kGrand) {
        for (std::size_t c = 0; c < K; ++c) total += r[c];
      }
      Lanes posterior[NG];
      for (std::size_t q = 0; q < NG; ++q) posterior[q] = loadGroupAt(r, g0 + q);
      for (std::size_t i = 0; i < d; ++i) {
        const Lanes value = broadcast(values[i]);
        const double* __restrict row = centre + i * kStride + 4 * g0;
        for (std::size_t q = 0; q < NG; ++q) {
          const Lanes difference = value - load(row + 4 * q);
          spread[q] += (difference * posterior[q]) * difference;
        }
      }
    }
    for (std::size_t q = 0; q < NG; ++q) store(spreadOut + 4 * (g0 + q), spread[q]);
    if constexpr (kGrand) *grandTotal = total;
  }

  MIXFIT_ROW_LOOPS_TARGET
  static void varianceSums(const double* __restrict x, const double* __restrict table,
                           std::size_t first, std::size_t last, std::size_t d, std::size_t,
                           const double* __restrict centre, std::size_t groupBegin,
                           std::size_t groupEnd, double* __restrict spread,
                           double* grandTotal) {
    if (groupBegin == groupEnd) {
      if (grandTotal == nullptr) return;
      double total = *grandTotal;
      for (std::size_t j = first; j < last; ++j) {
        const double* __restrict r = table + j * K;
        for (std::size_t c = 0; c < K; ++c) total += r[c];
      }
      *grandTotal = total;
      return;
    }
    if (groupBegin == 0 && groupEnd == kGroups) {
      if (grandTotal != nullptr) {
        varianceOfGroups<kGroups, true>(x, table, first, last, d, centre, 0, spread, grandTotal);
      } else {
        varianceOfGroups<kGroups, false>(x, table, first, last, d, centre, 0, spread, nullptr);
      }
      return;
    }
    if constexpr (kGroups > 2) {
      if (groupEnd - groupBegin == 2) {
        if (grandTotal != nullptr) {
          varianceOfGroups<2, true>(x, table, first, last, d, centre, groupBegin, spread,
                                    grandTotal);
        } else {
          varianceOfGroups<2, false>(x, table, first, last, d, centre, groupBegin, spread,
                                     nullptr);
        }
        return;
      }
    }
    for (std::size_t g = groupBegin; g < groupEnd; ++g) {
      if (g == groupBegin && grandTotal != nullptr) {
        varianceOfGroups<1, true>(x, table, first, last, d, centre, g, spread, grandTotal);
      } else {
        varianceOfGroups<1, false>(x, table, first, last, d, centre, g, spread, nullptr);
      }
    }
  }

  MIXFIT_ROW_LOOPS_TARGET
  static void distancesOfRows(const double* __restrict x, double* __restrict table,
                              std::size_t first, std::size_t last, std::size_t d, std::size_t,
                              const double* __restrict centre) {
    const std::size_t ahead = rowsAhead(d, false);
    for (std::size_t j = first; j < last; ++j) {
      double* __restrict r = table + j * K;
      const double* __restrict values = x + j * d;
      if (ahead != 0) prefetchValues(x + (j + ahead < last ? j + ahead : last - 1) * d, d);
      Lanes distance[kGroups];
      for (std::size_t g = 0; g < kGroups; ++g) distance[g] = broadcast(0.0);
      for (std::size_t i = 0; i < d; ++i) {
        const Lanes value = broadcast(values[i]);
        const double* __restrict row = centre + i * kStride;
        for (std::size_t g = 0; g < kGroups; ++g) {
          const Lanes difference = value - load(row + 4 * g);
          distance[g] += difference * difference;
        }
      }
      for (std::size_t g = 0; g < kGroups; ++g) storeGroup(r, g, distance[g]);
    }
  }
};

template <std::size_t... Ks>
constexpr std::array<RowLoopTable, sizeof...(Ks)> makeVectorLoops(std::index_sequence<Ks...>) {
  return {rowLoopTableOf<VectorLoops<Ks + 1>, &posteriorsOfBlock<Ks + 1>>()...};
}
// Entry k - 1 serves k components.
constexpr auto kVectorLoops = makeVectorLoops(std::make_index_sequence<kMaxVectorComponents>{});

}  // namespace

const RowLoopTable& rowLoopsFor(std::size_t k) noexcept {
  if (k >= 1 && k <= kMaxVectorComponents) return kVectorLoops[k - 1];
  return generalRowLoops();
}

}  // namespace mixfit::MIXFIT_ROW_LOOPS_NAMESPACE
