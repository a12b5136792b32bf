#include "model/start_kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/mixture_math.hpp"
#include "model/start_kmeanspp.hpp"
#include "model/spread_of_rows.hpp"
#include "model/start_responsibilities.hpp"

namespace mixfit {
namespace {

std::size_t nearestCentre(DataRow row, const RowTable& centres) {
  std::size_t best = 0;
  double bestDistance = HUGE_VAL;
  for (std::size_t c = 0; c < centres.rowCount(); ++c) {
    const double distance = squaredDistance(row, centres[c]);
    if (c == 0 || distance < bestDistance) {
      best = c;
      bestDistance = distance;
    }
  }
  return best;
}

// Step 2a over this process's rows, the rows shared among the workers; returns the number of
// rows that changed their centre, over every process.
double assignRows(ThreadPool& pool, const TrainingRows& training, const RowTable& centres,
                  std::vector<std::size_t>& labels, SumCarrier& carrier) {
  const std::size_t n = training.usedRows;
  const std::size_t k = centres.rowCount();
  const std::size_t workers =
      pool.workersFor(static_cast<double>(n) * static_cast<double>(k * (training.rows.width() + 2)));
  std::vector<std::size_t> changedBy(workers == 0 ? 1 : workers, 0);
  pool.run(workers, [&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(n, workers, worker);
    for (std::size_t j = range.begin; j < range.end; ++j) {
      const std::size_t label = nearestCentre(training.rows[j], centres);
      if (label != labels[j]) ++changedBy[worker];
      labels[j] = label;
    }
  });
  double changed = 0.0;
  carrier.carry(SumRound::modelRound, &changed, 1, [&] {
    for (std::size_t count : changedBy) changed += static_cast<double>(count);
  });
  return changed;
}

// Step 2b; returns the centres' squared movement (step 2c).
double moveCentres(ThreadPool& pool, const TrainingRows& training,
                   const std::vector<std::size_t>& labels, RowTable& centres, SumCarrier& carrier) {
  const std::size_t k = centres.rowCount();
  const std::size_t d = centres.width();
  // k * d sums, then k counts, each one chain in row order. The workers share the components
  // (each reads every row's label and adds the rows of its own components), so every sum stays
  // one chain on one worker and the bits do not depend on the threads.
  std::vector<double> sums(k * d + k, 0.0);
  const std::size_t workers = std::min<std::size_t>(
      k, pool.workersFor(static_cast<double>(training.usedRows) * static_cast<double>(d + 2)));
  carrier.carry(SumRound::modelRound, sums.data(), sums.size(), [&] {
    pool.run(workers, [&](std::size_t worker) {
      if (worker >= workers) return;
      const IndexRange range = partitionRange(k, workers, worker);
      // On a private copy, written back once: the workers' sums share cache lines.
      std::vector<double> own(sums);
      for (std::size_t j = 0; j < training.usedRows; ++j) {
        const std::size_t label = labels[j];
        if (label < range.begin || label >= range.end) continue;
        const DataRow row = training.rows[j];
        double* sum = own.data() + label * d;
        for (std::size_t i = 0; i < d; ++i) sum[i] += row[i];
        own[k * d + label] += 1.0;
      }
      for (std::size_t c = range.begin; c < range.end; ++c) {
        for (std::size_t i = 0; i < d; ++i) sums[c * d + i] = own[c * d + i];
        sums[k * d + c] = own[k * d + c];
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
  bool last = false;
  while (result.assignments < kLloydAssignments) {
    ++result.assignments;
    const double changed = assignRows(pool, training, result.centres, result.labels, carrier);
    if (last || !(changed > 0.0) || result.assignments == kLloydAssignments) break;
    last = moveCentres(pool, training, result.labels, result.centres, carrier) <= settled;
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
  for (std::size_t j = 0; j < training.usedRows; ++j) {
    std::span<double> r = responsibilities.mutableRow(j);
    for (std::size_t c = 0; c < k; ++c) r[c] = c == found.labels[j] ? 1.0 : 0.0;
  }
  return startFromResponsibilities(pool, policy, training, responsibilities, minVariance,
                                   "k-means", carrier, regCovar, componentTotalEpsilon);
}

}  // namespace mixfit
