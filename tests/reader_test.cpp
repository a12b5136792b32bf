// The training and test file readers: bytes in, dimension, rows, labels and used rows out, or
// the error that names the file, the line and the token.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "io/chunk_scanner.hpp"
#include "io/data_files.hpp"
#include "io/parallel_reading.hpp"
#include "io/text_scanner.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

using Rows = std::vector<std::vector<double>>;

const std::string kReadMessage = "Error reading the input data file!\n\n";

// Swaps std::cout's buffer for a string buffer for the lifetime of the object.
class CoutCapture {
public:
  CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(previous_); }
  std::string text() const { return buffer_.str(); }

private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// A folder of its own for every test, removed with everything in it when the test ends, so
// that runs at the same time never share a file.
class ScratchFolder {
public:
  ScratchFolder() {
    std::string pattern = ::testing::TempDir() + "mixfit-reader-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot create a folder from " << pattern;
      return;
    }
    path_ = pattern;
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::string path(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string file = path(name);
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

private:
  std::string path_;
};

// An expected read: the rows of the table (the end-of-file row last) and, for test files, the
// labels; or the line and token of the error.
struct ReadCase {
  std::string name;
  std::string bytes;
  int dimension;  // training: what the reader fixes; test: what the training file fixed
  Rows rows;
  std::vector<std::string> labels;
  bool lastRowUnset = false;  // the end-of-file row of a file that holds no number
  int errorLine = 0;          // > 0: the read fails on this line
  std::string token;          // and names this token, when there is one
  int rowsHeld = -1;          // >= 0: a training file with too few rows, holding this many
};

ReadCase rowsCase(std::string name, std::string bytes, int dimension, Rows rows,
                  std::vector<std::string> labels = {}) {
  ReadCase c;
  c.name = std::move(name);
  c.bytes = std::move(bytes);
  c.dimension = dimension;
  c.rows = std::move(rows);
  c.labels = std::move(labels);
  return c;
}

// For test files, `dimension` is the one the training file fixed.
ReadCase errorCase(std::string name, std::string bytes, int line, std::string token = "",
                   int dimension = 2) {
  ReadCase c = rowsCase(std::move(name), std::move(bytes), dimension, {});
  c.errorLine = line;
  c.token = std::move(token);
  return c;
}

// A training file that reads well but holds fewer than the 2 rows a fit needs.
ReadCase fewRowsCase(std::string name, std::string bytes, int rowsHeld) {
  ReadCase c = rowsCase(std::move(name), std::move(bytes), 0, {});
  c.rowsHeld = rowsHeld;
  return c;
}

std::string twice(const std::string& line) { return line + line; }

std::string bitsText(double value) {
  std::ostringstream text;
  text << value << " (0x" << std::hex << std::bit_cast<std::uint64_t>(value) << ")";
  return text.str();
}

void expectRows(const Rows& expected, const RowTable& table, bool lastRowUnset) {
  ASSERT_EQ(table.rowCount(), expected.size());
  EXPECT_EQ(usedRowCount(table.rowCount()), static_cast<long long>(expected.size()) - 1);
  for (std::size_t j = 0; j < expected.size(); ++j) {
    ASSERT_EQ(table[j].size(), expected[j].size()) << "row " << j;
    if (lastRowUnset && j + 1 == expected.size()) continue;
    for (std::size_t i = 0; i < expected[j].size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(table[j][i]),
                std::bit_cast<std::uint64_t>(expected[j][i]))
          << "row " << j << " value " << i << ": expected " << bitsText(expected[j][i])
          << ", got " << bitsText(table[j][i]);
    }
  }
}

void expectError(const ReadCase& c, const std::string& path, const std::function<void()>& read) {
  try {
    read();
    ADD_FAILURE() << "the read succeeded";
  } catch (const MixfitError& error) {
    const std::string message = error.what();
    EXPECT_EQ(error.exitStatus(), kExitDataError) << message;
    EXPECT_NE(message.find(path + ":" + std::to_string(c.errorLine)), std::string::npos)
        << message;
    if (!c.token.empty()) {
      EXPECT_NE(message.find(c.token), std::string::npos) << message;
    }
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_LT(message.size(), path.size() + 200) << message;
  }
}

class TrainingReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TrainingReader, ReadsRowsOrNamesTheFault) {
  const ReadCase& c = GetParam();
  const ScratchFolder folder;
  const std::string path = folder.write("train.txt", c.bytes);
  GaussianMixture model;
  CoutCapture output;
  if (c.errorLine > 0) {
    expectError(c, path, [&] { mixfit::readTrainingFile(model, path); });
  } else if (c.rowsHeld >= 0) {
    try {
      mixfit::readTrainingFile(model, path);
      ADD_FAILURE() << "the read succeeded";
    } catch (const MixfitError& error) {
      EXPECT_EQ(error.exitStatus(), kExitDataError);
      EXPECT_EQ(std::string(error.what()), path + ": the fit needs at least 2 data rows, the file holds " +
                                               std::to_string(c.rowsHeld));
    }
    EXPECT_TRUE(model.trainRows.empty());
  } else {
    ASSERT_NO_THROW(mixfit::readTrainingFile(model, path));
    EXPECT_EQ(model.dimension, c.dimension);
    expectRows(c.rows, model.trainRows, c.lastRowUnset);
  }
  EXPECT_EQ(output.text(), "");
}

std::string countingLines(int first, int last) {
  std::string text;
  for (int j = first; j <= last; ++j) text += std::to_string(j) + "\n";
  return text;
}

std::vector<ReadCase> trainingCases() {
  const double minSub = std::numeric_limits<double>::denorm_min();
  std::vector<ReadCase> cases = {
      rowsCase("two_lines", "1 2 3\n4 5 6\n", 3, {{1, 2, 3}, {4, 5, 6}, {6, 6, 6}}),
      // The last record counts without a final line end.
      rowsCase("no_final_line_end", "1 2 3\n4 5 6", 3, {{1, 2, 3}, {4, 5, 6}, {6, 6, 6}}),
      // Fewer than 2 rows: the reader stops before it builds the end-of-file row.
      fewRowsCase("one_line_no_line_end", "1 2 3", 1),
      fewRowsCase("one_row", "1 2\n", 1),
      fewRowsCase("only_a_line_end", "\n", 0),
      fewRowsCase("empty", "", 0),
      fewRowsCase("first_line_of_spaces", std::string(1000000, ' '), 0),
      fewRowsCase("first_line_of_spaces_then_line_end", std::string(1000000, ' ') + "\n\n", 0),
      rowsCase("rows_across_lines", "1 2\n3 4 5 6\n", 2, {{1, 2}, {3, 4}, {5, 6}, {6, 6}}),
      rowsCase("trailing_spaces_count", "1 2 3 \n4 5 6 7 8\n", 4,
               {{1, 2, 3, 4}, {5, 6, 7, 8}, {8, 8, 8, 8}}),
      rowsCase("two_spaces_count_two", "1  2\n3 4 5 6\n", 3, {{1, 2, 3}, {4, 5, 6}, {6, 6, 6}}),
      rowsCase("tabs_do_not_count", "1\t2\t3\n4\n", 1, {{1}, {2}, {3}, {4}, {4}}),
      rowsCase("crlf", "1 2\r\n3 4\r\n", 2, {{1, 2}, {3, 4}, {4, 4}}),
      rowsCase("empty_lines_after", "1 2\n3 4\n\n\n \n", 2, {{1, 2}, {3, 4}, {4, 4}}),
      // Greedy numbers: each ends at the first character that cannot continue it.
      rowsCase("point_ends_a_number", "1.5.5\n", 1, {{1.5}, {0.5}, {0.5}}),
      rowsCase("sign_starts_a_number", "1-2\n", 1, {{1}, {-2}, {-2}}),
      rowsCase("point_then_exponent", twice("5. 5.e3\n"), 2, {{5, 5000}, {5, 5000}, {5000, 5000}}),
      rowsCase("forms", twice("+5 -0 .5 00012 1E2 1e+2 1e-2 7\n"), 8,
               {{5, -0.0, 0.5, 12, 100, 100, 0.01, 7},
                {5, -0.0, 0.5, 12, 100, 100, 0.01, 7},
                {7, 7, 7, 7, 7, 7, 7, 7}}),
      rowsCase("correct_rounding", twice("123456789012345678901234567890 0.1\n"), 2,
               {{123456789012345678901234567890.0, 0.1},
                {123456789012345678901234567890.0, 0.1},
                {0.1, 0.1}}),
      rowsCase("many_digits", twice("1" + std::string(400, '0') + "e-400 " + "0." +
                                        std::string(300, '0') + "1e301\n"),
               2, {{1, 1}, {1, 1}, {1, 1}}),
      // Underflow gives the nearest double, sign kept; the largest double still reads.
      rowsCase("underflow", twice("1e-400 -1e-400 3e-324 2.4e-324 1e-310 -1e-310\n"), 6,
               {{0.0, -0.0, minSub, 0.0, 1e-310, -1e-310},
                {0.0, -0.0, minSub, 0.0, 1e-310, -1e-310},
                {-1e-310, -1e-310, -1e-310, -1e-310, -1e-310, -1e-310}}),
      rowsCase("largest_double", twice("1.7976931348623158e308 -1.7976931348623157e308\n"), 2,
               {{DBL_MAX, -DBL_MAX}, {DBL_MAX, -DBL_MAX}, {-DBL_MAX, -DBL_MAX}}),
      errorCase("incomplete_last_row", "1 2 3\n4 5\n", 2),
      errorCase("incomplete_after_trailing_space", "1 2 3 \n4 5 6 \n", 2),
      errorCase("incomplete_no_line_end", "1 2\n3", 2),
      errorCase("word_after_number", "1 2abc\n", 1, "abc"),
      errorCase("word_on_line_two", "1 2\n3 x\n", 2, "x"),
      errorCase("hexadecimal", "1 2\n0x1A 3\n", 2, "x1A"),
      errorCase("exponent_without_digits", "2e 1\n", 1, "2e"),
      errorCase("exponent_sign_without_digits", "1 2e+\n", 1, "2e+"),
      errorCase("lone_point", "1 .\n", 1, "."),
      errorCase("lone_sign", "1 +\n", 1, "+"),
      errorCase("exponent_without_mantissa", ".e5 1\n", 1, ".e5"),
      errorCase("inf", "inf 1\n", 1, "inf"),
      errorCase("minus_infinity", "1 -infinity\n", 1, "-infinity"),
      errorCase("nan", "1 2\n3 4\nNaN 5\n", 3, "NaN"),
      errorCase("overflow", "1e309 1\n", 1, "1e309"),
      errorCase("negative_overflow", "1 2\n3 -1e400\n", 2, "-1e400"),
      errorCase("just_past_the_largest", "1.8e308 1\n", 1, "1.8e308"),
      errorCase("error_far_down", countingLines(1, 999) + "oops\n", 1000, "oops"),
  };
  // A first line of exactly 199 characters: read in full.
  std::string line199 = "1";
  while (line199.size() < 199) line199 += " 1";
  cases.push_back(rowsCase("first_line_199", twice(line199 + "\n"), 100,
                           Rows(3, std::vector<double>(100, 1.0))));
  // A token far too long to show whole.
  cases.push_back(errorCase("long_bad_token", "1 2\n3 " + std::string(10000, 'x') + "\n", 2, "xxxx"));
  return cases;
}

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, TrainingReader, ::testing::ValuesIn(trainingCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

class TestReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(TestReader, ReadsRecordsOrNamesTheFault) {
  const ReadCase& c = GetParam();
  const ScratchFolder folder;
  const std::string path = folder.write("test.txt", c.bytes);
  GaussianMixture model;
  model.dimension = c.dimension;
  CoutCapture output;
  if (c.errorLine > 0) {
    expectError(c, path, [&] { mixfit::readTestFile(model, path); });
  } else {
    ASSERT_NO_THROW(mixfit::readTestFile(model, path));
    expectRows(c.rows, model.testRows, c.lastRowUnset);
    ASSERT_EQ(model.testLabels.size(), c.labels.size());
    for (std::size_t j = 0; j < c.labels.size(); ++j) {
      EXPECT_EQ(model.testLabels[j], c.labels[j]) << "label " << j;
    }
  }
  EXPECT_EQ(output.text(), "");
}

std::vector<ReadCase> testCases() {
  const std::vector<std::string> abcc = {"a", "b", "c", "c"};
  const Rows threeRecords = {{1, 2}, {3, 4}, {5, 6}, {6, 6}};
  std::vector<ReadCase> cases = {
      rowsCase("three_lines", "1 2 a\n3 4 b\n5 6 c\n", 2, threeRecords, abcc),
      rowsCase("no_final_line_end", "1 2 a\n3 4 b\n5 6 c", 2, threeRecords, abcc),
      rowsCase("one_line", "1 2 a 3 4 b 5 6 c\n", 2, threeRecords, abcc),
      rowsCase("records_split", "1\n2 a 3\n4\tb\n5 6\nc\n", 2, threeRecords, abcc),
      rowsCase("crlf", "1 2 a\r\n3 4 b\r\n", 2, {{1, 2}, {3, 4}, {4, 4}}, {"a", "b", "b"}),
      rowsCase("numeric_label", "3 4 7\n", 2, {{3, 4}, {4, 4}}, {"7", "7"}),
      rowsCase("label_glued_to_number", "1 2abc\n", 2, {{1, 2}, {2, 2}}, {"abc", "abc"}),
      rowsCase("hexadecimal_is_zero_and_label", "0x1A\n", 1, {{0}, {0}}, {"x1A", "x1A"}),
      rowsCase("second_point", "1.5.5 lab\n", 2, {{1.5, 0.5}, {0.5, 0.5}}, {"lab", "lab"}),
      rowsCase("minus_starts_a_number", "1-2 lab\n", 2, {{1, -2}, {-2, -2}}, {"lab", "lab"}),
      rowsCase("plus_label", "+5+\n", 1, {{5}, {5}}, {"+", "+"}),
      rowsCase("point_then_exponent", "5. 5.e3 x\n", 2, {{5, 5000}, {5000, 5000}}, {"x", "x"}),
      rowsCase("negative_underflow", "-1e-400 neg\n", 1, {{-0.0}, {-0.0}}, {"neg", "neg"}),
      rowsCase("label_bytes_verbatim", "1 \xc3\xbcn\xc3\xaf,b;c\"d'\\e\n2 #\x01\n", 1,
               {{1}, {2}, {2}}, {"\xc3\xbcn\xc3\xaf,b;c\"d'\\e", "#\x01", "#\x01"}),
      errorCase("last_record_lacks_label", "1 2 a\n3 4 b\n5 6\n", 3),
      errorCase("last_record_lacks_numbers", "1 2 a\n3\n", 2),
      errorCase("last_record_lacks_label_at_end", "1 2 a\n3 4", 2),
      errorCase("exponent_does_not_complete", "1 2east\n", 1, "2east"),
      errorCase("exponent_at_end_of_file", "1 2e", 1, "2e"),
      errorCase("exponent_sign_only", "2e+ x\n", 1, "2e+", 1),
      errorCase("lone_point", ". x\n", 1, ".", 1),
      errorCase("lone_sign", "+ x\n", 1, "+", 1),
      errorCase("exponent_without_mantissa", ".e5 x\n", 1, ".e5", 1),
      errorCase("inf", "inf x\n", 1, "inf", 1),
      errorCase("nan", "1 a\nnan x\n", 2, "nan", 1),
      errorCase("word_for_number", "1 2 a\n3 x b\n", 2, "x"),
      errorCase("overflow", "1 2 a\n1e400 2 b\n", 2, "1e400"),
      // A label missing in the middle: the next record's label lands where a number belongs.
      errorCase("label_missing_mid_file", "1 2\n3 4 b\n", 2, "b"),
  };
  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"empty", ""}, {"whitespace", "  \n\t \r\n\n"}}) {
    ReadCase c = rowsCase(name, bytes, 2, {{0, 0}}, {""});
    c.lastRowUnset = true;
    cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, TestReader, ::testing::ValuesIn(testCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

// Files larger than the reader's blocks, with numbers and labels across the block boundaries,
// a label longer than a block, and a first line far longer than 199 characters.
TEST(LargeFiles, ReadWhole) {
  const ScratchFolder folder;
  CoutCapture output;
  {
    GaussianMixture model;
    mixfit::readTrainingFile(model, folder.write("train_large", countingLines(0, 200000)));
    ASSERT_EQ(model.trainRows.rowCount(), 200002u);
    for (std::size_t j = 0; j <= 200000; ++j) {
      ASSERT_EQ(model.trainRows[j][0], static_cast<double>(j)) << j;
    }
    EXPECT_EQ(model.trainRows[200001][0], 200000.0);
  }
  {
    std::string first, second;
    for (int i = 0; i < 300; ++i) {
      first += (i ? " " : "") + std::to_string(i);
      second += (i ? " " : "") + std::to_string(1000 + i);
    }
    GaussianMixture model;
    mixfit::readTrainingFile(model, folder.write("train_long_line", first + "\n" + second + "\n"));
    EXPECT_EQ(model.dimension, 300);
    ASSERT_EQ(model.trainRows.rowCount(), 3u);
    for (std::size_t i = 0; i < 300; ++i) {
      EXPECT_EQ(model.trainRows[0][i], static_cast<double>(i));
      EXPECT_EQ(model.trainRows[1][i], static_cast<double>(1000 + i));
      EXPECT_EQ(model.trainRows[2][i], 1299.0);
    }
  }
  {
    const std::string longLabel(3 << 20, 'L');
    GaussianMixture model;
    model.dimension = 1;
    mixfit::readTestFile(model, folder.write("test_long_label", "1 " + longLabel + "\n2.5 b\n"));
    ASSERT_EQ(model.testLabels.size(), 3u);
    EXPECT_EQ(model.testLabels[0], longLabel);
    EXPECT_EQ(model.testLabels[1], "b");
    EXPECT_EQ(model.testLabels[2], "b");
    ASSERT_EQ(model.testRows.rowCount(), 3u);
    EXPECT_EQ(model.testRows[1][0], 2.5);
  }
  EXPECT_EQ(output.text(), "");
}

// A path that cannot be opened, or opens but cannot be read: the read message, twice for the
// training file (it is looked at twice), once for the test file; nothing is kept.
TEST(UnreadableFiles, PrintTheReadMessageAndKeepNothing) {
  const ScratchFolder folder;
  const std::string directory = folder.path("directory");
  ::mkdir(directory.c_str(), 0755);
  for (const std::string& path : {directory, folder.path("missing")}) {
    SCOPED_TRACE(path);
    GaussianMixture model;
    {
      CoutCapture output;
      ASSERT_NO_THROW(mixfit::readTrainingFile(model, path));
      EXPECT_EQ(output.text(), kReadMessage + kReadMessage);
    }
    EXPECT_EQ(model.dimension, 0);
    EXPECT_TRUE(model.trainRows.empty());
    model.dimension = 2;
    {
      CoutCapture output;
      ASSERT_NO_THROW(mixfit::readTestFile(model, path));
      EXPECT_EQ(output.text(), kReadMessage);
    }
    EXPECT_TRUE(model.testRows.empty());
    EXPECT_TRUE(model.testLabels.empty());
  }
}

}  // namespace
}  // namespace mixfit

namespace mixfit {
namespace {

// What a read of a training file gives: the dimension and every value's bits, or the error; and
// what it found in the first line, for the warnings.
struct TrainingRead {
  std::string error;  // "unreadable", or the MixfitError's message; empty when the read succeeded
  std::int32_t dimension = 0;
  std::vector<std::uint64_t> bits;
  std::uint64_t spaces = 0, lineFeedAt = 0;
  bool tab = false, doubleSpace = false, leadingSpace = false, trailingSpace = false;
  bool operator==(const TrainingRead&) const = default;

  void keepFirstLine(const FirstLine& line) {
    spaces = line.spaces;
    lineFeedAt = line.lineFeedAt;
    tab = line.tab;
    doubleSpace = line.doubleSpace;
    leadingSpace = line.leadingSpace;
    trailingSpace = line.trailingSpace();
  }
};

TrainingRead readSequentially(const std::string& path) {
  TrainingRead read;
  GaussianMixture model;
  CoutCapture output;
  TrainingFileFacts facts;
  try {
    mixfit::readTrainingFile(model, path, &facts);
  } catch (const MixfitError& error) {
    read.error = error.what();
  }
  if (!output.text().empty()) read.error = "unreadable";
  read.keepFirstLine(facts.firstLine);
  read.dimension = model.dimension;
  for (std::size_t j = 0; j < model.trainRows.rowCount(); ++j) {
    for (double value : model.trainRows[j]) read.bits.push_back(std::bit_cast<std::uint64_t>(value));
  }
  return read;
}

TrainingRead readInParallel(const std::string& path, ThreadPool& pool, std::size_t parts) {
  TrainingRead read;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  RowTable rows;
  FirstLine firstLine;
  try {
    EXPECT_TRUE(readTrainingRowsInParallel(descriptor, path, pool, rows, read.dimension, firstLine,
                                           parts, 1));
  } catch (const MixfitError& error) {
    read.error = error.what();
  } catch (const InputUnreadable&) {
    read.error = "unreadable";
  }
  ::close(descriptor);
  read.keepFirstLine(firstLine);
  for (std::size_t j = 0; j < rows.rowCount(); ++j) {
    for (double value : rows[j]) read.bits.push_back(std::bit_cast<std::uint64_t>(value));
  }
  return read;
}

std::string describe(const TrainingRead& read) {
  return read.error.empty() ? "dimension " + std::to_string(read.dimension) + ", " +
                                  std::to_string(read.bits.size()) + " values"
                            : read.error;
}
void PrintTo(const TrainingRead& read, std::ostream* out) { *out << describe(read); }

// Text that the grammar finds hard: numbers of every form, runs holding several numbers,
// tokens that are not numbers, too large and too small numbers, long tokens, and whitespace of
// every kind. `faults` is the chance of a bad token in each place.
std::string hardText(std::mt19937_64& random, std::size_t tokens, double faults) {
  static const std::vector<std::string> good = {
      "0", "-0", "+5", "1.5", ".5", "5.", "1e5", "1E-5", "-2.5e+3", "00012", "1-2", "1.5.5",
      "3e-324", "1e-400", "-1e-400", "1.7976931348623157e308", "0.1000000000000000055511151231257827",
      "123456789012345678901234567890", std::string(300, '7'), "0." + std::string(400, '0') + "1"};
  static const std::vector<std::string> bad = {"x", "2abc", "1e", "2e+", ".", "+", "inf", "nan",
                                               "1e309", "-1e400", "0x1A", std::string(70, 'q')};
  static const std::vector<std::string> spaces = {" ", " ", " ", "\n", "\t", "\r\n", "  ", "\n\n",
                                                  "\v", "\f"};
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::string text;
  for (std::size_t t = 0; t < tokens; ++t) {
    const auto& pool = chance(random) < faults ? bad : good;
    text += pool[random() % pool.size()];
    text += spaces[random() % spaces.size()];
  }
  return text;
}

// The parallel reader against the sequential one, on the same bytes, cut into 1 to 9 ranges at
// every kind of place: the same dimension and bits, or the same message.
TEST(ParallelTrainingReader, MatchesTheSequentialReader) {
  const ScratchFolder folder;
  ThreadPool pool(3);
  std::vector<std::pair<std::string, std::string>> files;
  for (const ReadCase& c : trainingCases()) files.emplace_back(c.name, c.bytes);
  std::mt19937_64 random(20261222);
  for (int i = 0; i < 150; ++i) {
    std::string first = "1 2 3\n";
    if (i % 5 == 1) first = "";
    if (i % 5 == 2) first = "1  2 \n";
    if (i % 5 == 3) first = "1\t2\n";
    const double faults = i % 3 == 0 ? 0.0 : 0.02;
    files.emplace_back("random" + std::to_string(i),
                       first + hardText(random, 1 + random() % 300, faults));
  }
  // Rows of a proper file, and the same with the last row incomplete.
  std::string proper;
  for (int j = 0; j < 2000; ++j) proper += std::to_string(j) + " " + std::to_string(j * 0.25) + "\n";
  files.emplace_back("proper", proper);
  files.emplace_back("proper_incomplete", proper + "7\n");
  files.emplace_back("proper_too_large_late", proper + "1 1e999\n" + proper + "x y\n");
  files.emplace_back("spaces_only", std::string(5000, ' '));

  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    if (bytes.empty()) continue;  // nothing to cut: always read sequentially
    const std::string path = folder.write(name, bytes);
    const TrainingRead expected = readSequentially(path);
    for (std::size_t parts : {1, 2, 3, 4, 7, 9}) {
      const TrainingRead read = readInParallel(path, pool, parts);
      EXPECT_EQ(read, expected) << "in " << parts << " parts";
    }
  }
}

// Cut points inside tokens, at their first and last bytes and in whitespace: every cut of a
// small file into two and three ranges.
TEST(ParallelTrainingReader, EveryCutPoint) {
  const ScratchFolder folder;
  ThreadPool pool(2);
  for (const std::string& bytes :
       {std::string("1 2\n3.5 -4e2\n1-2 5.\n"), std::string("1 2\n3.5 -4e2\n+7 5.\n\n"),
        std::string("1 2\r\n3 4\r\n5 6"), std::string("1 2\n3 4\n5 x\n"),
        std::string("12 34\n56 1e999\n"), std::string("1 2 3\n4 5\n")}) {
    const std::string path = folder.write("cut", bytes);
    const TrainingRead expected = readSequentially(path);
    for (std::size_t parts = 2; parts <= bytes.size(); ++parts) {
      const TrainingRead read = readInParallel(path, pool, parts);
      EXPECT_EQ(read, expected) << bytes << " in " << parts << " parts";
    }
  }
}

// Through the model: a file of a few megabytes is read by the run's threads, with the result of
// one thread, also when it is malformed far from its start.
TEST(ParallelTrainingReader, TheRunsThreadsReadLargeFiles) {
  const ScratchFolder folder;
  std::string rows;
  for (int j = 0; j < 150000; ++j) {
    rows += std::to_string(j * 0.001) + " " + std::to_string(-j) + " " + std::to_string(j % 7) + "\n";
  }
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"large", rows}, {"large_bad_token", rows + "1 2 3e\n" + rows},
           {"large_incomplete", rows + "1 2\n"}, {"large_too_large", rows + "1 2 -1e999\n"}}) {
    SCOPED_TRACE(name);
    const std::string path = folder.write(name, bytes);
    ASSERT_GE(bytes.size(), kParallelReadMinimumBytes);
    const TrainingRead expected = readSequentially(path);
    GaussianMixture model;
    ThreadPool pool(4);
    TrainingRead read;
    TrainingFileFacts facts;
    try {
      mixfit::readTrainingFile(model, path, pool, &facts);
    } catch (const MixfitError& error) {
      read.error = error.what();
    }
    read.keepFirstLine(facts.firstLine);
    read.dimension = model.dimension;
    for (std::size_t j = 0; j < model.trainRows.rowCount(); ++j) {
      for (double value : model.trainRows[j]) read.bits.push_back(std::bit_cast<std::uint64_t>(value));
    }
    EXPECT_EQ(read, expected);
  }
}

// The first line's facts, as the warnings use them: the same whether the bytes come at once, or
// in two pieces cut anywhere, or from the file through readFirstLine and through the reader.
TEST(FirstLineFacts, TableOfLines) {
  struct Case {
    std::string bytes;
    std::uint64_t spaces;
    bool tab, doubleSpace, leading, trailing;
    std::uint64_t lineFeedAt;
  };
  const std::vector<Case> cases = {
      {"1 2 3\n4 5 6\n", 2, false, false, false, false, 5},
      {"1\t2\n", 0, true, false, false, false, 3},
      {"1  2\n", 2, false, true, false, false, 4},
      {" 1 2\n", 2, false, false, true, false, 4},
      {"1 2 \n", 2, false, false, false, true, 4},
      {"1 2 \r\n", 2, false, false, false, true, 5},
      {"1 \r 2\r\n", 2, false, true, false, false, 6},
      {"\r 1\n", 1, false, false, true, false, 3},
      {"1 2 3", 2, false, false, false, false, kNoOffset},
      {"1 2 ", 2, false, false, false, true, kNoOffset},
      {"", 0, false, false, false, false, kNoOffset},
      {"\n  \n", 0, false, false, false, false, 0},
      {"1 x  \t\n2 3\n", 3, true, true, false, false, 6},
  };
  const ScratchFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto expectFacts = [&](const FirstLine& line) {
      EXPECT_EQ(line.spaces, c.spaces);
      EXPECT_EQ(line.rowLength(), c.spaces + 1);
      EXPECT_EQ(line.tab, c.tab);
      EXPECT_EQ(line.doubleSpace, c.doubleSpace);
      EXPECT_EQ(line.leadingSpace, c.leading);
      EXPECT_EQ(line.trailingSpace(), c.trailing);
      EXPECT_EQ(line.lineFeedAt, c.lineFeedAt);
      EXPECT_EQ(line.hasStrayBlanks(), c.tab || c.doubleSpace || c.leading || c.trailing);
    };
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      FirstLine line;
      line.take(c.bytes.data(), c.bytes.data() + cut, 0);
      line.take(c.bytes.data() + cut, c.bytes.data() + c.bytes.size(), cut);
      expectFacts(line);
    }
    const std::string path = folder.write("first_line", c.bytes);
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    expectFacts(readFirstLine(descriptor));
    ::close(descriptor);
    // The reader's own facts, also when a fault in the first line stops it there.
    GaussianMixture model;
    TrainingFileFacts facts;
    CoutCapture output;
    try {
      mixfit::readTrainingFile(model, path, &facts);
    } catch (const MixfitError&) {
    }
    EXPECT_TRUE(facts.regular);
    EXPECT_FALSE(facts.failure.failed);
    expectFacts(facts.firstLine);
  }
}

// Why a file could not be read comes from the open or the read that failed.
TEST(TrainingReader, TellsWhyAFileCannotBeRead) {
  const ScratchFolder folder;
  GaussianMixture model;
  CoutCapture output;
  TrainingFileFacts facts;
  mixfit::readTrainingFile(model, folder.path("missing"), &facts);
  EXPECT_TRUE(facts.failure.failed);
  EXPECT_FALSE(facts.failure.opened);
  EXPECT_EQ(facts.failure.error, ENOENT);
  std::filesystem::create_directory(folder.path("folder"));
  mixfit::readTrainingFile(model, folder.path("folder"), &facts);
  EXPECT_TRUE(facts.failure.failed);
  EXPECT_TRUE(facts.failure.opened);
  EXPECT_EQ(facts.failure.error, EISDIR);
  ReadFailure failure;
  mixfit::readTestFile(model, folder.path("folder"), &failure);
  EXPECT_TRUE(failure.failed && failure.opened);
  EXPECT_EQ(failure.error, EISDIR);
}

// The chunk scanner's own contract: ranges anywhere, every number taken once, line feeds and
// first-line spaces counted once.
TEST(ChunkScanner, RangesAnywhereTakeEveryNumberOnce) {
  const ScratchFolder folder;
  const std::string bytes = "1 2  3\n4.5 1-2\n\n0." + std::string(3000, '5') + " 6\n7 8";
  const std::string path = folder.write("chunks", bytes);
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ChunkScan whole = scanChunk(descriptor, 0, kNoOffset, ChunkPass::count);
  EXPECT_EQ(whole.numberCount, 10u);
  EXPECT_EQ(whole.lineFeeds, 4u);
  const FirstLine firstLine = readFirstLine(descriptor);
  EXPECT_EQ(firstLine.spaces, 3u);
  EXPECT_EQ(firstLine.lineFeedAt, 6u);
  EXPECT_TRUE(firstLine.doubleSpace);
  EXPECT_FALSE(firstLine.tab || firstLine.leadingSpace || firstLine.trailingSpace());
  for (std::uint64_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    DoubleBuffer values;
    const ChunkScan left = appendChunk(descriptor, 0, cut, values);
    const ChunkScan right = appendChunk(descriptor, cut, bytes.size(), values);
    EXPECT_EQ(left.numberCount + right.numberCount, 10u);
    EXPECT_EQ(left.lineFeeds + right.lineFeeds, 4u);
    ASSERT_EQ(values.size(), 10u);
    EXPECT_EQ(values[2], 3.0);
    EXPECT_EQ(values[4], 1.0);
    EXPECT_EQ(values[5], -2.0);
    EXPECT_EQ(values[9], 8.0);
    const ChunkScan located = locateNumber(descriptor, 0, kNoOffset, 8);
    EXPECT_EQ(located.locatedLineFeeds, 4u);
  }
  ::close(descriptor);
}

}  // namespace
}  // namespace mixfit

namespace mixfit {
namespace {

// A word where a number is expected, right after a line that held only a record's numbers,
// most likely follows a record that lacks its label; the message says so only then.
TEST(TestReaderMessages, HintAtARecordThatMayLackItsLabel) {
  struct Case {
    const char* bytes;
    std::int32_t dimension;
    const char* message;  // after "<path>:"
  };
  const Case cases[] = {
      {"1 2 a\n3 4 b\n1 2\n3 4 west\n5 6 c\n", 2,
       "4: \"west\" is not a number; the record before, on line 3, may lack its label"},
      {"1 a\n2\n3 west\n", 1,
       "3: \"west\" is not a number; the record before, on line 2, may lack its label"},
      {"1 2\n3 4 west\n", 2,
       "2: \"west\" is not a number; the record before, on line 1, may lack its label"},
      // The line before holds a label too, or more than the numbers: no hint.
      {"1 2 a\n3 4 b\nwest 1 2 c\n", 2, "3: \"west\" is not a number"},
      {"1 2 a\n3 x 4 b\n", 2, "2: \"x\" is not a number"},
      // Numbers of the record before split over two lines: no hint.
      {"1\n2\n3 4 west\n", 2, "3: \"west\" is not a number"},
      // The failure on a later line than the label: no hint.
      {"1 2\n3\n4 west\n", 2, "3: \"west\" is not a number"},
  };
  for (const Case& c : cases) {
    const ScratchFolder folder;
    const std::string path = folder.write("test.txt", c.bytes);
    GaussianMixture model;
    model.dimension = c.dimension;
    try {
      readTestFile(model, path);
      ADD_FAILURE() << c.bytes << ": the read succeeded";
    } catch (const MixfitError& error) {
      EXPECT_EQ(std::string(error.what()), path + ":" + c.message) << c.bytes;
      EXPECT_EQ(error.exitStatus(), kExitDataError);
    }
  }
}

}  // namespace
}  // namespace mixfit
