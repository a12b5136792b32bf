// The row loops for any component count, with the accumulators in memory: what serves more
// components than the vector loops take, on every instruction set. They use std::vector, whose
// out-of-line copies the linker may share between files, so they are built here, for the
// baseline instruction set only: no code built for a wider one can run on a processor without it.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "model/em_row_loops.hpp"

// Has to stand before the include below, which takes its namespace from it; the table at the end
// then finds posteriorsOfBlock unqualified.
#define MIXFIT_ROW_LOOPS_NAMESPACE general
#include "model/em_row_posteriors.inl"

namespace mixfit::general {
namespace {

// Any k, with the accumulators in memory.
struct GeneralLoops {
  // Rows of `sums` lie k apart here, which agrees with componentStride only when k is above 16 or
  // a multiple of 4. With k = 5 the stride would be 8, while this loop would start row 1 at index
  // 5.
  static void accumulate(const double* __restrict table, const double* __restrict x,
                         std::size_t first, std::size_t last, std::size_t d, std::size_t k,
                         double* __restrict sums, double* __restrict totals,
                         double& grandTotal) {
    // Starting from the caller's value makes calls over adjoining row ranges one unbroken chain of
    // additions, so splitting the rows between successive calls does not change the rounding.
    double total = grandTotal;
    for (std::size_t j = first; j < last; ++j) {
      const double* __restrict r = table + j * k;
      const double* __restrict values = x + j * d;
      // Adds straight into the one running total. Adding up the finished component totals instead
      // would group the additions differently and could change the last bits.
      for (std::size_t c = 0; c < k; ++c) total += r[c];
      for (std::size_t c = 0; c < k; ++c) totals[c] += r[c];
      for (std::size_t i = 0; i < d; ++i) {
        const double value = values[i];
        double* __restrict row = sums + i * k;
        for (std::size_t c = 0; c < k; ++c) row[c] += r[c] * value;
      }
    }
    grandTotal = total;
  }

  static void spreadAndDistances(const double* __restrict x, double* __restrict table,
                                 std::size_t usedRows, std::size_t d, std::size_t k,
                                 const double* __restrict centre, double* __restrict spread,
                                 bool storeDistances, double* grandTotal) {
    std::vector<double> distance(k);
    double total = grandTotal != nullptr ? *grandTotal : 0.0;
    for (std::size_t j = 0; j < usedRows; ++j) {
      double* __restrict r = table + j * k;
      const double* __restrict values = x + j * d;
      if (grandTotal != nullptr) {
        for (std::size_t c = 0; c < k; ++c) total += r[c];
      }
      // Distances start again for each row, whereas `spread` and `total` carry on through all the
      // rows.
      for (std::size_t c = 0; c < k; ++c) distance[c] = 0.0;
      for (std::size_t i = 0; i < d; ++i) {
        const double value = values[i];
        const double* __restrict row = centre + i * k;
        for (std::size_t c = 0; c < k; ++c) {
          const double difference = value - row[c];
          // The grouping is part of the result: (difference * r) * difference can round
          // differently from difference * difference * r, and varianceSums uses the same form. For
          // value 3, mean 1 and posterior 0.5, the spread grows by (2 * 0.5) * 2 = 2 and the
          // distance by 4.
          spread[c] += (difference * r[c]) * difference;
          distance[c] += difference * difference;
        }
      }
      if (storeDistances) {
        // Waits until every coordinate has used the row's posteriors; storing earlier would make
        // distances act as posteriors in the remaining spread terms.
        for (std::size_t c = 0; c < k; ++c) r[c] = distance[c];
      }
    }
    if (grandTotal != nullptr) *grandTotal = total;
  }

  // One chunk's sums over rows [first, last), value u of row j at valueAt(j, u).
  template <class ValueAt>
  static void meanChunk(const double* __restrict table, ValueAt valueAt, std::size_t first,
                        std::size_t last, std::size_t k, std::size_t g, std::size_t count,
                        double* __restrict chunkSums) {
    // The last group may be partial: with k = 18 and g = 4, c0 is 16 and c1 is 18, so only lanes 0
    // and 1 are touched.
    const std::size_t c0 = 4 * g, c1 = std::min(k, c0 + 4);
    // The totals follow the coordinate sums, so for count = 3 they take indices 12 to 15, and the
    // buffer needs 4 * count + 4 values. They are added to, not cleared, so the caller zeroes them
    // before the first range of rows.
    double* __restrict totals = chunkSums + 4 * count;
    for (std::size_t j = first; j < last; ++j) {
      const double* __restrict r = table + j * k;
      for (std::size_t u = 0; u < count; ++u) {
        // The data layout matters only in valueAt. Both callers therefore share the same additions
        // in the same order and get equal sums from equal values.
        const double value = valueAt(j, u);
        double* __restrict row = chunkSums + 4 * u;
        for (std::size_t c = c0; c < c1; ++c) row[c - c0] += r[c] * value;
      }
      for (std::size_t c = c0; c < c1; ++c) totals[c - c0] += r[c];
    }
  }

  static void meanSumsOfChunk(const double* __restrict table, const double* __restrict x,
                              std::size_t first, std::size_t last, std::size_t d, std::size_t k,
                              std::size_t g, std::size_t coordinate, std::size_t count,
                              double* __restrict chunkSums) {
    meanChunk(table, [=](std::size_t j, std::size_t u) { return x[j * d + coordinate + u]; },
              first, last, k, g, count, chunkSums);
  }

  static void meanSumsOfColumns(const double* __restrict table, const double* __restrict columns,
                                std::size_t columnStride, std::size_t first, std::size_t last,
                                std::size_t k, std::size_t g, std::size_t coordinate,
                                std::size_t count, double* __restrict chunkSums) {
    const auto valueAt = [=](std::size_t j, std::size_t u) {
      // Coordinates are counted from the start of the full table, not of the chunk: with
      // coordinate = 2 and u = 1, row j is read at columns[3 * columnStride + j].
      return columns[(coordinate + u) * columnStride + j];
    };
    meanChunk(table, valueAt, first, last, k, g, count, chunkSums);
  }

  static void varianceSums(const double* __restrict x, const double* __restrict table,
                           std::size_t first, std::size_t last, std::size_t d, std::size_t k,
                           const double* __restrict centre, std::size_t groupBegin,
                           std::size_t groupEnd, double* __restrict spread,
                           double* grandTotal) {
    // Both ends are clamped, so a partial last group stops at k and a group range wholly beyond k
    // is empty. With k = 18, groups [4, 5) cover components 16 and 17.
    const std::size_t c0 = std::min(k, 4 * groupBegin), c1 = std::min(k, 4 * groupEnd);
    double total = grandTotal != nullptr ? *grandTotal : 0.0;
    for (std::size_t j = first; j < last; ++j) {
      const double* __restrict r = table + j * k;
      const double* __restrict values = x + j * d;
      if (grandTotal != nullptr) {
        // Runs over all k components, not just those of the groups asked for. When several calls
        // split the groups over the same rows, only one of them may pass `grandTotal`, or those
        // rows are counted more than once.
        for (std::size_t c = 0; c < k; ++c) total += r[c];
      }
      for (std::size_t i = 0; i < d; ++i) {
        const double value = values[i];
        const double* __restrict row = centre + i * k;
        for (std::size_t c = c0; c < c1; ++c) {
          const double difference = value - row[c];
          spread[c] += (difference * r[c]) * difference;
        }
      }
    }
    if (grandTotal != nullptr) *grandTotal = total;
  }

  static void distancesOfRows(const double* __restrict x, double* __restrict table,
                              std::size_t first, std::size_t last, std::size_t d, std::size_t k,
                              const double* __restrict centre) {
    for (std::size_t j = first; j < last; ++j) {
      double* __restrict r = table + j * k;
      const double* __restrict values = x + j * d;
      // The old contents are dropped unread, so the posteriors of these rows must already have
      // been used by whatever needs them.
      for (std::size_t c = 0; c < k; ++c) r[c] = 0.0;
      for (std::size_t i = 0; i < d; ++i) {
        const double value = values[i];
        const double* __restrict row = centre + i * k;
        for (std::size_t c = 0; c < k; ++c) {
          const double difference = value - row[c];
          r[c] += difference * difference;
        }
      }
    }
  }
};
// Built at compile time, so the reference handed out by generalRowLoops is valid even during the
// initialisation of other static objects, and for the whole run.
constexpr RowLoopTable kGeneralLoops = rowLoopTableOf<GeneralLoops, &posteriorsOfBlock<0>>();

}  // namespace
}  // namespace mixfit::general

namespace mixfit {

const RowLoopTable& generalRowLoops() noexcept { return general::kGeneralLoops; }

}  // namespace mixfit
