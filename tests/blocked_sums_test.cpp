// The blocked order of the sums: a plain blocked reference against the fast passes, to the bit,
// on pools of several sizes; slices cut inside blocks; and the accuracy the order buys.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model/blocked_passes.hpp"
#include "model/em_fit.hpp"
#include "model/em_passes.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"
#include "model/sum_order.hpp"
#include "reference_model.hpp"
#include "support/sweep_sample.hpp"

namespace mixfit {
namespace {

using reference::Matrix;
using reference::Row;

// The total movement of all mean coordinates in one iteration below which a fit stops. The
// references and fitMixture get the same value, because a differing threshold could end them on
// different iterations.
constexpr double kEpsilon = 1e-6;
constexpr std::size_t kIterationBound = 300;

// 0 plus the partial sums of blocks of kSumBlockRows rows, each from 0 in row order; `add`
// adds row j's terms to a partial, in their order within the row.
template <typename Add>
double blockedSum(std::size_t rows, Add add) {
  // Were a block 1024 rows, 2500 rows would give the partials of rows 0-1023, 1024-2047 and
  // 2048-2499, added to 0 in that order; std::min cuts the last block short.
  double sum = 0.0;
  for (std::size_t first = 0; first < rows; first += kSumBlockRows) {
    double partial = 0.0;
    for (std::size_t j = first; j < std::min(rows, first + kSumBlockRows); ++j) add(partial, j);
    // With a single block this adds the partial to 0.0, which leaves its bits as a plain running
    // sum would have them.
    sum += partial;
  }
  return sum;
}

// Takes the first clusterCount rows as starting means, one variance shared by all clusters, and
// equal weights. `rows` must hold at least one row besides the last, and no fewer rows than
// clusters.
reference::Parameters blockedInitialize(const Matrix& rows, int clusterCount) {
  reference::Parameters parameters;
  const std::size_t d = rows[0].size();
  for (int c = 0; c < clusterCount; ++c) parameters.means.push_back(rows[static_cast<std::size_t>(c)]);
  // The last row is the repeated end-of-file row and stays out of both sums, though it can still
  // be a starting mean: with 2 used rows and 3 clusters, mean 2 is that row.
  const std::size_t m = rows.size() - 1;
  const double reciprocal = 1.0 / static_cast<double>(m);
  Row overallMean;
  for (std::size_t i = 0; i < d; ++i) {
    overallMean.push_back(blockedSum(m, [&](double& s, std::size_t j) { s += rows[j][i]; }) *
                          reciprocal);
  }
  // One total over all coordinates, each row's squares going into the block partial in coordinate
  // order. It is divided by the row count alone, not by rows times dimensions.
  const double total = blockedSum(m, [&](double& s, std::size_t j) {
    for (std::size_t i = 0; i < d; ++i) {
      const double difference = rows[j][i] - overallMean[i];
      s += difference * difference;
    }
  });
  // A division here, but a multiplication by the reciprocal for the mean above. The two can round
  // differently in the last bit, so neither may be swapped for the other in a comparison by bits.
  const double variance = total / static_cast<double>(m);
  for (int c = 0; c < clusterCount; ++c) parameters.variances.push_back(variance);
  for (int c = 0; c < clusterCount; ++c) parameters.weights.push_back(1.0 / clusterCount);
  return parameters;
}

// Also false for NaN, since every ordered comparison with NaN is false; zero, negative values and
// infinity fail too.
bool positiveAndFinite(double value) { return value > 0.0 && value < HUGE_VAL; }

// The EM loop of the reference with every sum over rows blocked.
reference::FitResult blockedTrain(const Matrix& rows, std::size_t n, reference::Parameters& p,
                                  std::size_t iterationLimit) {
  reference::FitResult result;
  const std::size_t k = p.weights.size();
  // An unusable starting variance ends the fit before any iteration is counted, with the
  // parameters untouched.
  for (std::size_t c = 0; c < k; ++c) {
    if (!positiveAndFinite(p.variances[c])) {
      result.failed = true;
      return result;
    }
  }
  while (result.iterations < iterationLimit) {
    // Counted before the work, so the iteration that converges or fails is included in the count.
    ++result.iterations;
    // An alias into the result: clearing it each time leaves the caller the responsibilities of
    // the last iteration only.
    Matrix& r = result.responsibilities;
    r.clear();
    for (std::size_t j = 0; j < n; ++j) {
      Row densities;
      for (std::size_t c = 0; c < k; ++c) {
        densities.push_back(reference::componentDensity(rows[j], p.means[c], p.variances[c]));
      }
      r.push_back(reference::rowPosteriors(rows[j], p.means, p.variances, p.weights, densities));
    }
    // Kept apart from p.means, because the variances below need the new means while the
    // convergence test needs both old and new.
    Matrix newMeans;
    for (std::size_t c = 0; c < k; ++c) {
      Row mean;
      // A cluster whose responsibilities are all zero gives 0 / 0 below; the NaN mean makes
      // `change` NaN, and the fit is marked failed.
      const double b = blockedSum(n, [&](double& s, std::size_t j) { s += r[j][c]; });
      for (std::size_t i = 0; i < p.means[c].size(); ++i) {
        const double a = blockedSum(n, [&](double& s, std::size_t j) { s += r[j][c] * rows[j][i]; });
        mean.push_back(a / b);
      }
      newMeans.push_back(mean);
    }
    for (std::size_t c = 0; c < k; ++c) {
      const double a = blockedSum(n, [&](double& s, std::size_t j) {
        for (std::size_t i = 0; i < newMeans[c].size(); ++i) {
          // The grouping (difference * responsibility) * difference matters: floating-point
          // products are not associative, and another order could change the last bit.
          s += ((rows[j][i] - newMeans[c][i]) * r[j][c]) * (rows[j][i] - newMeans[c][i]);
        }
      });
      const double b = blockedSum(n, [&](double& s, std::size_t j) { s += r[j][c]; });
      // Overwriting the old variance at once is fine, as this iteration's densities have already
      // been computed from it.
      p.variances[c] = a / b;
    }
    // Adds the responsibilities row by row, cluster by cluster within a row. Adding up the
    // per-cluster totals instead would round differently.
    const double t = blockedSum(n, [&](double& s, std::size_t j) {
      for (std::size_t c = 0; c < k; ++c) s += r[j][c];
    });
    const double reciprocal = 1.0 / t;
    for (std::size_t c = 0; c < k; ++c) {
      p.weights[c] = reciprocal * blockedSum(n, [&](double& s, std::size_t j) { s += r[j][c]; });
    }
    // This sum runs over clusters and coordinates, not rows, so it is a plain running sum without
    // blocks.
    double change = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t i = 0; i < p.means[c].size(); ++i) change += std::fabs(p.means[c][i] - newMeans[c][i]);
    }
    for (std::size_t c = 0; c < k; ++c) {
      // A weight need only be finite, so a weight of zero passes, whereas a variance of zero fails
      // the fit.
      if (!positiveAndFinite(p.variances[c]) || !std::isfinite(p.weights[c])) result.failed = true;
    }
    if (!std::isfinite(change)) result.failed = true;
    if (result.failed) return result;
    // Returning here leaves p.means at the means this iteration started from, beside the new
    // variances and weights. The comparison is strict: a change of 4e-7 stops the loop, one of
    // exactly 1e-6 does not.
    if (change < kEpsilon) {
      result.converged = true;
      return result;
    }
    p.means = newMeans;
  }
  // The iteration limit was reached: neither flag is set here, and the means are those of the last
  // iteration.
  return result;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal, and looser for NaN, which matches another
// NaN of the same bits.
bool sameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Reports only the first differing element, so one early deviation does not flood the log. The
// ASSERT leaves this helper only; the calling test goes on.
void expectSameBits(const Matrix& expected, const RowTable& actual, const std::string& what) {
  ASSERT_EQ(actual.rowCount(), expected.size()) << what;
  for (std::size_t j = 0; j < expected.size(); ++j) {
    for (std::size_t i = 0; i < expected[j].size(); ++i) {
      if (!sameBits(actual[j][i], expected[j][i])) {
        ADD_FAILURE() << what << "[" << j << "][" << i << "]: expected " << expected[j][i]
                      << ", got " << actual[j][i];
        return;
      }
    }
  }
}

void expectSameBits(const Row& expected, const std::vector<double>& actual, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t c = 0; c < expected.size(); ++c) {
    if (!sameBits(actual[c], expected[c])) {
      ADD_FAILURE() << what << "[" << c << "]: expected " << expected[c] << ", got " << actual[c];
      return;
    }
  }
}

// Rows around a few centres, rounded as data files hold them, and the end-of-file row.
Matrix makeRows(std::size_t n, std::size_t d, double spread, std::mt19937_64& random) {
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // Between 1 and 4 centres. All draws come from the caller's generator in a fixed order, so
  // adding or moving one changes all data that follows for the same seed.
  Matrix centres(1 + random() % 4, Row(d));
  for (Row& centre : centres) {
    for (double& value : centre) value = spread * uniform(random);
  }
  Matrix rows;
  for (std::size_t j = 0; j < n; ++j) {
    const Row& centre = centres[random() % centres.size()];
    Row row(d);
    // Rounds to three decimals: 1.23456 becomes 1235 / 1000 = 1.235.
    for (std::size_t i = 0; i < d; ++i) row[i] = std::round((centre[i] + noise(random)) * 1000.0) / 1000.0;
    rows.push_back(row);
  }
  // The result has n + 1 rows, the last two equal. n must be at least 1, as back() needs an
  // element.
  rows.push_back(rows.back());
  return rows;
}

// Each test instance builds its own pool. At size 1, run() calls the task directly on the test's
// thread; the larger sizes go through the workers.
class BlockedOnThreads : public ::testing::TestWithParam<std::size_t> {
protected:
  ThreadPool pool{GetParam(), 0.0};  // every worker takes part, however small the input
};

INSTANTIATE_TEST_SUITE_P(Threads, BlockedOnThreads, ::testing::Values(1, 2, 3, 7, 16),
                         [](const ::testing::TestParamInfo<std::size_t>& threads) {
                           return "threads" + std::to_string(threads.param);
                         });

TEST_P(BlockedOnThreads, FitMatchesTheBlockedReference) {
  struct Shape {
    std::size_t n, d;
    int k;
    double spread;
  };
  std::uint64_t seed = 2026;
  std::size_t differFromOrdered = 0;  // fits whose blocked result is not the ordered one
  // Row counts lie on 1024 and 2048, one past 1024, and in between; dimensions run from 1 to 40
  // and clusters from 2 to 17.
  for (const Shape& shape : {Shape{1024, 3, 3, 20.0}, Shape{1025, 2, 2, 20.0}, Shape{2048, 4, 3, 1.5},
                             Shape{3001, 5, 5, 20.0}, Shape{5000, 1, 2, 3.0}, Shape{2500, 12, 9, 30.0},
                             Shape{4100, 3, 17, 30.0}, Shape{1500, 40, 4, 10.0}}) {
    for (int repeat = 0; repeat < 2; ++repeat) {
      // Advanced before the sampling check, so a case keeps its seed whether or not others are
      // skipped; the first case has seed 2027.
      ++seed;
      if (!testing_support::inSweepSample(repeat)) continue;
      std::mt19937_64 random(seed);
      const Matrix rows = makeRows(shape.n, shape.d, shape.spread, random);
      SCOPED_TRACE("N " + std::to_string(shape.n) + ", D " + std::to_string(shape.d) + ", k " +
                   std::to_string(shape.k) + ", seed " + std::to_string(seed));
      const reference::Parameters start = blockedInitialize(rows, shape.k);
      reference::Parameters expected = start;
      const reference::FitResult fit = blockedTrain(rows, shape.n, expected, kIterationBound);
      // The ordered reference starts from the same parameters, so any difference in the result
      // comes from the training and not from the start.
      reference::Parameters ordered = start;
      reference::train(rows, shape.n, ordered, kEpsilon, kIterationBound);
      if (!fit.failed && !sameBits(ordered.variances[0], expected.variances[0])) ++differFromOrdered;
      RowTable means = reference::toTable(start.means, shape.d), responsibilities;
      std::vector<double> variances = start.variances, weights = start.weights;
      const RowTable table = reference::toTable(rows, shape.d);
      if (fit.failed) {
        // The reference's own iteration count serves as the limit, so fitMixture must fail no
        // later than the reference did; failing in a later iteration would not satisfy the test.
        EXPECT_THROW(fitMixture(pool, table, shape.n, means, variances, weights, responsibilities,
                                kEpsilon, fit.iterations, {}, oneProcess(), SumOrder::blocked),
                     MixfitError);
        continue;
      }
      const FitSummary summary = fitMixture(pool, table, shape.n, means, variances, weights,
                                            responsibilities, kEpsilon, kIterationBound, {},
                                            oneProcess(), SumOrder::blocked);
      EXPECT_EQ(summary.iterations, fit.iterations);
      expectSameBits(expected.means, means, "means");
      expectSameBits(expected.variances, variances, "variances");
      expectSameBits(expected.weights, weights, "weights");
      expectSameBits(fit.responsibilities, responsibilities, "responsibilities");
    }
  }
  // That the two orders differ is a property of the full sweep's cases.
  if (testing_support::kSweepStride == 1) {
    // At least five of the at most 16 fits must differ from the ordered result. Otherwise the bit
    // comparisons above could pass even if the blocked order were ignored.
    EXPECT_GT(differFromOrdered, 4u);
  }
}

TEST_P(BlockedOnThreads, StartingSumsMatchTheBlockedReference) {
  std::mt19937_64 random(31);
  for (std::size_t used : {2u, 3u, 1024u, 1025u, 3000u, 7777u}) {
    const std::size_t d = 1 + random() % 6;
    const Matrix rows = makeRows(used, d, 50.0, random);
    const std::size_t n = rows.size();  // rows read, the end-of-file row included
    // At most 3 clusters, which even the smallest input can start: 2 used rows plus the repeated
    // one make 3.
    const int k = 1 + static_cast<int>(random() % 3);
    GaussianMixture model;
    model.setSumOrder(SumOrder::blocked);
    model.dimension = static_cast<std::int32_t>(d);
    model.trainRows = reference::toTable(rows, d);
    model.initialize(k, model.trainingRows(), oneProcess(), &pool);
    const reference::Parameters expected = blockedInitialize(rows, k);
    SCOPED_TRACE("N " + std::to_string(n));
    expectSameBits(expected.means, model.means, "means");
    expectSameBits(expected.variances, model.variances, "variances");
    expectSameBits(expected.weights, model.weights, "weights");
    // The starting sums on this pool with every worker taking part.
    std::vector<double> mean;
    const double spread = blockedStartingSpread(pool, model.trainRows.data(), n - 1, d,
                                                1.0 / static_cast<double>(n - 1), mean);
    // The function returns the undivided sum of squares, hence the division by the used rows: for
    // 1024 of them n is 1025 and the divisor 1024. Comparing one variance is enough, as all start
    // equal.
    EXPECT_TRUE(sameBits(spread / static_cast<double>(n - 1), expected.variances[0]));
  }
}

// With at most kSumBlockRows used rows the blocked order is the ordered one, bit for bit.
TEST_P(BlockedOnThreads, FewRowsGiveTheOrderedBits) {
  std::mt19937_64 random(44);
  for (std::size_t n : {2u, 100u, 1023u, 1024u}) {
    const Matrix rows = makeRows(n, 3, 20.0, random);
    // Here start and training both come from the ordered reference, while fitMixture is asked for
    // the blocked order.
    const reference::Parameters start = reference::initialize(rows, 3);
    reference::Parameters expected = start;
    const reference::FitResult fit = reference::train(rows, n, expected, kEpsilon, kIterationBound);
    if (fit.failed) continue;
    RowTable means = reference::toTable(start.means, 3), responsibilities;
    std::vector<double> variances = start.variances, weights = start.weights;
    fitMixture(pool, reference::toTable(rows, 3), n, means, variances, weights, responsibilities,
               kEpsilon, kIterationBound, {}, oneProcess(), SumOrder::blocked);
    SCOPED_TRACE("N " + std::to_string(n));
    expectSameBits(expected.means, means, "means");
    expectSameBits(expected.variances, variances, "variances");
    expectSameBits(expected.weights, weights, "weights");
  }
}

// Slices cut anywhere, inside blocks or on their edges, continue the sums of one slice: the
// part of a cut block before the cut is carried to the next slice in the running sums.
TEST_P(BlockedOnThreads, SlicesCutInsideBlocksGiveTheSumsOfOneSlice) {
  std::mt19937_64 random(8);
  const std::size_t n = 5000, d = 3, k = 5;
  const Matrix rows = makeRows(n, d, 20.0, random);
  const RowTable table = reference::toTable(rows, d);
  const reference::Parameters start = blockedInitialize(rows, static_cast<int>(k));
  const RowTable means = reference::toTable(start.means, d);
  // `cuts` lists the slice borders from 0 to n: {0, 1000, 5000} makes slices of 1000 and 4000
  // rows. Returns all sums and distances in one vector, so that two ways of cutting can be
  // compared element by element.
  auto sumsOf = [&](const std::vector<std::size_t>& cuts) {
    IterationPasses passes(pool, d, k, n, SumOrder::blocked);
    std::vector<double> distances(n * k);
    RunningSums sums(d, k);
    sums.clear();
    std::vector<RowSlice> slices;
    for (std::size_t s = 0; s + 1 < cuts.size(); ++s) {
      // The slices share one table and one distance array, each pointing at its own rows: d values
      // per row in the first, k in the second.
      RowSlice slice{table.data() + cuts[s] * d, distances.data() + cuts[s] * k, cuts[s + 1] - cuts[s]};
      slice.firstRow = cuts[s];
      // True for every slice but the last, even where the cut falls on a block edge such as 1024.
      slice.blockGoesOn = s + 2 < cuts.size();
      slices.push_back(slice);
      passes.squaredDistances(slice, means);
    }
    // The first slice overlaps its posteriors with its sums; the others form their posteriors
    // first and then continue the sums, as the later ranks of several processes do.
    auto firstRound = [&] {
      // Slices must be taken in ascending order, since each continues the running sums the one
      // before it left.
      for (std::size_t s = 0; s < slices.size(); ++s) {
        if (s == 0) {
          passes.posteriorsAndMeanSums(slices[s], start.variances, start.weights, sums, true);
        } else {
          passes.posteriors(slices[s], start.variances, start.weights);
          passes.continueMeanSums(slices[s], sums, true);
        }
      }
    };
    firstRound();
    std::vector<double> newMeans(d * sums.stride, 0.0);
    for (std::size_t i = 0; i < d; ++i) {
      // Values lie coordinate by coordinate, `stride` apart, so the index uses the stride and not
      // k; entries not set here stay 0.
      for (std::size_t c = 0; c < k; ++c) newMeans[i * sums.stride + c] = sums.meanSums[i * sums.stride + c] / sums.totals[c];
    }
    // The later slices form their blocks' partials before the running sums come, as the later
    // ranks of several processes do, and then only add them.
    for (std::size_t s = 0; s < slices.size(); ++s) {
      // A lone slice skips this step, so the uncut run forms its variance sums in the continuing
      // call alone.
      if (s > 0) passes.prepareVarianceSums(slices[s], newMeans.data(), true);
      passes.continueVarianceSums(slices[s], newMeans.data(), sums, false, true);
    }
    // Copied now because the sums are cleared and refilled for the second round below.
    std::vector<double> all(sums.meanSums);
    all.insert(all.end(), sums.totals.begin(), sums.totals.end());
    all.push_back(sums.grandTotal);
    all.insert(all.end(), sums.varianceSums.begin(), sums.varianceSums.end());
    // The next first round, from the distances to the new means.
    sums.clear();
    firstRound();
    all.insert(all.end(), sums.meanSums.begin(), sums.meanSums.end());
    all.push_back(sums.grandTotal);
    all.insert(all.end(), distances.begin(), distances.end());
    return all;
  };
  const std::vector<double> whole = sumsOf({0, n});
  // The cuts cover a border inside a block, one at 1024, several within the first rows, and slices
  // of a single row (2048 to 2049, 4999 to 5000).
  for (const std::vector<std::size_t>& cuts :
       {std::vector<std::size_t>{0, 1000, n}, {0, 1024, n}, {0, 10, 20, 3000, n},
        {0, 1500, 1600, 4999, n}, {0, 2048, 2049, 4096, n}}) {
    const std::vector<double> sliced = sumsOf(cuts);
    ASSERT_EQ(sliced.size(), whole.size());
    for (std::size_t s = 0; s < whole.size(); ++s) {
      ASSERT_TRUE(sameBits(sliced[s], whole[s])) << "sum " << s << " with " << cuts.size() - 1 << " slices";
    }
  }
}

// Many equal values: each ordered addition rounds against a total that keeps growing, while a
// block's partial stays small and only the block partials meet the large total.
TEST(BlockedSums, ManyEqualValuesSumNearerTheExactSum) {
  ThreadPool pool(4, 0.0);
  const std::size_t n = 1u << 20;
  const std::vector<double> values(n, 0.1);
  double ordered = 0.0;
  for (double value : values) ordered += value;
  std::vector<double> blockedMean;
  // With one column and a factor of 1.0 the "mean" is the plain blocked sum, directly comparable
  // with `ordered`; the returned spread is not needed.
  blockedStartingSpread(pool, values.data(), n, 1, 1.0, blockedMean);
  // Scales the double nearest to 0.1, not the decimal 0.1, as that is what was added up. n is a
  // power of two, so the product is exact.
  const long double exact = static_cast<long double>(n) * static_cast<long double>(0.1);
  const long double orderedError = std::fabs(static_cast<long double>(ordered) - exact);
  const long double blockedError = std::fabs(static_cast<long double>(blockedMean[0]) - exact);
  // Requires the blocked error to be more than a hundred times smaller than the ordered one.
  EXPECT_LT(blockedError * 100, orderedError)
      << "ordered " << static_cast<double>(orderedError) << ", blocked " << static_cast<double>(blockedError);
}

}  // namespace
}  // namespace mixfit
