// The covariance policies, the starts and the policy loop: a plain reference of the spherical and
// diagonal fits (vectors of vectors, every sum in its documented order) that the loop must match
// to the bit at 1, 2, 3, 7 and 16 threads; the program's own model through the loop against the
// default fit; the random stream and the k-means++ start; the options.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "app/model_options.hpp"
#include "app/run_options.hpp"
#include "app/warnings.hpp"
#include "model/covariance_policy.hpp"
#include "model/fit_request.hpp"
#include "model/fit_search.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"
#include "model/normalised_posteriors.hpp"
#include "model/policy_fit.hpp"
#include "model/portable_exp_log.hpp"
#include "model/random_stream.hpp"
#include "model/start_first_rows.hpp"
#include "model/start_kmeans.hpp"
#include "model/start_kmeanspp.hpp"
#include "model/start_random.hpp"
#include "model/start_responsibilities.hpp"
#include "model/fit_request.hpp"
#include <memory>
#include "model/stopping_rule.hpp"

namespace mixfit {
namespace {

using Row = std::vector<double>;
using Matrix = std::vector<Row>;

// Each bitwise test that loops over these counts compares all of them with one expected value, so
// a sum whose order followed the split of the rows over threads would show. The 240 rows of the
// first fit case, for instance, do not divide evenly by 7.
constexpr std::size_t kThreadCounts[] = {1, 2, 3, 7, 16};
// 2 pi as a double. The reference multiplies it by the variance before taking the logarithm; log(2
// pi) + log(v) would be the same number on paper but could round to other bits.
constexpr double kTwoPiValue = 6.283185307179586;

// ---- The plain reference ------------------------------------------------------------------

struct Reference {
  // One row of d values per component. Index c names the same component in all three fields, and
  // expectSameBits compares by that index, so a reordering of components counts as a mismatch.
  Matrix means;
  Matrix variances;  // per component: 1 (spherical) or d (diagonal) values
  Row weights;
};

// One row's posteriors and log-likelihood from its log-terms.
double logSumExp(Row a, Row& posteriors) {
  // Needs at least one term. The scan keeps the first of equal terms, and since a comparison with
  // NaN is false, a NaN in first place stays the largest while a later one is passed over here.
  double largest = a[0];
  for (std::size_t c = 1; c < a.size(); ++c) largest = a[c] > largest ? a[c] : largest;
  double sum = 0.0;
  for (double& term : a) {
    // Subtracting the largest term turns it into exp(0) = 1, so the sum cannot underflow to 0. For
    // terms -1000 and -1000.5 the plain exps would both be 0; shifted they are 1 and about 0.607,
    // and the posteriors come out near 0.622 and 0.378.
    term = portableExp(term - largest);
    sum += term;
  }
  posteriors.clear();
  // Multiplied by the reciprocal instead of divided by the sum: the two can differ in the last
  // bit, and the results are compared bit for bit.
  for (double term : a) posteriors.push_back(term * (1.0 / sum));
  // Puts back the shift taken out above: log(sum of exp(a)) = largest + log(sum of exp(a -
  // largest)).
  return largest + portableLog(sum);
}

// Builds one log-term per component, log(weight) plus the log of the normal density at x, and
// hands them to logSumExp, which fills `posteriors` and returns the row's log-likelihood. The
// brackets in both branches fix the order of rounding; rearranging them keeps the mathematics but
// can lose the bitwise match with the loop.
double referenceRow(bool diagonal, const Row& x, const Reference& p, Row& posteriors) {
  const std::size_t d = x.size();
  Row a;
  for (std::size_t c = 0; c < p.weights.size(); ++c) {
    if (!diagonal) {
      const double v = p.variances[c][0];
      double q = 0.0;
      // The squared distance is summed over the coordinates from 0 up, before any scaling by the
      // variance; the diagonal branch has to scale inside its sum, since each coordinate has its
      // own variance.
      for (std::size_t i = 0; i < d; ++i) q += (x[i] - p.means[c][i]) * (x[i] - p.means[c][i]);
      // log w - (d/2) log(2 pi v) - q / (2v), with one variance for all d coordinates. With d = 1,
      // w = 1, v = 1 and x on the mean, q is 0 and the term is -0.5 * log(6.283...), about -0.919.
      a.push_back((portableLog(p.weights[c]) - (0.5 * static_cast<double>(d)) * portableLog(kTwoPiValue * v)) -
                  q * (0.5 / v));
    } else {
      double logNormaliser = 0.0;
      // With one variance per coordinate the normaliser is a sum of d logarithms. It is completed
      // first and subtracted from log w as one number, not coordinate by coordinate.
      for (std::size_t i = 0; i < d; ++i) logNormaliser += 0.5 * portableLog(kTwoPiValue * p.variances[c][i]);
      double scaled = 0.0;
      for (std::size_t i = 0; i < d; ++i) {
        // The factor 0.5 / variance is formed first and then multiplied with the square. Dividing
        // the square by twice the variance would round differently.
        scaled += ((x[i] - p.means[c][i]) * (x[i] - p.means[c][i])) * (0.5 / p.variances[c][i]);
      }
      a.push_back((portableLog(p.weights[c]) - logNormaliser) - scaled);
    }
  }
  return logSumExp(a, posteriors);
}

struct ReferenceOutcome {
  // Counted from 1 and including the iteration in which the fit stops, so it can be compared
  // directly with the loop's own count.
  std::size_t iterations = 0;
  // Filled by one further pass over the rows after the loop has stopped. It stays 0 when the limit
  // or the guard returns early, so callers do not compare it for a fit that did not converge.
  double logLikelihood = 0.0;
  double lowerBound = 0.0;  // the likelihood rule's last L
  bool converged = true;    // false when `limit` ended the fit
};

// With `tolerance` below 0 the means rule (1e-6); otherwise the likelihood rule: L = (the rows'
// log-likelihoods summed from row 0 up) / n, the new means adopted, a stop for iteration >= 2
// when |L - L before| < tolerance or when the parameters come back unchanged.
// With row weights w: every r(j,c) becomes r(j,c) * w_j, the log-likelihoods are summed as
// w_j * l_j, and L divides by the sum of the weights (from row 0 up) instead of n.
ReferenceOutcome referenceFit(bool diagonal, const Matrix& rows, Reference& p, double floor,
                              std::size_t limit, double tolerance = -1.0,
                              const Row* rowWeights = nullptr) {
  // Rows and components must not be empty: d is read from the first row, and k from the weights of
  // the start. `p` comes in as the start and goes out as the fitted mixture.
  const std::size_t n = rows.size(), d = rows[0].size(), k = p.weights.size();
  ReferenceOutcome outcome;
  double previous = 0.0;
  double count = static_cast<double>(n);
  if (rowWeights != nullptr) {
    count = 0.0;
    // The same order as the tests use for their own weight total, from row 0 up, so both sides
    // divide L by a bit-identical number.
    for (double w : *rowWeights) count += w;
  }
  // One row's log-likelihood and posteriors, weighted.
  auto weighedRow = [&](std::size_t j, Row& posteriors) {
    // `p` is captured by reference, so the same helper serves the pass inside each iteration, with
    // that iteration's parameters, and the final pass with the fitted ones.
    const double l = referenceRow(diagonal, rows[j], p, posteriors);
    if (rowWeights == nullptr) return l;
    // The weights go into the posteriors only after l has been computed, so each later sum over r
    // carries them without further code, while l itself is still that of the unweighted row.
    for (double& r : posteriors) r = r * (*rowWeights)[j];
    return (*rowWeights)[j] * l;
  };
  for (std::size_t iteration = 1;; ++iteration) {
    outcome.iterations = iteration;
    // The variances and weights are overwritten in place below, so this copy is the only record of
    // what the iteration started from; the test for unchanged parameters needs it.
    const Reference before = p;
    Matrix r(n);
    double total = 0.0;
    // All posteriors are computed before any parameter changes. Mixing this pass with the updates
    // below would let later rows see new variances beside old means.
    for (std::size_t j = 0; j < n; ++j) total += weighedRow(j, r[j]);
    // This L belongs to the parameters the iteration began with, not to those it is about to
    // compute: the recorded bound lags the adopted parameters by one M-step.
    const double current = total / count;
    // Kept apart from p.means because the measure of change further down needs old and new means
    // side by side.
    Matrix newMeans(k, Row(d));
    Row totals(k);
    for (std::size_t c = 0; c < k; ++c) {
      double b = 0.0;
      // The component's total is summed by itself over the rows, then used as the divisor for
      // means and variances and again for the weights. A total of 0 would make all of them 0/0.
      for (std::size_t j = 0; j < n; ++j) b += r[j][c];
      for (std::size_t i = 0; i < d; ++i) {
        double a = 0.0;
        for (std::size_t j = 0; j < n; ++j) a += r[j][c] * rows[j][i];
        newMeans[c][i] = a / b;
      }
      totals[c] = b;
      if (!diagonal) {
        // Rows (0,0) and (2,0) with posterior 1 give the new mean (1,0), q = 1 for both rows, a =
        // 2 and b = 2, so the variance is 2 / (2 * 2) = 0.5: the average of the diagonal model's 1
        // and 0.
        double a = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          double q = 0.0;
          for (std::size_t i = 0; i < d; ++i) {
            // The distances are taken from the new means of this same iteration, so the means have
            // to be finished before the variances are begun.
            q += (rows[j][i] - newMeans[c][i]) * (rows[j][i] - newMeans[c][i]);
          }
          a += r[j][c] * q;
        }
        p.variances[c][0] = a / (static_cast<double>(d) * b);
      } else {
        for (std::size_t i = 0; i < d; ++i) {
          double a = 0.0;
          for (std::size_t j = 0; j < n; ++j) {
            // Here the square is formed first and the posterior multiplied in last, per
            // coordinate; the spherical branch multiplies the posterior with the whole squared
            // distance instead.
            a += ((rows[j][i] - newMeans[c][i]) * (rows[j][i] - newMeans[c][i])) * r[j][c];
          }
          p.variances[c][i] = a / b;
        }
      }
      // A floor of 0 switches this off. With floor 0.5, a variance of 0.2 becomes exactly 0.5 and
      // 0.7 stays. A NaN is not below the floor, so it passes through and is noticed later as a
      // change that is not finite.
      for (double& v : p.variances[c]) v = floor > 0.0 && v < floor ? floor : v;
    }
    double t = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      // The divisor of the weights is summed afresh, row by row and component by component, and
      // not taken as the sum of `totals`: the two orders can round to different numbers.
      for (std::size_t c = 0; c < k; ++c) t += r[j][c];
    }
    // One reciprocal multiplied k times, not k divisions, again for the sake of the last bit.
    for (std::size_t c = 0; c < k; ++c) p.weights[c] = (1.0 / t) * totals[c];
    double change = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      // One sum of absolute moves over all components and coordinates. Two components that each
      // move by 6e-7 in one coordinate give 1.2e-6 and the fit goes on, though neither alone
      // reaches 1e-6.
      for (std::size_t i = 0; i < d; ++i) change += std::fabs(p.means[c][i] - newMeans[c][i]);
    }
    if (tolerance >= 0.0) {
      // This rule adopts the new means before it tests for a stop, so a fit that stops here
      // returns means, variances and weights of the same M-step.
      p.means = newMeans;
      outcome.lowerBound = current;
      // In the first iteration `previous` is still its initial 0 and not a likelihood, so a
      // comparison could stop the fit by accident; from the second on there are two real values.
      if (iteration >= 2 && std::fabs(current - previous) < tolerance) break;
      previous = current;
      // An exact comparison: once an iteration gives back the parameters it started from, further
      // ones would repeat it. With tolerance 0 the strict test above cannot hold, which leaves
      // this as the only way to converge.
      if (p.means == before.means && p.variances == before.variances &&
          p.weights == before.weights) {
        break;
      }
      // Tested after the stops, so a fit that settles in exactly the last allowed iteration still
      // counts as converged. Iterations start at 1, so a limit of 0 is never met and means no
      // limit.
      if (iteration == limit) {
        outcome.converged = false;
        return outcome;
      }
      // Keeps a fit that cycles between parameter sets from hanging the test run; the failure is
      // recorded, and the caller carries on with what it gets.
      if (iteration == 100000) {
        ADD_FAILURE() << "the reference fit does not converge";
        return outcome;
      }
      // Skips the means rule below, which would otherwise judge the same iteration a second time
      // by another measure.
      continue;
    }
    // The break comes before the new means are adopted: the result holds the old means beside the
    // variances and weights just computed. Moving the assignment above this line would change the
    // returned bits and the final log-likelihood.
    if (change < 1e-6) break;
    // A NaN change is not below 1e-6, so without this test a degenerate fit would keep running up
    // to the iteration guard.
    if (!std::isfinite(change) || iteration == 100000) {
      ADD_FAILURE() << "the reference fit does not converge";
      return outcome;
    }
    p.means = newMeans;
    // Reached only after the new means are in place, so a fit cut off by its limit returns the
    // complete state of its last iteration. The limit case of the first test compares exactly that
    // state.
    if (iteration == limit) {
      outcome.converged = false;
      return outcome;
    }
  }
  Row posteriors;
  // One more pass with the final parameters; the posteriors are thrown away. The `total` of the
  // last iteration would not do, because it belongs to the parameters before the last update.
  for (std::size_t j = 0; j < n; ++j) outcome.logLikelihood += weighedRow(j, posteriors);
  return outcome;
}

// ---- Data ---------------------------------------------------------------------------------

// `clusters` blobs of `perCluster` rows in d coordinates, shuffled, and the end-of-file row.
RowTable blobTable(std::uint32_t seed, std::size_t d, std::size_t clusters, std::size_t perCluster,
                   double gap) {
  // The engine's numbers are fixed by the C++ standard, but those of normal_distribution and
  // shuffle are left to the library. The tests therefore compute what they expect from the table
  // itself instead of storing numbers for a seed.
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<Row> rows;
  for (std::size_t c = 0; c < clusters; ++c) {
    Row centre(d);
    // `gap` scales the draw of each centre, so it sets the typical distance between blobs, not a
    // guaranteed one: at 8 they mostly stand apart, at 0.8 they overlap.
    for (double& value : centre) value = gap * normal(engine);
    for (std::size_t j = 0; j < perCluster; ++j) {
      Row row(d);
      // The spread grows with the coordinate: 1, 1.5, 2 and so on. A diagonal fit thus has
      // variances that truly differ, and swapped coordinates would show.
      for (std::size_t i = 0; i < d; ++i) row[i] = centre[i] + (1.0 + 0.5 * static_cast<double>(i)) * normal(engine);
      rows.push_back(row);
    }
  }
  // Without the shuffle the first k rows would all come from the first blob, and a start from the
  // first rows would place all its means there.
  std::shuffle(rows.begin(), rows.end(), engine);
  RowTable table(d);
  for (const Row& row : rows) table.appendRow(row);
  // Repeats the last row as the end-of-file row, so the table has one row more than the data: 3
  // blobs of 80 give 241 rows, of which callers use rowCount() - 1 = 240.
  table.appendRow(rows.back());
  return table;
}

// All used rows of `rows` in one process, the end-of-file row after them.
TrainingRows allRows(const RowTable& rows, std::size_t used) {
  // The last field takes the first coordinate of the row just after the used ones, or 0 when the
  // table ends there; the test keeps the index inside the table.
  return TrainingRows{rows, used, used, rows.rowCount() > used ? rows[used][0] : 0.0};
}

// A fit writes its result into the parameters it is given, so each run that is to begin from the
// same start needs a copy of its own.
MixtureParameters copyOfStart(const MixtureParameters& p) {
  MixtureParameters copy;
  // The width has to be set before rows are appended, since the copy starts without one.
  copy.means.reset(p.means.width());
  for (std::size_t c = 0; c < p.means.rowCount(); ++c) copy.means.appendRow(p.means[c]);
  copy.variances = p.variances;
  copy.weights = p.weights;
  return copy;
}

Reference toReference(const MixtureParameters& p) {
  Reference out;
  // The flat variances hold k equal blocks, so the block length tells the model: 1 for spherical,
  // d for diagonal. With k = 2 and d = 3 there are 6 values, `per` is 3, and component 1 owns
  // indices 3 to 5. k must not be 0.
  const std::size_t k = p.weights.size(), per = p.variances.size() / k;
  for (std::size_t c = 0; c < k; ++c) {
    out.means.emplace_back(p.means[c].begin(), p.means[c].end());
    out.variances.emplace_back(p.variances.begin() + c * per, p.variances.begin() + (c + 1) * per);
  }
  out.weights = p.weights;
  return out;
}

// Compares bit patterns and not values: 0.0 and -0.0 count as different, and a NaN can equal
// itself. The assertions are fatal only within this helper; after a mismatch the calling test goes
// on with its next step.
void expectSameBits(const Reference& expected, const MixtureParameters& actual,
                    const std::string& what) {
  const std::size_t k = expected.weights.size();
  ASSERT_EQ(actual.weights.size(), k) << what;
  // Taken from the expected side and used as the stride into the flat actual variances, so the
  // expected mixture needs at least one component.
  const std::size_t per = expected.variances[0].size();
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t i = 0; i < expected.means[c].size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(actual.means[c][i]),
                std::bit_cast<std::uint64_t>(expected.means[c][i]))
          << what << " mean " << c << "," << i;
    }
    for (std::size_t i = 0; i < per; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(actual.variances[c * per + i]),
                std::bit_cast<std::uint64_t>(expected.variances[c][i]))
          << what << " variance " << c << "," << i;
    }
    ASSERT_EQ(std::bit_cast<std::uint64_t>(actual.weights[c]),
              std::bit_cast<std::uint64_t>(expected.weights[c]))
        << what << " weight " << c;
  }
}

// ---- Tests --------------------------------------------------------------------------------

struct FitCase {
  const char* name;
  CovarianceKind kind;
  StartKind start;
  std::uint32_t seed;
  // `clusters` and `perCluster` shape the data, while `k` is the number of components fitted; the
  // two may differ on purpose.
  std::size_t d, clusters, perCluster, k;
  // `gap` is the scale of the blob centres in blobTable. `floor` is the smallest variance allowed,
  // 0 for none, and goes both to the start and to the fit.
  double gap, floor;
  std::size_t limit;  // 0: run to convergence
};

// Each row adds one strain: more components than blobs, a floor that six components on two blobs
// can run into, overlapping blobs that must still be moving after 150 iterations, and a single
// coordinate. The limit case is expected to throw, so its data must stay slow to converge.
const FitCase kFitCases[] = {
    {"spherical-first-rows", CovarianceKind::spherical, StartKind::firstRows, 1, 2, 3, 80, 3, 8.0, 0.0, 0},
    {"spherical-kmeans", CovarianceKind::spherical, StartKind::kmeansPlusPlus, 2, 4, 4, 60, 4, 6.0, 0.0, 0},
    {"diagonal-first-rows", CovarianceKind::diagonal, StartKind::firstRows, 3, 3, 3, 70, 3, 7.0, 0.0, 0},
    {"diagonal-kmeans-more-k", CovarianceKind::diagonal, StartKind::kmeansPlusPlus, 4, 5, 3, 50, 5, 9.0, 0.0, 0},
    {"spherical-floor", CovarianceKind::spherical, StartKind::kmeansPlusPlus, 5, 2, 2, 40, 6, 5.0, 0.5, 0},
    {"diagonal-overlapping-limit", CovarianceKind::diagonal, StartKind::firstRows, 6, 2, 2, 100, 3, 0.8, 0.0, 150},
    {"one-dimension", CovarianceKind::spherical, StartKind::firstRows, 7, 1, 3, 50, 3, 6.0, 0.0, 0},
};

TEST(PolicyFit, MatchesThePlainReferenceAtEveryThreadCount) {
  for (const FitCase& test : kFitCases) {
    const RowTable rows = blobTable(test.seed, test.d, test.clusters, test.perCluster, test.gap);
    const std::size_t used = rows.rowCount() - 1;
    const CovariancePolicy& policy = covariancePolicy(test.kind);
    // The expected start is computed on one thread and then compared with the start from each
    // pool, so a difference in the start is told apart from a difference in the fit.
    ThreadPool single(1);
    const MixtureParameters start =
        test.start == StartKind::firstRows
            ? firstRowsStart(policy, allRows(rows, used), test.k)
            : kmeansPlusPlusStart(single, policy, allRows(rows, used), test.k, test.seed, test.floor);
    Matrix plainRows;
    for (std::size_t j = 0; j < used; ++j) plainRows.emplace_back(rows[j].begin(), rows[j].end());
    // referenceFit works in place: `expected` is the start here and the fitted mixture after the
    // next call. `start` itself stays untouched for the comparisons below.
    Reference expected = toReference(start);
    const ReferenceOutcome reference =
        referenceFit(test.kind == CovarianceKind::diagonal, plainRows, expected, test.floor,
                     test.limit);
    for (std::size_t threads : kThreadCounts) {
      const std::string what = std::string(test.name) + " at " + std::to_string(threads) + " threads";
      ThreadPool pool(threads, 0.0);
      // The start itself does not depend on the threads.
      MixtureParameters parameters =
          test.start == StartKind::firstRows
              ? firstRowsStart(policy, allRows(rows, used), test.k)
              : kmeansPlusPlusStart(pool, policy, allRows(rows, used), test.k, test.seed, test.floor);
      expectSameBits(toReference(start), parameters, what + ", start");
      PolicyFitSettings settings;
      settings.minVariance = test.floor;
      settings.iterationLimit = test.limit;
      PolicyFitOutcome outcome;
      if (test.limit == 0) {
        outcome = fitWithPolicy(pool, policy, allRows(rows, used), parameters, settings);
        // Compared as bits like the parameters, because a sum of log-likelihoods grouped by thread
        // could agree to many digits and still differ in the last one.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(outcome.logLikelihood),
                  std::bit_cast<std::uint64_t>(reference.logLikelihood))
            << what;
        EXPECT_EQ(outcome.iterations, reference.iterations) << what;
      } else {
        // Reaching the limit is an error of the loop, so there is no outcome to compare. The
        // parameters are still compared below, which pins what the loop leaves behind when it
        // throws: the state after the last allowed iteration.
        EXPECT_THROW(fitWithPolicy(pool, policy, allRows(rows, used), parameters, settings), MixfitError)
            << what;
        // Makes sure the reference really used up its iterations; had it converged earlier, the
        // case would no longer be testing the limit.
        EXPECT_EQ(reference.iterations, test.limit) << what;
      }
      expectSameBits(expected, parameters, what);
      if (test.floor > 0.0) {
        // No rounding allowance is needed: a raised variance is set to the floor itself.
        for (double v : parameters.variances) EXPECT_GE(v, test.floor) << what;
      }
    }
  }
}

// Row weights against the reference, under both rules and at every thread count: the posteriors
// times the weights in every sum, the weighted log-likelihood, L per unit of weight.
TEST(PolicyFit, RowWeightsMatchThePlainReference) {
  for (const CovarianceKind kind : {CovarianceKind::spherical, CovarianceKind::diagonal}) {
    // The negative value selects the means rule in referenceFit; 1e-6 selects the likelihood rule
    // with that tolerance.
    for (const double tolerance : {-1.0, 1e-6}) {
      const RowTable rows = blobTable(11, 3, 3, 60, 6.0);
      const std::size_t used = rows.rowCount() - 1;
      Row weights(used);
      std::mt19937_64 engine(5);
      // Weights on both sides of 1 that are not whole numbers, so that leaving one out of a sum,
      // or applying it twice, changes the result.
      std::uniform_real_distribution<double> spread(0.05, 4.0);
      for (double& w : weights) w = spread(engine);
      double total = 0.0;
      // Summed from row 0 up, as the reference does. Another order could give another last bit,
      // and L is divided by this number.
      for (double w : weights) total += w;
      const CovariancePolicy& policy = covariancePolicy(kind);
      const MixtureParameters start = firstRowsStart(policy, allRows(rows, used), 3);
      Matrix plainRows;
      for (std::size_t j = 0; j < used; ++j) plainRows.emplace_back(rows[j].begin(), rows[j].end());
      Reference expected = toReference(start);
      const ReferenceOutcome reference =
          referenceFit(kind == CovarianceKind::diagonal, plainRows, expected, 0.0, 0, tolerance,
                       &weights);
      for (std::size_t threads : kThreadCounts) {
        const std::string what = std::string(policy.name()) + " tolerance " +
                                 std::to_string(tolerance) + " at " + std::to_string(threads);
        ThreadPool pool(threads, 0.0);
        MixtureParameters parameters = copyOfStart(start);
        PolicyFitSettings settings;
        // For the means rule the settings keep their default, which therefore has to agree with
        // the 1e-6 built into the reference.
        if (tolerance >= 0.0) settings.stopping = {StoppingKind::likelihoodChange, tolerance};
        TrainingRows training = allRows(rows, used);
        // Only a pointer is handed over, so `weights` must outlive the fits and must not be
        // resized between here and the calls.
        training.weights = weights.data();
        training.weightTotal = total;
        const PolicyFitOutcome outcome = fitWithPolicy(pool, policy, training, parameters, settings);
        EXPECT_EQ(outcome.iterations, reference.iterations) << what;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(outcome.logLikelihood),
                  std::bit_cast<std::uint64_t>(reference.logLikelihood))
            << what;
        // The reference records a bound under the likelihood rule only; under the means rule its
        // field is still 0 and says nothing.
        if (tolerance >= 0.0) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(outcome.lowerBound),
                    std::bit_cast<std::uint64_t>(reference.lowerBound))
              << what;
        }
        expectSameBits(expected, parameters, what);
      }
    }
  }
}

// A row of integer weight w is the row repeated w times: from the same start, the same fit up to
// the order of the sums (w * (r * x) against r * x added w times), and the same iteration count.
TEST(PolicyFit, IntegerWeightsAreRepeatedRows) {
  for (const CovarianceKind kind : {CovarianceKind::spherical, CovarianceKind::diagonal}) {
    const RowTable rows = blobTable(12, 2, 3, 50, 7.0);
    const std::size_t used = rows.rowCount() - 1;
    Row weights(used);
    RowTable repeated(rows.width());
    for (std::size_t j = 0; j < used; ++j) {
      // The weights run 1, 2, 3, 4, 1, 2 and so on. Over 150 rows that is 37 full rounds of 10
      // plus 1 + 2, a total of 373, which is also the number of repeated rows.
      weights[j] = static_cast<double>(1 + j % 4);
      for (std::size_t copy = 0; copy < 1 + j % 4; ++copy) repeated.appendRow(rows[j]);
    }
    // The repeated table needs its own end-of-file row, since the fit below uses rowCount() - 1
    // rows of it.
    repeated.appendRow(rows[used]);
    double total = 0.0;
    for (double w : weights) total += w;
    const CovariancePolicy& policy = covariancePolicy(kind);
    // Both fits share the start taken from the unrepeated rows. The first three rows of the
    // repeated table are row 0 and row 1 twice, so a start from there would have two equal means.
    const MixtureParameters start = firstRowsStart(policy, allRows(rows, used), 3);
    ThreadPool pool(3, 0.0);
    MixtureParameters weighted = copyOfStart(start), plain = copyOfStart(start);
    PolicyFitSettings settings;
    // A tight tolerance lets both fits run close to their fixed point. The equal iteration counts
    // show that dividing by the weight total and by the number of copies gives the same rule.
    settings.stopping = {StoppingKind::likelihoodChange, 1e-9};
    TrainingRows training = allRows(rows, used);
    training.weights = weights.data();
    training.weightTotal = total;
    const PolicyFitOutcome byWeights = fitWithPolicy(pool, policy, training, weighted, settings);
    const PolicyFitOutcome byCopies = fitWithPolicy(
        pool, policy, allRows(repeated, repeated.rowCount() - 1), plain, settings);
    // Exact equality holds because sums of small whole numbers have no rounding error in a double.
    EXPECT_EQ(total, static_cast<double>(repeated.rowCount() - 1));
    EXPECT_EQ(byWeights.iterations, byCopies.iterations) << policy.name();
    EXPECT_NEAR(byWeights.logLikelihood, byCopies.logLikelihood,
                1e-12 * std::fabs(byCopies.logLikelihood));
    for (std::size_t index = 0; index < plain.variances.size(); ++index) {
      // Relative to the variance, since its size depends on the data; the weights and means below
      // use absolute bounds, which also work for a mean near 0.
      EXPECT_NEAR(weighted.variances[index], plain.variances[index], 1e-12 * plain.variances[index]);
    }
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_NEAR(weighted.weights[c], plain.weights[c], 1e-12);
      for (std::size_t i = 0; i < rows.width(); ++i) {
        EXPECT_NEAR(weighted.means[c][i], plain.means[c][i], 1e-10);
      }
    }
  }
}

// With row weights the choice of k counts the weight total: BIC takes ln of it, not of the rows.
TEST(PolicyFit, RowWeightsCountInTheChoiceOfK) {
  const RowTable rows = blobTable(13, 2, 3, 40, 7.0);
  const std::size_t used = rows.rowCount() - 1;
  Row weights(used);
  // Weights from 0.5 to 6.5. The 120 rows hold 17 full rounds, each with remainders summing to 21,
  // so the total is 17 * 21 + 120 * 0.5 = 417. ln 417 is about 6.03 and ln 120 about 4.79, so a
  // BIC that counted rows would be clearly off.
  for (std::size_t j = 0; j < used; ++j) weights[j] = 0.5 + static_cast<double>(j % 7);
  double total = 0.0;
  for (double w : weights) total += w;
  TrainingRows training = allRows(rows, used);
  training.weights = weights.data();
  training.weightTotal = total;
  FitRequest request;
  request.covariance = CovarianceKind::diagonal;
  request.selectK = 4;
  ThreadPool pool(2, 0.0);
  const FitResult result = runFitRequest(pool, training, 4, request);
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(result.componentCounts.empty());
  const CovariancePolicy& policy = covariancePolicy(CovarianceKind::diagonal);
  for (const ComponentCountFit& fit : result.componentCounts) {
    // Exact equality ties the program to this order of operations, with the logarithm from
    // portableLog. For k = 2 and d = 2 the diagonal model has 1 + 4 + 4 = 9 free parameters as the
    // factor.
    EXPECT_EQ(fit.bic, -2.0 * fit.logLikelihood +
                           policy.freeParameters(fit.k, rows.width()) * portableLog(total))
        << fit.k;
  }
}

// The likelihood rule against the reference: the same iterations, the same parameters of the
// last M-step, the same last L and log-likelihood, at every thread count; tolerance 0 runs until
// the parameters stop changing.
TEST(PolicyFit, TheLikelihoodRuleMatchesThePlainReference) {
  for (const double tolerance : {1e-3, 1e-7, 0.0}) {
    for (const FitCase& test : kFitCases) {
      const RowTable rows = blobTable(test.seed, test.d, test.clusters, test.perCluster, test.gap);
      const std::size_t used = rows.rowCount() - 1;
      const CovariancePolicy& policy = covariancePolicy(test.kind);
      ThreadPool single(1);
      const MixtureParameters start =
          test.start == StartKind::firstRows
              ? firstRowsStart(policy, allRows(rows, used), test.k)
              : kmeansPlusPlusStart(single, policy, allRows(rows, used), test.k, test.seed,
                                    test.floor);
      Matrix plainRows;
      for (std::size_t j = 0; j < used; ++j) plainRows.emplace_back(rows[j].begin(), rows[j].end());
      Reference expected = toReference(start);
      // Tolerance 0 may cycle for ever (the guard ends such a fit): bounded.
      const std::size_t limit = test.limit != 0 || tolerance > 0.0 ? test.limit : 400;
      const ReferenceOutcome reference =
          referenceFit(test.kind == CovarianceKind::diagonal, plainRows, expected, test.floor,
                       limit, tolerance);
      for (std::size_t threads : {1u, 3u, 16u}) {
        const std::string what = std::string(test.name) + ", tol " + std::to_string(tolerance) +
                                 ", " + std::to_string(threads) + " threads";
        ThreadPool pool(threads, 0.0);
        MixtureParameters parameters = copyOfStart(start);
        PolicyFitSettings settings;
        settings.stopping = {StoppingKind::likelihoodChange, tolerance};
        settings.minVariance = test.floor;
        settings.iterationLimit = limit;
        // A fit that is still moving at the limit must throw in the loop as well. Nothing more is
        // compared for it, which is why the remaining checks are skipped.
        if (!reference.converged) {
          EXPECT_THROW(fitWithPolicy(pool, policy, allRows(rows, used), parameters, settings),
                       MixfitError)
              << what;
          continue;
        }
        const PolicyFitOutcome outcome =
            fitWithPolicy(pool, policy, allRows(rows, used), parameters, settings);
        EXPECT_EQ(outcome.iterations, reference.iterations) << what;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(outcome.lowerBound),
                  std::bit_cast<std::uint64_t>(reference.lowerBound))
            << what;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(outcome.logLikelihood),
                  std::bit_cast<std::uint64_t>(reference.logLikelihood))
            << what;
        expectSameBits(expected, parameters, what);
      }
    }
  }
}

TEST(StoppingRule, ChoiceAndRefusals) {
  struct Case {
    bool normalised;
    // An empty optional stands for an option that was not given, which differs from a given 0: 0
    // is a valid likelihood tolerance but is refused for the means.
    std::optional<double> tolerance, meansTolerance;
    StoppingRefusal refusal;
    StoppingKind kind;
    double value;
  };
  const double inf = HUGE_VAL;
  // The refused cases list meansMove and 0 because the rule goes in with exactly these values: a
  // refusal has to leave it unchanged. The cases also pin the defaults, 1e-3 on the likelihood for
  // normalised models and 1e-6 on the means otherwise.
  const Case cases[] = {
      {true, {}, {}, StoppingRefusal::none, StoppingKind::likelihoodChange, 1e-3},
      {true, 1e-4, {}, StoppingRefusal::none, StoppingKind::likelihoodChange, 1e-4},
      {true, 0.0, {}, StoppingRefusal::none, StoppingKind::likelihoodChange, 0.0},
      {true, {}, 1e-6, StoppingRefusal::none, StoppingKind::meansMove, 1e-6},
      {true, 1e-3, 1e-6, StoppingRefusal::bothGiven, StoppingKind::meansMove, 0},
      {true, -1e-3, {}, StoppingRefusal::toleranceNegative, StoppingKind::meansMove, 0},
      {true, inf, {}, StoppingRefusal::toleranceNegative, StoppingKind::meansMove, 0},
      {true, {}, 0.0, StoppingRefusal::meansNotPositive, StoppingKind::meansMove, 0},
      {false, {}, {}, StoppingRefusal::none, StoppingKind::meansMove, 1e-6},
      {false, 1e-3, {}, StoppingRefusal::toleranceShaped, StoppingKind::meansMove, 0},
      {false, {}, 1e-3, StoppingRefusal::meansShaped, StoppingKind::meansMove, 0},
  };
  for (const Case& test : cases) {
    // Filled in with known values first, so that a refusal which wrote to the rule would be seen.
    StoppingRule rule{StoppingKind::meansMove, 0.0};
    EXPECT_EQ(chooseStoppingRule(test.normalised, test.tolerance, test.meansTolerance, rule),
              test.refusal);
    EXPECT_EQ(rule.kind, test.kind);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(rule.value), std::bit_cast<std::uint64_t>(test.value));
  }
  // The comparison is strict and the mean a true division.
  EXPECT_FALSE(likelihoodSettled(-1.0, -1.0 + 0.5, 0.5));
  // Quarters and halves are exact in binary, so the change is exactly 0.25 here and exactly 0.5 in
  // the line before; no rounding blurs the boundary.
  EXPECT_TRUE(likelihoodSettled(-1.0, -1.25, 0.5));
  // Equal likelihoods do not settle a fit with tolerance 0; such a fit goes on until its
  // parameters stop changing.
  EXPECT_FALSE(likelihoodSettled(-1.0, -1.0, 0.0));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(meanLogLikelihood(-10.0, 3.0)),
            std::bit_cast<std::uint64_t>(-10.0 / 3.0));
}

TEST(PolicyFit, TheShapedModelThroughTheLoopIsTheDefaultFit) {
  for (std::uint32_t seed : {11u, 12u, 13u}) {
    const RowTable rows = blobTable(seed, 3, 3, 200, 10.0);
    const std::size_t used = rows.rowCount() - 1;
    for (std::size_t threads : kThreadCounts) {
      GaussianMixture model;
      ThreadPool modelPool(threads, 0.0);
      // The model's fields are filled by hand, and the dimension and rows have to be in place
      // before initialize is called.
      model.dimension = 3;
      model.trainRows.reset(3);
      // Copies the end-of-file row too, unlike the fits through the loop, which are told the
      // number of used rows separately.
      for (std::size_t j = 0; j < rows.rowCount(); ++j) model.trainRows.appendRow(rows[j]);
      model.initialize(3);
      const CovariancePolicy& policy = covariancePolicy(CovarianceKind::shaped);
      MixtureParameters parameters = firstRowsStart(policy, allRows(rows, used), 3);
      Reference start;
      for (std::size_t c = 0; c < 3; ++c) {
        start.means.emplace_back(model.means[c].begin(), model.means[c].end());
        start.variances.push_back({model.variances[c]});
      }
      start.weights = model.weights;
      // Compared before any training: if the two starts already differed, a difference after the
      // fits would say nothing about the loop.
      expectSameBits(start, parameters, "shaped start");
      // Training changes the model's own means, variances and weights, so the start had to be
      // copied out above and the result is read again below.
      model.train(modelPool);
      ThreadPool pool(threads, 0.0);
      // Default settings throughout: this equality with the program's own model holds for the
      // default stopping rule and without a floor.
      fitWithPolicy(pool, policy, allRows(rows, used), parameters, {});
      Reference fitted;
      for (std::size_t c = 0; c < 3; ++c) {
        fitted.means.emplace_back(model.means[c].begin(), model.means[c].end());
        fitted.variances.push_back({model.variances[c]});
      }
      fitted.weights = model.weights;
      expectSameBits(fitted, parameters, "shaped fit at " + std::to_string(threads) + " threads");
    }
  }
}

TEST(PolicyFit, ACollapsingComponentIsAnErrorUnlessFloored) {
  // Two rows at one point and one far away, one start on each: both components collapse.
  RowTable rows(1);
  // Four values, of which three are used; the last is the end-of-file row. The first two rows, 0
  // and 10, become the two starting means.
  for (double value : {0.0, 10.0, 0.0, 0.0}) rows.appendRow(std::vector<double>{value});
  ThreadPool pool(1);
  const CovariancePolicy& policy = covariancePolicy(CovarianceKind::spherical);
  MixtureParameters parameters = firstRowsStart(policy, allRows(rows, 3), 2);
  // Caught by hand because the message and the exit status matter as well as the throw. FAIL
  // leaves the test at once if no error comes.
  try {
    fitWithPolicy(pool, policy, allRows(rows, 3), parameters, {});
    FAIL() << "no error";
  } catch (const MixfitError& error) {
    EXPECT_NE(std::string(error.what()).find("collapsed (variance 0)"), std::string::npos)
        << error.what();
    EXPECT_EQ(error.exitStatus(), kExitDataError);
  }
  // A new start: the failed fit worked on `parameters`, which can no longer be taken as a start.
  MixtureParameters floored = firstRowsStart(policy, allRows(rows, 3), 2);
  PolicyFitSettings settings;
  settings.minVariance = 0.25;
  fitWithPolicy(pool, policy, allRows(rows, 3), floored, settings);
  // With means at 0 and 10 and variance 0.25, the other component's share of a row is about
  // exp(-200), so the computed variance is tiny and is raised to the floor. The floor is assigned,
  // hence the exact comparison.
  EXPECT_EQ(floored.variances[0], 0.25);
  EXPECT_EQ(floored.variances[1], 0.25);
}

TEST(PolicyFit, AFloorAtWhichEveryDensityVanishesIsRefused) {
  // Above about 2.9e307, 2 pi v overflows, so the normalised densities are 0 at every row; the
  // shaped one follows at about 7.2e307. Near the limit each model still fits.
  RowTable rows(2);
  for (double value : {0.0, 10.0, 3.0, 0.0, 4.0}) rows.appendRow(std::vector<double>{value, value});
  ThreadPool pool(1);
  for (CovarianceKind kind :
       {CovarianceKind::shaped, CovarianceKind::spherical, CovarianceKind::diagonal}) {
    const CovariancePolicy& policy = covariancePolicy(kind);
    PolicyFitSettings settings;
    // 6.28 * 1e308 is beyond the largest double, about 1.8e308, and becomes infinity; its
    // logarithm makes each normalised log-term minus infinity. At 1e307 the product is 6.28e307
    // and still finite.
    settings.minVariance = 1e308;
    MixtureParameters parameters = firstRowsStart(policy, allRows(rows, 4), 2);
    try {
      fitWithPolicy(pool, policy, allRows(rows, 4), parameters, settings);
      ADD_FAILURE() << policy.name() << ": no error";
    } catch (const MixfitError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("density vanishes everywhere"), std::string::npos) << text;
      EXPECT_NE(text.find("give a smaller --min-variance"), std::string::npos) << text;
      // The message has to name the cause, not print a NaN that came out of dividing by a zero
      // sum.
      EXPECT_EQ(text.find("nan"), std::string::npos) << text;
      EXPECT_EQ(error.exitStatus(), kExitDataError);
    }
    settings.minVariance = 1e307;
    // The refused fit may have left `parameters` in any state, so the fit just below the limit
    // begins from the first rows again.
    MixtureParameters fits = firstRowsStart(policy, allRows(rows, 4), 2);
    EXPECT_NO_THROW(fitWithPolicy(pool, policy, allRows(rows, 4), fits, settings)) << policy.name();
  }
}

TEST(PolicyFit, FirstRowsVariances) {
  // Rows (0, 0), (2, 0), (0, 2) and the end-of-file row: the default start's variance is 16/9.
  RowTable rows(2);
  // The row (99, 99) is the end-of-file row. It lies far outside the others, so counting it by
  // mistake would change the variances beyond any tolerance.
  for (auto row : {Row{0, 0}, Row{2, 0}, Row{0, 2}, Row{99, 99}}) rows.appendRow(row);
  std::vector<double> shaped, spherical, diagonal;
  const RowSpread spread = spreadOfRows(allRows(rows, 3));
  covariancePolicy(CovarianceKind::shaped).firstRowsVariances(spread, 3, 2, shaped);
  covariancePolicy(CovarianceKind::spherical).firstRowsVariances(spread, 3, 2, spherical);
  covariancePolicy(CovarianceKind::diagonal).firstRowsVariances(spread, 3, 2, diagonal);
  ASSERT_EQ(shaped.size(), 2u);
  // Each column has mean 2/3 and squared deviations 4/9, 4/9 and 16/9, in sum 8/3, so 8/9 per row.
  // The shaped variance adds both coordinates: 16/9.
  EXPECT_NEAR(shaped[0], 16.0 / 9.0, 1e-15);
  // Half of the shaped value, as there are two coordinates to average over. Halving is exact in
  // binary, so equality can be asked for.
  EXPECT_EQ(spherical[0], shaped[0] / 2.0);
  ASSERT_EQ(diagonal.size(), 4u);
  EXPECT_NEAR(diagonal[0], 8.0 / 9.0, 1e-15);
  // Index 3 is the second component's second coordinate. All four values agree because the two
  // columns hold the same numbers in another order, and both components start with the spread of
  // all rows.
  EXPECT_EQ(diagonal[0], diagonal[3]);
}

TEST(PolicyFit, LogSumExpSkipsOnlyExponentsWhoseExpIsZero) {
  // Below the threshold the program's exp is exactly 0; just above it, it is not skipped.
  for (double x : {kExpIsZero - 1e-9, -800.0, -1e300, -HUGE_VAL}) EXPECT_EQ(portableExp(x), 0.0) << x;
  // Gaps around the threshold and the subnormal range against the plain log-sum-exp.
  const std::vector<Row> cases = {{0.0, -745.0, -746.0, -745.9999999},
                                  {-1000.0, -1745.5, -1708.0, -1000.5},
                                  {3.0, -743.0, 3.0, -1e10}};
  for (const Row& terms : cases) {
    Row expected;
    const double expectedLikelihood = logSumExp(terms, expected);
    Row work = terms, posteriors(terms.size());
    const double likelihood = posteriorsFromLogTerms(work, posteriors);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(likelihood),
              std::bit_cast<std::uint64_t>(expectedLikelihood));
    for (std::size_t c = 0; c < terms.size(); ++c) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(posteriors[c]),
                std::bit_cast<std::uint64_t>(expected[c]))
          << c;
    }
  }
}

TEST(PolicyFit, LogSumExpOfABlockOfRowsIsThatOfEachRow) {
  // Rows of special terms (the exp threshold, ties, +-0, infinities, NaN, one component's
  // row) among generated ones, in blocks of every size up to the most a call takes.
  std::mt19937_64 generator(7);
  // The range is wider than the gap at which exp becomes 0, so generated rows can contain both
  // skipped and counted terms.
  std::uniform_real_distribution<double> spread(-900.0, 50.0);
  const std::vector<Row> special = {{0.0, -745.0, -746.0, -745.9999999},
                                    {-1000.0, -1745.5, -1708.0, -1000.5},
                                    {3.0, 3.0, -0.0, 0.0},
                                    {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL},
                                    {HUGE_VAL, 1.0, -2.0, 0.5},
                                    {std::nan(""), 1.0, 2.0, 3.0},
                                    {-1e300, 1e-300, -5e-324, 708.0}};
  for (std::size_t k : {1u, 3u, 4u, 9u}) {
    for (std::size_t count : {1u, 5u, 63u, 64u}) {
      std::vector<double> terms(count * k);
      for (double& term : terms) term = spread(generator);
      if (k == 4) {
        // The special rows have four terms, so they go in only for k = 4, and only as many as the
        // block holds: one for a block of 1, five for a block of 5, all seven for the larger ones.
        for (std::size_t r = 0; r < count && r < special.size(); ++r) {
          std::copy(special[r].begin(), special[r].end(), terms.begin() + r * k);
        }
      }
      RowTable blocked(k);
      // Two rows more than needed: the call writes from row 2 on, so an offset that was ignored or
      // applied twice would show.
      blocked.appendZeroRows(count + 2);
      // The 7.0 marks entries that have not been written; the first two must still hold it after
      // the call.
      std::vector<double> work = terms, likelihoods(count + 2, 7.0);
      posteriorsFromLogTermsOfRows(work.data(), count, k, blocked, 2, likelihoods.data());
      for (std::size_t r = 0; r < count; ++r) {
        // Taken from `terms`, not from `work`, because the block call was given `work` as memory
        // it may change.
        Row row(terms.begin() + r * k, terms.begin() + (r + 1) * k), posteriors(k);
        const double likelihood = posteriorsFromLogTerms(row, posteriors);
        // Bits again, and here they are needed: a NaN row would fail an ordinary comparison even
        // when both sides agree.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(likelihoods[2 + r]),
                  std::bit_cast<std::uint64_t>(likelihood))
            << "k " << k << ", row " << r;
        for (std::size_t c = 0; c < k; ++c) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(blocked[2 + r][c]),
                    std::bit_cast<std::uint64_t>(posteriors[c]))
              << "k " << k << ", row " << r << ", component " << c;
        }
      }
      EXPECT_EQ(likelihoods[0], 7.0);
      EXPECT_EQ(likelihoods[1], 7.0);
    }
  }
}

TEST(PolicyFit, FreeParameters) {
  // k = 3 and d = 4: the weights sum to 1, so 2 of them are free; the means give 3 * 4 = 12; the
  // variances give one per component here and one per coordinate, 12, in the diagonal model.
  EXPECT_EQ(covariancePolicy(CovarianceKind::spherical).freeParameters(3, 4), 2.0 + 12.0 + 3.0);
  EXPECT_EQ(covariancePolicy(CovarianceKind::diagonal).freeParameters(3, 4), 2.0 + 12.0 + 12.0);
  // -2 * -10 = 20 plus 5 * ln 100, about 23.03: in all about 43.03, and the smaller value is the
  // better model.
  EXPECT_EQ(bayesianInformationCriterion(-10.0, 5.0, 100), 20.0 + 5.0 * portableLog(100.0));
}

TEST(RandomStream, IsPinned) {
  // The documented generator: the same numbers on every machine.
  RandomStream random(0);
  // The two values are consecutive draws from seed 0, so their order matters. If they change, the
  // seeded starts built on this stream change for the same seed as well.
  EXPECT_EQ(random.next(), 0x99ec5f36cb75f2b4ULL);
  EXPECT_EQ(random.next(), 0xbf6e1f784956452aULL);
  RandomStream other(1);
  const double u = other.uniform();
  EXPECT_GE(u, 0.0);
  // The upper end is excluded. A draw times n, cut to a whole number, then stays a valid row
  // number below n, as the test of the seed rows uses it.
  EXPECT_LT(u, 1.0);
}

TEST(KMeansPlusPlus, CentresAreDistinctRowsAndIndependentOfThreads) {
  const RowTable rows = blobTable(21, 3, 5, 100, 10.0);
  const std::size_t used = rows.rowCount() - 1;
  ThreadPool single(1);
  const auto expected = kmeansPlusPlusCentres(single, allRows(rows, used), 5, 42);
  ASSERT_EQ(expected.size(), 5u);
  for (std::size_t a = 0; a < 5; ++a) {
    EXPECT_LT(expected[a], used);
    // Distinct row numbers, checked for each of the 10 pairs. The result holds positions in the
    // table, not coordinates.
    for (std::size_t b = 0; b < a; ++b) EXPECT_NE(expected[a], expected[b]);
  }
  for (std::size_t threads : kThreadCounts) {
    ThreadPool pool(threads, 0.0);
    EXPECT_EQ(kmeansPlusPlusCentres(pool, allRows(rows, used), 5, 42), expected) << threads;
  }
  // Another seed has to give other centres; otherwise the equalities above would also hold for a
  // function that ignored its seed.
  EXPECT_NE(kmeansPlusPlusCentres(single, allRows(rows, used), 5, 43), expected);
}

TEST(KMeansPlusPlus, TooFewDistinctRowsIsAnError) {
  RowTable rows(1);
  // All rows are equal, so after the first centre no row lies at a distance from it and a second
  // distinct one cannot be found.
  for (double value : {1.0, 1.0, 1.0, 1.0}) rows.appendRow(std::vector<double>{value});
  ThreadPool pool(1);
  EXPECT_THROW(kmeansPlusPlusStart(pool, covariancePolicy(CovarianceKind::spherical), allRows(rows, 3), 2,
                                   0, 0.0),
               MixfitError);
}

TEST(Restarts, TheHighestLogLikelihoodWinsAndSeedsFollowOneAnother) {
  const RowTable rows = blobTable(31, 2, 4, 60, 6.0);
  ThreadPool pool(1);
  SearchSettings settings;
  settings.start = StartKind::kmeansPlusPlus;
  settings.seed = 7;
  settings.restarts = 4;
  const SearchResult result = fitWithRestarts(pool, covariancePolicy(CovarianceKind::spherical),
                                              allRows(rows, rows.rowCount() - 1), 4, settings);
  ASSERT_EQ(result.attempts.size(), 4u);
  for (std::size_t r = 0; r < 4; ++r) {
    // Attempt r uses the first seed plus r, here 7, 8, 9 and 10, so a single attempt can be
    // repeated alone from its seed.
    EXPECT_EQ(result.attempts[r].seed, 7u + r);
    // A failed attempt has no meaningful likelihood and is left out of the comparison.
    if (!result.attempts[r].failed) {
      EXPECT_LE(result.attempts[r].outcome.logLikelihood,
                result.attempts[result.best].outcome.logLikelihood);
    }
  }
  for (std::size_t r = 0; r < result.best; ++r) {
    // Strictly lower before the best, but at most equal over the whole list: when attempts tie,
    // the earliest one wins, so the choice does not depend on chance.
    EXPECT_LT(result.attempts[r].outcome.logLikelihood,
              result.attempts[result.best].outcome.logLikelihood);
  }
}

// ---- The starts from responsibilities -------------------------------------------------------

// One plain M-step (policy_fit.hpp's steps 2 to 4) from responsibilities `r`.
Reference referenceMStep(bool diagonal, const Matrix& rows, const Matrix& r, double floor,
                         bool componentTotalEpsilon = false) {
  // k comes from the width of the responsibilities, as no parameters exist yet. The sums follow
  // the same order as the M-step in referenceFit, and a change of order in one belongs in the
  // other too.
  const std::size_t n = rows.size(), d = rows[0].size(), k = r[0].size();
  Reference p;
  p.means.assign(k, Row(d));
  p.variances.assign(k, Row(diagonal ? d : 1));
  p.weights.assign(k, 0.0);
  Row totals(k);
  for (std::size_t c = 0; c < k; ++c) {
    double b = 0.0;
    for (std::size_t j = 0; j < n; ++j) b += r[j][c];
    // 10 * 2^-52 is about 2.2e-15. For a component without rows, b becomes this number and a stays
    // 0, so mean and variance are 0 instead of the NaN of 0/0.
    if (componentTotalEpsilon) b = b + 10.0 * 0x1.0p-52;
    for (std::size_t i = 0; i < d; ++i) {
      double a = 0.0;
      for (std::size_t j = 0; j < n; ++j) a += r[j][c] * rows[j][i];
      // Written straight into the result: unlike in the fit, no old means are needed here to
      // measure a move.
      p.means[c][i] = a / b;
    }
    // The stored total includes the epsilon, while the divisor t below is summed from the
    // responsibilities alone. A component without rows therefore still ends with a weight a little
    // above 0.
    totals[c] = b;
    if (!diagonal) {
      double a = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        double q = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
          q += (rows[j][i] - p.means[c][i]) * (rows[j][i] - p.means[c][i]);
        }
        a += r[j][c] * q;
      }
      p.variances[c][0] = a / (static_cast<double>(d) * b);
    } else {
      for (std::size_t i = 0; i < d; ++i) {
        double a = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          a += ((rows[j][i] - p.means[c][i]) * (rows[j][i] - p.means[c][i])) * r[j][c];
        }
        p.variances[c][i] = a / b;
      }
    }
    for (double& v : p.variances[c]) v = floor > 0.0 && v < floor ? floor : v;
  }
  double t = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t c = 0; c < k; ++c) t += r[j][c];
  }
  for (std::size_t c = 0; c < k; ++c) p.weights[c] = (1.0 / t) * totals[c];
  return p;
}

std::size_t plainNearest(const Row& x, const Matrix& centres) {
  std::size_t best = 0;
  double bestDistance = 0.0;
  for (std::size_t c = 0; c < centres.size(); ++c) {
    double q = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) q += (x[i] - centres[c][i]) * (x[i] - centres[c][i]);
    // The first centre is taken without comparison; after it only a strictly smaller distance
    // wins, so ties go to the lowest number. For x = 1 and centres 0 and 2 both squared distances
    // are 1 and the answer is 0.
    if (c == 0 || q < bestDistance) {
      best = c;
      bestDistance = q;
    }
  }
  return best;
}

// Lloyd's iterations as start_kmeans.hpp documents them, from `centres`; the one-hot
// responsibilities of the last assignment.
Matrix plainLloyd(const Matrix& rows, Matrix centres, double settled, std::size_t& assignments) {
  const std::size_t n = rows.size(), d = rows[0].size(), k = centres.size();
  // k is not a valid label, so each row counts as changed in the first pass and the centres are
  // moved at least once.
  std::vector<std::size_t> labels(n, k);
  bool last = false;
  // The loop counter is the caller's variable, so the number of assignments comes out together
  // with the responsibilities.
  for (assignments = 1;; ++assignments) {
    bool changed = false;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t label = plainNearest(rows[j], centres);
      changed = changed || label != labels[j];
      labels[j] = label;
    }
    // The exits come after an assignment and before the centres move, so the returned labels
    // always belong to the centres that were last in use.
    if (last || !changed || assignments == kLloydAssignments) break;
    double shift = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      double count = 0.0;
      Row sum(d, 0.0);
      for (std::size_t j = 0; j < n; ++j) {
        if (labels[j] != c) continue;
        for (std::size_t i = 0; i < d; ++i) sum[i] += rows[j][i];
        count += 1.0;
      }
      // A centre that attracts no rows stays where it is; averaging it would be 0/0.
      if (count > 0.0) {
        for (std::size_t i = 0; i < d; ++i) {
          const double moved = sum[i] / count;
          // The move is measured against the old centre, so this line has to come before the one
          // that overwrites it.
          shift += (moved - centres[c][i]) * (moved - centres[c][i]);
          centres[c][i] = moved;
        }
      }
    }
    // A small enough shift does not end the loop here but allows one more assignment, so the
    // labels match the centres just moved.
    last = shift <= settled;
  }
  Matrix r(n, Row(k, 0.0));
  for (std::size_t j = 0; j < n; ++j) r[j][labels[j]] = 1.0;
  return r;
}

// Takes only the first `used` rows, which leaves the end-of-file row out of the plain reference.
Matrix plainRowsOf(const RowTable& rows, std::size_t used) {
  Matrix plain;
  for (std::size_t j = 0; j < used; ++j) plain.emplace_back(rows[j].begin(), rows[j].end());
  return plain;
}

// The k-means and random-responsibility starts against their plain references, for both models,
// at every thread count.
TEST(Starts, KmeansAndRandomMatchThePlainReferenceAtEveryThreadCount) {
  struct StartCase {
    StartKind start;
    CovarianceKind kind;
    std::size_t d, clusters, k;
    std::uint64_t seed;
    double floor;
  };
  // The second case asks for 5 centres on 4 blobs and sets a floor; the others have none. The seed
  // serves twice, for the data and for the start.
  const StartCase cases[] = {
      {StartKind::kmeans, CovarianceKind::spherical, 2, 3, 3, 7, 0.0},
      {StartKind::kmeans, CovarianceKind::diagonal, 3, 4, 5, 11, 1e-3},
      {StartKind::random, CovarianceKind::spherical, 2, 3, 3, 5, 0.0},
      {StartKind::random, CovarianceKind::diagonal, 4, 2, 3, 9, 0.0},
  };
  for (const StartCase& test : cases) {
    const RowTable rows = blobTable(static_cast<std::uint32_t>(test.seed), test.d, test.clusters, 70, 5.0);
    const std::size_t used = rows.rowCount() - 1;
    const Matrix plain = plainRowsOf(rows, used);
    const bool diagonal = test.kind == CovarianceKind::diagonal;
    ThreadPool single(1);
    Matrix r;
    std::size_t assignments = 0;
    if (test.start == StartKind::kmeans) {
      RowTable centres(test.d);
      // Called for the centres it writes through the pointer, not for the row numbers it returns.
      // With the same seed they are the centres from which kmeansStart begins its iterations.
      kmeansPlusPlusCentres(single, allRows(rows, used), test.k, test.seed, oneProcess(), &centres);
      // The data's mean variance from the plain spread of the rows.
      Row mean(test.d, 0.0);
      for (const Row& x : plain) {
        for (std::size_t i = 0; i < test.d; ++i) mean[i] += x[i];
      }
      // Multiplied by the reciprocal of the row count, where plainLloyd divides by its count: each
      // follows the form of the computation it has to match.
      for (double& m : mean) m = m * (1.0 / static_cast<double>(used));
      double total = 0.0;
      for (const Row& x : plain) {
        for (std::size_t i = 0; i < test.d; ++i) total += (x[i] - mean[i]) * (x[i] - mean[i]);
      }
      // The tolerance is scaled by the mean variance over all coordinates, total / (n d), so data
      // in other units settles after the same kind of move. With 210 rows in 2 coordinates the
      // divisor is 420.
      const double settled = kLloydTolerance * (total / (static_cast<double>(used) *
                                                         static_cast<double>(test.d)));
      r = plainLloyd(plain, plainRowsOf(centres, test.k), settled, assignments);
      // One assignment would mean that the centres were never moved, and the update step would go
      // untested.
      EXPECT_GT(assignments, 1u);
    } else {
      RandomStream random(test.seed);
      r.assign(used, Row(test.k));
      for (Row& row : r) {
        double s = 0.0;
        for (double& u : row) {
          // One draw per component, row after row. The order is part of the result: drawing
          // component by component would give each cell another number.
          u = random.uniform();
          s += u;
        }
        // Scales each row to a sum of 1. Draws of 0.2 and 0.6 have the sum 0.8 and become 0.25 and
        // 0.75.
        for (double& u : row) u = u / s;
      }
    }
    const Reference expected = referenceMStep(diagonal, plain, r, test.floor);
    for (std::size_t threads : kThreadCounts) {
      ThreadPool pool(threads, 0.0);
      const CovariancePolicy& policy = covariancePolicy(test.kind);
      const MixtureParameters start =
          test.start == StartKind::kmeans
              ? kmeansStart(pool, policy, allRows(rows, used), test.k, test.seed, test.floor)
              : randomResponsibilitiesStart(pool, policy, allRows(rows, used), test.k, test.seed,
                                            test.floor);
      expectSameBits(expected, start,
                     std::string(startName(test.start)) + " at " + std::to_string(threads));
      if (test.start == StartKind::kmeans) {
        // The number of assignments is compared as well, since two different stopping decisions
        // could still end in the same labels.
        EXPECT_EQ(kmeansCentres(pool, allRows(rows, used), test.k, test.seed).assignments,
                  assignments);
      }
    }
  }
}

// With the component-total epsilon, a component without rows keeps mean 0 and variance 0 (then
// the regularisation), the others' totals gain 10 * 2^-52; without it the start fails.
TEST(Starts, TheComponentTotalEpsilonKeepsAComponentWithoutRows) {
  for (const CovarianceKind kind : {CovarianceKind::spherical, CovarianceKind::diagonal}) {
    const RowTable rows = blobTable(3, 2, 2, 30, 5.0);
    const std::size_t used = rows.rowCount() - 1;
    const Matrix plain = plainRowsOf(rows, used);
    Matrix r(used, Row(3, 0.0));
    RowTable table(3);
    table.appendRowsForOverwrite(used);
    for (std::size_t j = 0; j < used; ++j) {
      // Even rows go wholly to component 0 and odd ones to component 2, 30 each; component 1 gets
      // none.
      r[j][j % 2 == 0 ? 0 : 2] = 1.0;
      // The rows were appended to be overwritten, so each cell is set here, the zeros included.
      for (std::size_t c = 0; c < 3; ++c) table.mutableRow(j)[c] = r[j][c];
    }
    const Reference expected =
        referenceMStep(kind == CovarianceKind::diagonal, plain, r, 0.0, true);
    const CovariancePolicy& policy = covariancePolicy(kind);
    for (std::size_t threads : {1u, 3u}) {
      ThreadPool pool(threads, 0.0);
      const MixtureParameters start = startFromResponsibilities(
          pool, policy, allRows(rows, used), table, 0.0, "test", oneProcess(), 0.0, true);
      expectSameBits(expected, start, "epsilon at " + std::to_string(threads));
      EXPECT_EQ(start.means[1][0], 0.0);
      // The weight is about 2.2e-15 / 60, or 3.7e-17: tiny but not 0, so its logarithm stays
      // finite.
      EXPECT_GT(start.weights[1], 0.0);
      // The same call without the last arguments leaves the epsilon off, and the empty component
      // must then be refused.
      EXPECT_THROW(startFromResponsibilities(pool, policy, allRows(rows, used), table, 0.0, "test"),
                   MixfitError);
    }
  }
}

// Seed rows: k distinct rows drawn as documented, each a mean with the floor as its variance.
TEST(Starts, SeedRowsAreDistinctRowsWithTheFloor) {
  EXPECT_EQ(randomRowNumbers(3, 3, 1).size(), 3u);
  for (std::uint64_t seed : {0u, 1u, 2u}) {
    // Drawing 4 of 4 rows must give each of them once, so the sorted result is known for any seed
    // while the order is left open.
    const std::vector<std::size_t> drawn = randomRowNumbers(4, 4, seed);
    std::vector<std::size_t> sorted = drawn;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3}));
    RandomStream random(seed);
    // The first number is the draw times the row count, cut to a whole number: 0.6 * 4 = 2.4 gives
    // row 2. Nothing has been drawn before, so no correction for taken rows applies yet.
    const auto first = static_cast<std::size_t>(random.uniform() * 4.0);
    EXPECT_EQ(drawn[0], first);
  }
  const RowTable rows = blobTable(3, 2, 2, 30, 5.0);
  const std::size_t used = rows.rowCount() - 1;
  ThreadPool pool(3, 0.0);
  const std::vector<std::size_t> seeds = randomRowNumbers(used, 2, 8);
  const MixtureParameters start = seedRowsStart(pool, covariancePolicy(CovarianceKind::diagonal),
                                                allRows(rows, used), seeds, 1e-6, "random rows");
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(start.means[c][0], rows[seeds[c]][0]);
    EXPECT_EQ(start.means[c][1], rows[seeds[c]][1]);
    // Each component has two variances in the diagonal model, so component c begins at index 2 *
    // c.
    EXPECT_EQ(start.variances[2 * c], 1e-6);
    EXPECT_EQ(start.weights[c], 0.5);
  }
  // Without a floor a seed row alone has no spread: the fit cannot start.
  FitRequest request;
  request.covariance = CovarianceKind::spherical;
  request.start = StartKind::randomRows;
  // The request leaves the floor at its default. A mean that sits on a single row with no spread
  // gives no usable variance, so the fit must refuse it, and a floor of 1e-3 is enough to cure
  // that.
  EXPECT_THROW(runFitRequest(pool, allRows(rows, used), 2, request), MixfitError);
  request.minVariance = 1e-3;
  EXPECT_NO_THROW(runFitRequest(pool, allRows(rows, used), 2, request));
}

// A given start: taken as it is (startOnly ends there), fitted as from any start, and a limit
// that ends a single fit marks it not converged.
TEST(Starts, GivenStartStartOnlyAndTheLimit) {
  const RowTable rows = blobTable(21, 2, 3, 50, 5.0);
  const std::size_t used = rows.rowCount() - 1;
  ThreadPool pool(2, 0.0);
  const CovariancePolicy& policy = covariancePolicy(CovarianceKind::spherical);
  // Held as a shared pointer to const parameters: the request refers to the start without being
  // able to change it, so it still serves for the later comparisons.
  auto given = std::make_shared<const MixtureParameters>(
      kmeansStart(pool, policy, allRows(rows, used), 3, 4, 0.0));
  FitRequest request;
  request.covariance = CovarianceKind::spherical;
  request.start = StartKind::given;
  request.givenStart = given;
  request.startOnly = true;
  ASSERT_EQ(checkFitRequest(request), FitRefusal::none);
  const FitResult atStart = runFitRequest(pool, allRows(rows, used), 3, request);
  expectSameBits(toReference(*given), atStart.parameters, "start only");
  // With startOnly no iteration runs, so the result must not claim to have converged.
  EXPECT_EQ(atStart.iterations, 0u);
  EXPECT_FALSE(atStart.converged);

  request.startOnly = false;
  const FitResult fitted = runFitRequest(pool, allRows(rows, used), 3, request);
  Reference expected = toReference(*given);
  // The request names no tolerance, so the reference is given 1e-3, the default for the normalised
  // models.
  const ReferenceOutcome reference =
      referenceFit(false, plainRowsOf(rows, used), expected, 0.0, 0, 1e-3);
  expectSameBits(expected, fitted.parameters, "from the given start");
  EXPECT_EQ(fitted.iterations, reference.iterations);
  EXPECT_EQ(fitted.lowerBound, reference.lowerBound);

  // Tolerance 0 rules out a stop by the likelihood, so the limit of 2 is what ends this fit. With
  // limitEndsEveryFit set, the limit gives a result marked as not converged and not an error.
  request.tolerance = 0.0;
  request.iterationLimit = 2;
  request.limitEndsEveryFit = true;
  const FitResult limited = runFitRequest(pool, allRows(rows, used), 3, request);
  EXPECT_EQ(limited.iterations, 2u);
  EXPECT_FALSE(limited.converged);

  // A warm start that continues a fit compares its first L with the last one of that fit.
  FitRequest warm;
  warm.covariance = CovarianceKind::spherical;
  warm.start = StartKind::given;
  warm.givenStart = std::make_shared<const MixtureParameters>(copyOfStart(fitted.parameters));
  warm.tolerance = 1e-3;
  // Without an earlier bound the first iteration has nothing to compare its L with, so even a
  // start that is already fitted takes at least two.
  EXPECT_GE(runFitRequest(pool, allRows(rows, used), 3, warm).iterations, 2u);
  warm.previousLowerBound = fitted.lowerBound;
  // Given the bound of the finished fit, the first L can be compared at once and the fit stops
  // after one iteration.
  EXPECT_EQ(runFitRequest(pool, allRows(rows, used), 3, warm).iterations, 1u);

  // The given start has 3 components, so asking for 2 contradicts it and must fail.
  EXPECT_THROW(runFitRequest(pool, allRows(rows, used), 2, request), MixfitError);
  request.selectK = 3;
  // A given start fixes the number of components, which leaves nothing for a search over k to
  // choose.
  EXPECT_EQ(checkFitRequest(request), FitRefusal::givenStartWithSelectK);
}

// ---- Options ------------------------------------------------------------------------------

struct OptionCase {
  std::vector<const char*> arguments;  // after the program name
  // An index into argv, where the program name is 0: `--covariance spherical a b 3` gives 3, the
  // position of `a`.
  int firstPositional;                 // 0: a usage error is expected
  // Searched for anywhere in the message, so the wording around it may change. It is empty for the
  // cases that parse.
  const char* errorPart;
};

// Values at the edge are paired: 18446744073709551615 is 2^64 - 1 and the largest seed accepted,
// one more is out of range. An unknown option is no error here: parsing stops in front of it and
// returns its position. In `--max-iterations a b 3` the option takes `a` as its value.
const OptionCase kOptionCases[] = {
    {{"train", "test", "3"}, 1, ""},
    {{"--covariance", "spherical", "a", "b", "3"}, 3, ""},
    {{"--covariance=diagonal", "--init", "kmeans++", "--seed", "18446744073709551615", "a", "b", "3"}, 6, ""},
    {{"--", "--seed", "b", "3"}, 2, ""},
    {{"--unknown", "b", "3"}, 1, ""},
    {{"--covariance", "round", "a", "b", "3"}, 0, "--covariance: unknown model 'round'"},
    {{"--covariance"}, 0, "--covariance: needs a value"},
    {{"--seed", "1", "a", "b", "3"}, 0, "--seed: needs --init kmeans++"},
    {{"--init", "kmeans++", "--seed", "-1", "a", "b", "3"}, 0, "--seed: '-1' is not a whole number"},
    {{"--init", "kmeans++", "--seed", "18446744073709551616", "a", "b", "3"}, 0, "--seed: '18446744073709551616' is out of range"},
    {{"--restarts", "3", "a", "b", "3"}, 0, "--restarts: needs --init kmeans++"},
    {{"--init", "kmeans++", "--restarts", "0", "a", "b", "3"}, 0, "--restarts: '0' is out of range"},
    {{"--select-k", "8", "a", "b", "3"}, 0, "--select-k: needs --covariance spherical, diagonal, tied or full: the shaped model's density does not integrate to one"},
    {{"--covariance", "spherical", "--select-k", "0", "a", "b", "3"}, 0, "--select-k: '0' is out of range"},
    {{"--min-variance", "-1", "a", "b", "3"}, 0, "--min-variance: '-1' is not a finite number"},
    {{"--min-variance", "nan", "a", "b", "3"}, 0, "--min-variance: 'nan'"},
    {{"--init", "sideways", "a", "b", "3"}, 0, "--init: unknown start 'sideways'"},
    {{"--init", "random-rows", "a", "b", "3"}, 0, "--init: unknown start 'random-rows'"},
    {{"--init", "kmeans", "--seed", "5", "--restarts", "2", "a", "b", "3"}, 7, ""},
    {{"--init=random", "--seed", "5", "a", "b", "3"}, 4, ""},
    {{"--start", "m", "a", "b", "3"}, 3, ""},
    {{"--start", "m", "--init", "kmeans", "a", "b", "3"}, 0, "--init: not with --start"},
    {{"--init", "kmeans", "--start", "m", "a", "b", "3"}, 0, "--start: not with --init"},
    {{"--start", "m", "--seed", "2", "a", "b", "3"}, 0, "--seed: not with --start"},
    {{"--start", "m", "--restarts", "2", "a", "b", "3"}, 0, "--restarts: not with --start"},
    {{"--start", "m", "--covariance", "spherical", "--select-k", "3", "a", "b", "3"}, 0, "--select-k: not with --start"},
    {{"--init", "kmeans++", "--init", "kmeans++", "a", "b", "3"}, 0, "--init: given twice"},
    {{"--covariance", "spherical", "--tol", "1e-4", "a", "b", "3"}, 5, ""},
    {{"--covariance", "diagonal", "--tol=0", "a", "b", "3"}, 4, ""},
    {{"--covariance", "diagonal", "--tol-means", "1e-6", "a", "b", "3"}, 5, ""},
    {{"--max-iterations", "7", "a", "b", "3"}, 3, ""},
    {{"--tol", "1e-3", "a", "b", "3"}, 0, "--tol: needs --covariance spherical, diagonal, tied or full"},
    {{"--init", "kmeans++", "--tol-means", "1e-3", "a", "b", "3"}, 0, "--tol-means: needs --covariance spherical, diagonal, tied or full"},
    {{"--covariance", "spherical", "--tol-means", "1e-3", "--tol", "1e-3", "a", "b", "3"}, 0, "--tol: not with --tol-means"},
    {{"--covariance", "spherical", "--tol", "-1e-3", "a", "b", "3"}, 0, "--tol: '-1e-3' is not a finite number of at least 0"},
    {{"--covariance", "spherical", "--tol", "inf", "a", "b", "3"}, 0, "--tol: 'inf' is not a finite number"},
    {{"--covariance", "spherical", "--tol", "1e-3x", "a", "b", "3"}, 0, "--tol: '1e-3x' is not a finite number"},
    {{"--covariance", "spherical", "--tol-means", "0", "a", "b", "3"}, 0, "--tol-means: '0' is not a finite number greater than 0"},
    {{"--covariance", "spherical", "--tol", "1", "--tol", "2", "a", "b", "3"}, 0, "--tol: given twice"},
    {{"--max-iterations", "0", "a", "b", "3"}, 0, "--max-iterations: '0' is out of range"},
    {{"--max-iterations", "-3", "a", "b", "3"}, 0, "--max-iterations: '-3' is not a whole number"},
    {{"--max-iterations", "a", "b", "3"}, 0, "--max-iterations: 'a' is not a whole number"},
    {{"--covariance", "full", "--reg-covar", "1e-6", "a", "b", "3"}, 5, ""},
    {{"--covariance=tied", "--reg-covar=0", "a", "b", "3"}, 3, ""},
    {{"--reg-covar", "1e-6", "a", "b", "3"}, 0, "--reg-covar: needs --covariance spherical, diagonal, tied or full"},
    {{"--covariance", "full", "--reg-covar", "-1", "a", "b", "3"}, 0, "--reg-covar: '-1' is not a finite number of at least 0"},
    {{"--covariance", "fuller", "a", "b", "3"}, 0, "--covariance: unknown model 'fuller' (shaped, spherical, diagonal, tied or full)"},
    {{"--select-model", "spherical,full", "--select-k", "4", "a", "b", "3"}, 5, ""},
    {{"--select-model=tied", "a", "b", "3"}, 2, ""},
    {{"--select-model", "full,shaped", "a", "b", "3"}, 0, "--select-model: 'shaped' is not one of spherical, diagonal, tied and full"},
    {{"--select-model", "full,,tied", "a", "b", "3"}, 0, "--select-model: '' is not one of"},
    {{"--select-model", "full,full", "a", "b", "3"}, 0, "--select-model: 'full' is listed twice"},
    {{"--select-model", "full", "--covariance", "full", "a", "b", "3"}, 0, "--select-model: not with --covariance"},
};

TEST(ModelOptions, StoppingRuleAndIterationLimit) {
  struct Case {
    std::vector<const char*> arguments;
    StoppingKind kind;
    double value;
    // `environment` is the limit set by the variable, 0 for none, and `limit` is the one that must
    // result.
    std::size_t environment, limit;
    // The name of whichever source set the limit, so that a message can point to the one the user
    // has to change.
    const char* limitName;
  };
  const Case cases[] = {
      {{}, StoppingKind::meansMove, 1e-6, 0, 0, "MIXFIT_MAX_ITERATIONS"},
      {{"--init", "kmeans++"}, StoppingKind::meansMove, 1e-6, 5, 5, "MIXFIT_MAX_ITERATIONS"},
      {{"--covariance", "spherical"}, StoppingKind::likelihoodChange, 1e-3, 0, 0, "MIXFIT_MAX_ITERATIONS"},
      {{"--covariance", "diagonal", "--tol", "0"}, StoppingKind::likelihoodChange, 0.0, 0, 0, "MIXFIT_MAX_ITERATIONS"},
      {{"--covariance", "diagonal", "--tol-means", "2e-5"}, StoppingKind::meansMove, 2e-5, 0, 0, "MIXFIT_MAX_ITERATIONS"},
      {{"--max-iterations", "9"}, StoppingKind::meansMove, 1e-6, 0, 9, "--max-iterations"},
      // The option takes the place of the variable, larger or smaller.
      {{"--max-iterations", "9"}, StoppingKind::meansMove, 1e-6, 3, 9, "--max-iterations"},
      {{"--max-iterations", "2"}, StoppingKind::meansMove, 1e-6, 30, 2, "--max-iterations"},
  };
  for (const Case& test : cases) {
    std::vector<char*> argv{const_cast<char*>("mixfit")};
    // The parser takes the argument list as main gets it, as char pointers that are not const,
    // hence the casts.
    for (const char* argument : test.arguments) argv.push_back(const_cast<char*>(argument));
    for (const char* argument : {"a", "b", "3"}) argv.push_back(const_cast<char*>(argument));
    ModelOptions options;
    parseModelOptions(static_cast<int>(argv.size()), argv.data(), options);
    const StoppingRule rule = stoppingRuleOf(options);
    EXPECT_EQ(rule.kind, test.kind);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(rule.value), std::bit_cast<std::uint64_t>(test.value));
    const IterationLimit limit = iterationLimitOf(options, test.environment);
    EXPECT_EQ(limit.iterations, test.limit);
    EXPECT_EQ(limit.name, test.limitName);
    // --max-iterations alone keeps the default run.
    if (test.kind == StoppingKind::meansMove && test.arguments.size() == 2 &&
        std::string(test.arguments[0]) == "--max-iterations") {
      // The option only bounds the iterations; it must not by itself move a default run over to
      // the policy loop.
      EXPECT_FALSE(options.usesPolicyFit());
    }
  }
}

TEST(ModelOptions, ParseTable) {
  for (const OptionCase& test : kOptionCases) {
    std::vector<char*> argv{const_cast<char*>("mixfit")};
    for (const char* argument : test.arguments) argv.push_back(const_cast<char*>(argument));
    ModelOptions options;
    const std::string shown = test.arguments.empty() ? "" : test.arguments.front();
    if (test.firstPositional != 0) {
      EXPECT_EQ(parseModelOptions(static_cast<int>(argv.size()), argv.data(), options),
                test.firstPositional)
          << shown;
      // A case that parses has no error to look at, so the rest of the body is for the failing
      // ones only.
      continue;
    }
    try {
      parseModelOptions(static_cast<int>(argv.size()), argv.data(), options);
      ADD_FAILURE() << "no error for " << shown;
    } catch (const MixfitError& error) {
      EXPECT_EQ(error.exitStatus(), kExitUsageError);
      EXPECT_NE(std::string(error.what()).find(test.errorPart), std::string::npos) << error.what();
    }
  }
}

TEST(ModelOptions, ValuesAndTheDefaultRun) {
  const char* arguments[] = {"mixfit", "--covariance", "diagonal", "--init=kmeans++", "--seed", "9",
                             "--restarts", "4", "--min-variance", "1e-3", "--select-k", "6",
                             "a", "b", "3"};
  ModelOptions options;
  // Eleven option words follow the program name, so the first positional argument stands at index
  // 12. Both spellings, `--init=kmeans++` and `--seed 9`, occur, and the joined one counts as a
  // single word.
  EXPECT_EQ(parseModelOptions(15, const_cast<char**>(arguments), options), 12);
  EXPECT_EQ(options.covariance, CovarianceKind::diagonal);
  EXPECT_EQ(options.init, StartKind::kmeansPlusPlus);
  EXPECT_EQ(options.seed, 9u);
  EXPECT_EQ(options.restarts, 4u);
  EXPECT_EQ(options.minVariance, 1e-3);
  EXPECT_EQ(options.selectK, 6u);
  EXPECT_TRUE(options.usesPolicyFit());
  ModelOptions none;
  const char* plain[] = {"mixfit", "a", "b", "3"};
  EXPECT_EQ(parseModelOptions(4, const_cast<char**>(plain), none), 1);
  EXPECT_FALSE(none.usesPolicyFit());
}

// The leading options in one parser: model options and model-file options in either order,
// "--" ends them all, and an unknown option or a missing value is a usage error naming it.
TEST(LeadingOptions, EitherOrderAndTheirErrors) {
  struct Case {
    std::vector<const char*> arguments;
    // Counts the words taken after the program name, and a `--` that ends the options is one of
    // them: `--covariance diagonal -- --save-model b 3` consumes 3. It is one less than the index
    // the model parser returns.
    int consumed;  // -1: a usage error containing `errorPart`
    const char* errorPart;
  };
  const Case cases[] = {
      {{"--covariance", "spherical", "--save-model", "m", "a", "b", "3"}, 4, ""},
      {{"--save-model", "m", "--covariance=spherical", "a", "b", "3"}, 3, ""},
      {{"--save-model", "m", "--init", "kmeans++", "--seed", "4", "--", "--x", "b", "3"}, 7, ""},
      {{"--covariance", "diagonal", "--", "--save-model", "b", "3"}, 3, ""},
      {{"--model", "m", "--covariance", "spherical", "t"}, 4, ""},
      {{"a", "b", "3"}, 0, ""},
      {{"--save-model", "m", "--bogus", "a", "b", "3"}, -1, "unknown option --bogus"},
      {{"--covariance", "spherical", "--bogus", "a", "b", "3"}, -1, "unknown option --bogus"},
      {{"--save-model", "m", "--covariance"}, -1, "--covariance: needs a value"},
      {{"--covariance", "spherical", "--save-model"}, -1, "the option --save-model needs a FILE"},
      {{"--save-model", "m", "--seed", "3", "a", "b", "3"}, -1, "--seed: needs --init kmeans++"},
      {{"--save-model", "m", "--covariance=x", "a", "b", "3"}, -1, "--covariance: unknown model"},
  };
  for (const Case& test : cases) {
    std::vector<char*> argv{const_cast<char*>("mixfit")};
    for (const char* argument : test.arguments) argv.push_back(const_cast<char*>(argument));
    ModelOptions model;
    // Reads the second argument without a check, so each case in the table needs at least two.
    const std::string shown = test.arguments.front() + std::string(" ") + test.arguments[1];
    if (test.consumed >= 0) {
      EXPECT_EQ(parseRunOptions(static_cast<int>(argv.size()), argv.data(), model).consumed,
                test.consumed)
          << shown;
      continue;
    }
    try {
      parseRunOptions(static_cast<int>(argv.size()), argv.data(), model);
      ADD_FAILURE() << "no error for " << shown;
    } catch (const MixfitError& error) {
      // Here an unknown option is refused by name, whereas the model parser alone leaves it for
      // its caller.
      EXPECT_EQ(error.exitStatus(), kExitUsageError);
      EXPECT_NE(std::string(error.what()).find(test.errorPart), std::string::npos) << error.what();
    }
  }
}

TEST(ModelOptions, NotWithTheModelThatScores) {
  ModelOptions spherical;
  spherical.covariance = CovarianceKind::spherical;
  // Set by hand as if the option had been parsed: `given` says that a model option was used, and
  // `named` lists the names for the message.
  spherical.given = true;
  spherical.named = {"--covariance"};
  EXPECT_NO_THROW(refuseModelOptionsWithModel(spherical, false));
  // Options left at their defaults do not clash with a saved model.
  EXPECT_NO_THROW(refuseModelOptionsWithModel(ModelOptions{}, true));
  try {
    refuseModelOptionsWithModel(spherical, true);
    ADD_FAILURE() << "no error";
  } catch (const MixfitError& error) {
    EXPECT_EQ(error.exitStatus(), kExitUsageError);
    // A search backwards from position 0 can match only at the start, so this asks that the
    // message begins with the text.
    EXPECT_EQ(std::string(error.what()).rfind("--model: not with --covariance", 0), 0u)
        << error.what();
  }
}

// ---- What a fit tells ---------------------------------------------------------------------

TEST(Warnings, ComponentsBelowOneRowsShare) {
  struct Case {
    std::vector<double> weights;
    std::size_t rows;
    const char* expected;  // empty: no warning
  };
  // The bound is a weight below 1 / rows: 0.0001 against 1/2000 = 0.0005 in the third case. The
  // third and fourth also pin the grammar: one component is given with its weight, two are only
  // numbered, and `hold` becomes `holds` when a single one is left.
  const Case cases[] = {
      {{0.5, 0.5}, 10, ""},
      {{0.9, 0.1}, 10, ""},  // exactly one row's share holds a row
      {{0.6, 0.3999, 0.0001}, 2000,
       "mixfit: warning: f: component 2 ended with weight 0.0001, less than one row's share "
       "(1/2000 = 0.0005): only 2 of 3 components hold rows; advice\n"},
      {{1e-9, 0.999999998, 1e-9}, 100,
       "mixfit: warning: f: components 0 and 2 ended with weights less than one row's share "
       "(1/100 = 0.01): only 1 of 3 components holds rows; advice\n"},
  };
  for (const Case& test : cases) {
    ::testing::internal::CaptureStderr();
    warnAboutSmallComponents("f", test.weights, test.rows, "advice");
    // The whole output is compared, line end included, so an empty expectation means that nothing
    // at all was printed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), test.expected);
  }
}

TEST(Warnings, EqualComponentsOfEveryModel) {
  // Two components with the same mean and, coordinate by coordinate, the same variances; a
  // third as close in its mean but with another variance in one coordinate.
  RowTable means(2);
  // The second mean is off by 1e-7 in a coordinate whose standard deviation is 2, which is 5e-8
  // deviations and far below the 0.001 that counts as apart.
  for (const std::vector<double>& mean :
       {std::vector<double>{1.0, 2.0}, {1.0, 2.0000001}, {1.0, 2.0}}) {
    means.appendRow(mean);
  }
  // Two values per component, one after the other: (1, 4), (1, 4) and (1, 8). Only the last
  // coordinate of the third differs, so a check that looked at the first variance alone would join
  // all three.
  const std::vector<double> variances = {1.0, 4.0, 1.0, 4.0, 1.0, 8.0};
  const StartingMeans apart(means);
  ::testing::internal::CaptureStderr();
  warnAboutEqualComponents("f", FittedComponents{means, variances, 2}, apart, "advice");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "mixfit: warning: f: the fit found 2 distinct components of 3 (components 0 and 1 "
            "ended with nearly the same mean and variance: means under 0.001 standard deviations "
            "apart, variances within 0.1%): advice\n");
}

}  // namespace
}  // namespace mixfit
