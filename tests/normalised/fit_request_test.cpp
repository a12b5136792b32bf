// The fit request of the model layer: its refusals in their order, its run against the search
// it stands for, and the shaped model's log density at its edges.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/fit_request.hpp"
#include "model/fit_search.hpp"
#include "model/log_density.hpp"
#include "model/mixture_math.hpp"

namespace mixfit {
namespace {

// Comparing the bit patterns as integers tells 0.0 from -0.0 and lets a NaN equal itself, neither
// of which == on doubles does.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

TEST(FitRequest, RefusalTable) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(FitRequest&);
    FitRefusal refusal;
  };
  // Each case names only what differs from a default request, which is shaped and starts from the
  // first rows. A NaN tolerance is refused as negative even for the shaped model, while 0.0 gets
  // as far as toleranceShaped, so the value is checked before the model. A minimum variance is
  // enough to make a shaped request a policy fit, which refuses blocked sums. A seed counts
  // through seedGiven, not through its value.
  const Case cases[] = {
      {"the default", [](FitRequest&) {}, FitRefusal::none},
      {"select k, normalised", [](FitRequest& r) { r.covariance = CovarianceKind::diagonal; r.selectK = 4; }, FitRefusal::none},
      {"select k, shaped", [](FitRequest& r) { r.selectK = 4; }, FitRefusal::selectKShaped},
      {"restarts, first rows", [](FitRequest& r) { r.restarts = 2; }, FitRefusal::restartsWithoutRandom},
      {"restarts, k-means++", [](FitRequest& r) { r.restarts = 2; r.start = StartKind::kmeansPlusPlus; }, FitRefusal::none},
      {"seed, first rows", [](FitRequest& r) { r.seedGiven = true; }, FitRefusal::seedWithoutRandom},
      {"seed 0 not given", [](FitRequest& r) { r.seed = 0; }, FitRefusal::none},
      {"both tolerances", [](FitRequest& r) { r.covariance = CovarianceKind::spherical; r.tolerance = 1e-3; r.meansTolerance = 1e-6; }, FitRefusal::bothTolerances},
      {"tol negative", [](FitRequest& r) { r.covariance = CovarianceKind::spherical; r.tolerance = -1.0; }, FitRefusal::toleranceNegative},
      {"tol not a number", [](FitRequest& r) { r.tolerance = std::nan(""); }, FitRefusal::toleranceNegative},
      {"tol-means 0", [](FitRequest& r) { r.covariance = CovarianceKind::spherical; r.meansTolerance = 0.0; }, FitRefusal::meansToleranceNotPositive},
      {"tol, shaped", [](FitRequest& r) { r.tolerance = 0.0; }, FitRefusal::toleranceShaped},
      {"tol-means, shaped", [](FitRequest& r) { r.meansTolerance = 1e-6; }, FitRefusal::meansToleranceShaped},
      {"blocked, default fit", [](FitRequest& r) { r.sums = SumOrder::blocked; }, FitRefusal::none},
      {"blocked, policy fit", [](FitRequest& r) { r.sums = SumOrder::blocked; r.minVariance = 0.5; }, FitRefusal::blockedSums},
      // The first refusal in the documented order wins.
      {"select k before restarts", [](FitRequest& r) { r.selectK = 2; r.restarts = 3; }, FitRefusal::selectKShaped},
      {"restarts before seed", [](FitRequest& r) { r.restarts = 3; r.seedGiven = true; }, FitRefusal::restartsWithoutRandom},
      {"seed before tolerances", [](FitRequest& r) { r.seedGiven = true; r.tolerance = 1.0; }, FitRefusal::seedWithoutRandom},
      {"tolerances before blocked", [](FitRequest& r) { r.sums = SumOrder::blocked; r.covariance = CovarianceKind::diagonal; r.tolerance = -2.0; }, FitRefusal::toleranceNegative},
  };
  for (const Case& test : cases) {
    // Every case gets a fresh request, so that no change is carried over into the next one.
    FitRequest request;
    test.change(request);
    EXPECT_EQ(checkFitRequest(request), test.refusal) << test.what;
  }
}

TEST(FitRequest, NamesGoBothWays) {
  // The kinds are listed by hand, so a new kind or start is covered only once it is added here.
  for (CovarianceKind kind : {CovarianceKind::shaped, CovarianceKind::spherical, CovarianceKind::diagonal,
                              CovarianceKind::tied, CovarianceKind::full}) {
    EXPECT_EQ(covarianceNamed(covarianceName(kind)), kind);
  }
  for (StartKind start : {StartKind::firstRows, StartKind::kmeansPlusPlus, StartKind::kmeans,
                          StartKind::random, StartKind::kmeansPlusPlusRows, StartKind::randomRows,
                          StartKind::given}) {
    EXPECT_EQ(startNamed(startName(start)), start);
  }
  // An unknown name gives an empty result, not a default. "fuller" begins with a valid name, so
  // matching a prefix alone would fail here.
  EXPECT_FALSE(covarianceNamed("fuller"));
  EXPECT_FALSE(startNamed("sideways"));
}

// Three blobs in two coordinates, the same rows every time.
RowTable blobs() {
  RowTable rows(2);
  for (int j = 0; j < 300; ++j) {
    // Row j belongs to blob j % 3, whose centre is at (4b, -4b). The offsets come from integer
    // remainders, not a random generator, and stay within about 0.6 of the centre. Row 1, for
    // example, is (4 + 0.37 - 0.5, -4 + 0.689 - 0.6) = (3.87, -3.911).
    const double centre = 4.0 * static_cast<double>(j % 3);
    const double row[2] = {centre + 0.01 * static_cast<double>((j * 37) % 101) - 0.5,
                           -centre + 0.013 * static_cast<double>((j * 53) % 89) - 0.6};
    rows.appendRow(DataRow(row, 2));
  }
  return rows;
}

void expectSameParameters(const MixtureParameters& a, const MixtureParameters& b) {
  // The sizes are asserted before the loops index both sides. A failed ASSERT leaves just this
  // function, so the calling test goes on with its other checks.
  ASSERT_EQ(a.means.rowCount(), b.means.rowCount());
  for (std::size_t c = 0; c < a.means.rowCount(); ++c) {
    for (std::size_t i = 0; i < a.means.width(); ++i) EXPECT_EQ(bits(a.means[c][i]), bits(b.means[c][i]));
  }
  ASSERT_EQ(a.variances.size(), b.variances.size());
  for (std::size_t c = 0; c < a.variances.size(); ++c) EXPECT_EQ(bits(a.variances[c]), bits(b.variances[c]));
  ASSERT_EQ(a.weights.size(), b.weights.size());
  for (std::size_t c = 0; c < a.weights.size(); ++c) EXPECT_EQ(bits(a.weights[c]), bits(b.weights[c]));
}

// runFitRequest is the search it stands for, with its chosen attempt picked out.
TEST(FitRequest, RunsTheSearchAndPicksTheChosenFit) {
  const RowTable rows = blobs();
  const TrainingRows training{rows, rows.rowCount(), rows.rowCount(), rows[rows.rowCount() - 1][1]};
  ThreadPool pool(3);
  FitRequest restarts;
  restarts.covariance = CovarianceKind::diagonal;
  restarts.start = StartKind::kmeansPlusPlus;
  restarts.seed = 7;
  restarts.restarts = 3;
  // The second request keeps the seed, the k-means++ start and the three restarts of the first, so
  // it covers restarts and the choice of k together.
  FitRequest choice = restarts;
  choice.covariance = CovarianceKind::spherical;
  choice.selectK = 4;
  choice.tolerance = 1e-6;
  for (const FitRequest& request : {restarts, choice}) {
    ASSERT_EQ(checkFitRequest(request), FitRefusal::none);
    const FitResult result = runFitRequest(pool, training, 3, request);

    SearchSettings settings;
    settings.start = request.start;
    settings.seed = request.seed;
    settings.restarts = request.restarts;
    // The settings are put together by hand from the request. If runFitRequest starts to set
    // something more that affects the fit, it has to be added here as well, or the bits will
    // differ.
    settings.fit.stopping = stoppingRuleOf(request);
    settings.fit.limitEndsTheFit = true;
    const CovariancePolicy& policy = covariancePolicy(request.covariance);
    // A nonzero selectK only switches the kind of search here; its value 4 is not passed on. The
    // component count given to either search is 3, which is why largestK and the number of
    // component counts are 3 below.
    const SearchResult search = request.selectK != 0
                                    ? selectComponentCount(pool, policy, training, 3, settings)
                                    : fitWithRestarts(pool, policy, training, 3, settings);
    // best is an index into attempts, and the result must repeat that attempt's start as well as
    // its fitted parameters.
    const FitAttempt& chosen = search.attempts[search.best];
    EXPECT_EQ(result.k, chosen.k);
    EXPECT_EQ(result.restart, chosen.restart);
    EXPECT_EQ(result.iterations, chosen.outcome.iterations);
    EXPECT_EQ(bits(result.logLikelihood), bits(chosen.outcome.logLikelihood));
    EXPECT_EQ(bits(result.lowerBound), bits(chosen.outcome.lowerBound));
    EXPECT_EQ(result.stopping.kind, settings.fit.stopping.kind);
    expectSameParameters(result.parameters, chosen.fitted);
    expectSameParameters(result.start, chosen.start);
    EXPECT_EQ(result.largestK, 3u);
    EXPECT_EQ(result.search.attempts.size(), search.attempts.size());
    if (request.selectK != 0) {
      ASSERT_EQ(result.componentCounts.size(), 3u);
      for (const ComponentCountFit& fit : result.componentCounts) {
        // winners is indexed by k - 1 and holds the index of the best attempt for that k. It is
        // dereferenced unchecked, so the test relies on every count from 1 to 3 having a fit that
        // succeeded.
        const FitAttempt& winner = search.attempts[*search.winners[fit.k - 1]];
        EXPECT_EQ(bits(fit.bic), bits(winner.bic));
        EXPECT_EQ(fit.iterations, winner.outcome.iterations);
      }
    } else {
      // Without a choice of k the list stays empty, even though several restarts were run.
      EXPECT_TRUE(result.componentCounts.empty());
    }
  }
}

// The shaped model's log density: log of the weighted sum where it is a normal double, the log
// space where it underflows, and -infinity where no component has any density left.
TEST(LogDensity, ShapedModelAtItsEdges) {
  MixtureParameters parameters;
  parameters.means.reset(1);
  for (double mean : {0.0, 10.0}) parameters.means.appendRow(DataRow(&mean, 1));
  // The shaped model has a single variance for each component, whatever the number of coordinates.
  parameters.variances = {1.0, 2.0};
  parameters.weights = {0.25, 0.75};
  std::vector<double> scratch(2);
  const double near = 0.5;
  // At x = 0.5 the squared distances are 0.25 from mean 0 and 9.5 * 9.5 = 90.25 from mean 10. The
  // weighted sum is an ordinary double, so its logarithm is expected directly.
  const double expected = std::log(0.25 * densityFromSquaredDistance(0.25, 1.0) +
                                   0.75 * densityFromSquaredDistance(90.25, 2.0));
  EXPECT_EQ(bits(shapedLogDensity(DataRow(&near, 1), parameters, scratch)), bits(expected));
  // Far away the sum underflows; the log space keeps a finite value, the larger term's.
  const double far = 1e3;
  // At x = 1000 the exponents are -1e6 / 2 = -500000 and -990 * 990 / 4 = -245025. Both densities
  // underflow to zero, and a plain logarithm of their sum would be -infinity. The brackets fix the
  // rounding order, which the comparison of bits depends on.
  const double a0 = (std::log(0.25) + (-(1e6 / 2.0))) - std::log(1.0 * kDensityNormaliser);
  const double a1 = (std::log(0.75) + (-(990.0 * 990.0 / 4.0))) - std::log(2.0 * kDensityNormaliser);
  // Taking out the larger term makes one exponential exactly 1. Here the other underflows to 0, so
  // the result is a1 itself.
  const double largest = a0 > a1 ? a0 : a1;
  EXPECT_EQ(bits(shapedLogDensity(DataRow(&far, 1), parameters, scratch)),
            bits(largest + std::log(std::exp(a0 - largest) + std::exp(a1 - largest))));
  // With both weights zero each log term is -infinity. Subtracting the largest from itself would
  // give NaN, so this case has to be caught before that step.
  parameters.weights = {0.0, 0.0};
  EXPECT_EQ(shapedLogDensity(DataRow(&near, 1), parameters, scratch),
            -std::numeric_limits<double>::infinity());
  // The rows' values do not depend on the threads.
  RowTable rows(1);
  // The values run from -20 to 29.99, across both means and out into the tails.
  for (int j = 0; j < 5000; ++j) {
    const double value = 0.01 * j - 20.0;
    rows.appendRow(DataRow(&value, 1));
  }
  // The weights have to be put back: with the zeros left in place every row would give -infinity,
  // and the comparison of the threads would pass trivially.
  parameters.weights = {0.25, 0.75};
  std::vector<double> one(rows.rowCount()), many(rows.rowCount());
  // 5000 rows do not divide evenly by seven, so the threads cannot all get the same number of
  // rows.
  ThreadPool single(1), several(7);
  logDensityOfRows(single, CovarianceKind::shaped, rows, rows.rowCount(), parameters, one.data());
  logDensityOfRows(several, CovarianceKind::shaped, rows, rows.rowCount(), parameters, many.data());
  for (std::size_t j = 0; j < one.size(); ++j) ASSERT_EQ(bits(one[j]), bits(many[j]));
}

}  // namespace
}  // namespace mixfit
