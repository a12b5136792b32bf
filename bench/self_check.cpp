// Checks once that the naive comparison implementation gives the same doubles and the same bytes
// as the program, so that the benchmarks compare like with like: on generated files of several
// shapes it runs both readers, the starting parameters, the whole training (iteration count
// included), the scoring and both writers, and it writes a set of awkward numbers with both
// writers.
//
//   mixfit-bench-check [--dir DIR]     (DIR defaults to /tmp/mixfit-bench-check)

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data_gen.hpp"
#include "io/data_files.hpp"
#include "io/result_writer.hpp"
#include "model/em_fit.hpp"
#include "model/gaussian_mixture.hpp"
#include "naive_em.hpp"


// The one-thread pool of the calls that take no other.
static mixfit::ThreadPool& onePool() {
  // Built on the first call and reused afterwards, so the fits and the scoring of all shapes run
  // on the same pool.
  static mixfit::ThreadPool pool(1);
  return pool;
}

namespace {

using mixfit::GaussianMixture;
using mixfit::RowTable;
namespace naive = mixfit::naive;
namespace bench = mixfit::bench;

// Mismatches of the whole run. checkShape and checkWriters note its value on entry to judge their
// own part, and main derives the exit status from it, so it is never reset.
int failures = 0;

// Compares representations, not values: 0.0 and -0.0 count as different, while two NaNs with the
// same payload count as equal. With == both cases would come out the other way round.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Records and prints a mismatch but does not stop the run; callers decide whether comparing
// further still makes sense.
void fail(const std::string& where, const std::string& what) {
  ++failures;
  std::printf("  MISMATCH %s: %s\n", where.c_str(), what.c_str());
}

// Seventeen significant digits tell any two different finite doubles apart, so a mismatch in the
// last bit is visible in the message. The longest such text, like -1.7976931348623157e+308, has 24
// characters and fits the buffer.
std::string show(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Compares a contiguous table with a naive one, `rows` rows of `width` values.
void compareTables(const std::string& where, const RowTable& fast, const naive::Table& slow,
                   std::size_t rows) {
  // Only the first `rows` rows are compared, so a longer table is no mismatch here; a shorter one
  // must end the comparison before it is indexed past its end.
  if (fast.rowCount() < rows || slow.size() < rows) {
    fail(where, "row counts " + std::to_string(fast.rowCount()) + " and " +
                    std::to_string(slow.size()));
    return;
  }
  for (std::size_t j = 0; j < rows; ++j) {
    // Each naive row is a vector of its own length, while the contiguous table has one width for
    // all, so the width is checked per row before the values are indexed.
    if (slow[j].size() != fast.width()) {
      fail(where, "row " + std::to_string(j) + " widths differ");
      return;
    }
    for (std::size_t i = 0; i < fast.width(); ++i) {
      // The first differing value ends the comparison, so a table that is wrong throughout adds
      // one mismatch and not thousands of lines.
      if (!sameBits(fast[j][i], slow[j][i])) {
        fail(where, "row " + std::to_string(j) + " value " + std::to_string(i) + ": " +
                        show(fast[j][i]) + " vs " + show(slow[j][i]));
        return;
      }
    }
  }
}

void compareValues(const std::string& where, const std::vector<double>& fast,
                   const std::vector<double>& slow) {
  // Must precede the loop, which indexes both vectors by the size of the first.
  if (fast.size() != slow.size()) return fail(where, "sizes differ");
  for (std::size_t c = 0; c < fast.size(); ++c) {
    if (!sameBits(fast[c], slow[c])) {
      return fail(where, std::to_string(c) + ": " + show(fast[c]) + " vs " + show(slow[c]));
    }
  }
}

// Binary mode keeps line ends as they are stored, so the comparison covers them too.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void compareFiles(const std::string& where, const std::string& a, const std::string& b) {
  const std::string x = fileBytes(a), y = fileBytes(b);
  if (x == y) return;
  // Finds the first differing byte. If one file is a prefix of the other, the position is the
  // length of the shorter: "1 2" against "1 2\n" gives 3.
  std::size_t at = 0;
  while (at < x.size() && at < y.size() && x[at] == y[at]) ++at;
  fail(where, "files differ at byte " + std::to_string(at) + " (" + std::to_string(x.size()) +
                  " and " + std::to_string(y.size()) + " bytes)");
}

// Runs one shape through both implementations in the program's own order: read, initialize, train,
// read the test file, score, write. Each stage works on the results of the one before, so the
// first mismatch printed is the place to look and later ones may only follow from it.
void checkShape(const std::string& dir, std::size_t n, std::size_t d, std::size_t k,
                std::uint64_t seed) {
  const std::string where = "N=" + std::to_string(n) + " D=" + std::to_string(d) +
                            " k=" + std::to_string(k);
  const int before = failures;
  // Training and test rows come from one generated set, so both follow the same clusters. For n =
  // 3000 and d = 2 that is 4500 rows: the first 6000 values go to training, the other 3000 values
  // to the 1500 test rows.
  bench::DataShape shape{n + n / 2, d, k, seed, 17};
  bench::GeneratedData all = bench::generate(shape);
  bench::GeneratedData trainPart, testPart;
  // Values lie flat, d to a row, but there is one cluster per row; hence the cut at n * d for the
  // values and at n for the clusters.
  trainPart.values.assign(all.values.begin(), all.values.begin() + static_cast<long>(n * d));
  trainPart.cluster.assign(all.cluster.begin(), all.cluster.begin() + static_cast<long>(n));
  testPart.values.assign(all.values.begin() + static_cast<long>(n * d), all.values.end());
  testPart.cluster.assign(all.cluster.begin() + static_cast<long>(n), all.cluster.end());
  const std::string base = dir + "/check-" + std::to_string(n) + "x" + std::to_string(d) + "x" +
                           std::to_string(k);
  const std::string trainPath = base + "-train.txt", testPath = base + "-test.txt";
  bench::DataShape trainShape = shape, testShape = shape;
  // The copies differ from the common shape only in the row count, which has to match the part
  // that is written.
  trainShape.rows = n;
  testShape.rows = n / 2;
  bench::writeTrainingFile(trainPath, trainPart, trainShape);
  bench::writeTestFile(testPath, testPart, testShape);

  // Readers.
  GaussianMixture model;
  mixfit::readTrainingFile(model, trainPath);
  int naiveDimension = 0;
  naive::Table rows = naive::readTrainingFile(trainPath, naiveDimension);
  if (model.dimension != naiveDimension) fail(where + " training reader", "dimensions differ");
  if (model.trainRows.rowCount() != rows.size()) fail(where + " training reader", "row counts differ");
  // Takes in every row the naive reader returned, the end-of-file row included.
  compareTables(where + " training reader", model.trainRows, rows, rows.size());

  // Starting parameters and the whole training.
  const auto clusterCount = static_cast<std::int32_t>(k);
  model.initialize(clusterCount);
  naive::Mixture mixture = naive::initialize(rows, clusterCount);
  compareTables(where + " starting means", model.means, mixture.means, k);
  compareValues(where + " starting variances", model.variances, mixture.variances);
  compareValues(where + " starting weights", model.weights, mixture.weights);

  // Both sides get the same cap, so a shape that does not converge still ends, and after equally
  // many iterations.
  const std::size_t limit = 20000;
  // The row count n is passed separately because the table also holds the end-of-file row; the
  // naive train leaves out its last row by itself. The means, variances and weights are updated in
  // place and compared below.
  mixfit::FitSummary summary =
      mixfit::fitMixture(onePool(), model.trainRows, n, model.means, model.variances, model.weights,
                         model.responsibilities, model.epsilon, limit);
  // The other loop order of the naive means, run from the same start: the same doubles.
  naive::Mixture byComponent = mixture;
  naive::Table responsibilitiesByComponent;
  const std::size_t byComponentIterations =
      naive::train(rows, byComponent, responsibilitiesByComponent, model.epsilon, limit,
                   naive::MeanLoops::perComponent);
  naive::Table responsibilities;
  // Has to run after the copy for the other loop order was taken, because train overwrites the
  // mixture it is given. From here on `mixture` holds the fitted parameters that classify uses
  // below.
  const std::size_t naiveIterations =
      naive::train(rows, mixture, responsibilities, model.epsilon, limit);
  if (summary.iterations != naiveIterations || byComponentIterations != naiveIterations) {
    fail(where + " training", "iterations " + std::to_string(summary.iterations) + " vs " +
                                  std::to_string(naiveIterations) + " and " +
                                  std::to_string(byComponentIterations));
  }
  compareTables(where + " fitted means, per-component loops", model.means, byComponent.means, k);
  compareValues(where + " fitted variances, per-component loops", model.variances,
                byComponent.variances);
  compareTables(where + " responsibilities, per-component loops", model.responsibilities,
                responsibilitiesByComponent, n);
  compareTables(where + " fitted means", model.means, mixture.means, k);
  compareValues(where + " fitted variances", model.variances, mixture.variances);
  compareValues(where + " fitted weights", model.weights, mixture.weights);
  compareTables(where + " responsibilities", model.responsibilities, responsibilities, n);

  // Test reader, scoring and writers.
  mixfit::readTestFile(model, testPath);
  std::vector<std::string> labels;
  naive::Table testRows = naive::readTestFile(testPath, naiveDimension, labels);
  compareTables(where + " test reader", model.testRows, testRows, testRows.size());
  if (model.testLabels.size() != labels.size()) fail(where + " test reader", "label counts differ");
  // Stops at the shorter list, as differing counts have already been reported, and names only the
  // first wrong label.
  for (std::size_t j = 0; j < labels.size() && j < model.testLabels.size(); ++j) {
    if (model.testLabels[j] != labels[j]) {
      fail(where + " test reader", "label " + std::to_string(j));
      break;
    }
  }
  // Scoring uses the fitted parameters and must come before the writer, which prints the
  // posteriors it produces.
  model.score(onePool()); mixfit::writeResults(model, testPath);
  naive::Table posteriors = naive::classify(testRows, mixture);
  compareTables(where + " test posteriors", model.testPosteriors, posteriors, posteriors.size());
  // The writer appends ".out" to the name it gets, so the extra ".naive" keeps this result beside
  // the program's file instead of overwriting it.
  naive::writeResults(testPath + ".naive", testRows, labels, posteriors);
  compareFiles(where + " result file", testPath + ".out", testPath + ".naive.out");

  // Compared with the count on entry, so mismatches of an earlier shape do not mark this one as
  // different.
  std::printf("%-28s %s (%zu iterations)\n", where.c_str(), failures == before ? "same" : "DIFFERENT",
              summary.iterations);
  for (const std::string& path :
       {trainPath, testPath, testPath + ".out", testPath + ".naive.out"}) {
    std::remove(path.c_str());
  }
}

// Copies the bits unchanged, which is how the list below gets NaNs with a chosen sign and payload.
double fromBits(std::uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Both writers on values chosen to reach every branch of the number format.
void checkWriters(const std::string& dir) {
  const int before = failures;
  // Several values sit at a change of layout after rounding to six digits: 999999.7 becomes 1e+006
  // while 999999.4 stays 999999, and 0.000099999951 rounds up to 0.0001 while 9.9999949e-5 stays
  // below it and keeps its exponent.
  std::vector<double> values = {2, 0.5, -0.25, 1.0 / 3, 2.0 / 3, std::nextafter(1.0, 0.0),
                                123456.7, 1234567, 1000000, 0.0001, 0.00012345678, 1e-5, 1e-10,
                                1e20, 2.5e-300, 0.0, -0.0, 999999.7, 999999.4, 1234565,
                                100000.5, 0.000099999951, 9.9999949e-5, 5e-324,
                                std::numeric_limits<double>::max(), -5e-324,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                fromBits(0xFFF8000000000000ull), fromBits(0x7FF8000000000000ull),
                                fromBits(0xFFF8000000000001ull), fromBits(0x7FF0000000000001ull)};
  // The fixed seed gives the same numbers in every run, so a mismatch can be reproduced.
  std::mt19937_64 engine(7);
  for (int n = 0; n < 4000; ++n) {
    // The top 53 bits scaled by 2^-53 lie in [0, 1), so the mantissa lies in [0.5, 1.5).
    const double mantissa = static_cast<double>(engine() >> 11) * 0x1.0p-53 + 0.5;
    // Ranges from -1075 to 224, which takes the values from zero and the subnormals up to about
    // 4e67.
    const int exponent = static_cast<int>(engine() % 1300) - 1075;
    double value = std::ldexp(mantissa, exponent);
    if (engine() & 1) value = -value;
    values.push_back(value);
    // Decimal ties and near-ties at the sixth digit.
    const double decimal = static_cast<double>(engine() % 2000000) + 0.5;
    // With a six-digit integer part the half is the seventh digit: 123456.5 lies midway between
    // 123456 and 123457. The power, from -20 to 19, moves such cases through both layouts.
    values.push_back(decimal * std::pow(10.0, static_cast<int>(engine() % 40) - 20));
  }
  GaussianMixture model;
  const std::size_t d = 4, k = 3;
  // Each line takes d + k = 7 values. The 32 listed and 8000 drawn values make 1147 lines, and the
  // 3 left over are not used.
  const std::size_t rows = values.size() / (d + k);
  model.dimension = static_cast<std::int32_t>(d);
  model.clusterCount = static_cast<std::int32_t>(k);
  model.testRows.reset(d);
  model.testPosteriors.reset(k);
  naive::Table testRows, posteriors;
  std::vector<std::string> labels;
  // Runs one step past `rows`: the final test row, which repeats the first through the modulo,
  // stands for the end-of-file row and gets a label but no posteriors.
  for (std::size_t j = 0; j <= rows; ++j) {
    const std::size_t at = (j % rows) * (d + k);
    naive::Row row(values.begin() + static_cast<long>(at), values.begin() + static_cast<long>(at + d));
    naive::Row post(values.begin() + static_cast<long>(at + d),
                    values.begin() + static_cast<long>(at + d + k));
    model.testRows.appendRow(row);
    testRows.push_back(row);
    labels.push_back("label" + std::to_string(j));
    model.testLabels.append(labels.back());
    if (j < rows) {
      model.testPosteriors.appendRow(post);
      posteriors.push_back(post);
    }
  }
  const std::string path = dir + "/check-writer";
  mixfit::writeResults(model, path);
  naive::writeResults(path + ".naive", testRows, labels, posteriors);
  compareFiles("writers on awkward numbers", path + ".out", path + ".naive.out");
  std::printf("%-28s %s (%zu lines)\n", "writers, awkward numbers",
              failures == before ? "same" : "DIFFERENT", rows);
  std::remove((path + ".out").c_str());
  std::remove((path + ".naive.out").c_str());
}

}  // namespace

// Exits with 0 only if every check ran and nothing differed; a mismatch or an exception gives 1.
int main(int argc, char** argv) {
  std::string dir = "/tmp/mixfit-bench-check";
  // Options are read in pairs, so a last argument without a value is ignored, and of several --dir
  // the last one counts.
  for (int a = 1; a + 1 < argc; a += 2) {
    if (std::strcmp(argv[a], "--dir") == 0) dir = argv[a + 1];
  }
  ::mkdir(dir.c_str(), 0777);
  try {
    checkWriters(dir);
    // The arguments are training rows, dimension, components and seed. Rows must number at least
    // as many as components, since the first k rows become the starting means.
    checkShape(dir, 500, 1, 1, 11);
    checkShape(dir, 3000, 2, 3, 12);
    checkShape(dir, 4000, 4, 3, 13);
    checkShape(dir, 2500, 3, 5, 14);
    checkShape(dir, 2000, 16, 8, 15);
    checkShape(dir, 1500, 7, 4, 16);
    checkShape(dir, 1000, 64, 10, 17);
  } catch (const std::exception& error) {
    // An exception skips the remaining shapes, so no verdict on agreement is printed.
    std::printf("self-check stopped: %s\n", error.what());
    return 1;
  }
  if (failures != 0) {
    std::printf("naive and program DIFFER (%d mismatches)\n", failures);
    return 1;
  }
  std::printf("naive and program agree\n");
  return 0;
}
