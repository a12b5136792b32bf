/*
 * Makes random starts in two forms: a table of normalised responsibilities that goes through one
 * M-step, or a list of distinct row numbers. Each form builds its own stream from the seed, so the
 * result depends on the exact number and order of draws.
 */
#include "model/start_random.hpp"

#include <algorithm>

#include "model/random_stream.hpp"
#include "model/start_responsibilities.hpp"

namespace mixfit {

RowTable randomResponsibilities(const TrainingRows& training, std::size_t k, std::uint64_t seed,
                                SumCarrier& carrier) {
  const std::size_t firstRow = firstRowOfProcess(training, carrier);
  RandomStream random(seed);
  // Stays in step with the loop below only while one next() matches one uniform(). With 100 rows
  // before this process and k = 3, it skips 300 draws.
  for (std::size_t draw = 0; draw < firstRow * k; ++draw) random.next();
  RowTable responsibilities(k);
  responsibilities.appendRowsForOverwrite(training.usedRows);
  for (std::size_t j = 0; j < training.usedRows; ++j) {
    std::span<double> r = responsibilities.mutableRow(j);
    double sum = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      r[c] = random.uniform();
      sum += r[c];
    }
    for (std::size_t c = 0; c < k; ++c) r[c] = sum > 0.0 ? r[c] / sum : 1.0 / static_cast<double>(k);
  }
  return responsibilities;
}

MixtureParameters randomResponsibilitiesStart(ThreadPool& pool, const CovariancePolicy& policy,
                                              const TrainingRows& training, std::size_t k,
                                              std::uint64_t seed, double minVariance,
                                              SumCarrier& carrier, double regCovar,
                                              bool componentTotalEpsilon) {
  const RowTable responsibilities = randomResponsibilities(training, k, seed, carrier);
  return startFromResponsibilities(pool, policy, training, responsibilities, minVariance,
                                   "random", carrier, regCovar, componentTotalEpsilon);
}

std::vector<std::size_t> randomRowNumbers(std::size_t fileRows, std::size_t k, std::uint64_t seed) {
  RandomStream random(seed);
  std::vector<std::size_t> rows;
  // The second bound ends the loop when k exceeds the row count; without it, the search for
  // another distinct row would never finish. A repeated row still uses up its draw.
  while (rows.size() < k && rows.size() < fileRows) {
    const auto drawn = static_cast<std::size_t>(random.uniform() * static_cast<double>(fileRows));
    const std::size_t row = drawn < fileRows ? drawn : fileRows - 1;
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
  }
  return rows;
}

}  // namespace mixfit
