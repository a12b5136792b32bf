#include "model/start_kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/mixture_math.hpp"
#include "model/policy_row_loops.hpp"
#include "model/start_kmeanspp.hpp"
#include "model/spread_of_rows.hpp"
#include "model/start_responsibilities.hpp"

namespace mixfit {
namespace {

// The lowest index of the least of `distances` (the first centre on ties).
std::size_t nearestOf(std::span<const double> distances) {
  std::size_t best = 0;
  double bestDistance = HUGE_VAL;
  for (std::size_t c = 0; c < distances.size(); ++c) {
    if (c == 0 || distances[c] < bestDistance) {
      best = c;
      bestDistance = distances[c];
    }
  }
  return best;
}

// Step 2a over this process's rows, the rows shared among the workers; returns the number of
// rows that changed their centre, over every process. Each row's distances come from the row
// loops, which form every distance exactly as squaredDistance does (several centres at a time,
// each its own chain from coordinate 0 up).
double assignRows(ThreadPool& pool, const TrainingRows& training, const RowTable& centres,
                  std::vector<std::size_t>& labels, SumCarrier& carrier) {
  const std::size_t n = training.usedRows;
  const std::size_t k = centres.rowCount();
  const std::size_t workers =
      pool.workersFor(static_cast<double>(n) * static_cast<double>(k * (training.rows.width() + 2)));
  std::vector<std::size_t> changedBy(workers == 0 ? 1 : workers, 0);
  const PolicyRowLoops& loops = chosenPolicyRowLoops();
  pool.run(workers, [&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(n, workers, worker);
    // The distances of a chunk of rows at a time, rows in vector lanes.
    constexpr std::size_t kChunk = 256;
    std::vector<double> distances(kChunk * k);
    const std::size_t d = training.rows.width();
    // Counted here, stored once: the workers' counts share a cache line.
    std::size_t changed = 0;
    for (std::size_t first = range.begin; first < range.end; first += kChunk) {
      const std::size_t count = range.end - first < kChunk ? range.end - first : kChunk;
      loops.squaredDistancesOfRows(training.rows.data() + first * d, count, d, centres,
                                   distances.data());
      for (std::size_t r = 0; r < count; ++r) {
        const std::size_t label =
            nearestOf(std::span<const double>(distances.data() + r * k, k));
        if (label != labels[first + r]) ++changed;
        labels[first + r] = label;
      }
    }
    changedBy[worker] = changed;
  });
  double changed = 0.0;
  carrier.carry(SumRound::modelRound, &changed, 1, [&] {
    for (std::size_t count : changedBy) changed += static_cast<double>(count);
  });
  return changed;
}

// The used rows grouped by centre, each group in row order: the rows of centre c are
// rows[offsets[c]] .. rows[offsets[c + 1] - 1]. Kept from one assignment to the next.
struct RowsByCentre {
  std::vector<std::size_t> rows;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> counts;  // per worker and centre
};

void groupRows(ThreadPool& pool, const std::vector<std::size_t>& labels, std::size_t usedRows,
               std::size_t k, RowsByCentre& groups) {
  const std::size_t workers = pool.workersFor(2.0 * static_cast<double>(usedRows));
  groups.rows.resize(usedRows);
  groups.offsets.assign(k + 1, 0);
  groups.counts.assign(workers * k, 0);
  pool.run(workers, [&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(usedRows, workers, worker);
    std::vector<std::size_t> count(k, 0);
    for (std::size_t j = range.begin; j < range.end; ++j) ++count[labels[j]];
    std::copy(count.begin(), count.end(), groups.counts.begin() + static_cast<std::ptrdiff_t>(worker * k));
  });
  // Worker w's rows of centre c follow those of the workers before it: row order in each group.
  std::size_t next = 0;
  for (std::size_t c = 0; c < k; ++c) {
    groups.offsets[c] = next;
    for (std::size_t w = 0; w < workers; ++w) {
      const std::size_t count = groups.counts[w * k + c];
      groups.counts[w * k + c] = next;
      next += count;
    }
  }
  groups.offsets[k] = next;
  pool.run(workers, [&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(usedRows, workers, worker);
    std::vector<std::size_t> place(groups.counts.begin() + static_cast<std::ptrdiff_t>(worker * k),
                                   groups.counts.begin() + static_cast<std::ptrdiff_t>(worker * k + k));
    for (std::size_t j = range.begin; j < range.end; ++j) groups.rows[place[labels[j]]++] = j;
  });
}

// One slice's W sums and the count over the rows `members` (in row order), each sum one chain,
// held in registers (a sum kept in memory would wait on its own store at every row); the rows
// ahead are fetched early, since a group's rows lie apart in the table.
template <std::size_t W>
void sliceSums(const RowTable& rows, const std::size_t* members, std::size_t memberCount,
               std::size_t first, double* sum, double& count) {
  constexpr std::size_t kAhead = 16;
  double own[W];
  for (std::size_t i = 0; i < W; ++i) own[i] = sum[i];
  double counted = count;
  for (std::size_t g = 0; g < memberCount; ++g) {
    if (g + kAhead < memberCount) __builtin_prefetch(rows[members[g + kAhead]].data() + first);
    const double* x = rows[members[g]].data() + first;
    for (std::size_t i = 0; i < W; ++i) own[i] += x[i];
    counted += 1.0;
  }
  for (std::size_t i = 0; i < W; ++i) sum[i] = own[i];
  count = counted;
}

// sliceSums for a span of more than eight coordinates: the sums on a private copy (many
// chains side by side, so none waits long on its own store), written back once.
void wideSliceSums(const RowTable& rows, const std::size_t* members, std::size_t memberCount,
                   std::size_t first, std::size_t width, double* sum, double& count) {
  constexpr std::size_t kAhead = 8;
  std::vector<double> own(sum, sum + width);
  double counted = count;
  for (std::size_t g = 0; g < memberCount; ++g) {
    if (g + kAhead < memberCount) __builtin_prefetch(rows[members[g + kAhead]].data() + first);
    const double* x = rows[members[g]].data() + first;
    for (std::size_t i = 0; i < width; ++i) own[i] += x[i];
    counted += 1.0;
  }
  std::copy(own.begin(), own.end(), sum);
  count = counted;
}

// Step 2b; returns the centres' squared movement (step 2c).
double moveCentres(ThreadPool& pool, const TrainingRows& training,
                   const std::vector<std::size_t>& labels, RowTable& centres, SumCarrier& carrier,
                   RowsByCentre& groups) {
  const std::size_t k = centres.rowCount();
  const std::size_t d = centres.width();
  // k * d sums, then k counts, each one chain in row order. The workers share slices of the
  // components: slice s of component c is its coordinates 8s .. 8s + 7 (a cache line of a row),
  // slice 0 with its count too. A worker runs its slices' chains over the rows of their
  // component, in row order (groupRows), so every sum stays one chain on one worker and the bits
  // do not depend on the threads.
  constexpr std::size_t kSliceWidth = 8;
  std::vector<double> sums(k * d + k, 0.0);
  const std::size_t slicesPerComponent = d == 0 ? 1 : (d + kSliceWidth - 1) / kSliceWidth;
  const std::size_t slices = k * slicesPerComponent;
  carrier.carry(SumRound::modelRound, sums.data(), sums.size(), [&] {
    groupRows(pool, labels, training.usedRows, k, groups);
    const std::size_t workers = std::min<std::size_t>(
        slices, pool.workersFor(static_cast<double>(training.usedRows) * static_cast<double>(d + 2)));
    pool.run(workers, [&](std::size_t worker) {
      if (worker >= workers) return;
      const IndexRange range = partitionRange(slices, workers, worker);
      // The worker's slices of one component side by side: one pass over that component's
      // rows for all their coordinates, each row's part read whole.
      for (std::size_t slice = range.begin; slice < range.end;) {
        const std::size_t c = slice / slicesPerComponent;
        std::size_t last = slice + 1;
        while (last < range.end && last / slicesPerComponent == c) ++last;
        const std::size_t first = (slice % slicesPerComponent) * kSliceWidth;
        const std::size_t end = std::min(d, ((last - 1) % slicesPerComponent + 1) * kSliceWidth);
        const std::size_t width = end - first;
        const bool withCount = first == 0;
        double* sum = sums.data() + c * d + first;
        // Only the worker of a component's first slice keeps its count (and reads it).
        double count = withCount ? sums[k * d + c] : 0.0;
        const std::size_t* members = groups.rows.data() + groups.offsets[c];
        const std::size_t memberCount = groups.offsets[c + 1] - groups.offsets[c];
        switch (width) {
          case 8: sliceSums<8>(training.rows, members, memberCount, first, sum, count); break;
          case 7: sliceSums<7>(training.rows, members, memberCount, first, sum, count); break;
          case 6: sliceSums<6>(training.rows, members, memberCount, first, sum, count); break;
          case 5: sliceSums<5>(training.rows, members, memberCount, first, sum, count); break;
          case 4: sliceSums<4>(training.rows, members, memberCount, first, sum, count); break;
          case 3: sliceSums<3>(training.rows, members, memberCount, first, sum, count); break;
          case 2: sliceSums<2>(training.rows, members, memberCount, first, sum, count); break;
          case 1: sliceSums<1>(training.rows, members, memberCount, first, sum, count); break;
          default: wideSliceSums(training.rows, members, memberCount, first, width, sum, count); break;
        }
        if (withCount) sums[k * d + c] = count;
        slice = last;
      }
    });
  });
  double shift = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    const double count = sums[k * d + c];
    if (!(count > 0.0)) continue;
    std::span<double> centre = centres.mutableRow(c);
    for (std::size_t i = 0; i < d; ++i) {
      const double moved = sums[c * d + i] / count;
      const double difference = moved - centre[i];
      shift += difference * difference;
      centre[i] = moved;
    }
  }
  return shift;
}

}  // namespace

KmeansCentres kmeansCentres(ThreadPool& pool, const TrainingRows& training, std::size_t k,
                            std::uint64_t seed, SumCarrier& carrier) {
  KmeansCentres result{RowTable(training.rows.width()), {}, 0};
  kmeansPlusPlusCentres(pool, training, k, seed, carrier, &result.centres);
  const RowSpread spread = spreadOfRows(training, carrier);
  const double settled =
      kLloydTolerance * (spread.total / (static_cast<double>(training.fileRows) *
                                         static_cast<double>(training.rows.width())));
  // No row has a centre before the first assignment: every row counts as changed.
  result.labels.assign(training.usedRows, k);
  RowsByCentre groups;
  bool last = false;
  while (result.assignments < kLloydAssignments) {
    ++result.assignments;
    const double changed = assignRows(pool, training, result.centres, result.labels, carrier);
    if (last || !(changed > 0.0) || result.assignments == kLloydAssignments) break;
    last = moveCentres(pool, training, result.labels, result.centres, carrier, groups) <= settled;
  }
  return result;
}

MixtureParameters kmeansStart(ThreadPool& pool, const CovariancePolicy& policy,
                              const TrainingRows& training, std::size_t k, std::uint64_t seed,
                              double minVariance, SumCarrier& carrier, double regCovar,
                              bool componentTotalEpsilon) {
  const KmeansCentres found = kmeansCentres(pool, training, k, seed, carrier);
  RowTable responsibilities(k);
  responsibilities.appendRowsForOverwrite(training.usedRows);
  const std::size_t n = training.usedRows;
  const std::size_t workers = pool.workersFor(static_cast<double>(n) * static_cast<double>(k));
  pool.run(workers, [&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(n, workers, worker);
    for (std::size_t j = range.begin; j < range.end; ++j) {
      std::span<double> r = responsibilities.mutableRow(j);
      for (std::size_t c = 0; c < k; ++c) r[c] = c == found.labels[j] ? 1.0 : 0.0;
    }
  });
  return startFromResponsibilities(pool, policy, training, responsibilities, minVariance,
                                   "k-means", carrier, regCovar, componentTotalEpsilon);
}

}  // namespace mixfit
