/*
 * Draws a sample in two phases from one random stream. The first only tallies how many rows each
 * component gets; the second walks the components in order and turns standard normals into rows,
 * by scaling or through a triangular factor, before adding the mean. Both phases advance the same
 * stream, so reordering the draws changes the values that follow.
 */
#include "model/mixture_sample.hpp"

#include <cmath>
#include <string>

#include "model/covariance_matrix.hpp"
#include "model/mixfit_error.hpp"
#include "model/portable_exp_log.hpp"
#include "model/random_stream.hpp"

namespace mixfit {
namespace {

// Marsaglia's polar method, the second normal of each pair kept for the next call.
class NormalStream {
public:
  explicit NormalStream(RandomStream& stream) noexcept : stream_(stream) {}

  double next() noexcept {
    if (held_) {
      held_ = false;
      return second_;
    }
    double a = 0.0, b = 0.0, s = 0.0;
    do {
      a = 2.0 * stream_.uniform() - 1.0;
      b = 2.0 * stream_.uniform() - 1.0;
      s = a * a + b * b;
    } while (s >= 1.0 || s == 0.0);
    // Here s lies strictly between 0 and 1, so its log is negative and the root's argument
    // positive.
    const double f = std::sqrt((-2.0 * portableLog(s)) / s);
    second_ = b * f;
    held_ = true;
    return a * f;
  }

private:
  RandomStream& stream_;
  bool held_ = false;
  double second_ = 0.0;
};

}  // namespace

MixtureSample sampleMixture(CovarianceKind covariance, const double* means, const double* variances,
                            const double* weights, std::size_t k, std::size_t d, std::size_t n,
                            std::uint64_t seed) {
  RandomStream stream(seed);
  double total = 0.0;
  for (std::size_t c = 0; c < k; ++c) total = total + weights[c];
  std::vector<std::size_t> counts(k, 0);
  for (std::size_t row = 0; row < n; ++row) {
    // Scaling by the total lets the weights sum to something other than 1: with weights 1 and 3, a
    // uniform of 0.25 gives target 1, which is not below the first running sum of 1, so component
    // 1 is chosen.
    const double target = stream.uniform() * total;
    double running = 0.0;
    std::size_t chosen = k - 1;
    for (std::size_t c = 0; c < k; ++c) {
      running = running + weights[c];
      if (target < running) {
        chosen = c;
        break;
      }
    }
    ++counts[chosen];
  }
  const bool matrices = covariance == CovarianceKind::full || covariance == CovarianceKind::tied;
  std::vector<double> factor(matrices ? d * d : 0), z(d);
  MixtureSample sample;
  sample.rows.reserve(n * d);
  sample.labels.reserve(n);
  NormalStream normals(stream);
  for (std::size_t c = 0; c < k; ++c) {
    const double* mean = means + c * d;
    if (matrices) {
      const double* matrix = variances + (covariance == CovarianceKind::full ? c * d * d : 0);
      // This runs before the count is looked at, so a failed factorisation throws even for a
      // component that drew no rows.
      if (choleskyLower(matrix, d, factor.data()) != d) {
        throw MixfitError("the covariance of component " + std::to_string(c) +
                              " is not positive definite",
                          kExitDataError);
      }
    }
    for (std::size_t row = 0; row < counts[c]; ++row) {
      // The whole of z is filled first because, with a matrix, coordinate i mixes z[0] to z[i].
      for (std::size_t i = 0; i < d; ++i) z[i] = normals.next();
      for (std::size_t i = 0; i < d; ++i) {
        double value = 0.0;
        if (matrices) {
          for (std::size_t m = 0; m <= i; ++m) value = value + factor[i * d + m] * z[m];
        } else {
          const double v = covariance == CovarianceKind::diagonal ? variances[c * d + i] : variances[c];
          value = std::sqrt(v) * z[i];
        }
        sample.rows.push_back(mean[i] + value);
      }
      sample.labels.push_back(static_cast<std::int64_t>(c));
    }
  }
  return sample;
}

}  // namespace mixfit
