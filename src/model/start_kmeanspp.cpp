#include "model/start_kmeanspp.hpp"

#include <algorithm>

#include "model/mixfit_error.hpp"
#include "model/mixture_math.hpp"
#include "model/policy_fit.hpp"
#include "model/random_stream.hpp"

namespace mixfit {
namespace {

std::size_t uniformRow(RandomStream& random, std::size_t usedRows) {
  const double u = random.uniform();
  const auto row = static_cast<std::size_t>(u * static_cast<double>(usedRows));
  return row < usedRows ? row : usedRows - 1;
}

// Runs task(j) for every used row, rows shared among the workers.
template <typename Task>
void forEachRow(ThreadPool& pool, std::size_t usedRows, double workPerRow, const Task& task) {
  const std::size_t workers = pool.workersFor(static_cast<double>(usedRows) * workPerRow);
  pool.run([&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(usedRows, workers, worker);
    for (std::size_t j = range.begin; j < range.end; ++j) task(j);
  });
}

}  // namespace

std::vector<std::size_t> kmeansPlusPlusCentres(ThreadPool& pool, const RowTable& rows,
                                               std::size_t usedRows, std::size_t k,
                                               std::uint64_t seed) {
  RandomStream random(seed);
  std::vector<std::size_t> centres;
  if (k == 0 || usedRows == 0) return centres;
  centres.push_back(uniformRow(random, usedRows));
  std::vector<double> nearest(usedRows, HUGE_VAL);
  std::vector<double> cumulative(usedRows);
  const double workPerRow = static_cast<double>(rows.width() + 2);
  while (centres.size() < k) {
    DataRow centre = rows[centres.back()];
    forEachRow(pool, usedRows, workPerRow, [&](std::size_t j) {
      const double distance = squaredDistance(rows[j], centre);
      if (distance < nearest[j]) nearest[j] = distance;
    });
    double running = 0.0;
    for (std::size_t j = 0; j < usedRows; ++j) {
      running += nearest[j];
      cumulative[j] = running;
    }
    const double u = random.uniform();
    if (!(running > 0.0)) {
      centres.push_back(uniformRow(random, usedRows));
      continue;
    }
    const double target = u * running;
    auto found = std::upper_bound(cumulative.begin(), cumulative.end(), target);
    std::size_t chosen = static_cast<std::size_t>(found - cumulative.begin());
    if (chosen == usedRows) {
      chosen = usedRows - 1;
      while (chosen > 0 && !(nearest[chosen] > 0.0)) --chosen;
    }
    centres.push_back(chosen);
  }
  return centres;
}

MixtureParameters kmeansPlusPlusStart(ThreadPool& pool, const CovariancePolicy& policy,
                                      const RowTable& rows, std::size_t usedRows, std::size_t k,
                                      std::uint64_t seed, double minVariance) {
  const std::vector<std::size_t> centres = kmeansPlusPlusCentres(pool, rows, usedRows, k, seed);
  RowTable responsibilities(k);
  responsibilities.appendRowsForOverwrite(usedRows);
  std::vector<unsigned char> hasRows(k, 0);
  forEachRow(pool, usedRows, static_cast<double>(k * (rows.width() + 2)), [&](std::size_t j) {
    std::size_t best = 0;
    double bestDistance = HUGE_VAL;
    for (std::size_t c = 0; c < k; ++c) {
      const double distance = squaredDistance(rows[j], rows[centres[c]]);
      if (c == 0 || distance < bestDistance) {
        best = c;
        bestDistance = distance;
      }
    }
    std::span<double> r = responsibilities.mutableRow(j);
    for (std::size_t c = 0; c < k; ++c) r[c] = c == best ? 1.0 : 0.0;
  });
  for (std::size_t j = 0; j < usedRows; ++j) {
    for (std::size_t c = 0; c < k; ++c) {
      if (responsibilities[j][c] != 0.0) hasRows[c] = 1;
    }
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (!hasRows[c]) {
      throw MixfitError("the fit failed at the start: the k-means++ centre of component " +
                            std::to_string(c) + " (row " + std::to_string(centres[c] + 1) +
                            ") has no rows of its own: the training file holds fewer than " +
                            std::to_string(k) + " distinct rows",
                        kExitDataError);
    }
  }
  MixtureParameters start;
  std::vector<double> totals;
  maximisationStep(pool, policy, rows, usedRows, responsibilities, minVariance, start.means, start,
                   totals);
  return start;
}

}  // namespace mixfit
