// The rows drawn from a mixture: the documented order of draws, against a plain reference of it,
// to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "model/covariance_matrix.hpp"
#include "model/mixfit_error.hpp"
#include "model/mixture_sample.hpp"
#include "model/portable_exp_log.hpp"
#include "model/random_stream.hpp"

namespace mixfit {
namespace {

// The order of draws of mixture_sample.hpp, written out plainly: all uniforms of the counts
// first, then the normals pair by pair.
MixtureSample referenceSample(CovarianceKind kind, const std::vector<double>& means,
                              const std::vector<double>& variances,
                              const std::vector<double>& weights, std::size_t d, std::size_t n,
                              std::uint64_t seed) {
  const std::size_t k = weights.size();
  RandomStream stream(seed);
  // The weights are not normalised. Each uniform is scaled by their sum instead, added from left
  // to right, since another order could round differently.
  double total = 0.0;
  for (double w : weights) total = total + w;
  std::vector<std::size_t> counts(k, 0);
  for (std::size_t row = 0; row < n; ++row) {
    const double u = stream.uniform();
    std::size_t c = 0;
    // The component is the first whose running sum exceeds u * total. With weights 0.3 and 0.7, u
    // = 0.5 is not below 0.3 and falls to component 1. The bound on c keeps a rounded sum from
    // running past the last component.
    double running = weights[0];
    while (c + 1 < k && !(u * total < running)) running = running + weights[++c];
    ++counts[c];
  }
  std::vector<double> normals;
  // Normals are made in pairs and kept, so an odd one left over goes to the next row, even across
  // components. With d = 3 the second row starts with index 3, the second half of the second pair.
  const auto normal = [&](std::size_t index) {
    while (normals.size() <= index) {
      double a, b, s;
      do {
        // a and b are drawn in separate statements because their order decides which uniform each
        // gets. Points outside the unit circle are drawn again, as is s == 0, which would divide
        // by zero.
        a = 2.0 * stream.uniform() - 1.0;
        b = 2.0 * stream.uniform() - 1.0;
        s = a * a + b * b;
      } while (s >= 1.0 || s == 0.0);
      const double f = std::sqrt((-2.0 * portableLog(s)) / s);
      normals.push_back(a * f);
      normals.push_back(b * f);
    }
    return normals[index];
  };
  MixtureSample out;
  std::size_t drawn = 0;
  for (std::size_t c = 0; c < k; ++c) {
    std::vector<double> factor(d * d);
    if (kind == CovarianceKind::full || kind == CovarianceKind::tied) {
      // The full model has a matrix for each component; the tied one passes a single matrix, so
      // its offset stays 0.
      choleskyLower(variances.data() + (kind == CovarianceKind::full ? c * d * d : 0), d,
                    factor.data());
    }
    for (std::size_t row = 0; row < counts[c]; ++row) {
      std::vector<double> z(d);
      // The whole row is drawn before it is transformed, since coordinate i uses z[0] to z[i].
      for (std::size_t i = 0; i < d; ++i) z[i] = normal(drawn++);
      for (std::size_t i = 0; i < d; ++i) {
        double value = 0.0;
        if (kind == CovarianceKind::full || kind == CovarianceKind::tied) {
          for (std::size_t m = 0; m <= i; ++m) value = value + factor[i * d + m] * z[m];
        } else if (kind == CovarianceKind::diagonal) {
          value = std::sqrt(variances[c * d + i]) * z[i];
        } else {
          value = std::sqrt(variances[c]) * z[i];
        }
        out.rows.push_back(means[c * d + i] + value);
      }
      out.labels.push_back(static_cast<std::int64_t>(c));
    }
  }
  return out;
}

TEST(MixtureSample, FollowsTheDocumentedOrderOfDraws) {
  const std::size_t d = 3;
  const std::vector<double> means = {0.0, 1.0, 2.0, -5.0, 4.0, 0.5};
  const std::vector<double> weights = {0.3, 0.7};
  const std::vector<double> matrix = {2.0, 0.3, 0.1, 0.3, 1.0, -0.2, 0.1, -0.2, 0.5};
  std::vector<double> full = matrix;
  full.insert(full.end(), {1.0, 0.0, 0.0, 0.0, 3.0, 0.9, 0.0, 0.9, 1.0});
  const struct {
    CovarianceKind kind;
    std::vector<double> variances;
  } cases[] = {
      {CovarianceKind::spherical, {1.5, 0.25}},
      {CovarianceKind::diagonal, {1.0, 2.0, 3.0, 0.5, 0.25, 4.0}},
      {CovarianceKind::full, full},
      {CovarianceKind::tied, matrix},
  };
  for (const auto& c : cases) {
    // One row leaves a component empty, and the odd row counts use an odd number of normals.
    for (std::size_t n : {1u, 2u, 7u, 101u}) {
      const MixtureSample got = sampleMixture(c.kind, means.data(), c.variances.data(),
                                              weights.data(), 2, d, n, 42);
      const MixtureSample want = referenceSample(c.kind, means, c.variances, weights, d, n, 42);
      // The size is asserted first because memcmp reads n * d doubles from both sides.
      ASSERT_EQ(got.rows.size(), n * d);
      ASSERT_EQ(got.labels, want.labels);
      EXPECT_EQ(std::memcmp(got.rows.data(), want.rows.data(), n * d * sizeof(double)), 0);
    }
  }
}

TEST(MixtureSample, RefusesACovarianceThatIsNotPositiveDefinite) {
  const std::vector<double> means = {0.0, 0.0};
  // The second pivot is 1 - 2 * 2 = -3, so the matrix is symmetric but has no Cholesky factor.
  const std::vector<double> matrix = {1.0, 2.0, 2.0, 1.0};
  const double weight = 1.0;
  EXPECT_THROW(sampleMixture(CovarianceKind::tied, means.data(), matrix.data(), &weight, 1, 2, 3, 1),
               MixfitError);
}

}  // namespace
}  // namespace mixfit
