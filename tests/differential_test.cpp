// The fast kernels against the plain reference: the same doubles to the bit, the same iteration
// count, the same failure, the same text. Inputs are seeded, so every failure reproduces.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "io/number_format.hpp"
#include "io/result_writer.hpp"
#include "model/em_fit.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"
#include "reference_model.hpp"
#include "support/sweep_sample.hpp"


namespace mixfit {
namespace {

using reference::Matrix;
using reference::Row;

constexpr double kEpsilon = 1e-6;
// Overlapping clusters can take thousands of iterations; both sides stop at the same bound.
constexpr std::size_t kIterationBound = 400;

std::string bitsText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%a (0x%016llx)", value,
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
  return text;
}

// Adds a failure naming the first value whose bits differ.
void expectSameBits(const Matrix& expected, const RowTable& actual, const std::string& what) {
  ASSERT_EQ(actual.rowCount(), expected.size()) << what;
  for (std::size_t j = 0; j < expected.size(); ++j) {
    ASSERT_EQ(actual[j].size(), expected[j].size()) << what << " row " << j;
    for (std::size_t i = 0; i < expected[j].size(); ++i) {
      if (std::bit_cast<std::uint64_t>(actual[j][i]) !=
          std::bit_cast<std::uint64_t>(expected[j][i])) {
        ADD_FAILURE() << what << "[" << j << "][" << i << "]: expected " << bitsText(expected[j][i])
                      << ", got " << bitsText(actual[j][i]);
        return;
      }
    }
  }
}

void expectSameBits(const Row& expected, const std::vector<double>& actual,
                    const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t c = 0; c < expected.size(); ++c) {
    if (std::bit_cast<std::uint64_t>(actual[c]) != std::bit_cast<std::uint64_t>(expected[c])) {
      ADD_FAILURE() << what << "[" << c << "]: expected " << bitsText(expected[c]) << ", got "
                    << bitsText(actual[c]);
      return;
    }
  }
}

enum class Layout { separated, overlapping, withOutliers, identicalRows };

struct Shape {
  std::size_t usedRows;
  std::size_t dimension;
  int clusterCount;  // -1: every entry of the table, the end-of-file row included
  Layout layout;
};

// Rows drawn around a few centres, plus the end-of-file row the readers append (copies of the
// last value). Values are rounded to a few decimals, as data files hold them.
Matrix makeRows(const Shape& shape, std::mt19937_64& random) {
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const double spread = shape.layout == Layout::overlapping ? 1.5 : 40.0;
  const std::size_t centreCount = 1 + random() % 5;
  Matrix centres(centreCount, Row(shape.dimension));
  for (Row& centre : centres) {
    for (double& value : centre) value = spread * uniform(random);
  }
  Matrix rows;
  for (std::size_t j = 0; j < shape.usedRows; ++j) {
    const Row& centre = centres[random() % centreCount];
    Row row(shape.dimension);
    for (std::size_t i = 0; i < shape.dimension; ++i) {
      double value = centre[i] + noise(random);
      if (shape.layout == Layout::identicalRows && j % 3 != 0) value = centre[i];
      row[i] = std::round(value * 1000.0) / 1000.0;
    }
    rows.push_back(row);
  }
  if (shape.layout == Layout::withOutliers && shape.usedRows > 4) {
    // Rows so far out that every density of theirs underflows: the log-space path.
    for (std::size_t count = 0; count < 1 + shape.usedRows / 50; ++count) {
      Row& row = rows[random() % shape.usedRows];
      for (double& value : row) value += (random() % 2 ? 1.0 : -1.0) * (2e3 + 1e5 * (uniform(random) + 1.0));
    }
  }
  const double last = rows.empty() || shape.dimension == 0 ? 0.0 : rows.back().back();
  rows.push_back(Row(shape.dimension, last));
  return rows;
}

// Rows of training that the reference sent to the log-space formula.
std::size_t trainingLogSpaceRows = 0;

// Fits from the same starting parameters on both sides and compares everything they leave.
// `start` replaces the starting parameters of initialize when given.
void compareFit(ThreadPool& pool, const Matrix& rows, int clusterCount, const std::string& what,
                const reference::Parameters* start_ = nullptr) {
  SCOPED_TRACE(what);
  const std::size_t d = rows[0].size();
  const std::size_t used = rows.size() - 1;
  reference::Parameters expected =
      start_ != nullptr ? *start_ : reference::initialize(rows, clusterCount);
  const reference::Parameters start = expected;
  const std::size_t logSpaceBefore = reference::logSpaceRowCount();
  const reference::FitResult fit =
      reference::train(rows, used, expected, kEpsilon, kIterationBound);
  trainingLogSpaceRows += reference::logSpaceRowCount() - logSpaceBefore;

  const RowTable table = reference::toTable(rows, d);
  auto runFast = [&](std::size_t limit, RowTable& means, std::vector<double>& variances,
                     std::vector<double>& weights, RowTable& responsibilities) {
    means = reference::toTable(start.means, d);
    variances = start.variances;
    weights = start.weights;
    return fitMixture(pool, table, used, means, variances, weights, responsibilities, kEpsilon, limit);
  };
  RowTable means, responsibilities;
  std::vector<double> variances, weights;

  if (fit.failed) {
    EXPECT_THROW(runFast(fit.iterations, means, variances, weights, responsibilities),
                 MixfitError)
        << "the reference fails in iteration " << fit.iterations;
    if (fit.iterations == 0) return;
    // One iteration fewer still runs, and leaves what the reference left then.
    reference::Parameters before = start;
    const reference::FitResult partial =
        reference::train(rows, used, before, kEpsilon, fit.iterations - 1);
    FitSummary summary{};
    ASSERT_NO_THROW(summary = runFast(fit.iterations - 1, means, variances, weights,
                                      responsibilities));
    EXPECT_EQ(summary.iterations, partial.iterations);
    expectSameBits(std::vector<double>{partial.change}, std::vector<double>{summary.change},
                   "change");
    expectSameBits(before.means, means, "means");
    expectSameBits(before.variances, variances, "variances");
    expectSameBits(before.weights, weights, "weights");
    return;
  }

  FitSummary summary{};
  ASSERT_NO_THROW(summary = runFast(kIterationBound, means, variances, weights, responsibilities))
      << "the reference fits in " << fit.iterations << " iterations";
  EXPECT_EQ(summary.iterations, fit.iterations);
  EXPECT_EQ(summary.converged, fit.converged);
  expectSameBits(std::vector<double>{fit.change}, std::vector<double>{summary.change}, "change");
  expectSameBits(expected.means, means, "means");
  expectSameBits(expected.variances, variances, "variances");
  expectSameBits(expected.weights, weights, "weights");
  if (fit.converged) expectSameBits(fit.responsibilities, responsibilities, "responsibilities");

  // Scoring with the fitted parameters: rows near the data, far out (log space), and so far out
  // that the squared distance overflows (not-a-number posteriors).
  std::mt19937_64 random(rows.size() * 7919 + d);
  Matrix testRows;
  for (std::size_t j = 0; j < used; j += 1 + used / 40) {
    Row row = rows[j];
    if (j % 3 == 1) {
      for (double& value : row) value += 1e4;
    }
    if (j % 11 == 5) row[0] = 1.7e308;
    testRows.push_back(row);
  }
  testRows.push_back(testRows.back());
  const Matrix expectedPosteriors = reference::score(testRows, testRows.size() - 1, expected);
  RowTable posteriors;
  scoreRows(pool, reference::toTable(testRows, d), testRows.size() - 1, means, variances, weights,
            posteriors);
  expectSameBits(expectedPosteriors, posteriors, "test posteriors");
}

// The fast kernels on pools of several sizes; every worker takes part however small the input,
// so that the parallel passes (and their partitions of rows and of sums) meet every shape.
class DifferentialOnThreads : public ::testing::TestWithParam<std::size_t> {
protected:
  ThreadPool pool{GetParam(), 0.0};
};

INSTANTIATE_TEST_SUITE_P(Threads, DifferentialOnThreads, ::testing::Values(1, 2, 3, 7, 16),
                         [](const ::testing::TestParamInfo<std::size_t>& threads) {
                           return "threads" + std::to_string(threads.param);
                         });

TEST_P(DifferentialOnThreads, FitMatchesTheReferenceOverManyShapes) {
  trainingLogSpaceRows = 0;
  const std::vector<Shape> shapes = {
      {2, 1, 1, Layout::separated},       {3, 2, 1, Layout::overlapping},
      {3, 2, -1, Layout::separated},      {5, 3, -1, Layout::overlapping},
      {4, 1, -1, Layout::identicalRows},  {6, 4, 2, Layout::identicalRows},
      {40, 2, 2, Layout::separated},      {40, 2, 3, Layout::overlapping},
      {60, 1, 4, Layout::withOutliers},   {127, 3, 5, Layout::separated},
      {128, 5, 3, Layout::withOutliers},  {129, 2, 2, Layout::overlapping},
      {200, 8, 7, Layout::separated},     {257, 3, 16, Layout::separated},
      {300, 6, 17, Layout::separated},    {150, 2, 20, Layout::withOutliers},
      {500, 4, 3, Layout::withOutliers},  {700, 12, 6, Layout::separated},
      {90, 30, 9, Layout::overlapping},   {33, 1, 11, Layout::separated},
      {20, 3, 0, Layout::separated},      {1000, 2, 4, Layout::separated},
  };
  std::uint64_t seed = 20240601;
  for (const Shape& shape : shapes) {
    for (int repeat = 0; repeat < 10; ++repeat) {
      ++seed;
      if (!testing_support::inSweepSample(repeat)) continue;
      std::mt19937_64 random(seed);
      const Matrix rows = makeRows(shape, random);
      const int k = shape.clusterCount < 0 ? static_cast<int>(rows.size()) : shape.clusterCount;
      compareFit(pool, rows, k,
                 "seed " + std::to_string(seed) + ", N " + std::to_string(shape.usedRows) +
                     ", D " + std::to_string(shape.dimension) + ", k " + std::to_string(k));
    }
  }
  // Tight starting components on data with far rows: those rows' densities all underflow.
  // Some far rows lie on the perpendicular bisector of two starting means, so that their
  // log-space posteriors are fractions, not 0 and 1.
  for (int trial = 0; trial < 30; ++trial) {
    std::mt19937_64 random(++seed);
    const Shape shape{50 + random() % 300, 2 + random() % 3, 0, Layout::withOutliers};
    Matrix rows = makeRows(shape, random);
    const int k = 2 + static_cast<int>(random() % 5);
    reference::Parameters start;
    for (int c = 0; c < k; ++c) {
      start.means.push_back(rows[random() % shape.usedRows]);
      start.variances.push_back(0.5 + static_cast<double>(random() % 8));
      start.weights.push_back(1.0 / k);
    }
    for (int far = 0; far < 3; ++far) {
      const Row& a = start.means[random() % k];
      const Row& b = start.means[random() % k];
      Row u(shape.dimension), v(shape.dimension);
      double uu = 0.0, uv = 0.0;
      for (std::size_t i = 0; i < shape.dimension; ++i) {
        u[i] = b[i] - a[i];
        v[i] = static_cast<double>(random() % 1000) - 500.0;
        uu += u[i] * u[i];
        uv += u[i] * v[i];
      }
      Row& row = rows[random() % shape.usedRows];
      for (std::size_t i = 0; i < shape.dimension; ++i) {
        const double perpendicular = uu > 0.0 ? v[i] - (uv / uu) * u[i] : v[i];
        row[i] = (a[i] + b[i]) / 2.0 + 10.0 * perpendicular;
      }
    }
    compareFit(pool, rows, k,
               "tight start, seed " + std::to_string(seed) + ", N " +
                   std::to_string(shape.usedRows) + ", k " + std::to_string(k),
               &start);
  }
  // The inputs reach the log-space path in training too.
  EXPECT_GT(trainingLogSpaceRows, 20u);
}

// Stopped by its iteration bound, the fit leaves the means of its last update and that
// iteration's posteriors, as the reference does.
TEST_P(DifferentialOnThreads, IterationBoundLeavesThatIterationsPosteriors) {
  const Matrix rows = {{0.0, 0.0}, {2.0, 2.0}, {2.0, 2.0}};
  for (std::size_t limit : {1u, 2u}) {
    reference::Parameters expected = reference::initialize(rows, 1);
    const reference::FitResult fit = reference::train(rows, 2, expected, kEpsilon, limit);
    RowTable means = reference::toTable(reference::initialize(rows, 1).means, 2);
    std::vector<double> variances = expected.variances, weights = {1.0};
    variances = reference::initialize(rows, 1).variances;
    RowTable responsibilities;
    const FitSummary summary = fitMixture(pool, reference::toTable(rows, 2), 2, means, variances,
                                          weights, responsibilities, kEpsilon, limit);
    SCOPED_TRACE("limit " + std::to_string(limit));
    EXPECT_EQ(summary.iterations, limit);
    EXPECT_EQ(summary.converged, fit.converged);
    expectSameBits(expected.means, means, "means");
    expectSameBits(fit.responsibilities, responsibilities, "responsibilities");
  }
}

// Rows enough that their values no longer fit the caches: on pools of several workers the mean
// sums then read a column-major copy of the values, taken during the first iteration. Rows of a
// few values take the copy from five workers on, with a few sweepers; rows of 64 values on any
// pool, with one sweeper per eight columns up to every worker (on two workers, four stretches of
// eight columns each). A few iterations (the copy is made in the first, read from the second
// on), each compared to the bit.
TEST_P(DifferentialOnThreads, ManyRowsMatchTheReference) {
  if (GetParam() < 2) GTEST_SKIP() << "the copy serves pools of several workers only";
  std::mt19937_64 random(20261222);
  struct Case {
    Shape shape;
    std::size_t leastThreads;
  };
  for (const Case& wanted : {Case{{300000, 8, 3, Layout::separated}, 7},
                             Case{{20000, 64, 10, Layout::overlapping}, 2}}) {
    const Shape& shape = wanted.shape;
    if (GetParam() < wanted.leastThreads) continue;
    SCOPED_TRACE(std::to_string(shape.usedRows) + " rows of " + std::to_string(shape.dimension));
    const Matrix rows = makeRows(shape, random);
    const std::size_t used = rows.size() - 1;
    const RowTable table = reference::toTable(rows, shape.dimension);
    for (std::size_t limit : {1u, 3u}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      const reference::Parameters start = reference::initialize(rows, shape.clusterCount);
      reference::Parameters expected = start;
      const reference::FitResult fit = reference::train(rows, used, expected, kEpsilon, limit);
      RowTable means = reference::toTable(start.means, shape.dimension), responsibilities;
      std::vector<double> variances = start.variances, weights = start.weights;
      const FitSummary summary = fitMixture(pool, table, used, means, variances, weights,
                                            responsibilities, kEpsilon, limit);
      EXPECT_EQ(summary.iterations, fit.iterations);
      expectSameBits(expected.means, means, "means");
      expectSameBits(expected.variances, variances, "variances");
      expectSameBits(expected.weights, weights, "weights");
      expectSameBits(fit.responsibilities, responsibilities, "responsibilities");
    }
  }
}

TEST(DifferentialFit, InitializeMatchesTheReference) {
  std::mt19937_64 random(77);
  for (int trial = 0; trial < 60; ++trial) {
    Shape shape{1 + random() % 50, 1 + random() % 6, 0, Layout::overlapping};
    const Matrix rows = makeRows(shape, random);
    const int k = static_cast<int>(random() % (rows.size() + 1));
    GaussianMixture model;
    model.dimension = static_cast<std::int32_t>(shape.dimension);
    model.trainRows = reference::toTable(rows, shape.dimension);
    model.initialize(k);
    const reference::Parameters expected = reference::initialize(rows, k);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", k " + std::to_string(k));
    EXPECT_EQ(model.clusterCount, k);
    expectSameBits(expected.means, model.means, "means");
    expectSameBits(expected.variances, model.variances, "variances");
    expectSameBits(expected.weights, model.weights, "weights");
  }
}

// The record's train and classify run the kernels on the used rows only.
TEST(DifferentialFit, ModelStagesMatchTheReference) {
  std::mt19937_64 random(5);
  for (std::size_t used : {2u, 9u, 130u}) {
    const int k = used == 2 ? 1 : 3;
    // Data on which the fit succeeds (three clusters may lose one on few rows).
    Matrix rows;
    reference::Parameters expected;
    reference::FitResult fit;
    for (int attempt = 0; attempt < 50 && (rows.empty() || fit.failed); ++attempt) {
      rows = makeRows(Shape{used, 3, 0, Layout::separated}, random);
      expected = reference::initialize(rows, k);
      fit = reference::train(rows, used, expected, kEpsilon);
    }
    ASSERT_FALSE(fit.failed);
    GaussianMixture model;
    ThreadPool pool(3);
    model.dimension = 3;
    model.trainRows = reference::toTable(rows, 3);
    model.initialize(k);
    model.train(pool);
    expectSameBits(expected.means, model.means, "means");
    expectSameBits(expected.variances, model.variances, "variances");
    expectSameBits(expected.weights, model.weights, "weights");
    expectSameBits(fit.responsibilities, model.responsibilities, "responsibilities");

    model.testRows = reference::toTable(rows, 3);
    const Matrix posteriors = reference::score(rows, used, expected);
    model.testPosteriors.reset(1);
    for (std::size_t j = 0; j < used + 3; ++j) model.testPosteriors.appendRow(std::vector<double>{9.0});
    // The result file is written too; give it a place it can write.
    model.testLabels.clear();
    for (std::size_t j = 0; j < rows.size(); ++j) model.testLabels.append("r");
    const std::string stem = ::testing::TempDir() + "differential_stages_" + std::to_string(used);
    model.score(pool);
    writeResults(model, stem, pool);
    std::remove((stem + ".out").c_str());
    expectSameBits(posteriors, model.testPosteriors, "test posteriors");
  }
}

// Random parameters, not only fitted ones: tiny weights (subnormal weighted sums), zero
// densities, huge variances, and any component count.
TEST_P(DifferentialOnThreads, ScoreMatchesTheReferenceForArbitraryParameters) {
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t d = 1 + random() % 7;
    const std::size_t k = random() % 22;
    reference::Parameters parameters;
    for (std::size_t c = 0; c < k; ++c) {
      Row mean(d);
      for (double& value : mean) value = 100.0 * (uniform(random) - 0.5);
      parameters.means.push_back(mean);
      parameters.variances.push_back(std::ldexp(uniform(random) + 0.01, static_cast<int>(random() % 40) - 20));
      double weight = uniform(random) + 1e-3;
      if (random() % 4 == 0) weight = std::ldexp(weight, -1000);
      parameters.weights.push_back(weight);
    }
    Matrix rows;
    const std::size_t used = random() % 300;
    for (std::size_t j = 0; j <= used; ++j) {
      Row row(d);
      const double scale = std::ldexp(1.0, static_cast<int>(random() % 24));
      for (double& value : row) value = scale * (uniform(random) - 0.5);
      rows.push_back(row);
    }
    const Matrix expected = reference::score(rows, used, parameters);
    RowTable posteriors;
    scoreRows(pool, reference::toTable(rows, d), used, reference::toTable(parameters.means, d),
              parameters.variances, parameters.weights, posteriors);
    SCOPED_TRACE("trial " + std::to_string(trial));
    expectSameBits(expected, posteriors, "posteriors");
  }
}

std::string formatted(double value) {
  char text[kFormattedNumberCapacity];
  return {text, formatNumber(value, text)};
}

TEST(DifferentialFormat, MatchesTheReferenceFormatter) {
  std::vector<double> values;
  std::mt19937_64 random(1234);
  // Any bit pattern.
  for (int n = 0; n < 20000; ++n) values.push_back(std::bit_cast<double>(random()));
  // Six- and seven-digit decimals across the notation bounds, and their neighbours.
  for (int n = 0; n < 20000; ++n) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%llue%d", random() % 2 ? "-" : "",
                  static_cast<unsigned long long>(random() % 100000000), static_cast<int>(random() % 40) - 24);
    double value = std::strtod(text, nullptr);
    values.push_back(value);
    values.push_back(std::nextafter(value, HUGE_VAL));
    values.push_back(std::nextafter(value, -HUGE_VAL));
  }
  // Rounding boundaries near every power of ten, subnormals included.
  for (int exponent = -324; exponent <= 308; ++exponent) {
    for (const char* mantissa : {"1", "9.999995", "9.9999949999", "9.99999500001", "5", "1.000005",
                                 "1.5", "4.999995"}) {
      const std::string text = std::string(mantissa) + "e" + std::to_string(exponent);
      const double value = std::strtod(text.c_str(), nullptr);
      for (double v : {value, std::nextafter(value, 0.0), std::nextafter(value, HUGE_VAL), -value}) values.push_back(v);
    }
  }
  // Integers and halves, where ties at the sixth digit are exact.
  for (int n = 0; n < 20000; ++n) {
    values.push_back(static_cast<double>(random() % 20000000));
    values.push_back(static_cast<double>(random() % 2000000) + 0.5);
  }
  for (double value : values) {
    const std::string expected = reference::formatNumber(value);
    const std::string actual = formatted(value);
    if (actual != expected) {
      ADD_FAILURE() << bitsText(value) << ": expected \"" << expected << "\", got \"" << actual << "\"";
      return;
    }
  }
}

}  // namespace
}  // namespace mixfit
