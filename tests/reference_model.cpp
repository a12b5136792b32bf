/*
 * Fits a mixture with one variance per component by repeated passes over the rows, and formats
 * numbers as text. A fit starts from initialize, whose parameters train then updates in place;
 * score applies the finished parameters to rows without changing them. Both turn rows into
 * densities with componentDensity and pass these to rowPosteriors, which picks the plain or the
 * log-space formula row by row. The order and grouping of the floating-point operations are part
 * of the result, since regrouping a sum or product can change its last bits. The one piece of
 * shared state is a plain counter of log-space rows.
 */
#include "reference_model.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace mixfit::reference {
namespace {

constexpr double kNormaliser = 2.506628;
// Below this a double is subnormal: it loses precision, and its reciprocal can overflow, as 1 /
// 1e-310 does.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// Never reset, and raised once per row per call, so a row that needs log space in five training
// iterations counts five times.
std::size_t logSpaceRows = 0;

// NaN fails too, because every ordered comparison with it is false.
bool positiveAndFinite(double value) { return value > 0.0 && value < HUGE_VAL; }

// a_c = (log w_c + (-(d2_c / (2 v_c)))) - log(v_c * 2.506628); e_c = exp(a_c - max a);
// posterior_c = e_c * (1 / sum of e_c).
Row logSpacePosteriors(const Row& row, const Matrix& means, const Row& variances,
                       const Row& weights) {
  const std::size_t k = weights.size();
  Row a(k);
  for (std::size_t c = 0; c < k; ++c) {
    double d2 = squaredDistance(row, means[c]);
    a[c] = (std::log(weights[c]) + (-(d2 / (2.0 * variances[c])))) -
           std::log(variances[c] * kNormaliser);
  }
  // Needs at least one component; rowPosteriors returns early when there are none.
  double largest = a[0];
  for (std::size_t c = 1; c < k; ++c) {
    if (a[c] > largest) largest = a[c];
  }
  Row e(k);
  double total = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    // Shifting by the largest exponent makes the biggest term exp(0) = 1, so the total cannot
    // underflow to zero. Exponents -1000 and -1001 would both give 0 unshifted; shifted they give
    // 1 and 0.3679, hence posteriors 0.7311 and 0.2689.
    e[c] = std::exp(a[c] - largest);
    total += e[c];
  }
  double reciprocal = 1.0 / total;
  Row posteriors(k);
  for (std::size_t c = 0; c < k; ++c) posteriors[c] = e[c] * reciprocal;
  return posteriors;
}

}  // namespace

double squaredDistance(const Row& row, const Row& mean) {
  double sum = 0.0;
  for (std::size_t i = 0; i < row.size(); ++i) sum += (row[i] - mean[i]) * (row[i] - mean[i]);
  return sum;
}

double componentDensity(const Row& row, const Row& mean, double variance) {
  double exponent = -(squaredDistance(row, mean) / (2.0 * variance));
  return std::exp(exponent) / (variance * kNormaliser);
}

Row normalizePosteriors(const Row& densities, const Row& weights) {
  Row posteriors;
  if (weights.empty()) return posteriors;
  double sum = 0.0;
  for (std::size_t c = 0; c < weights.size(); ++c) sum += weights[c] * densities[c];
  double reciprocal = 1.0 / sum;
  for (std::size_t c = 0; c < weights.size(); ++c) {
    posteriors.push_back((densities[c] * weights[c]) * reciprocal);
  }
  return posteriors;
}

Row rowPosteriors(const Row& row, const Matrix& means, const Row& variances, const Row& weights,
                  const Row& densities) {
  if (weights.empty()) return {};
  double sum = 0.0;
  for (std::size_t c = 0; c < weights.size(); ++c) sum += weights[c] * densities[c];
  // A NaN sum passes both comparisons and takes the plain formula, so NaN reaches the posteriors
  // and the checks in train then report the failure.
  if (sum < kSmallestNormal || sum == HUGE_VAL) {
    ++logSpaceRows;
    return logSpacePosteriors(row, means, variances, weights);
  }
  return normalizePosteriors(densities, weights);
}

std::size_t logSpaceRowCount() { return logSpaceRows; }

Parameters initialize(const Matrix& rows, int clusterCount) {
  Parameters parameters;
  const std::size_t d = rows.empty() ? 0 : rows[0].size();
  // Taken by position, so with clusterCount equal to rows.size() the last mean is the end-of-file
  // row, which the averages below leave out.
  for (int c = 0; c < clusterCount; ++c) parameters.means.push_back(rows[static_cast<std::size_t>(c)]);

  const long long m = static_cast<long long>(rows.size()) - 1;
  const double reciprocal = 1.0 / static_cast<double>(m);
  Row overallMean;
  for (std::size_t i = 0; i < d; ++i) {
    double sum = 0.0;
    for (long long j = 0; j < m; ++j) sum += rows[static_cast<std::size_t>(j)][i];
    overallMean.push_back(sum * reciprocal);
  }
  double total = 0.0;
  for (long long j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < d; ++i) {
      double difference = rows[static_cast<std::size_t>(j)][i] - overallMean[i];
      total += difference * difference;
    }
  }
  // The squared differences of all coordinates are divided by the row count alone, as in step 4 of
  // train. Used rows (0,0) and (2,2) have mean (1,1), total 4 and variance 2. With no used row
  // this is 0/0, a NaN that train rejects before its first iteration.
  const double variance = total / static_cast<double>(m);
  for (int c = 0; c < clusterCount; ++c) parameters.variances.push_back(variance);
  const double weight = 1.0 / static_cast<double>(clusterCount);
  for (int c = 0; c < clusterCount; ++c) parameters.weights.push_back(weight);
  return parameters;
}

FitResult train(const Matrix& rows, std::size_t usedRows, Parameters& parameters, double epsilon,
                std::size_t iterationLimit) {
  FitResult result;
  Matrix& means = parameters.means;
  Row& variances = parameters.variances;
  Row& weights = parameters.weights;
  const std::size_t n = usedRows;
  const std::size_t k = weights.size();

  for (std::size_t c = 0; c < k; ++c) {
    if (!positiveAndFinite(variances[c])) {
      result.failed = true;
      return result;
    }
  }

  while (result.iterations < iterationLimit) {
    ++result.iterations;
    // 1. Densities under the means and variances at the start of the iteration.
    Matrix densities;
    // All densities are formed before step 4 overwrites the variances in place.
    for (std::size_t j = 0; j < n; ++j) {
      Row row;
      for (std::size_t c = 0; c < k; ++c) {
        row.push_back(componentDensity(rows[j], means[c], variances[c]));
      }
      densities.push_back(row);
    }
    // 2. Responsibilities with the weights at the start of the iteration.
    Matrix& r = result.responsibilities;
    r.clear();
    for (std::size_t j = 0; j < n; ++j) {
      r.push_back(rowPosteriors(rows[j], means, variances, weights, densities[j]));
    }
    // 3. New means: a true division of two sums over the rows.
    Matrix newMeans;
    // Kept apart from the old means, which step 6 still needs for the change.
    for (std::size_t c = 0; c < k; ++c) {
      Row mean;
      for (std::size_t i = 0; i < means[c].size(); ++i) {
        double a = 0.0;
        for (std::size_t j = 0; j < n; ++j) a += r[j][c] * rows[j][i];
        double b = 0.0;
        for (std::size_t j = 0; j < n; ++j) b += r[j][c];
        // A component whose responsibilities are all zero gives 0/0 here; the NaN spreads to its
        // variance and to the change, and the checks catch it.
        mean.push_back(a / b);
      }
      newMeans.push_back(mean);
    }
    // 4. New variances from the new means: one running sum over rows, then coordinates.
    for (std::size_t c = 0; c < k; ++c) {
      double a = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < newMeans[c].size(); ++i) {
          a += ((rows[j][i] - newMeans[c][i]) * r[j][c]) * (rows[j][i] - newMeans[c][i]);
        }
      }
      double b = 0.0;
      for (std::size_t j = 0; j < n; ++j) b += r[j][c];
      variances[c] = a / b;
    }
    // 5. New weights: the reciprocal of the total of all responsibilities times each column's.
    double t = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t c = 0; c < k; ++c) t += r[j][c];
    }
    const double reciprocal = 1.0 / t;
    for (std::size_t c = 0; c < k; ++c) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += r[j][c];
      weights[c] = reciprocal * s;
    }
    // 6. Change: the L1 distance between the old and the new means.
    double change = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t i = 0; i < means[c].size(); ++i) {
        change += std::fabs(means[c][i] - newMeans[c][i]);
      }
    }
    result.change = change;
    // The checks, before the convergence test.
    for (std::size_t c = 0; c < k; ++c) {
      if (!positiveAndFinite(variances[c]) || !std::isfinite(weights[c])) result.failed = true;
    }
    if (!std::isfinite(change)) result.failed = true;
    // Returning here or on convergence skips step 8: the means stay those the iteration started
    // with, while variances and weights are already the new ones.
    if (result.failed) return result;
    // 7. Test.
    if (change < epsilon) {
      result.converged = true;
      return result;
    }
    // 8. Update.
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t i = 0; i < means[c].size(); ++i) means[c][i] = newMeans[c][i];
    }
  }
  return result;
}

Matrix score(const Matrix& rows, std::size_t usedRows, const Parameters& parameters) {
  Matrix densities;
  for (std::size_t j = 0; j < usedRows; ++j) {
    Row row;
    for (std::size_t c = 0; c < parameters.weights.size(); ++c) {
      row.push_back(componentDensity(rows[j], parameters.means[c], parameters.variances[c]));
    }
    densities.push_back(row);
  }
  Matrix posteriors;
  for (std::size_t j = 0; j < usedRows; ++j) {
    posteriors.push_back(rowPosteriors(rows[j], parameters.means, parameters.variances,
                                       parameters.weights, densities[j]));
  }
  return posteriors;
}

std::string formatNumber(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  if (std::isnan(value)) {
    // Only the negative quiet NaN with an otherwise empty payload gets this text, which is why the
    // raw bits are compared.
    if (bits == 0xFFF8000000000000ULL) return "-1.#IND";
    return negative ? "-1.#QNAN" : "1.#QNAN";
  }
  if (std::isinf(value)) return negative ? "-1.#INF" : "1.#INF";

  // Six significant digits decide the notation, as %g does.
  char scientific[64];
  // The exponent is read after rounding, which can raise it: 999999.7 becomes 1.00000e+06 and so
  // prints as 1e+006, not 1000000.
  std::snprintf(scientific, sizeof scientific, "%.5e", value);
  std::string text = scientific;
  const std::size_t e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);

  auto stripZeros = [](std::string digits) {
    // Without a point the zeros are significant: 100000 must not shrink to 1.
    if (digits.find('.') == std::string::npos) return digits;
    while (digits.back() == '0') digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
    return digits;
  };

  if (exponent < -4 || exponent >= 6) {
    std::string mantissa = stripZeros(text.substr(0, e));
    int magnitude = exponent < 0 ? -exponent : exponent;
    char exponentText[16];
    // At least three exponent digits, where %g writes two: 1e20 gives 1e+020.
    std::snprintf(exponentText, sizeof exponentText, "e%c%03d", exponent < 0 ? '-' : '+',
                  magnitude);
    return mantissa + exponentText;
  }
  char positional[64];
  // The exponent is -4 to 5 here, so 9 to 0 decimals keep six significant digits: 0.00015 prints
  // as 0.000150000, then loses its trailing zeros.
  std::snprintf(positional, sizeof positional, "%.*f", 5 - exponent, value);
  return stripZeros(positional);
}

Matrix toMatrix(const RowTable& table) {
  Matrix rows;
  for (std::size_t j = 0; j < table.rowCount(); ++j) {
    DataRow row = table[j];
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

RowTable toTable(const Matrix& rows, std::size_t width) {
  // The width is passed in because an empty matrix has no row to take it from.
  RowTable table(width);
  for (const Row& row : rows) table.appendRow(row);
  return table;
}

}  // namespace mixfit::reference
