#include "model/policy_fit.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "model/fit_guard.hpp"
#include "model/mixture_math.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

std::string describe(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

[[noreturn]] void failFit(std::size_t iteration, const std::string& problem) {
  std::string when = iteration == 0 ? "at the start" : "in iteration " + std::to_string(iteration);
  throw MixfitError("the fit failed " + when + ": " + problem, kExitDataError);
}

bool usableVariance(double v) { return v > 0.0 && v < HUGE_VAL; }

// "component c" or, for a model with a variance per coordinate, "component c, coordinate i".
std::string varianceOwner(std::size_t index, std::size_t perComponent) {
  std::string owner = "component " + std::to_string(index / perComponent);
  if (perComponent > 1) owner += ", coordinate " + std::to_string(index % perComponent);
  return owner;
}

void checkIteration(std::size_t iteration, const MixtureParameters& parameters,
                    const std::vector<double>& totals, double change) {
  const std::size_t k = parameters.weights.size();
  const std::size_t perComponent = k == 0 ? 1 : parameters.variances.size() / k;
  for (std::size_t c = 0; c < k; ++c) {
    if (totals[c] == 0.0) failFit(iteration, "component " + std::to_string(c) + " lost every row");
    for (std::size_t i = 0; i < perComponent; ++i) {
      const std::size_t index = c * perComponent + i;
      if (!usableVariance(parameters.variances[index])) {
        failFit(iteration, varianceOwner(index, perComponent) + " collapsed (variance " +
                               describe(parameters.variances[index]) + ")");
      }
    }
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (!std::isfinite(parameters.weights[c])) {
      failFit(iteration, "the weight of component " + std::to_string(c) + " is " +
                             describe(parameters.weights[c]));
    }
  }
  if (!std::isfinite(change)) failFit(iteration, "the means moved by " + describe(change));
}

}  // namespace

void posteriorPass(ThreadPool& pool, const CovariancePolicy& policy, const RowTable& rows,
                   std::size_t usedRows, const MixtureParameters& parameters,
                   RowTable& posteriors, double* logLikelihood, SumCarrier& carrier,
                   const RowTable* distances) {
  const std::size_t k = parameters.weights.size();
  PassConstants constants;
  policy.prepare(parameters, constants);
  posteriors.reset(k);
  posteriors.appendRowsForOverwrite(usedRows);
  std::vector<double> rowLogLikelihoods(logLikelihood ? usedRows : 0);
  const std::size_t workers =
      pool.workersFor(static_cast<double>(usedRows) * static_cast<double>(k * (rows.width() + 8)));
  pool.run([&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(usedRows, workers, worker);
    std::vector<double> scratch(k);
    for (std::size_t j = range.begin; j < range.end; ++j) {
      const double rowLogLikelihood =
          distances ? policy.rowPosteriorsFromDistances((*distances)[j], parameters, constants,
                                                        scratch, posteriors.mutableRow(j))
                    : policy.rowPosteriors(rows[j], parameters, constants, scratch,
                                           posteriors.mutableRow(j));
      if (logLikelihood) rowLogLikelihoods[j] = rowLogLikelihood;
    }
  });
  if (!logLikelihood) return;
  double total = 0.0;
  carrier.carry(SumRound::modelRound, &total, 1, [&] {
    double running = total;
    for (std::size_t j = 0; j < usedRows; ++j) running += rowLogLikelihoods[j];
    total = running;
  });
  *logLikelihood = total;
}

void maximisationStep(ThreadPool& pool, const CovariancePolicy& policy,
                      const TrainingRows& training, const RowTable& responsibilities,
                      double minVariance, RowTable& newMeans, MixtureParameters& parameters,
                      std::vector<double>& totals, SumCarrier& carrier,
                      RowTable* distances) {
  const RowTable& rows = training.rows;
  const std::size_t usedRows = training.usedRows;
  const std::size_t k = responsibilities.width();
  const std::size_t d = rows.width();
  const std::size_t perComponent = policy.variancesPerComponent(d);
  // Each component's sums run on one worker; the grand total on the last one.
  const std::size_t workers = pool.size() < k + 1 ? pool.size() : k + 1;
  const std::size_t sharing = workers > 1 ? workers - 1 : 1;

  // The first round, as one message: the k totals, the k rows of d mean sums, the grand total.
  std::vector<double> meanRound(k + k * d + 1, 0.0);
  carrier.carry(SumRound::modelRound, meanRound.data(), meanRound.size(), [&] {
    pool.run([&](std::size_t worker) {
      if (worker >= workers) return;
      if (worker + 1 == workers) {
        double sum = meanRound[k + k * d];
        for (std::size_t j = 0; j < usedRows; ++j) {
          DataRow r = responsibilities[j];
          for (std::size_t c = 0; c < k; ++c) sum += r[c];
        }
        meanRound[k + k * d] = sum;
        if (workers > 1) return;
      }
      // One pass over the rows for this worker's components: each sum still one chain in
      // row order, the row read once for all of them.
      const IndexRange range = partitionRange(k, sharing, worker);
      double* totalsHere = meanRound.data();
      double* sumsHere = meanRound.data() + k;
      for (std::size_t j = 0; j < usedRows; ++j) {
        const double* row = rows[j].data();
        const double* r = responsibilities[j].data();
        for (std::size_t c = range.begin; c < range.end; ++c) {
          const double rc = r[c];
          totalsHere[c] += rc;
          double* sums = sumsHere + c * d;
          for (std::size_t i = 0; i < d; ++i) sums[i] += rc * row[i];
        }
      }
    });
  });
  totals.assign(meanRound.begin(), meanRound.begin() + static_cast<std::ptrdiff_t>(k));
  const double grandTotal = meanRound[k + k * d];
  newMeans.reset(d);
  newMeans.appendZeroRows(k);
  for (std::size_t c = 0; c < k; ++c) {
    std::span<double> mean = newMeans.mutableRow(c);
    const double* sums = meanRound.data() + k + c * d;
    for (std::size_t i = 0; i < d; ++i) mean[i] = sums[i] / totals[c];
  }

  // The second round: the variance sums from the new means.
  const bool fromDistances = distances != nullptr && policy.usesSquaredDistances();
  if (fromDistances) {
    // Each row's squared distances to the new means, in parallel over rows.
    distances->reset(k);
    distances->appendRowsForOverwrite(usedRows);
    const std::size_t rowWorkers =
        pool.workersFor(static_cast<double>(usedRows) * static_cast<double>(k * (d + 1)));
    pool.run([&](std::size_t worker) {
      if (worker >= rowWorkers) return;
      const IndexRange range = partitionRange(usedRows, rowWorkers, worker);
      for (std::size_t j = range.begin; j < range.end; ++j) {
        DataRow row = rows[j];
        std::span<double> q = distances->mutableRow(j);
        for (std::size_t c = 0; c < k; ++c) q[c] = squaredDistance(row, newMeans[c]);
      }
    });
  }
  std::vector<double> varianceSums(k * perComponent, 0.0);
  carrier.carry(SumRound::modelRound, varianceSums.data(), varianceSums.size(), [&] {
    pool.run([&](std::size_t worker) {
      if (worker >= sharing) return;
      const IndexRange range = partitionRange(k, sharing, worker);
      if (fromDistances) {
        policy.continueVarianceSumsFromDistances(*distances, usedRows, responsibilities,
                                                 range.begin, range.end, varianceSums);
      } else {
        policy.continueVarianceSums(rows, usedRows, responsibilities, newMeans, range.begin,
                                    range.end, varianceSums);
      }
    });
  });
  parameters.variances.resize(k * perComponent);
  policy.finishVariances(varianceSums, totals, d, parameters.variances);
  if (minVariance > 0.0) {
    for (double& v : parameters.variances) {
      if (v < minVariance) v = minVariance;
    }
  }
  parameters.weights.resize(k);
  const double reciprocal = 1.0 / grandTotal;
  for (std::size_t c = 0; c < k; ++c) parameters.weights[c] = reciprocal * totals[c];
}

void checkStartingParameters(const MixtureParameters& parameters) {
  const std::size_t k = parameters.weights.size();
  const std::size_t perComponent = k == 0 ? 1 : parameters.variances.size() / k;
  for (std::size_t index = 0; index < parameters.variances.size(); ++index) {
    if (!usableVariance(parameters.variances[index])) {
      failFit(0, "the starting variance of " + varianceOwner(index, perComponent) + " is " +
                     describe(parameters.variances[index]) + " (the training rows do not spread)");
    }
  }
}

PolicyFitOutcome fitWithPolicy(ThreadPool& pool, const CovariancePolicy& policy,
                               const TrainingRows& training, MixtureParameters& parameters,
                               const PolicyFitSettings& settings, SumCarrier& carrier) {
  const RowTable& rows = training.rows;
  const std::size_t usedRows = training.usedRows;
  checkStartingParameters(parameters);
  const std::size_t k = parameters.weights.size();
  const std::size_t d = rows.width();
  FitGuard guard(settings.iterationLimit, settings.epsilon);
  RowTable responsibilities;
  RowTable newMeans;
  std::vector<double> totals;
  // Each row's squared distances to the new means, for a model that uses them; they serve the
  // next E-step once the new means are adopted.
  RowTable distances;
  bool distancesToMeans = false;
  PolicyFitOutcome outcome;
  for (std::size_t iteration = 1;; ++iteration) {
    outcome.iterations = iteration;
    posteriorPass(pool, policy, rows, usedRows, parameters, responsibilities, nullptr, carrier,
                  distancesToMeans ? &distances : nullptr);
    maximisationStep(pool, policy, training, responsibilities, settings.minVariance, newMeans,
                     parameters, totals, carrier, &distances);
    double change = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      DataRow mean = parameters.means[c];
      DataRow next = newMeans[c];
      for (std::size_t i = 0; i < d; ++i) change += std::fabs(mean[i] - next[i]);
    }
    checkIteration(iteration, parameters, totals, change);
    if (change < settings.epsilon) break;
    for (std::size_t c = 0; c < k; ++c) {
      std::span<double> mean = parameters.means.mutableRow(c);
      DataRow next = newMeans[c];
      for (std::size_t i = 0; i < d; ++i) mean[i] = next[i];
    }
    distancesToMeans = policy.usesSquaredDistances();
    guard.afterIteration(iteration, change, parameters.means, parameters.variances,
                         parameters.weights);
  }
  posteriorPass(pool, policy, rows, usedRows, parameters, responsibilities,
                &outcome.logLikelihood, carrier);
  return outcome;
}

}  // namespace mixfit
