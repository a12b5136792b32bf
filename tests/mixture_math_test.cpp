// The density of a row under one component, and one row's posteriors.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/mixture_math.hpp"

namespace mixfit {
namespace {

std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

struct DensityCase {
  std::vector<double> row, mean;
  double variance;
  double expected;
};

TEST(ComponentDensity, IsExpOfMinusHalfTheScaledDistanceOverVarianceTimesTheConstant) {
  const double e1 = std::exp(-1.0);
  const std::vector<DensityCase> cases = {
      // The normaliser is 2.506628, not the full square root of two pi.
      {{0.0}, {0.0}, 1.0, 1.0 / 2.506628},
      // Squared distance 5, exponent -1; the variance enters to the first power.
      {{1.0, 2.0}, {0.0, 0.0}, 2.5, e1 / (2.5 * 2.506628)},
      // A row equal to its mean: the largest density of the component, whatever the dimension.
      {{3.0, -4.0, 5.0}, {3.0, -4.0, 5.0}, 0.5, 1.0 / (0.5 * 2.506628)},
      // Dimension 0: squared distance 0.
      {{}, {}, 4.0, 1.0 / (4.0 * 2.506628)},
      // Far from the mean the density underflows to 0.
      {{100.0}, {0.0}, 1.0, 0.0},
  };
  for (const DensityCase& c : cases) {
    const double density = componentDensity(c.row, c.mean, c.variance);
    EXPECT_EQ(bits(density), bits(c.expected)) << density << " vs " << c.expected;
  }
  EXPECT_NE(bits(componentDensity(std::vector<double>{0.0}, std::vector<double>{0.0}, 1.0)),
            bits(1.0 / std::sqrt(2.0 * 3.14159265358979323846)));
}

TEST(ComponentDensity, IsNotANumberForAVarianceOfZero) {
  for (double x : {0.0, 1.0, -7.5}) {
    const std::vector<double> row = {x, 2.0};
    EXPECT_TRUE(std::isnan(componentDensity(row, std::vector<double>{0.0, 2.0}, 0.0))) << x;
  }
}

struct PosteriorCase {
  std::vector<double> densities, weights, expected;
};

TEST(NormalizePosteriors, MultipliesEachWeightedDensityByOneReciprocal) {
  const std::vector<PosteriorCase> cases = {
      {{0.1, 0.3}, {0.5, 0.5}, {(0.1 * 0.5) * (1.0 / (0.5 * 0.1 + 0.5 * 0.3)),
                                (0.3 * 0.5) * (1.0 / (0.5 * 0.1 + 0.5 * 0.3))}},
      // 49 * (1 / 49) is the largest double below 1, not 1.
      {{49.0}, {1.0}, {std::nextafter(1.0, 0.0)}},
      {{}, {}, {}},
  };
  for (const PosteriorCase& c : cases) {
    const std::vector<double> posteriors = normalizePosteriors(c.densities, c.weights);
    ASSERT_EQ(posteriors.size(), c.expected.size());
    for (std::size_t i = 0; i < posteriors.size(); ++i) {
      EXPECT_EQ(bits(posteriors[i]), bits(c.expected[i])) << i;
    }
  }
  const std::vector<double> quarter = normalizePosteriors(std::vector<double>{0.1, 0.3},
                                                          std::vector<double>{0.5, 0.5});
  EXPECT_NEAR(quarter[0], 0.25, 1e-15);
  EXPECT_NEAR(quarter[1], 0.75, 1e-15);
}

TEST(NormalizePosteriors, AllZeroDensitiesGiveNotANumber) {
  const std::vector<double> posteriors = normalizePosteriors(std::vector<double>{0.0, 0.0, 0.0},
                                                             std::vector<double>{0.2, 0.3, 0.5});
  ASSERT_EQ(posteriors.size(), 3u);
  // 0 times an infinite reciprocal: the invalid-operation not-a-number.
  for (double p : posteriors) EXPECT_EQ(bits(p), 0xFFF8000000000000u);
}

TEST(NormalizePosteriors, ANotANumberDensitySpreadsToTheWholeRow) {
  const std::vector<double> posteriors = normalizePosteriors(
      std::vector<double>{0.4, std::nan("")}, std::vector<double>{0.5, 0.5});
  for (double p : posteriors) EXPECT_TRUE(std::isnan(p));
}

struct LogSpaceCase {
  std::vector<double> squaredDistances, variances, weights, expected;
};

// a_c = (log w_c + (-(d2_c / (2 v_c)))) - log(v_c * 2.506628); e_c = exp(a_c - max a);
// posterior_c = e_c * (1 / sum of e_c).
TEST(LogSpacePosteriors, NormaliseTheLogsOfTheWeightedDensities) {
  const double a0 = (std::log(0.25) + (-(2e6 / 2.0))) - std::log(1.0 * 2.506628);
  const double a1 = (std::log(0.75) + (-(2.0000004e6 / 2.0))) - std::log(1.0 * 2.506628);
  const double e0 = std::exp(a0 - a0), e1 = std::exp(a1 - a0);
  const double r = 1.0 / (e0 + e1);
  const std::vector<LogSpaceCase> cases = {
      {{2e6, 2.0000004e6}, {1.0, 1.0}, {0.25, 0.75}, {e0 * r, e1 * r}},
      // One component far nearer than the other: exactly 0 and 1.
      {{1e6, 980100.0}, {1.0, 1.0}, {0.5, 0.5}, {0.0, 1.0}},
      // Every squared distance infinite: every a_c is -infinity and the posteriors are not a number.
      {{HUGE_VAL, HUGE_VAL}, {1.0, 2.0}, {0.5, 0.5},
       {std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}),
        std::bit_cast<double>(std::uint64_t{0xFFF8000000000000})}},
  };
  for (const LogSpaceCase& c : cases) {
    std::vector<double> posteriors(c.weights.size());
    logSpacePosteriors(c.squaredDistances, c.variances, c.weights, posteriors);
    for (std::size_t i = 0; i < posteriors.size(); ++i) {
      EXPECT_EQ(bits(posteriors[i]), bits(c.expected[i])) << i << ": " << posteriors[i];
    }
  }
}

TEST(LogSpacePosteriors, AreUsedForZeroSubnormalAndInfiniteWeightedSumsOnly) {
  struct SumCase {
    double sum;
    bool logSpace;
  };
  for (const SumCase& c : {SumCase{0.0, true}, SumCase{DBL_MIN / 4, true},
                           SumCase{std::nextafter(DBL_MIN, 0.0), true}, SumCase{DBL_MIN, false},
                           SumCase{1.0, false}, SumCase{DBL_MAX, false}, SumCase{HUGE_VAL, true},
                           SumCase{std::nan(""), false}}) {
    EXPECT_EQ(needsLogSpace(c.sum), c.logSpace) << c.sum;
  }
}

}  // namespace
}  // namespace mixfit
