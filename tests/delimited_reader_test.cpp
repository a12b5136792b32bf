// The CSV and TSV reader: a table of files and what they read as (values, labels, header names)
// or the error they give, and the parallel reading against the one-thread reading.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "io/delimited_reader.hpp"
#include "io/number_syntax.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

// One input and what it must read as. With an empty `error` the reading must succeed and the lists
// are compared; otherwise only the message and the status count. The members with defaults come
// last, so that a row of the table can leave them out.
struct Case {
  const char* name;
  std::string bytes;
  DelimitedLayout layout;
  // Holds only the value columns, in the order the layout asks for: the columns c, a of a row with
  // a = 1 and c = 3 give 3, 1.
  std::vector<double> values;      // expected, record after record
  std::vector<std::string> labels;  // expected when the layout keeps labels
  std::vector<std::string> names;   // expected header names of the value columns
  std::string error = {};           // expected message; the reading then fails
  int status = kExitDataError;
  std::vector<double> weights = {};  // expected when the layout reads weights
};

// GoogleTest finds this function through the namespace of Case and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

DelimitedLayout csv() { return {}; }
DelimitedLayout tsv() {
  DelimitedLayout layout;
  layout.separator = '\t';
  return layout;
}
// This helper and those below take a layout by value and return the changed copy, so they can be
// nested within one table row without affecting other rows.
DelimitedLayout labelled(DelimitedLayout layout) {
  layout.keepLabels = true;
  return layout;
}
DelimitedLayout withHeader(DelimitedLayout layout, HeaderChoice header) {
  layout.header = header;
  return layout;
}
DelimitedLayout withColumns(DelimitedLayout layout, std::vector<std::string> columns) {
  layout.columns = std::move(columns);
  return layout;
}
// With `read` false the layout still names the weight column but keeps no weights, as for a test
// file: "a,w,k" with the row 1,2,x then gives the value 1 and the label x, and the 2 is dropped.
DelimitedLayout withWeights(DelimitedLayout layout, std::string column, bool read = true) {
  layout.weightColumn = std::move(column);
  layout.readWeights = read;
  return layout;
}
DelimitedLayout withLabel(DelimitedLayout layout, std::string label) {
  layout.labelColumn = std::move(label);
  return layout;
}

// The rows also fix how a header is recognised: one value field of the first line that is not a
// number is enough, as in "1,b", but the label does not count, so "1,2,x" read with labels is
// data. Each name becomes part of a test name, so it must be unique and hold only letters, digits
// or underscores.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"NoHeader", "1,2\n3,4\n", csv(), {1, 2, 3, 4}, {}, {}},
      {"NoFinalLineEnd", "1,2\n3,4", csv(), {1, 2, 3, 4}, {}, {}},
      {"HeaderDetected", "a,b\n1,2\n", csv(), {1, 2}, {}, {"a", "b"}},
      {"OneNameIsEnoughForAHeader", "1,b\n1,2\n", csv(), {1, 2}, {}, {"1", "b"}},
      {"HeaderForcedOn", "1,2\n3,4\n", withHeader(csv(), HeaderChoice::present), {3, 4}, {}, {"1", "2"}},
      {"HeaderForcedOff", "a,b\n1,2\n", withHeader(csv(), HeaderChoice::absent), {}, {}, {},
       "f:1: column 1: \"a\" is not a number"},
      {"CrLfAndByteOrderMark", "\xEF\xBB\xBFx,y\r\n1,2\r\n3,4\r\n", csv(), {1, 2, 3, 4}, {}, {"x", "y"}},
      {"QuotedNumbersAndNames", "\"a,1\",\"b\"\"\"\n\"1.5\",2\n", csv(), {1.5, 2}, {}, {"a,1", "b\""}},
      {"SpacesAroundNumbers", "1 , 2\n 3,4 \n", csv(), {1, 2, 3, 4}, {}, {}},
      {"ExactNumbers", "0.1,1e-320\n-2.5E+3,+7\n", csv(), {0.1, 1e-320, -2500, 7}, {}, {}},
      {"Tabs", "a\tb\n1\t2\n", tsv(), {1, 2}, {}, {"a", "b"}},
      {"TabSeparatedCommaIsText", "1,5\t2\n", withHeader(tsv(), HeaderChoice::absent), {}, {}, {}, "f:1: column 1: \"1,5\" is not a number"},
      {"LabelLastByDefault", "a,b,kind\n1,2,x\n3,4,\"y, z\"\n", labelled(csv()), {1, 2, 3, 4},
       {"x", "y, z"}, {"a", "b"}},
      {"LabelNotLookedAtForTheHeader", "1,2,x\n3,4,y\n", labelled(csv()), {1, 2, 3, 4}, {"x", "y"}, {}},
      {"LabelByName", "kind,a,b\nx,1,2\n", labelled(withLabel(csv(), "kind")), {1, 2}, {"x"}, {"a", "b"}},
      {"LabelByNumber", "x,1,2\n", labelled(withLabel(csv(), "1")), {1, 2}, {"x"}, {}},
      {"TrainingLeavesANamedLabelOut", "a,kind,b\n1,x,2\n", withLabel(csv(), "kind"), {1, 2}, {}, {"a", "b"}},
      {"TrainingWithoutThatName", "a,b\n1,2\n", withLabel(csv(), "kind"), {1, 2}, {}, {"a", "b"}},
      {"TrainingIgnoresALabelNumber", "1,2\n", withLabel(csv(), "2"), {1, 2}, {}, {}},
      {"ColumnsByNameInTheirOrder", "id,a,b,c\nq,1,2,3\n", withColumns(csv(), {"c", "a"}), {3, 1}, {},
       {"c", "a"}},
      {"ColumnsByNumber", "q,1,2\n", withColumns(csv(), {"3", "2"}), {2, 1}, {}, {}},
      {"PandasIndexRefused", ",a,b\n0,1,2\n", csv(), {}, {}, {},
       "f:1: the first column has no name, as pandas' to_csv() writes its index: write the file "
       "with index=False, or name the value columns with --columns"},
      {"PandasIndexLeftOutByColumns", ",a,b\n0,1,2\n", withColumns(csv(), {"a", "b"}), {1, 2}, {}, {"a", "b"}},
      {"EmptyField", "a,b\n1,\n", csv(), {}, {}, {}, "f:2: column 2 \"b\" is empty"},
      {"NotAvailable", "a,b\n1,2\nNA,4\n", csv(), {}, {}, {}, "f:3: column 1 \"a\": \"NA\" is not a number"},
      {"NotANumber", "1,2\n1,nan\n", csv(), {}, {}, {}, "f:2: column 2: \"nan\" is not a number"},
      {"Infinity", "1,2\n1,-inf\n", csv(), {}, {}, {}, "f:2: column 2: \"-inf\" is not a number"},
      {"TooLarge", "1,2\n1,1e999\n", csv(), {}, {}, {}, "f:2: column 2: \"1e999\" is too large for a double"},
      {"ExponentWithoutDigits", "1,2\n1e,2\n", csv(), {}, {}, {}, "f:2: column 1: \"1e\" is not a number"},
      {"LineBreakInQuotes", "a,b\n1,\"2\n3\"\n", csv(), {}, {}, {},
       "f:2: column 2 \"b\": a quoted field is not closed on its line (a line break inside quotes is "
       "not read)"},
      {"TextAfterClosingQuote", "1,\"2\"x\n", csv(), {}, {}, {},
       "f:1: column 2: a quoted field goes on after its closing quote"},
      {"FewerFields", "1,2\n3\n", csv(), {}, {}, {}, "f:2: the line holds 1 fields, the first line 2"},
      {"MoreFields", "1,2\n3,4,5\n", csv(), {}, {}, {}, "f:2: the line holds 3 fields, the first line 2"},
      {"EmptyLine", "1,2\n\n3,4\n", csv(), {}, {}, {}, "f:2: the line is empty"},
      {"OnlyALabel", "x\ny\n", labelled(csv()), {}, {}, {}, "f:1: the file has no value column, only its label"},
      {"UnknownName", "a,b\n1,2\n", withColumns(csv(), {"c"}), {}, {}, {}, "f: no column is named \"c\"",
       kExitUsageError},
      {"NumberOutOfRange", "1,2\n", withColumns(csv(), {"3"}), {}, {}, {},
       "f: there is no column 3: the file has 2 columns", kExitUsageError},
      {"NameWithoutHeader", "1,2\n", withHeader(withColumns(csv(), {"a"}), HeaderChoice::absent), {}, {}, {},
       "f: a column given by name needs the header line that --header no says the file lacks",
       kExitUsageError},
      {"LabelIsAValueToo", "a,b\n1,2\n", labelled(withColumns(csv(), {"a", "b"})), {}, {}, {},
       "f: column b is the label column; it cannot be a value column too", kExitUsageError},
      {"WeightsByName", "a,w,b\n1,2,3\n4,0.5,6\n", withWeights(csv(), "w"), {1, 3, 4, 6}, {}, {"a", "b"},
       "", kExitDataError, {2, 0.5}},
      {"WeightsByNumberWithoutHeader", "1,2,3\n", withWeights(csv(), "1"), {2, 3}, {}, {}, "",
       kExitDataError, {1}},
      {"TestFileLeavesTheWeightOut", "a,w,k\n1,2,x\n", labelled(withWeights(csv(), "w", false)), {1},
       {"x"}, {"a"}},
      {"NegativeWeight", "a,w\n1,-2\n", withWeights(csv(), "w"), {}, {}, {},
       "f:2: column 2 \"w\": \"-2\" is a negative weight"},
      {"EmptyWeight", "a,w\n1,\n", withWeights(csv(), "w"), {}, {}, {}, "f:2: column 2 \"w\" is empty"},
      {"NoWeightColumn", "a,b\n1,2\n", withWeights(csv(), "w"), {}, {}, {},
       "f: no column is named \"w\"", kExitUsageError},
      {"CarriageReturnAtTheEnd", "1,2\r\n3,4\r", csv(), {1, 2, 3, 4}, {}, {}},
      {"EmptyLastFieldAtTheEnd", "1,2\n3,", csv(), {}, {}, {}, "f:2: column 2 is empty"},
      {"LoneCarriageReturn", "1,2\r3,4\n", withHeader(csv(), HeaderChoice::absent), {}, {}, {},
       "f:1: column 2: \"2\\x0d3\" is not a number"},
      {"EmptyFile", "", csv(), {}, {}, {}},
      {"HeaderOnly", "a,b\n", csv(), {}, {}, {"a", "b"}},
  };
  return table;
}

class DelimitedCases : public ::testing::TestWithParam<Case> {};

TEST_P(DelimitedCases, ReadAsExpected) {
  // The content is passed as the file "f", which is why the expected messages begin with "f:" and,
  // where a single line is at fault, its number.
  const Case& c = GetParam();
  ThreadPool pool(1);
  if (!c.error.empty()) {
    try {
      (void)readDelimited(c.bytes, "f", c.layout, pool);
      // FAIL returns from the test at once, so a reading that wrongly succeeds cannot go on to the
      // return below as if it had passed.
      FAIL() << "no error";
    } catch (const MixfitError& error) {
      // Compares the whole message, not a part of it, so any change of wording in the reader must
      // be made in the table too.
      EXPECT_EQ(error.what(), c.error);
      EXPECT_EQ(error.exitStatus(), c.status);
    }
    return;
  }
  const DelimitedTable table = readDelimited(c.bytes, "f", c.layout, pool);
  // The sizes must match before the loop, which indexes both lists by the expected count.
  ASSERT_EQ(table.values.size(), c.values.size());
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    // The same doubles as the text reader's conversion, to the bit.
    EXPECT_EQ(std::memcmp(table.values.data() + i, &c.values[i], sizeof(double)), 0) << i;
  }
  // Skipped for the files without rows, EmptyFile and HeaderOnly, so the table does not fix the
  // width and row count of an empty result.
  if (!c.values.empty()) {
    EXPECT_EQ(table.rowCount * table.width, c.values.size());
  }
  ASSERT_EQ(table.labels.size(), c.labels.size());
  for (std::size_t j = 0; j < c.labels.size(); ++j) EXPECT_EQ(table.labels[j], c.labels[j]);
  // The names cover the value columns only, without label and weight, and the list must be empty
  // when the file has no header.
  EXPECT_EQ(table.valueNames, c.names);
  EXPECT_EQ(table.weights, c.weights);
}

// Uses the case name instead of an index, so a single row can be picked with a test filter, for
// example Table/DelimitedCases.EmptyField.
INSTANTIATE_TEST_SUITE_P(Table, DelimitedCases, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return std::string(param.param.name); });

// A content cut into parts (the threshold set low) and read by 5 workers, against one reading:
// the same values and labels, and the same first error (one early in the file, one late).
TEST(DelimitedParallel, TheSameAtEveryWorkerCount) {
  // A fixed seed makes the content, and so the places where it is cut, the same on each run.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> uniform(-1e3, 1e3);
  std::string bytes = "a,b,c,label\r\n";
  char text[64];
  // Adds whole lines until the content reaches 65536 bytes, so it ends with a complete line.
  while (bytes.size() < (std::size_t{1} << 16)) {
    for (int i = 0; i < 3; ++i) {
      // snprintf returns the length without the closing zero, which is the number of bytes to
      // append, the comma included.
      const int length = std::snprintf(text, sizeof text, "%.17g,", uniform(random));
      bytes.append(text, static_cast<std::size_t>(length));
    }
    // Writes a label such as "r""42", which reads as r"42: the doubled quote must be turned into
    // one by each worker. The number depends on the size so far, so labels put together in the
    // wrong order would be noticed.
    bytes += "\"r\"\"" + std::to_string(bytes.size() % 97) + "\"\r\n";
  }
  DelimitedLayout layout;
  layout.keepLabels = true;
  ThreadPool one(1), five(5);
  const DelimitedTable a = readDelimited(bytes, "f", layout, one);
  // The last argument is the size threshold. At 1, even this small content is cut into parts for
  // the five workers, while the reading above keeps the default and has one worker.
  const DelimitedTable b = readDelimited(bytes, "f", layout, five, 1);
  // memcmp below reads as many bytes from b as a holds, so the sizes must agree first.
  ASSERT_EQ(a.values.size(), b.values.size());
  EXPECT_EQ(std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)), 0);
  ASSERT_EQ(a.labels.size(), b.labels.size());
  for (std::size_t j = 0; j < a.labels.size(); ++j) EXPECT_EQ(a.labels[j], b.labels[j]);

  // One fault lies a third of the way in, the other close to the end. The second can be reported
  // with the right line number only if the lines of the parts before it are counted.
  for (const std::size_t at : {bytes.size() / 3, bytes.size() - 40}) {
    std::string broken = bytes;
    // Finds the last line feed at or before `at` and steps past it, which gives the first byte of
    // a line.
    const std::size_t lineStart = broken.rfind('\n', at) + 1;
    // Replaces one character, so the length and the line structure stay the same and only the
    // first field stops being a number.
    broken[lineStart] = 'Z';
    std::string first, second;
    try {
      (void)readDelimited(broken, "f", layout, one);
    } catch (const MixfitError& error) {
      first = error.what();
    }
    try {
      (void)readDelimited(broken, "f", layout, five, 1);
    } catch (const MixfitError& error) {
      second = error.what();
    }
    // Without this check, two readings that both missed the fault would leave two empty messages,
    // and the comparison below would pass.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
  }
}

}  // namespace
}  // namespace mixfit
