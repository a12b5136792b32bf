#include "model/policy_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "model/em_loop.hpp"
#include "model/fit_guard.hpp"
#include "model/mixture_math.hpp"
#include "model/mixfit_error.hpp"
#include "model/policy_row_loops.hpp"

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
std::string varianceOwner(std::size_t index, std::size_t perComponent, std::size_t d) {
  std::string owner = "component " + std::to_string(index / perComponent);
  const std::size_t within = index % perComponent;
  // A covariance matrix's variances lie on its diagonal, d + 1 entries apart.
  const std::size_t coordinate = perComponent == d * d && d > 1 ? within / (d + 1) : within;
  if (perComponent > 1) owner += ", coordinate " + std::to_string(coordinate);
  return owner;
}

void checkIteration(const CovariancePolicy& policy, std::size_t iteration,
                    const MixtureParameters& parameters, const std::vector<double>& totals,
                    double change) {
  const std::size_t k = parameters.weights.size();
  const std::size_t d = parameters.means.width();
  const std::size_t perComponent = k == 0 ? 1 : parameters.variances.size() / k;
  for (std::size_t c = 0; c < k; ++c) {
    if (totals[c] == 0.0) failFit(iteration, "component " + std::to_string(c) + " lost every row");
    for (std::size_t i = 0; i < perComponent; ++i) {
      const std::size_t index = c * perComponent + i;
      if (policy.isVarianceEntry(i, d) && !usableVariance(parameters.variances[index])) {
        failFit(iteration, varianceOwner(index, perComponent, d) + " collapsed (variance " +
                               describe(parameters.variances[index]) + ")");
      }
    }
  }
  for (double value : parameters.variances) {
    if (!std::isfinite(value)) failFit(iteration, "a covariance is " + describe(value));
  }
  if (const std::string problem = policy.covarianceProblem(parameters); !problem.empty()) {
    failFit(iteration, problem);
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
                   const RowTable* distances, const double* rowWeights,
                   std::vector<double>* rowLogLikelihoodSpace) {
  const std::size_t k = parameters.weights.size();
  PassConstants constants;
  policy.prepare(parameters, constants);
  posteriors.reset(k);
  posteriors.appendRowsForOverwrite(usedRows);
  const bool withLikelihood = logLikelihood != nullptr;
  std::vector<double> ownSpace;
  std::vector<double>& rowLogLikelihoods = rowLogLikelihoodSpace ? *rowLogLikelihoodSpace : ownSpace;
  // Every entry is written by the pass before it is read.
  if (withLikelihood) rowLogLikelihoods.resize(usedRows);
  const std::size_t workers =
      pool.workersFor(static_cast<double>(usedRows) * static_cast<double>(k * (rows.width() + 8)));
  pool.run(workers, [&](std::size_t worker) {
    if (worker >= workers) return;
    const IndexRange range = partitionRange(usedRows, workers, worker);
    std::vector<double> scratch(k);
    policy.posteriorsOfRows(rows, distances, range.begin, range.end, parameters, constants,
                            scratch, posteriors,
                            withLikelihood ? rowLogLikelihoods.data() : nullptr);
    if (rowWeights == nullptr) return;
    // The weights enter here, once per row, so that every sum after, of every model, has them.
    for (std::size_t j = range.begin; j < range.end; ++j) {
      std::span<double> r = posteriors.mutableRow(j);
      for (std::size_t c = 0; c < k; ++c) r[c] = r[c] * rowWeights[j];
    }
  });
  if (!logLikelihood) return;
  double total = 0.0;
  carrier.carry(SumRound::modelRound, &total, 1, [&] {
    double running = total;
    if (rowWeights != nullptr) {
      for (std::size_t j = 0; j < usedRows; ++j) running += rowWeights[j] * rowLogLikelihoods[j];
    } else {
      for (std::size_t j = 0; j < usedRows; ++j) running += rowLogLikelihoods[j];
    }
    total = running;
  });
  *logLikelihood = total;
}

void adjustVariances(const CovariancePolicy& policy, std::size_t dimension, double regCovar,
                     double minVariance, std::span<double> variances) {
  if (regCovar == 0.0 && !(minVariance > 0.0)) return;
  const std::size_t per = policy.variancesPerComponent(dimension);
  for (std::size_t index = 0; index < variances.size(); ++index) {
    if (!policy.isVarianceEntry(index % per, dimension)) continue;
    double& v = variances[index];
    if (regCovar != 0.0) v = v + regCovar;
    if (minVariance > 0.0 && v < minVariance) v = minVariance;
  }
}

namespace {

// The workers of a round of sums: each component's sums on one worker and the grand total on
// one more, as many as the work pays for (the split does not change a bit: every sum is one
// chain on one worker).
std::size_t sumWorkers(ThreadPool& pool, std::size_t usedRows, std::size_t k, std::size_t d) {
  const std::size_t paid =
      pool.workersFor(static_cast<double>(usedRows) * static_cast<double>(k * (d + 1)));
  return paid < k + 1 ? paid : k + 1;
}

// The steps of one iteration of a policy fit for the one loop (em_loop.hpp), and the two rounds
// of maximisationStep.
class PolicySteps {
public:
  PolicySteps(ThreadPool& pool, const CovariancePolicy& policy, const TrainingRows& training,
              MixtureParameters& parameters, double minVariance, RowTable* distances,
              double regCovar = 0.0, bool componentTotalEpsilon = false)
      : pool_(pool), policy_(policy), training_(training), parameters_(parameters),
        minVariance_(minVariance), regCovar_(regCovar),
        componentTotalEpsilon_(componentTotalEpsilon), distances_(distances) {}

  // The E-step, from the distances of the iteration before when they are to these means, and
  // the first round of sums.
  // With `logLikelihood`, the E-step also sums the rows' log-likelihoods into it (one chain
  // over the rows of every process).
  void meanRound(SumCarrier& carrier, double* logLikelihood = nullptr) {
    posteriorPass(pool_, policy_, training_.rows, training_.usedRows, parameters_,
                  responsibilities_, logLikelihood, carrier,
                  distancesToMeans_ ? distances_ : nullptr, training_.weights,
                  &rowLogLikelihoods_);
    sumMeans(carrier);
  }

  // The first round from `responsibilities`: the k totals, the k rows of d mean sums and the
  // grand total as one message, each sum one chain in row order.
  void sumMeans(SumCarrier& carrier, const RowTable* responsibilities = nullptr) {
    const RowTable& r = responsibilities ? *responsibilities : responsibilities_;
    const RowTable& rows = training_.rows;
    const std::size_t usedRows = training_.usedRows;
    const std::size_t k = r.width();
    const std::size_t d = rows.width();
    // Each component's sums run on one worker; the grand total on the last one.
    const std::size_t workers = sumWorkers(pool_, training_.usedRows, k, d);
    const std::size_t sharing = workers > 1 ? workers - 1 : 1;
    responsibilitiesUsed_ = &r;
    meanRound_.assign(k + k * d + 1, 0.0);
    carrier.carry(SumRound::modelRound, meanRound_.data(), meanRound_.size(), [&] {
      pool_.run(workers, [&](std::size_t worker) {
        if (worker >= workers) return;
        if (worker + 1 == workers) {
          double sum = meanRound_[k + k * d];
          for (std::size_t j = 0; j < usedRows; ++j) {
            DataRow row = r[j];
            for (std::size_t c = 0; c < k; ++c) sum += row[c];
          }
          meanRound_[k + k * d] = sum;
          if (workers > 1) return;
        }
        // One pass over the rows for this worker's components: each sum still one chain in
        // row order, the row read once for all of them.
        const IndexRange range = partitionRange(k, sharing, worker);
        // On a private copy, written back once: the workers' sums share cache lines.
        // Only this worker's entries are copied (the others' change meanwhile).
        std::vector<double> own(k + k * d, 0.0);
        std::copy(meanRound_.begin() + static_cast<std::ptrdiff_t>(range.begin),
                  meanRound_.begin() + static_cast<std::ptrdiff_t>(range.end),
                  own.begin() + static_cast<std::ptrdiff_t>(range.begin));
        std::copy(meanRound_.begin() + static_cast<std::ptrdiff_t>(k + range.begin * d),
                  meanRound_.begin() + static_cast<std::ptrdiff_t>(k + range.end * d),
                  own.begin() + static_cast<std::ptrdiff_t>(k + range.begin * d));
        chosenPolicyRowLoops().continueMeanSums(rows, usedRows, r, range.begin, range.end,
                                                own.data(), own.data() + k);
        std::copy(own.begin() + static_cast<std::ptrdiff_t>(range.begin),
                  own.begin() + static_cast<std::ptrdiff_t>(range.end),
                  meanRound_.begin() + static_cast<std::ptrdiff_t>(range.begin));
        std::copy(own.begin() + static_cast<std::ptrdiff_t>(k + range.begin * d),
                  own.begin() + static_cast<std::ptrdiff_t>(k + range.end * d),
                  meanRound_.begin() + static_cast<std::ptrdiff_t>(k + range.begin * d));
      });
    });
  }

  // The new means m'_ci = A_ci / B_c; returns the change from the current means (none yet:
  // 0).
  double formNewMeans() {
    const std::size_t k = responsibilitiesUsed_->width();
    const std::size_t d = training_.rows.width();
    totals_.assign(meanRound_.begin(), meanRound_.begin() + static_cast<std::ptrdiff_t>(k));
    if (componentTotalEpsilon_) {
      for (double& total : totals_) total = total + 10.0 * std::numeric_limits<double>::epsilon();
    }
    newMeans_.reset(d);
    newMeans_.appendZeroRows(k);
    for (std::size_t c = 0; c < k; ++c) {
      std::span<double> mean = newMeans_.mutableRow(c);
      const double* sums = meanRound_.data() + k + c * d;
      for (std::size_t i = 0; i < d; ++i) mean[i] = sums[i] / totals_[c];
    }
    double change = 0.0;
    if (parameters_.means.rowCount() != k) return change;
    for (std::size_t c = 0; c < k; ++c) {
      DataRow mean = parameters_.means[c];
      DataRow next = newMeans_[c];
      for (std::size_t i = 0; i < d; ++i) change += std::fabs(mean[i] - next[i]);
    }
    return change;
  }

  // The second round: the variance sums from the new means.
  void varianceRound(SumCarrier& carrier, bool lastIteration) {
    (void)lastIteration;
    const RowTable& r = *responsibilitiesUsed_;
    const RowTable& rows = training_.rows;
    const std::size_t usedRows = training_.usedRows;
    const std::size_t k = r.width();
    const std::size_t d = rows.width();
    const std::size_t workers = sumWorkers(pool_, training_.usedRows, k, d);
    const std::size_t sharing = workers > 1 ? workers - 1 : 1;
    const bool fromDistances = distances_ != nullptr && policy_.usesSquaredDistances();
    if (fromDistances) {
      // Each row's squared distances to the new means, in parallel over rows.
      distances_->reset(k);
      distances_->appendRowsForOverwrite(usedRows);
      const std::size_t rowWorkers =
          pool_.workersFor(static_cast<double>(usedRows) * static_cast<double>(k * (d + 1)));
      pool_.run(rowWorkers, [&](std::size_t worker) {
        if (worker >= rowWorkers) return;
        const IndexRange range = partitionRange(usedRows, rowWorkers, worker);
        if (range.end > range.begin) {
          chosenPolicyRowLoops().squaredDistancesOfRows(
              rows.data() + range.begin * d, range.end - range.begin, d, newMeans_,
              distances_->mutableRow(range.begin).data());
        }
      });
    }
    varianceSums_.assign(k * policy_.variancesPerComponent(d), 0.0);
    // The round splits into chains: whole components, or, for a model whose sums are many
    // independent chains per component (a covariance matrix's entries), those chains, so that
    // every worker has a share. Each chain runs on one worker from the value it holds.
    const std::size_t perComponent = fromDistances ? 1 : policy_.varianceChainsPerComponent(d);
    const std::size_t chains = k * perComponent;
    std::size_t chainWorkers = sharing;
    if (perComponent > 1) {
      chainWorkers = pool_.workersFor(static_cast<double>(usedRows) * static_cast<double>(chains));
      if (chainWorkers > chains) chainWorkers = chains;
    }
    carrier.carry(SumRound::modelRound, varianceSums_.data(), varianceSums_.size(), [&] {
      pool_.run(chainWorkers, [&](std::size_t worker) {
        if (worker >= chainWorkers) return;
        const IndexRange range = partitionRange(chains, chainWorkers, worker);
        // On a private copy, written back once: the workers' sums share cache lines.
        // Only this worker's entries are copied (the others' change meanwhile).
        std::vector<double> own(varianceSums_.size(), 0.0);
        const auto eachEntryRange = [&](auto&& action) {
          std::size_t from = 0, to = 0;
          for (std::size_t chain = range.begin; chain < range.end; ++chain) {
            std::size_t begin = 0, end = 0;
            policy_.varianceChainEntries(chain, d, begin, end);
            if (begin != to) {
              if (from != to) action(from, to);
              from = begin;
            }
            to = end;
          }
          if (from != to) action(from, to);
        };
        eachEntryRange([&](std::size_t from, std::size_t to) {
          std::copy(varianceSums_.begin() + static_cast<std::ptrdiff_t>(from),
                    varianceSums_.begin() + static_cast<std::ptrdiff_t>(to),
                    own.begin() + static_cast<std::ptrdiff_t>(from));
        });
        if (fromDistances) {
          policy_.continueVarianceSumsFromDistances(*distances_, usedRows, r, range.begin,
                                                    range.end, own);
        } else {
          policy_.continueVarianceChains(rows, usedRows, r, newMeans_, range.begin, range.end,
                                         own);
        }
        eachEntryRange([&](std::size_t from, std::size_t to) {
          std::copy(own.begin() + static_cast<std::ptrdiff_t>(from),
                    own.begin() + static_cast<std::ptrdiff_t>(to),
                    varianceSums_.begin() + static_cast<std::ptrdiff_t>(from));
        });
      });
    });
  }

  // The variances (floored) and the weights w_c = (1 / T) * B_c.
  void formVariancesAndWeights() {
    const std::size_t k = totals_.size();
    const std::size_t d = training_.rows.width();
    parameters_.variances.resize(k * policy_.variancesPerComponent(d));
    policy_.finishVariances(varianceSums_, totals_, d, parameters_.variances);
    adjustVariances(policy_, d, regCovar_, minVariance_, parameters_.variances);
    parameters_.weights.resize(k);
    const double reciprocal = 1.0 / meanRound_[k + k * d];
    for (std::size_t c = 0; c < k; ++c) parameters_.weights[c] = reciprocal * totals_[c];
  }

  void check(std::size_t iteration, double change) const {
    checkIteration(policy_, iteration, parameters_, totals_, change);
  }

  void adoptNewMeans() {
    const std::size_t d = training_.rows.width();
    for (std::size_t c = 0; c < newMeans_.rowCount(); ++c) {
      std::span<double> mean = parameters_.means.mutableRow(c);
      DataRow next = newMeans_[c];
      for (std::size_t i = 0; i < d; ++i) mean[i] = next[i];
    }
    distancesToMeans_ = distances_ != nullptr && policy_.usesSquaredDistances();
  }

  RowTable& newMeans() { return newMeans_; }
  const std::vector<double>& totals() const { return totals_; }

private:
  ThreadPool& pool_;
  const CovariancePolicy& policy_;
  const TrainingRows& training_;
  MixtureParameters& parameters_;
  double minVariance_;
  double regCovar_;
  bool componentTotalEpsilon_;
  RowTable* distances_;
  bool distancesToMeans_ = false;
  RowTable responsibilities_;
  std::vector<double> rowLogLikelihoods_;
  const RowTable* responsibilitiesUsed_ = nullptr;
  std::vector<double> meanRound_, varianceSums_, totals_;
  RowTable newMeans_;
};

}  // namespace

void maximisationStep(ThreadPool& pool, const CovariancePolicy& policy,
                      const TrainingRows& training, const RowTable& responsibilities,
                      double minVariance, RowTable& newMeans, MixtureParameters& parameters,
                      std::vector<double>& totals, SumCarrier& carrier,
                      RowTable* distances, double regCovar, bool componentTotalEpsilon) {
  PolicySteps steps(pool, policy, training, parameters, minVariance, distances, regCovar,
                    componentTotalEpsilon);
  steps.sumMeans(carrier, &responsibilities);
  steps.formNewMeans();
  steps.varianceRound(carrier, false);
  steps.formVariancesAndWeights();
  newMeans = std::move(steps.newMeans());
  totals = steps.totals();
}

void checkStartingParameters(const CovariancePolicy& policy,
                             const MixtureParameters& parameters) {
  const std::size_t k = parameters.weights.size();
  const std::size_t d = parameters.means.width();
  const std::size_t perComponent = k == 0 ? 1 : parameters.variances.size() / k;
  for (std::size_t index = 0; index < parameters.variances.size(); ++index) {
    if (!policy.isVarianceEntry(index % perComponent, d)) {
      if (!std::isfinite(parameters.variances[index])) {
        failFit(0, "a starting covariance is " + describe(parameters.variances[index]));
      }
      continue;
    }
    if (!usableVariance(parameters.variances[index])) {
      failFit(0, "the starting variance of " + varianceOwner(index, perComponent, d) + " is " +
                     describe(parameters.variances[index]) +
                     " (the rows it starts from do not spread)");
    }
  }
  if (const std::string problem = policy.covarianceProblem(parameters); !problem.empty()) {
    failFit(0, problem);
  }
}

void checkVarianceFloor(const CovariancePolicy& policy, std::size_t dimension, double minVariance) {
  if (!(minVariance > 0.0) || dimension == 0) return;
  // A variance at the floor, and so every variance, gives a density that is 0 everywhere when
  // the model's normalising constant overflows: then every row's posteriors would be 0 / 0. The
  // log-likelihood of a point at the mean of one such component tells, in the model's own
  // arithmetic.
  const std::vector<double> origin(dimension, 0.0);
  MixtureParameters probe{RowTable(dimension), {}, {}};
  probe.means.appendRow(DataRow(origin.data(), dimension));
  probe.variances.assign(policy.variancesPerComponent(dimension), 0.0);
  for (std::size_t index = 0; index < probe.variances.size(); ++index) {
    if (policy.isVarianceEntry(index, dimension)) probe.variances[index] = minVariance;
  }
  probe.weights.assign(1, 1.0);
  PassConstants constants;
  policy.prepare(probe, constants);
  std::vector<double> scratch(1), posterior(1);
  const double atTheMean = policy.rowPosteriors(probe.means[0], probe, constants, scratch,
                                                posterior, true);
  if (std::isfinite(atTheMean)) return;
  throw MixfitError("the fit failed at the start: at the floor --min-variance " +
                        describe(minVariance) + " the " + policy.name() +
                        " density vanishes everywhere (its normalising constant overflows), so " +
                        "no row could be scored: give a smaller --min-variance",
                    kExitDataError);
}

namespace {

// The parameters' bits, laid end to end: to see an iteration give back what it started from.
void stateOf(const MixtureParameters& parameters, std::vector<double>& state) {
  const double* means = parameters.means.data();
  state.assign(means, means + parameters.means.rowCount() * parameters.means.width());
  state.insert(state.end(), parameters.variances.begin(), parameters.variances.end());
  state.insert(state.end(), parameters.weights.begin(), parameters.weights.end());
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The loop of the likelihood rule (stopping_rule.hpp): the steps of runEmLoop, with L_n from
// each E-step, iteration n's new means adopted whatever happens, and the stop decided by the
// change of L. Returns the iterations run; sets outcome.lowerBound to the last L_n.
std::size_t runLikelihoodLoop(PolicySteps& steps, SumCarrier& carrier,
                              const MixtureParameters& parameters, double rows,
                              const PolicyFitSettings& settings, FitGuard& guard,
                              PolicyFitOutcome& outcome) {
  const double tolerance = settings.stopping.value;
  double previous = 0.0;
  std::vector<double> before, after;
  for (std::size_t iteration = 1;; ++iteration) {
    stateOf(parameters, before);
    double total = 0.0;
    steps.meanRound(carrier, &total);
    const double current = meanLogLikelihood(total, rows);
    const double meansChange = steps.formNewMeans();
    steps.varianceRound(carrier, false);
    steps.formVariancesAndWeights();
    steps.check(iteration, meansChange);
    if (!std::isfinite(current)) {
      failFit(iteration, "the mean log-likelihood per row is " + describe(current));
    }
    steps.adoptNewMeans();
    outcome.lowerBound = current;
    if (iteration >= 2 && likelihoodSettled(previous, current, tolerance)) return iteration;
    if (iteration == 1 && settings.previousLowerBound &&
        likelihoodSettled(*settings.previousLowerBound, current, tolerance)) {
      return iteration;
    }
    const double change = iteration >= 2 ? std::fabs(current - previous) : HUGE_VAL;
    previous = current;
    // Parameters that an iteration gives back unchanged stay so: the fit has ended (the next
    // L would equal this one, so with a tolerance above 0 the rule would stop one iteration
    // later at the same parameters).
    stateOf(parameters, after);
    if (sameBits(before, after)) {
      outcome.unchanged = true;
      return iteration;
    }
    if (settings.limitEndsTheFit && iteration == settings.iterationLimit) {
      outcome.converged = false;
      return iteration;
    }
    guard.afterIteration(iteration, change, parameters.means, parameters.variances,
                         parameters.weights);
    if (settings.afterIteration) settings.afterIteration(iteration, change);
  }
}

}  // namespace

PolicyFitOutcome fitWithPolicy(ThreadPool& pool, const CovariancePolicy& policy,
                               const TrainingRows& training, MixtureParameters& parameters,
                               const PolicyFitSettings& settings, SumCarrier& carrier) {
  checkStartingParameters(policy, parameters);
  checkVarianceFloor(policy, training.rows.width(), settings.minVariance);
  const bool byLikelihood = settings.stopping.kind == StoppingKind::likelihoodChange;
  // A limit that ends the fit quietly is the loop's own, not the guard's error.
  const std::size_t quietLimit = settings.limitEndsTheFit ? settings.iterationLimit : 0;
  FitGuard guard(quietLimit != 0 ? 0 : settings.iterationLimit, settings.stopping.value,
                 FitGuardWording{byLikelihood, settings.iterationLimitName});
  // Each row's squared distances to the new means, for a model that uses them; they serve the
  // next E-step once the new means are adopted.
  RowTable distances;
  PolicySteps steps(pool, policy, training, parameters, settings.minVariance, &distances,
                    settings.regCovar, settings.componentTotalEpsilon);
  PolicyFitOutcome outcome;
  if (byLikelihood) {
    outcome.iterations = runLikelihoodLoop(steps, carrier, parameters, training.weightedCount(),
                                           settings, guard, outcome);
  } else {
    const FitSummary summary =
        runEmLoop(steps, carrier, settings.stopping.value,
                  quietLimit != 0 ? quietLimit : std::numeric_limits<std::size_t>::max(),
                  [&](std::size_t iteration, double change) {
                    guard.afterIteration(iteration, change, parameters.means,
                                         parameters.variances, parameters.weights);
                    if (settings.afterIteration) settings.afterIteration(iteration, change);
                  });
    outcome.iterations = summary.iterations;
    outcome.converged = summary.converged;
  }
  RowTable responsibilities;
  posteriorPass(pool, policy, training.rows, training.usedRows, parameters, responsibilities,
                &outcome.logLikelihood, carrier, nullptr, training.weights);
  return outcome;
}

}  // namespace mixfit
