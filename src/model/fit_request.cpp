/*
 * Turns a caller's request into a finished fit: it maps option names to kinds and back, refuses
 * combinations that cannot run, and runs the search. checkFitRequest has to accept a request
 * before runFitRequest gets it, because the latter takes the stopping rule without looking at a
 * refusal. A choice of models calls runFitRequest again for each model and compares the results by
 * BIC. Otherwise the request is copied into search settings, and the chosen attempt's parameters
 * are moved out of the search into the result.
 */
#include "model/fit_request.hpp"

#include <optional>
#include <utility>

#include "model/mixfit_error.hpp"

namespace mixfit {

const char* covarianceName(CovarianceKind kind) noexcept {
  switch (kind) {
    case CovarianceKind::spherical: return "spherical";
    case CovarianceKind::diagonal: return "diagonal";
    case CovarianceKind::full: return "full";
    case CovarianceKind::tied: return "tied";
    // Covers shaped and also a kind without a case of its own, so a new kind needs a line both
    // here and in covarianceNamed to survive the round trip.
    default: return "shaped";
  }
}

std::optional<CovarianceKind> covarianceNamed(std::string_view name) noexcept {
  if (name == "shaped") return CovarianceKind::shaped;
  if (name == "spherical") return CovarianceKind::spherical;
  if (name == "diagonal") return CovarianceKind::diagonal;
  if (name == "full") return CovarianceKind::full;
  if (name == "tied") return CovarianceKind::tied;
  return std::nullopt;
}

namespace {

struct NamedStart {
  StartKind start;
  const char* name;
};
// Read in both directions by startName and startNamed, so one entry here serves both.
constexpr NamedStart kStartNames[] = {
    {StartKind::firstRows, "first-rows"},       {StartKind::kmeansPlusPlus, "kmeans++"},
    {StartKind::kmeans, "kmeans"},              {StartKind::random, "random"},
    {StartKind::kmeansPlusPlusRows, "kmeans++-rows"}, {StartKind::randomRows, "random-rows"},
    {StartKind::given, "start"}};

}  // namespace

const char* startName(StartKind start) noexcept {
  for (const NamedStart& named : kStartNames) {
    if (named.start == start) return named.name;
  }
  // Reached only by a value that the table lacks.
  return "first-rows";
}

std::optional<StartKind> startNamed(std::string_view name) noexcept {
  for (const NamedStart& named : kStartNames) {
    if (name == named.name) return named.start;
  }
  return std::nullopt;
}

FitRefusal checkFitRequest(const FitRequest& request) noexcept {
  const bool normalised = request.normalised();
  // From here on a list of models implies that covariance is still shaped, so runFitRequest can
  // overwrite it for each model without losing a choice.
  if (!request.models.empty() && request.covariance != CovarianceKind::shaped) {
    return FitRefusal::modelsWithCovariance;
  }
  if (request.selectK != 0 && !normalised) return FitRefusal::selectKShaped;
  if (request.regCovar != 0.0 && !normalised) return FitRefusal::regCovarShaped;
  // With neither a random start nor a choice of seed to vary, restarts would repeat the same fit.
  // Three restarts with a seed are reported for the restarts, which are looked at first.
  if (!isRandomStart(request.start)) {
    if (request.restarts > 1) return FitRefusal::restartsWithoutRandom;
    if (request.seedGiven) return FitRefusal::seedWithoutRandom;
  }
  // Only the refusal matters here and the rule is dropped; stoppingRuleOf makes the same call
  // again to obtain it.
  StoppingRule rule;
  switch (chooseStoppingRule(normalised, request.tolerance, request.meansTolerance, rule)) {
    case StoppingRefusal::none: break;
    case StoppingRefusal::bothGiven: return FitRefusal::bothTolerances;
    case StoppingRefusal::toleranceNegative: return FitRefusal::toleranceNegative;
    case StoppingRefusal::meansNotPositive: return FitRefusal::meansToleranceNotPositive;
    case StoppingRefusal::toleranceShaped: return FitRefusal::toleranceShaped;
    case StoppingRefusal::meansShaped: return FitRefusal::meansToleranceShaped;
  }
  if (request.start == StartKind::given && request.selectK != 0) {
    return FitRefusal::givenStartWithSelectK;
  }
  // The policy loop sums in row order only: refused rather than silently ordered.
  if (request.sums == SumOrder::blocked && request.usesPolicyFit()) return FitRefusal::blockedSums;
  return FitRefusal::none;
}

StoppingRule stoppingRuleOf(const FitRequest& request) noexcept {
  StoppingRule rule;
  chooseStoppingRule(request.normalised(), request.tolerance,
                     request.meansTolerance, rule);
  return rule;
}

namespace {

// The BIC of a result's chosen fit.
double chosenBic(const FitResult& result) { return result.search.attempts[result.search.best].bic; }

}  // namespace

FitResult runFitRequest(ThreadPool& pool, const TrainingRows& training, std::size_t clusterCount,
                        const FitRequest& request, SumCarrier& carrier, const FitHooks& hooks) {
  if (!request.models.empty()) {
    // Each model as a request of its own, in the order given; the lowest BIC wins (the earlier
    // model on ties).
    std::optional<FitResult> best;
    std::vector<ModelChoiceFit> table;
    std::optional<MixfitError> firstError;
    for (CovarianceKind kind : request.models) {
      // The copy shares the given start through its pointer. Clearing the list is what ends the
      // recursion after one level.
      FitRequest one = request;
      one.models.clear();
      one.covariance = kind;
      ModelChoiceFit line;
      line.covariance = kind;
      try {
        FitResult result = runFitRequest(pool, training, clusterCount, one, carrier, hooks);
        // Filled only when k was chosen by BIC; a fit of one k gets a single line built from the
        // result.
        if (!result.componentCounts.empty()) {
          line.fits = result.componentCounts;
        } else {
          line.fits.push_back({result.k, result.logLikelihood, chosenBic(result), result.iterations});
        }
        // The move comes last because the line above has copied its figures out of the result.
        if (!best || chosenBic(result) < chosenBic(*best)) best = std::move(result);
      } catch (const MixfitError& error) {
        // Only a MixfitError counts as a failed model; another exception leaves the whole request.
        line.failure = error.what();
        if (!firstError) firstError.emplace(error);
      }
      table.push_back(std::move(line));
    }
    // The list is not empty, so no best result means that each model threw and firstError is set.
    if (!best) throw *firstError;
    best->models = std::move(table);
    // The result holds move-only tables, so it has to be moved out of the optional.
    return std::move(*best);
  }
  const CovariancePolicy& policy = covariancePolicy(request.covariance);
  SearchSettings settings;
  settings.start = request.start;
  settings.seed = request.seed;
  settings.restarts = request.restarts;
  settings.given = request.givenStart;
  settings.startOnly = request.startOnly;
  // Under the means rule the lower bound stays 0, so all restarts would tie and the first would
  // win whatever its likelihood.
  settings.restartsByLowerBound =
      request.restartsByLowerBound && stoppingRuleOf(request).kind == StoppingKind::likelihoodChange;
  settings.fit.stopping = stoppingRuleOf(request);
  settings.fit.minVariance = request.minVariance;
  settings.fit.regCovar = request.regCovar;
  settings.fit.componentTotalEpsilon = request.componentTotalEpsilon;
  settings.fit.iterationLimit = request.iterationLimit;
  settings.fit.iterationLimitName = request.iterationLimitName;
  settings.fit.limitEndsTheFit =
      request.limitEndsEveryFit || (request.limitEndsComparedFits && request.comparesFits());
  settings.beforeAttempt = hooks.beforeAttempt;
  settings.fit.afterIteration = hooks.afterIteration;
  settings.fit.previousLowerBound = request.previousLowerBound;

  FitResult result;
  result.covariance = request.covariance;
  result.stopping = settings.fit.stopping;
  // With a cluster count of 6, a selectK of 10 gives 6, a selectK of 4 gives 4, and 0 keeps 6.
  result.largestK = request.selectK != 0 && request.selectK < clusterCount ? request.selectK
                                                                           : clusterCount;
  result.search = request.selectK != 0
                      ? selectComponentCount(pool, policy, training, result.largestK, settings,
                                             carrier)
                      : fitWithRestarts(pool, policy, training, clusterCount, settings, carrier);
  // A reference into result.search: the moves below empty this attempt's parameters and start,
  // while its BIC stays readable for chosenBic.
  FitAttempt& chosen = result.search.attempts[result.search.best];
  result.k = chosen.k;
  result.parameters = std::move(chosen.fitted);
  result.start = std::move(chosen.start);
  result.seed = chosen.seed;
  result.restart = chosen.restart;
  result.iterations = chosen.outcome.iterations;
  result.logLikelihood = chosen.outcome.logLikelihood;
  result.lowerBound = chosen.outcome.lowerBound;
  result.converged = chosen.outcome.converged;
  result.unchanged = chosen.outcome.unchanged;
  if (request.selectK != 0) {
    for (std::size_t index = 0; index < result.search.winners.size(); ++index) {
      if (!result.search.winners[index]) continue;
      const FitAttempt& winner = result.search.attempts[*result.search.winners[index]];
      // Winners hold one entry per k starting at 1, hence index + 1. If k = 2 failed out of three,
      // the lines are for 1 and 3.
      result.componentCounts.push_back(
          {index + 1, winner.outcome.logLikelihood, winner.bic, winner.outcome.iterations});
    }
  }
  return result;
}

}  // namespace mixfit
