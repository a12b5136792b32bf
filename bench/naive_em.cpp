/*
 * Runs expectation maximisation for a Gaussian mixture in plain loops, from text file to result
 * file. A reader fills a Table, initialize derives a starting Mixture, train updates it in place,
 * and classify and writeResults turn test rows into output lines. The averages in initialize and
 * the loops of train, classify and writeResults leave out the last row of a table as the
 * end-of-file row, so tables passed to them must carry it.
 */
#include "naive_em.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace mixfit::naive {
namespace {

constexpr double kNormaliser = 2.506628;

double squaredDistance(const Row& row, const Row& mean) {
  double sum = 0.0;
  for (std::size_t i = 0; i < row.size(); ++i) sum += (row[i] - mean[i]) * (row[i] - mean[i]);
  return sum;
}

// The posteriors of a row whose weighted sum is 0, subnormal or infinite, in log space.
Row logSpacePosteriors(const Row& row, const Mixture& mixture) {
  const std::size_t k = mixture.weights.size();
  Row a(k);
  for (std::size_t c = 0; c < k; ++c) {
    const double d2 = squaredDistance(row, mixture.means[c]);
    a[c] = (std::log(mixture.weights[c]) + (-(d2 / (2.0 * mixture.variances[c])))) -
           std::log(mixture.variances[c] * kNormaliser);
  }
  double largest = a[0];
  for (std::size_t c = 1; c < k; ++c) {
    if (a[c] > largest) largest = a[c];
  }
  Row e(k);
  double total = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    // Subtracting the largest makes the biggest term exp(0) = 1, so total cannot vanish. Logs of
    // -1000 and -1001 would both give 0 through exp; shifted, they give 1 and 0.368, hence
    // posteriors 0.731 and 0.269.
    e[c] = std::exp(a[c] - largest);
    total += e[c];
  }
  const double reciprocal = 1.0 / total;
  Row posteriors(k);
  for (std::size_t c = 0; c < k; ++c) posteriors[c] = e[c] * reciprocal;
  return posteriors;
}

// Posteriors of one row from its densities: the weighted sum, its reciprocal once, the
// products; the log-space rule for a sum that is 0, subnormal or infinite.
Row posteriorsOf(const Row& row, const Row& densities, const Mixture& mixture) {
  const std::vector<double>& weights = mixture.weights;
  double sum = 0.0;
  for (std::size_t c = 0; c < densities.size(); ++c) sum += weights[c] * densities[c];
  // Without this return an empty mixture, whose sum is 0, would reach logSpacePosteriors, which
  // reads a[0].
  if (densities.empty()) return {};
  if (sum < DBL_MIN || sum == HUGE_VAL) return logSpacePosteriors(row, mixture);
  const double reciprocal = 1.0 / sum;
  Row posteriors;
  for (std::size_t c = 0; c < densities.size(); ++c) {
    posteriors.push_back((densities[c] * weights[c]) * reciprocal);
  }
  return posteriors;
}

// The row loop of both readers: `dimension` extractions per row, each into the one value
// variable, which a failed extraction leaves as it was.
template <typename AfterRow>
void rowLoop(std::istream& in, int dimension, Table& rows, AfterRow afterRow) {
  double value = 0.0;
  while (!in.eof()) {
    Row row;
    for (int i = 0; i < dimension; ++i) {
      // A failed extraction can store 0 in its target, so it goes to a temporary.
      double extracted;
      if (in >> extracted) value = extracted;
      row.push_back(value);
    }
    rows.push_back(row);
    afterRow();
    // Failure at the end of the file is expected. Elsewhere the stream would stay failed and never
    // reach eof, so the loop would not end without this throw.
    if (in.fail() && !in.eof()) throw std::runtime_error("not a number in the data file");
  }
}

void writeNumber(std::ostream& out, std::ostringstream& text, double value) {
  if (std::isinf(value)) {
    out << (value < 0 ? "-1.#INF" : "1.#INF");
    return;
  }
  if (std::isnan(value)) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    if (bits == 0xFFF8000000000000ull) {
      out << "-1.#IND";
    } else {
      out << (std::signbit(value) ? "-1.#QNAN" : "1.#QNAN");
    }
    return;
  }
  // Only the contents are reset; the precision set in writeResults stays.
  text.str("");
  text << value;
  std::string s = text.str();
  // The stream writes at least two exponent digits; the result file has exactly three.
  const std::size_t e = s.find('e');
  if (e != std::string::npos) {
    // The offset of 2 skips the letter and the sign: 1.5e-07 gives the digits 07, padded to 007,
    // and so 1.5e-007.
    std::string digits = s.substr(e + 2);
    while (digits.size() < 3) digits.insert(digits.begin(), '0');
    s = s.substr(0, e + 2) + digits;
  }
  out << s;
}

}  // namespace

Table readTrainingFile(const std::string& path, int& dimension) {
  std::ifstream in;
  in.open(path);
  if (!in.is_open()) throw std::runtime_error("cannot open " + path);
  // The whole first line: the program sets no limit to its length.
  std::string line;
  std::getline(in, line);
  int spaces = 0;
  for (char ch : line) spaces += ch == ' ';
  // Values are counted by the single spaces between them, so 1 2 3 gives 3; a trailing or doubled
  // space would count as one more.
  dimension = spaces + 1;
  // Reopening returns to the first row and clears the eof state that getline leaves when the file
  // has no line end.
  in.close();
  in.open(path);
  Table rows;
  rowLoop(in, dimension, rows, [] {});
  return rows;
}

Table readTestFile(const std::string& path, int dimension, std::vector<std::string>& labels) {
  std::ifstream in(path);
  if (!in.is_open()) throw std::runtime_error("cannot open " + path);
  Table rows;
  std::string label;
  rowLoop(in, dimension, rows, [&] {
    in >> label;
    labels.push_back(label);
  });
  return rows;
}

Mixture initialize(const Table& rows, int clusterCount) {
  Mixture mixture;
  const std::size_t d = rows.empty() ? 0 : rows[0].size();
  // The first rows become the means, so the table needs at least clusterCount rows. Two equal rows
  // here give clusters that receive equal updates and stay identical.
  for (int c = 0; c < clusterCount; ++c) mixture.means.push_back(rows[static_cast<std::size_t>(c)]);
  const std::size_t m = rows.size() - 1;
  const double reciprocal = 1.0 / static_cast<double>(m);
  Row overall;
  for (std::size_t i = 0; i < d; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < m; ++j) sum += rows[j][i];
    overall.push_back(sum * reciprocal);
  }
  double spread = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < d; ++i) {
      spread += (rows[j][i] - overall[i]) * (rows[j][i] - overall[i]);
    }
  }
  // Squared distances are summed over the coordinates and divided by the row count alone: rows 0 0
  // and 2 2 have spread 4 and variance 2. The variances in train follow the same definition.
  const double variance = spread / static_cast<double>(m);
  for (int c = 0; c < clusterCount; ++c) mixture.variances.push_back(variance);
  const double weight = 1.0 / clusterCount;
  for (int c = 0; c < clusterCount; ++c) mixture.weights.push_back(weight);
  return mixture;
}

// The exponential underflows to 0 once d2 / (2 * variance) passes about 745; posteriorsOf handles
// rows where this happens for every cluster.
double componentDensity(const Row& row, const Row& mean, double variance) {
  const double d2 = squaredDistance(row, mean);
  return std::exp(-(d2 / (2.0 * variance))) / (variance * kNormaliser);
}

Row normalizePosteriors(const Row& densities, const std::vector<double>& weights) {
  Row posteriors;
  double sum = 0.0;
  for (std::size_t c = 0; c < densities.size(); ++c) sum += weights[c] * densities[c];
  if (densities.empty()) return posteriors;
  const double reciprocal = 1.0 / sum;
  for (std::size_t c = 0; c < densities.size(); ++c) {
    posteriors.push_back((densities[c] * weights[c]) * reciprocal);
  }
  return posteriors;
}

// Returns the iterations begun, including the one that converges. The table must hold a data row
// besides the last one; a limit of 0 leaves mixture and responsibilities untouched.
std::size_t train(const Table& rows, Mixture& mixture, Table& responsibilities, double epsilon,
                  std::size_t iterationLimit, MeanLoops meanLoops) {
  const std::size_t n = rows.size() - 1;
  const std::size_t k = mixture.weights.size();
  const std::size_t d = rows[0].size();
  std::size_t iterations = 0;
  while (iterations < iterationLimit) {
    ++iterations;
    // 1. Densities.
    Table densities;
    for (std::size_t j = 0; j < n; ++j) {
      Row row;
      for (std::size_t c = 0; c < k; ++c) {
        row.push_back(componentDensity(rows[j], mixture.means[c], mixture.variances[c]));
      }
      densities.push_back(row);
    }
    // 2. Responsibilities.
    responsibilities.clear();
    for (std::size_t j = 0; j < n; ++j) {
      responsibilities.push_back(posteriorsOf(rows[j], densities[j], mixture));
    }
    // 3. New means.
    Table newMeans;
    for (std::size_t c = 0; c < k; ++c) {
      Row mean;
      // Both branches add the same terms in the same order. The first passes over the rows d times
      // per cluster and sums b again each time; the second passes once.
      if (meanLoops == MeanLoops::perCoordinate) {
        for (std::size_t i = 0; i < d; ++i) {
          double a = 0.0;
          double b = 0.0;
          for (std::size_t j = 0; j < n; ++j) {
            a += responsibilities[j][c] * rows[j][i];
            b += responsibilities[j][c];
          }
          mean.push_back(a / b);
        }
      } else {
        Row a(d, 0.0);
        double b = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          for (std::size_t i = 0; i < d; ++i) a[i] += responsibilities[j][c] * rows[j][i];
          b += responsibilities[j][c];
        }
        for (std::size_t i = 0; i < d; ++i) mean.push_back(a[i] / b);
      }
      newMeans.push_back(mean);
    }
    // 4. New variances.
    for (std::size_t c = 0; c < k; ++c) {
      double a = 0.0;
      double b = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < d; ++i) {
          // Distances are taken from the new means, while mixture.means keeps the old ones for the
          // change in step 6.
          a += ((rows[j][i] - newMeans[c][i]) * responsibilities[j][c]) *
               (rows[j][i] - newMeans[c][i]);
        }
      }
      for (std::size_t j = 0; j < n; ++j) b += responsibilities[j][c];
      mixture.variances[c] = a / b;
    }
    // 5. New weights.
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t c = 0; c < k; ++c) total += responsibilities[j][c];
    }
    const double reciprocal = 1.0 / total;
    for (std::size_t c = 0; c < k; ++c) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += responsibilities[j][c];
      mixture.weights[c] = reciprocal * s;
    }
    // 6. Change.
    double change = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t i = 0; i < d; ++i) change += std::fabs(mixture.means[c][i] - newMeans[c][i]);
    }
    // 7. Test, 8. update.
    if (change < epsilon) break;
    // Skipped on convergence, so the final mixture then pairs the previous means with the new
    // variances and weights. An epsilon of 0 never stops early, as change cannot be negative.
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t i = 0; i < d; ++i) mixture.means[c][i] = newMeans[c][i];
    }
  }
  return iterations;
}

Table classify(const Table& rows, const Mixture& mixture) {
  Table posteriors;
  const std::size_t k = mixture.weights.size();
  Table densities;
  // Comparing j + 1 avoids the wraparound that size() - 1 would have on an empty table.
  for (std::size_t j = 0; j + 1 < rows.size(); ++j) {
    Row row;
    for (std::size_t c = 0; c < k; ++c) {
      row.push_back(componentDensity(rows[j], mixture.means[c], mixture.variances[c]));
    }
    densities.push_back(row);
  }
  for (std::size_t j = 0; j + 1 < rows.size(); ++j) {
    posteriors.push_back(posteriorsOf(rows[j], densities[j], mixture));
  }
  return posteriors;
}

void writeResults(const std::string& testFileName, const Table& rows,
                  const std::vector<std::string>& labels, const Table& posteriors) {
  std::ofstream out(testFileName + ".out");
  std::ostringstream text;
  text << std::setprecision(6);
  for (std::size_t j = 0; j + 1 < rows.size(); ++j) {
    for (double value : rows[j]) {
      writeNumber(out, text, value);
      out << ' ';
    }
    out << labels[j] << ' ';
    for (double posterior : posteriors[j]) {
      writeNumber(out, text, posterior);
      out << ' ';
    }
    out << std::endl;
  }
  // Stream errors persist, so one check covers a failed open and failed writes in the loop.
  if (!out) throw std::runtime_error("cannot write " + testFileName + ".out");
}

}  // namespace mixfit::naive
