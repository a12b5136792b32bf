// The model record's stages on small hand-made tables: defaults, initialisation, training,
// classification and the result file's lines.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "io/result_writer.hpp"
#include "model/em_fit.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"


// The one-thread pool of the calls that take no other.
static mixfit::ThreadPool& onePool() {
  // Built on the first call and then shared by every test, so the pool must carry nothing over
  // from one fit to the next.
  static mixfit::ThreadPool pool(1);
  return pool;
}

namespace mixfit {
namespace {

using Rows = std::vector<std::vector<double>>;

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ, and a NaN equals
// another NaN with the same bits, where == would say the opposite in both cases.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// The width is passed separately because an empty `rows` has no first row to take it from. Each
// row must hold `width` values.
RowTable tableOf(const Rows& rows, std::size_t width) {
  RowTable table(width);
  for (const auto& row : rows) table.appendRow(row);
  return table;
}

// A record whose training table holds `rows` (the end-of-file row last), as the reader leaves it.
void setTraining(GaussianMixture& model, const Rows& rows) {
  // The first row fixes the dimension, so `rows` must hold at least one row.
  model.dimension = static_cast<std::int32_t>(rows[0].size());
  model.trainRows = tableOf(rows, rows[0].size());
}

// Set model.dimension first: it gives the table its width. Labels go with rows by position, the
// final row's included, and are cleared so that a second call does not pair new rows with old
// labels. There may be more labels than rows.
void setTest(GaussianMixture& model, const Rows& rows, const std::vector<std::string>& labels) {
  model.testRows = tableOf(rows, static_cast<std::size_t>(model.dimension));
  model.testLabels.clear();
  for (const auto& label : labels) model.testLabels.append(label);
}

// Gives a direct fitMixture call starting means of its own, so that the later model.train() still
// begins from the values initialize() set.
RowTable copyOf(const RowTable& table) {
  RowTable copy(table.width());
  for (std::size_t j = 0; j < table.rowCount(); ++j) copy.appendRow(table[j]);
  return copy;
}

// Binary mode keeps line ends as they were written. A file that cannot be opened reads as an empty
// string.
std::string readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The writer adds ".out" to this stem. Each test passes a name of its own so that no two share a
// result file.
std::string resultStem(const std::string& name) {
  return ::testing::TempDir() + "mixfit_model_" + name;
}

TEST(ModelRecord, StartsEmptyWithTheFixedThreshold) {
  GaussianMixture model;
  EXPECT_TRUE(model.trainRows.empty());
  EXPECT_TRUE(model.testRows.empty());
  EXPECT_TRUE(model.testLabels.empty());
  EXPECT_TRUE(model.responsibilities.empty());
  EXPECT_TRUE(model.testPosteriors.empty());
  EXPECT_TRUE(model.means.empty());
  EXPECT_TRUE(model.variances.empty());
  EXPECT_TRUE(model.weights.empty());
  EXPECT_EQ(model.dimension, 0);
  EXPECT_EQ(model.clusterCount, 0);
  EXPECT_EQ(bits(model.epsilon), bits(1e-6));
}

// The count is signed: an empty table gives -1, not 0, so callers must treat a negative count as
// no rows.
TEST(ModelRecord, UsedRowCountLeavesOutTheFinalRow) {
  EXPECT_EQ(usedRowCount(0), -1);
  EXPECT_EQ(usedRowCount(1), 0);
  EXPECT_EQ(usedRowCount(5), 4);
}

// Rows (0, 0), (2, 0), (0, 2) and the end-of-file row (2, 2).
const Rows kWorkedRows = {{0, 0}, {2, 0}, {0, 2}, {2, 2}};

// Follows the order of operations expected of initialize(), so the result can be compared bit for
// bit. Both columns sum to 2, so one mean serves both. The squared distances are 8/9, 20/9 and
// 20/9; their sum, 16/3, over 3 rows gives 16/9.
double workedVariance() {
  const double mean = 2.0 * (1.0 / 3.0);  // a sum times the reciprocal: just below 2/3
  double total = 0.0;
  for (const auto& row : {std::vector<double>{0, 0}, {2, 0}, {0, 2}}) {
    for (double value : row) total += (value - mean) * (value - mean);
  }
  return total / 3.0;
}

// The starting means are the first rows in file order, the weights are all 1/k, and every
// component gets the same variance, taken over the used rows whatever k is.
TEST(Initialize, TheWorkedExampleValueForValue) {
  struct Case {
    int clusterCount;
    Rows means;
  };
  const Rows used = {{0, 0}, {2, 0}, {0, 2}};
  for (const Case& c : {Case{1, {{0, 0}}}, Case{2, {{0, 0}, {2, 0}}}, Case{3, used},
                        // As many components as rows read: the last mean is the final row.
                        Case{4, {{0, 0}, {2, 0}, {0, 2}, {2, 2}}}}) {
    SCOPED_TRACE(c.clusterCount);
    GaussianMixture model;
    setTraining(model, kWorkedRows);
    model.initialize(c.clusterCount);
    EXPECT_EQ(model.clusterCount, c.clusterCount);
    ASSERT_EQ(model.means.rowCount(), c.means.size());
    for (std::size_t m = 0; m < c.means.size(); ++m) {
      EXPECT_EQ(bits(model.means[m][0]), bits(c.means[m][0]));
      EXPECT_EQ(bits(model.means[m][1]), bits(c.means[m][1]));
    }
    const double weight = 1.0 / c.clusterCount;
    ASSERT_EQ(model.variances.size(), static_cast<std::size_t>(c.clusterCount));
    ASSERT_EQ(model.weights.size(), static_cast<std::size_t>(c.clusterCount));
    for (int k = 0; k < c.clusterCount; ++k) {
      // The bit comparison pins the order of rounding; the looser one below checks the helper
      // itself against the value worked out by hand.
      EXPECT_EQ(bits(model.variances[k]), bits(workedVariance()));
      EXPECT_NEAR(model.variances[k], 16.0 / 9.0, 1e-15);
      EXPECT_EQ(bits(model.weights[k]), bits(weight));
    }
  }
}

// The first three rows are those of the worked example. If the huge last row entered the mean or
// the variance, the result would be nowhere near 16/9.
TEST(Initialize, TheFinalRowTakesNoPart) {
  GaussianMixture model;
  setTraining(model, {{0, 0}, {2, 0}, {0, 2}, {1e9, -1e9}});
  model.initialize(2);
  EXPECT_EQ(bits(model.variances[0]), bits(workedVariance()));
}

// A count of zero or less is stored as given, not raised to 0, so later stages can meet a negative
// clusterCount.
TEST(Initialize, NoComponentsLeavesTheTablesEmpty) {
  for (int clusterCount : {0, -2}) {
    GaussianMixture model;
    setTraining(model, kWorkedRows);
    model.initialize(clusterCount);
    EXPECT_EQ(model.clusterCount, clusterCount);
    EXPECT_TRUE(model.means.empty());
    EXPECT_TRUE(model.variances.empty());
    EXPECT_TRUE(model.weights.empty());
  }
}

// The mean of a single row is that row, so each difference is exactly 0. The bit comparison also
// rules out -0.0 and a tiny rounding residue.
TEST(Initialize, OneUsedRowGivesAVarianceOfExactlyZero) {
  GaussianMixture model;
  setTraining(model, {{3.5, -1.25}, {3.5, -1.25}});
  model.initialize(1);
  EXPECT_EQ(bits(model.variances[0]), bits(0.0));
}

// The start is row 0, (0, 0). With one component each row belongs to it fully, so iteration 1
// moves the mean to (1, 1); iteration 2 finds (1, 1) again, and the change of 0 ends the fit.
TEST(Train, TwoRowsOneComponentConvergesInTwoIterations) {
  const Rows rows = {{0, 0}, {2, 2}, {2, 2}};
  GaussianMixture model;
  setTraining(model, rows);
  model.initialize(1);
  EXPECT_EQ(model.variances[0], 2.0);  // mean (1, 1), squared distances 2 and 2
  // Copied before train() changes the model, so that the direct fit and the model's own start from
  // the same values and must report the same iterations and change.
  RowTable means = copyOf(model.means);
  std::vector<double> variances = model.variances, weights = model.weights;
  RowTable responsibilities;
  const FitSummary summary =
      fitMixture(onePool(), model.trainRows, 2, means, variances, weights, responsibilities, 1e-6);
  EXPECT_EQ(summary.iterations, 2u);
  EXPECT_TRUE(summary.converged);
  EXPECT_EQ(bits(summary.change), bits(0.0));  // the means (1, 1) again

  model.train(onePool());
  // What the model file records of the fit.
  EXPECT_EQ(model.trainedIterations, 2u);
  EXPECT_EQ(bits(model.finalChange), bits(summary.change));
  EXPECT_NEAR(model.means[0][0], 1.0, 1e-12);
  EXPECT_NEAR(model.means[0][1], 1.0, 1e-12);
  EXPECT_NEAR(model.variances[0], 2.0, 1e-12);  // summed over both coordinates, not 1
  EXPECT_NEAR(model.weights[0], 1.0, 1e-12);
  // One row for each used row: the table has three rows, and the last gets no responsibilities.
  ASSERT_EQ(model.responsibilities.rowCount(), 2u);
  for (std::size_t j = 0; j < 2; ++j) {
    ASSERT_EQ(model.responsibilities[j].size(), 1u);
    EXPECT_NEAR(model.responsibilities[j][0], 1.0, 1e-12);
  }
}

TEST(Train, ConvergenceInTheFirstIterationKeepsTheStartingMeans) {
  // The rows' mean is (1, 1.000000000333...): within epsilon of the starting mean, row 0.
  GaussianMixture model;
  // Three used rows and the final one. From (1, 1) the squared distances are 0, 2 and about 2,
  // hence the variance near 4/3 expected below.
  setTraining(model, {{1, 1}, {0, 0}, {2, 2.000000001}, {2, 2.000000001}});
  model.initialize(1);
  RowTable means = copyOf(model.means);
  std::vector<double> variances = model.variances, weights = model.weights;
  RowTable responsibilities;
  const FitSummary summary =
      fitMixture(onePool(), model.trainRows, 3, means, variances, weights, responsibilities, 1e-6);
  EXPECT_EQ(summary.iterations, 1u);
  EXPECT_GT(summary.change, 0.0);
  EXPECT_LT(summary.change, 1e-6);
  model.train(onePool());
  EXPECT_EQ(model.trainedIterations, 1u);
  EXPECT_EQ(bits(model.finalChange), bits(summary.change));
  EXPECT_EQ(bits(model.means[0][0]), bits(1.0));
  // This coordinate tells the two outcomes apart: had the last update been stored, it would be
  // 1.000000000333 and not exactly 1.
  EXPECT_EQ(bits(model.means[0][1]), bits(1.0));
  EXPECT_NEAR(model.variances[0], 4.0 / 3.0, 1e-8);
  EXPECT_NEAR(model.weights[0], 1.0, 1e-12);
}

// With no means there is nothing to move, so the first iteration already counts as converged. The
// responsibilities still get one row for each used row, of width 0.
TEST(Train, NoComponentsRunsOneIterationOfEmptyRows) {
  for (int clusterCount : {0, -3}) {
    GaussianMixture model;
    setTraining(model, kWorkedRows);
    model.initialize(clusterCount);
    RowTable means = copyOf(model.means);
    std::vector<double> variances, weights;
    RowTable responsibilities;
    EXPECT_EQ(fitMixture(onePool(), model.trainRows, 3, means, variances, weights, responsibilities, 1e-6)
                  .iterations,
              1u);
    ASSERT_NO_THROW(model.train(onePool()));
    EXPECT_EQ(model.responsibilities.rowCount(), 3u);
    EXPECT_EQ(model.responsibilities.width(), 0u);
    EXPECT_TRUE(model.means.empty());
    EXPECT_TRUE(model.variances.empty());
    EXPECT_TRUE(model.weights.empty());
  }
}

TEST(Train, NeverReadsTheFinalRow) {
  Rows rows = {{0.5, 1}, {2, 0}, {0, 2.5}, {3, 3}, {-1, 0.25}, {0, 0}};
  // Captures `rows` by reference, so the second call fits the changed table. It gathers means,
  // variances, weights and responsibilities as bits, so a difference in the last place of any of
  // them fails the test.
  auto fitted = [&rows] {
    GaussianMixture model;
    setTraining(model, rows);
    model.initialize(2);
    model.train(onePool());
    std::vector<std::uint64_t> all;
    for (std::size_t c = 0; c < 2; ++c) {
      for (double v : model.means[c]) all.push_back(bits(v));
      all.push_back(bits(model.variances[c]));
      all.push_back(bits(model.weights[c]));
    }
    for (std::size_t j = 0; j < model.responsibilities.rowCount(); ++j) {
      for (double v : model.responsibilities[j]) all.push_back(bits(v));
    }
    return all;
  };
  const auto before = fitted();
  // The square of 1e300 overflows to infinity, so even one use of this row in a sum of squares
  // would show in the fit.
  rows.back() = {1e300, -7};
  EXPECT_EQ(fitted(), before);
}

TEST(Train, AFarRowTakesTheLogSpacePathAndTheFitStaysFinite) {
  GaussianMixture model;
  setTraining(model, {{0}, {0.5}, {10}, {10.5}, {1e4}, {1e4}});
  // The start is set by hand because initialize() would take its variance from all used rows,
  // about 1.6e7 here, and then nothing underflows. With variance 1 the row at 1e4 has exponents
  // near -5e7 for both components, and both densities become 0.
  model.clusterCount = 2;
  model.means = tableOf({{0}, {10}}, 1);
  model.variances = {1.0, 1.0};
  model.weights = {0.5, 0.5};
  ASSERT_NO_THROW(model.train(onePool()));
  for (int c = 0; c < 2; ++c) {
    EXPECT_TRUE(std::isfinite(model.means[c][0]));
    EXPECT_TRUE(std::isfinite(model.variances[c]) && model.variances[c] > 0.0);
    EXPECT_TRUE(std::isfinite(model.weights[c]));
  }
  for (std::size_t j = 0; j < model.responsibilities.rowCount(); ++j) {
    // Dividing two underflowed densities by their sum would give 0/0, so the far row, j = 4, is
    // the one that matters here.
    EXPECT_NEAR(model.responsibilities[j][0] + model.responsibilities[j][1], 1.0, 1e-12) << j;
  }
}

// The first two cases fail on the variance they start with; the third starts at 2500 and fails
// only as the fit shrinks it.
TEST(Train, FailsCleanlyWhenTheFitCannotGoOn) {
  struct Case {
    const char* what;
    Rows rows;
    int clusterCount;
  };
  for (const Case& c : {
           Case{"equal rows: starting variance 0", {{3, 3}, {3, 3}, {3, 3}}, 1},
           Case{"one used row: starting variance 0", {{1, 2}, {1, 2}}, 1},
           // Each component ends on rows that are all equal: its variance falls to 0.
           Case{"a component collapses", {{0}, {100}, {0}, {100}, {100}}, 2},
       }) {
    SCOPED_TRACE(c.what);
    GaussianMixture model;
    setTraining(model, c.rows);
    model.initialize(c.clusterCount);
    try {
      model.train(onePool());
      // Reached only if train() returns. An exception of another type passes the handler below and
      // fails the test too.
      ADD_FAILURE() << "training succeeded";
    } catch (const MixfitError& error) {
      EXPECT_EQ(error.exitStatus(), kExitDataError);
      EXPECT_NE(std::string(error.what()), "");
    }
  }
}

// Means 0 and 10 in one dimension, variance 1 each, equal weights.
void setTwoComponents(GaussianMixture& model) {
  // The dimension must be set before setTest(), which takes the test table's width from it.
  model.dimension = 1;
  model.clusterCount = 2;
  model.means = tableOf({{0}, {10}}, 1);
  model.variances = {1.0, 1.0};
  model.weights = {0.5, 0.5};
}

TEST(Classify, ScoresEveryUsedRowAndNotTheFinalOne) {
  GaussianMixture model;
  setTwoComponents(model);
  // 5 is halfway; 1000 is so far that both densities underflow; 1.7e308 squares to infinity.
  setTest(model, {{0}, {5}, {10}, {1000}, {-1000}, {1.7e308}, {3}},
          {"a", "b", "c", "d", "e", "f", "g"});
  const std::string stem = resultStem("classify");
  model.score(onePool()); mixfit::writeResults(model, stem);
  ASSERT_EQ(model.testPosteriors.rowCount(), 6u);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_NEAR(model.testPosteriors[j][0] + model.testPosteriors[j][1], 1.0, 1e-15) << j;
  }
  EXPECT_NEAR(model.testPosteriors[0][0], 1.0, 1e-10);
  // At 5 both squared distances are 25, so the two posteriors come from equal terms and must match
  // exactly.
  EXPECT_EQ(bits(model.testPosteriors[1][0]), bits(model.testPosteriors[1][1]));
  EXPECT_NEAR(model.testPosteriors[1][0], 0.5, 1e-15);
  EXPECT_NEAR(model.testPosteriors[2][1], 1.0, 1e-10);
  // Log space: exp(-9950) and exp(9950 - 9950).
  EXPECT_EQ(model.testPosteriors[3][0], 0.0);
  EXPECT_EQ(model.testPosteriors[3][1], 1.0);
  // The exponents at -1000 are -500000 and -510050. Relative to the larger they are 0 and -10050,
  // which give exactly 1 and 0.
  EXPECT_EQ(model.testPosteriors[4][0], 1.0);
  EXPECT_EQ(model.testPosteriors[4][1], 0.0);
  // Both squared distances are infinite, so no ratio exists and the result is a NaN. Its bits are
  // checked because the sign decides the text: this one, with the sign bit set, is written as
  // -1.#IND.
  EXPECT_EQ(bits(model.testPosteriors[5][0]), 0xFFF8000000000000u);
  EXPECT_EQ(bits(model.testPosteriors[5][1]), 0xFFF8000000000000u);
  // exp(-50) / (1 + exp(-50)) = 1.9287498e-22.
  EXPECT_EQ(readAll(stem + ".out"),
            "0 a 1 1.92875e-022 \n"
            "5 b 0.5 0.5 \n"
            "10 c 1.92875e-022 1 \n"
            "1000 d 0 1 \n"
            "-1000 e 1 0 \n"
            "1.7e+308 f -1.#IND -1.#IND \n");
  std::remove((stem + ".out").c_str());
}

TEST(Classify, FewRowsOrNoComponents) {
  struct Case {
    Rows rows;
    int clusterCount;
    std::size_t posteriorRows;
    const char* file;
  };
  // No rows gives a used count of -1 and one row gives 0; both must leave an empty file. With no
  // components a line ends after the label and its space.
  for (const Case& c : {Case{{}, 2, 0, ""}, Case{{{4}}, 2, 0, ""},
                        Case{{{4}, {6}, {6}}, 0, 2, "4 a \n6 b \n"},
                        Case{{{4}, {6}, {6}}, 1, 2, "4 a 1 \n6 b 1 \n"}}) {
    SCOPED_TRACE(c.rows.size());
    GaussianMixture model;
    model.dimension = 1;
    model.clusterCount = c.clusterCount;
    model.means = tableOf(Rows(static_cast<std::size_t>(std::max(c.clusterCount, 0)), {5.0}), 1);
    model.variances.assign(static_cast<std::size_t>(std::max(c.clusterCount, 0)), 1.0);
    model.weights.assign(static_cast<std::size_t>(std::max(c.clusterCount, 0)), 1.0);
    setTest(model, c.rows, {"a", "b", "b"});
    const std::string stem = resultStem("few_rows");
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the writer opens the file. It must be cut off even when there is nothing to write.
    std::ofstream(stem + ".out") << "an older and longer result file\n";
    model.score(onePool()); mixfit::writeResults(model, stem);
    EXPECT_EQ(model.testPosteriors.rowCount(), c.posteriorRows);
    for (std::size_t j = 0; j < model.testPosteriors.rowCount(); ++j) {
      EXPECT_EQ(model.testPosteriors[j].size(), static_cast<std::size_t>(c.clusterCount));
    }
    EXPECT_EQ(readAll(stem + ".out"), c.file);
    std::remove((stem + ".out").c_str());
  }
}

TEST(Classify, ACallReplacesThePosteriorsOfTheLast) {
  GaussianMixture model;
  setTwoComponents(model);
  setTest(model, {{1}, {2}, {3}, {3}}, {"a", "b", "c", "c"});
  const std::string stem = resultStem("twice");
  model.score(onePool()); mixfit::writeResults(model, stem);
  // One used row after three: posteriors that were appended would make four rows. At 9 the
  // exponents are -40.5 and -0.5, so the second component takes nearly everything.
  setTest(model, {{9}, {9}}, {"z", "z"});
  model.score(onePool()); mixfit::writeResults(model, stem);
  ASSERT_EQ(model.testPosteriors.rowCount(), 1u);
  EXPECT_NEAR(model.testPosteriors[0][1], 1.0, 1e-6);
  std::remove((stem + ".out").c_str());
}

// The posteriors are set by hand and score() is not called, so only the formatting is tested: six
// significant digits (123456.7 becomes 123457), exponents of three digits, the sign of -0 kept,
// and infinities as 1.#INF.
TEST(WriteResults, OneLinePerUsedRowEveryFieldFollowedByASpace) {
  struct Case {
    Rows rows;
    std::vector<std::string> labels;
    Rows posteriors;
    const char* file;
  };
  for (const Case& c : {
           Case{{{1.5, 2}, {0, 0}}, {"apple", "x"}, {{0.75, 0.25}}, "1.5 2 apple 0.75 0.25 \n"},
           Case{{{-0.25, 1e-7}, {1e-7, 1e-7}}, {"7", "7"}, {{1, 3.5e-12}},
                "-0.25 1e-007 7 1 3.5e-012 \n"},
           Case{{{3.14159265, -0.0}, {1e20, 123456.7}, {0, 0}}, {"p", "q", "q"},
                {{HUGE_VAL, -HUGE_VAL}, {2.0 / 3.0, 0.0001}},
                "3.14159 -0 p 1.#INF -1.#INF \n1e+020 123457 q 0.666667 0.0001 \n"},
       }) {
    GaussianMixture model;
    model.dimension = 2;
    model.clusterCount = 2;
    setTest(model, c.rows, c.labels);
    model.testPosteriors = tableOf(c.posteriors, 2);
    const std::string stem = resultStem("lines");
    // Longer than any expected text, so bytes left from the old file would show at the end.
    std::ofstream(stem + ".out") << std::string(1000, 'o');
    mixfit::writeResults(model, stem);
    EXPECT_EQ(readAll(stem + ".out"), c.file);
    std::remove((stem + ".out").c_str());
  }
}

TEST(WriteResults, AFileThatCannotBeCreatedIsAnError) {
  GaussianMixture model;
  model.dimension = 1;
  setTest(model, {{1}, {1}}, {"a", "a"});
  model.testPosteriors = tableOf({{}}, 0);
  try {
    // The folder does not exist and the writer must not create it.
    mixfit::writeResults(model, ::testing::TempDir() + "mixfit_no_such_directory/test.txt");
    ADD_FAILURE() << "the write succeeded";
  } catch (const MixfitError& error) {
    EXPECT_EQ(error.exitStatus(), kExitDataError);
    // The message must name the full path with the added ".out", so that the user sees which file
    // failed.
    EXPECT_NE(std::string(error.what()).find("mixfit_no_such_directory/test.txt.out"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace mixfit
