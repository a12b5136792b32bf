// The data options through the built program: CSV and TSV input that fits to the same bits as the
// text files, the scored output as CSV, TSV and JSON lines, --output (standard output among
// them), --no-labels, and the refusals.

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_folder.hpp"

namespace {

namespace fs = std::filesystem;
using mixfit::testing::File;
using mixfit::testing::readAll;
using mixfit::testing::RunOutcome;
using mixfit::testing::runIn;
using mixfit::testing::writeFiles;

// Owns a unique temporary folder for one test. The program runs in its "run" subfolder, so
// relative file names in the arguments and messages stay short and fixed, and the destructor
// removes everything.
class Folder {
public:
  explicit Folder(const std::string& name) {
    std::string pattern = ::testing::TempDir() + "mixfit_formats_" + name + "_XXXXXX";
    // A constructor cannot use the fatal ASSERT macros, which return from the function, so a
    // failure is thrown instead.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(pattern);
    base_ = pattern;
    fs::create_directories(base_ / "run");
  }
  ~Folder() { fs::remove_all(base_); }
  fs::path path() const { return base_ / "run"; }
  // The thread count reaches the program through its environment, not its arguments, so a test can
  // repeat one command line with another count and compare the results.
  RunOutcome run(const std::vector<std::string>& arguments, const std::string& threads = "1") const {
    std::vector<std::string> command = {MIXFIT_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runIn(path(), command, {"MIXFIT_THREADS=" + threads}, 120);
  }
  // Returns no value for a missing file, which keeps it apart from an empty one. The tests use
  // this to check that a result was not written.
  std::optional<std::string> read(const std::string& name) const {
    if (!fs::exists(path() / name)) return std::nullopt;
    return readAll(path() / name);
  }

private:
  fs::path base_;
};

// Builds one complete gzip member in memory. Adding 16 to the window bits selects the gzip
// wrapper, and the output size from deflateBound lets a single Z_FINISH call reach the end of the
// stream.
std::string gzipped(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// One call writes one complete frame. The size it returns replaces the worst-case length, so no
// padding follows the frame.
std::string zstdCompressed(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// Rows of two clusters in two values, at 17 significant digits, as text lines and as CSV lines
// (`labels`: a label word after the values).
struct Data {
  std::string text, csv;
};
// The same seed gives the same numbers on each run. Even rows lie around 0 and are labelled "low",
// odd rows lie around 6 and are labelled "high", so two components have clearly separate groups to
// find.
Data makeData(std::size_t rows, unsigned seed, bool labels) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Data data;
  // The header brings two hard cases into each CSV file: a quoted name with the separator inside
  // it, and line ends of two characters.
  data.csv = labels ? "width,\"height, cm\",kind\r\n" : "width,\"height, cm\"\r\n";
  char text[96];
  for (std::size_t j = 0; j < rows; ++j) {
    const double shift = j % 2 == 0 ? 0.0 : 6.0;
    const double a = shift + normal(random), b = shift + normal(random);
    // Seventeen significant digits are enough to read a double back exactly. Both forms print the
    // same a and b, so a difference in the fit cannot come from the rounding of the input.
    std::snprintf(text, sizeof text, "%.17g %.17g", a, b);
    data.text += text;
    std::snprintf(text, sizeof text, "%.17g,%.17g", a, b);
    data.csv += text;
    if (labels) {
      data.text += j % 2 == 0 ? " low" : " high";
      data.csv += j % 2 == 0 ? ",low" : ",high";
    }
    data.text += '\n';
    data.csv += "\r\n";
  }
  return data;
}

// The line end after the last line adds no empty entry, so the size of the result is the number of
// lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DataFormats, CsvAndTsvFitToTheBitsOfTheTextFiles) {
  Folder folder("same_bits");
  const Data training = makeData(300, 3, false), test = makeData(40, 4, true);
  std::string tsvTraining = training.csv, tsvTest = test.csv;
  // The swap also reaches the comma inside the quoted name, which becomes a tab between quotes.
  // The header still has the right number of columns because a separator inside quotes does not
  // split a field.
  for (std::string* tsv : {&tsvTraining, &tsvTest}) {
    for (char& ch : *tsv) {
      if (ch == ',') ch = '\t';
    }
  }
  // The quoted name holds a comma, which a tab-separated header keeps as text.
  writeFiles(folder.path(), {{"train.txt", training.text}, {"test.txt", test.text},
                             {"train.csv", training.csv}, {"test.csv", test.csv},
                             {"train.tsv", tsvTraining}, {"test.tsv", tsvTest}});
  // The text run supplies the reference. Without --output, the result is named after the test file
  // with ".out" added, so each format writes a file of its own.
  ASSERT_EQ(folder.run({"train.txt", "test.txt", "2"}).status, 0);
  const std::optional<std::string> expected = folder.read("test.txt.out");
  // Stops here if the reference is missing or empty. Otherwise two missing results would compare
  // equal and the checks below would pass without testing anything.
  ASSERT_TRUE(expected && !expected->empty());
  // The CSV and TSV runs repeat with three threads against the reference made with one, so the
  // bytes must not depend on the thread count.
  for (const char* threads : {"1", "3"}) {
    RunOutcome csv = folder.run({"--format", "csv", "train.csv", "test.csv", "2"}, threads);
    EXPECT_EQ(csv.status, 0) << csv.output;
    EXPECT_EQ(csv.output, "");
    EXPECT_EQ(folder.read("test.csv.out"), expected);
    RunOutcome tsv = folder.run({"--format=tsv", "train.tsv", "test.tsv", "2"}, threads);
    EXPECT_EQ(tsv.status, 0) << tsv.output;
    EXPECT_EQ(folder.read("test.tsv.out"), expected);
  }
}

TEST(DataFormats, ScoredOutputAsCsvTsvAndJsonLines) {
  Folder folder("scored");
  const Data training = makeData(200, 5, false), test = makeData(30, 6, true);
  writeFiles(folder.path(), {{"train.csv", training.csv}, {"test.csv", test.csv}});
  ASSERT_EQ(folder.run({"--format", "csv", "--output-format", "csv", "--output", "scored.csv",
                        "train.csv", "test.csv", "2"})
                .status,
            0);
  // --output replaces the default result name and does not add a second file.
  EXPECT_FALSE(folder.read("test.csv.out"));
  const std::vector<std::string> csv = linesOf(*folder.read("scored.csv"));
  // Thirty test records and one header line.
  ASSERT_EQ(csv.size(), 31u);
  // The value columns keep their names from the input, and the one with a comma is quoted again.
  // The label column was called "kind" in the input but is "label" here.
  EXPECT_EQ(csv[0], "width,\"height, cm\",label,component,p0,p1,log_density");

  ASSERT_EQ(folder.run({"--format", "csv", "--output-format", "jsonl", "--output", "scored.jsonl",
                        "train.csv", "test.csv", "2"})
                .status,
            0);
  const std::vector<std::string> json = linesOf(*folder.read("scored.jsonl"));
  // JSON lines have no header, as each record carries its own names: 30 lines for 30 records.
  ASSERT_EQ(json.size(), 30u);
  for (std::size_t j = 0; j < json.size(); ++j) {
    const nlohmann::json record = nlohmann::json::parse(json[j]);
    // Seven members: two values, the label, the component, two probabilities and the log density.
    ASSERT_EQ(record.size(), 7u);
    EXPECT_EQ(record["label"], j % 2 == 0 ? "low" : "high");
    const double p0 = record["p0"], p1 = record["p1"];
    // Components count from 0, and the record names the one with the larger probability. For p0 =
    // 0.2 and p1 = 0.8 it is 1.
    EXPECT_EQ(record["component"], p1 > p0 ? 1 : 0);
    EXPECT_TRUE(record["log_density"].is_number());
    // The CSV line holds the same shortest texts, which read back to the same doubles.
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(csv[j + 1]);
    while (std::getline(in, field, ',')) fields.push_back(field);
    ASSERT_EQ(fields.size(), 7u);
    // The fields follow the header order: 0 is width, 4 is p0 and 6 is log_density.
    EXPECT_EQ(std::strtod(fields[0].c_str(), nullptr), record["width"].get<double>());
    EXPECT_EQ(std::strtod(fields[4].c_str(), nullptr), p0);
    EXPECT_EQ(std::strtod(fields[6].c_str(), nullptr), record["log_density"].get<double>());
  }

  // A saved model scores to the same bytes, in TSV too; without headers the columns are x1, x2.
  ASSERT_EQ(folder.run({"--format", "csv", "--save-model", "model.json", "--output-format", "tsv",
                        "--output", "fitted.tsv", "train.csv", "test.csv", "2"})
                .status,
            0);
  // With --model there is neither a training file nor a component count on the command line; both
  // the fit and the names of the value columns must come from model.json.
  ASSERT_EQ(folder.run({"--model", "model.json", "--format", "csv", "--output-format", "tsv",
                        "--output", "scored.tsv", "test.csv"})
                .status,
            0);
  EXPECT_EQ(folder.read("scored.tsv"), folder.read("fitted.tsv"));
  // The comma in "height, cm" is not the separator of a TSV file, so the name is written without
  // quotes.
  EXPECT_EQ(linesOf(*folder.read("scored.tsv"))[0], "width\theight, cm\tlabel\tcomponent\tp0\tp1\tlog_density");
}

TEST(DataFormats, ResultToStandardOutputAndMessagesToStandardError) {
  Folder folder("stdout");
  const Data training = makeData(100, 7, false), test = makeData(10, 8, true);
  writeFiles(folder.path(), {{"train.txt", training.text}, {"test.txt", test.text}});
  ASSERT_EQ(folder.run({"train.txt", "test.txt", "2"}).status, 0);
  const std::string expected = *folder.read("test.txt.out");
  // Removes the result of the reference run. Without this, the check below could not tell whether
  // the piped run had written the file as well.
  fs::remove(folder.path() / "test.txt.out");
  RunOutcome piped = folder.run({"--output", "-", "train.txt", "test.txt", "2"});
  EXPECT_EQ(piped.status, 0);
  // The whole of standard output must equal the result file. Even one extra message line would
  // spoil it for a program reading the pipe.
  EXPECT_EQ(piped.output, expected);
  EXPECT_FALSE(folder.read("test.txt.out"));
  // The read message, which goes to standard output without the option, goes to standard error.
  RunOutcome missing = folder.run({"--output", "-", "train.txt", "absent.txt", "2"});
  EXPECT_EQ(missing.status, 1);
  // On failure, standard output stays empty and the message goes to the other stream, so a reader
  // of the pipe never takes an error text for data.
  EXPECT_EQ(missing.output, "");
  EXPECT_NE(missing.errors.find("Error reading the input data file!\n\n"), std::string::npos);
}

TEST(DataFormats, RecordsWithoutLabels) {
  Folder folder("no_labels");
  const Data training = makeData(100, 9, false);
  writeFiles(folder.path(), {{"train.txt", training.text}, {"train.csv", training.csv}});
  // The training file serves as the test file too, since its records have no label word. Without
  // --no-labels, a label would be expected after the two values.
  RunOutcome text = folder.run({"--no-labels", "--output", "-", "train.txt", "train.txt", "2"});
  ASSERT_EQ(text.status, 0) << text.output;
  const std::vector<std::string> lines = linesOf(text.output);
  ASSERT_EQ(lines.size(), 100u);
  for (std::size_t j : {0u, 99u}) {
    std::istringstream in(lines[j]);
    std::string a, b, label;
    in >> a >> b >> label;
    // Text output puts the record's number, counted from 1, where the label would stand: the line
    // at index 0 says 1 and the line at index 99 says 100.
    EXPECT_EQ(label, std::to_string(j + 1));
  }
  RunOutcome csv = folder.run({"--format", "csv", "--no-labels", "--output-format", "csv",
                               "--output", "-", "train.csv", "train.csv", "2"});
  ASSERT_EQ(csv.status, 0) << csv.errors;
  const std::vector<std::string> rows = linesOf(csv.output);
  ASSERT_EQ(rows.size(), 101u);
  // rows[0] is the header. CSV output leaves the label empty instead of numbering the record, so
  // two commas meet between the last value and the component.
  EXPECT_NE(rows[1].find(",,"), std::string::npos);  // the empty label
}

// One command line that must fail, with its exit status and the whole text expected on standard
// output.
struct Refusal {
  std::vector<std::string> arguments;
  int status;
  std::string output;
};

TEST(DataFormats, RefusalsNameTheOptionOrTheFileLineAndColumn) {
  Folder folder("refusals");
  writeFiles(folder.path(), {{"train.csv", "a,b\n1,2\n3,NA\n5,6\n"},
                             {"index.csv", ",a,b\n0,1,2\n1,3,4\n2,5,6\n"},
                             {"test.csv", "a,b,c\n1,2,x\n"},
                             {"train.txt", "1 2\n3 4\n5 6\n"},
                             {"negative.csv", "a,b,w\n1,2,1\n3,4,-2\n5,6,1\n"},
                             {"zeros.csv", "a,b,w\n1,2,0\n3,4,1\n5,6,0\n"}});
  // Status 2 marks a command line that cannot be used, status 1 a fault in the data. A name
  // missing from the header, such as "z", counts as the former although the file must be read to
  // find out. The case with both weight options names a w.txt that is not in the folder, yet the
  // conflict between the options is what gets reported.
  const std::vector<Refusal> refusals = {
      {{"--header", "yes", "train.txt", "train.txt", "2"}, 2,
       "Error: --header: needs --format csv or tsv: a text file has no columns by name\n"},
      {{"--format", "xml", "train.txt", "train.txt", "2"}, 2,
       "Error: --format: unknown format 'xml' (text, csv or tsv)\n"},
      {{"--output-format", "xls", "train.txt", "train.txt", "2"}, 2,
       "Error: --output-format: unknown format 'xls' (text, csv, tsv or jsonl)\n"},
      {{"--no-labels=yes", "train.txt", "train.txt", "2"}, 2, "Error: --no-labels: takes no value\n"},
      {{"--format", "csv", "--weight-column", "b", "train.csv", "test.csv", "2"}, 2,
       "Error: --weight-column needs a normalised model (--covariance spherical, diagonal, tied "
       "or full): the shaped model's density does not integrate to one, so a weight would not "
       "count a row as seen that often\n"},
      {{"--covariance", "diagonal", "--weights", "w.txt", "--format", "csv", "--weight-column",
        "b", "train.csv", "test.csv", "2"}, 2,
       "Error: --weights and --weight-column exclude each other: the rows take their weights from "
       "one of them\n"},
      {{"--covariance", "diagonal", "--format", "csv", "--weight-column", "w", "negative.csv",
        "test.csv", "2"}, 1,
       "Error: negative.csv:3: column 3 \"w\": \"-2\" is a negative weight\n"},
      {{"--covariance", "diagonal", "--format", "csv", "--weight-column", "w", "zeros.csv",
        "test.csv", "2"}, 1,
       "Error: zeros.csv: the weight column w: 1 of the rows have a weight above 0, and the fit "
       "needs at least 2\n"},
      {{"--format", "csv", "--no-labels", "--label-column", "c", "train.csv", "test.csv", "2"}, 2,
       "Error: --label-column: not with --no-labels, which says the test records have no label\n"},
      {{"--format", "csv", "train.csv", "test.csv", "2"}, 1,
       "Error: train.csv:3: column 2 \"b\": \"NA\" is not a number\n"},
      {{"--format", "csv", "index.csv", "test.csv", "2"}, 1,
       "Error: index.csv:1: the first column has no name, as pandas' to_csv() writes its index: "
       "write the file with index=False, or name the value columns with --columns\n"},
      {{"--format", "csv", "--columns", "a,z", "index.csv", "test.csv", "2"}, 2,
       "Error: index.csv: no column is named \"z\"\n"},
  };
  for (const Refusal& refusal : refusals) {
    const RunOutcome outcome = folder.run(refusal.arguments);
    EXPECT_EQ(outcome.status, refusal.status) << refusal.output;
    EXPECT_EQ(outcome.output, refusal.output);
  }
  // None of the refused runs with test.csv may leave a result behind, not even those that failed
  // only while reading the data.
  EXPECT_FALSE(folder.read("test.csv.out"));
  // With the index column left out by --columns, the file fits.
  EXPECT_EQ(folder.run({"--format", "csv", "--columns", "a,b", "--label-column", "c", "index.csv",
                        "test.csv", "1"})
                .status,
            0);
  // The line holds the two values, the label and the probability. With a single component that
  // probability is 1.
  EXPECT_EQ(folder.read("test.csv.out"), "1 2 x 1 \n");
}

}  // namespace

TEST(DataFormats, CompressedAndPipedCsvReadAsThePlainFiles) {
  Folder folder("compressed");
  const Data training = makeData(200, 11, false), test = makeData(20, 12, true);
  std::string tsvTraining = training.csv, tsvTest = test.csv;
  for (std::string* tsv : {&tsvTraining, &tsvTest}) {
    for (char& ch : *tsv) {
      if (ch == ',') ch = '\t';
    }
  }
  // The last eight bytes of a gzip member are its checksum and length. Removing six leaves all the
  // compressed data in place, so only the check for a complete end can reveal the cut.
  std::string damaged = gzipped(training.csv);
  damaged.resize(damaged.size() - 6);  // cut short: the checksum and the size are missing
  writeFiles(folder.path(), {{"train.csv", training.csv}, {"test.csv", test.csv},
                             {"test.tsv", tsvTest}, {"train.csv.gz", gzipped(training.csv)},
                             {"train.tsv.zst", zstdCompressed(tsvTraining)},
                             {"test.csv.gz", gzipped(test.csv)}, {"cut.csv.gz", damaged}});
  // The plain CSV files supply the reference for all the compressed and piped runs below.
  ASSERT_EQ(folder.run({"--format", "csv", "--output", "plain.out", "train.csv", "test.csv", "2"})
                .status,
            0);
  const std::optional<std::string> expected = folder.read("plain.out");
  ASSERT_TRUE(expected && !expected->empty());
  // The first run has both files compressed with gzip; the second pairs a zstd training file with
  // a plain test file, so each file's compression must be recognised on its own.
  const std::vector<std::vector<std::string>> runs = {
      {"--format", "csv", "--output", "r.out", "train.csv.gz", "test.csv.gz", "2"},
      {"--format", "tsv", "--output", "r.out", "train.tsv.zst", "test.tsv", "2"}};
  for (const std::vector<std::string>& arguments : runs) {
    // Removes the result of the previous run, which would otherwise satisfy the comparison if this
    // run wrote nothing.
    fs::remove(folder.path() / "r.out");
    const RunOutcome run = folder.run(arguments, "3");
    EXPECT_EQ(run.status, 0) << run.output;
    // Argument 4 is the training file, which tells the two runs apart in a failure message.
    EXPECT_EQ(folder.read("r.out"), expected) << arguments[4];
  }
  // Standard input: the training file, or the test file (its result is stdin.out).
  const std::string program = MIXFIT_PROGRAM;
  // The "<" redirection is shell syntax, and runIn takes a list of arguments, so these runs go
  // through /bin/sh.
  const auto sh = [&](const std::string& line) {
    return runIn(folder.path(), {"/bin/sh", "-c", line}, {"MIXFIT_THREADS=1"}, 120);
  };
  // The program sees only "-" and no .gz suffix, so the compression must be found from the bytes
  // themselves.
  RunOutcome piped = sh(program + " --format csv --output p.out - test.csv 2 < train.csv.gz");
  EXPECT_EQ(piped.status, 0) << piped.output;
  EXPECT_EQ(folder.read("p.out"), expected);
  // Without --output, the result name cannot be taken from "-"; the file is called stdin.out.
  piped = sh(program + " --format csv train.csv - 2 < test.csv");
  EXPECT_EQ(piped.status, 0) << piped.output;
  EXPECT_EQ(folder.read("stdin.out"), expected);
  // A damaged stream names the file.
  const RunOutcome cut = folder.run({"--format", "csv", "cut.csv.gz", "test.csv", "2"});
  EXPECT_EQ(cut.status, 1);
  // rfind with a start of 0 can match only at the beginning, so this checks that the message
  // starts with the file's name, whatever cause follows.
  EXPECT_EQ(cut.output.rfind("Error: cut.csv.gz: ", 0), 0u) << cut.output;
}

// The weight column weighs the rows as a weights file of the same numbers does: the same bytes,
// its rows of weight 0 dropped, by name or by number; the model file records the column.
TEST(DataFormats, WeightColumnWeighsAsTheWeightsFile) {
  Folder folder("weight_column");
  const Data training = makeData(120, 13, false), test = makeData(20, 14, true);
  // The training header without its line end, with the weight column put in front:
  // w,width,"height, cm". The weight must then be taken out before the value columns are counted.
  std::string weighted = "w," + training.csv.substr(0, training.csv.find('\r')) + "\r\n";
  std::string weights;
  std::size_t begin = training.csv.find('\n') + 1;
  // Each line ends in a line feed, so the search finds one for every row and the loop stops
  // exactly when `begin` reaches the end of the text.
  for (std::size_t j = 0; begin < training.csv.size(); ++j) {
    const std::size_t end = training.csv.find('\n', begin) + 1;
    // The test for 0 comes first: row 3 gets 0 although 3 is also a multiple of 3. Row 0 gets 2.5
    // and row 1 gets 1, so there are dropped, fractional and plain weights.
    const char* weight = j % 7 == 3 ? "0" : j % 3 == 0 ? "2.5" : "1";
    weighted += std::string(weight) + "," + training.csv.substr(begin, end - begin);
    weights += std::string(weight) + "\n";
    begin = end;
  }
  writeFiles(folder.path(), {{"train.csv", training.csv}, {"w.txt", weights},
                             {"weighted.csv", weighted}, {"test.csv", test.csv}});
  const RunOutcome byFile =
      folder.run({"--covariance", "diagonal", "--weights", "w.txt", "--format", "csv", "--output",
                  "file.out", "train.csv", "test.csv", "2"});
  ASSERT_EQ(byFile.status, 0) << byFile.output;
  const std::optional<std::string> expected = folder.read("file.out");
  ASSERT_TRUE(expected && !expected->empty());
  // The same column, once by its header name and once by its number, counted from 1.
  for (const char* column : {"w", "1"}) {
    fs::remove(folder.path() / "column.out");
    const RunOutcome byColumn =
        folder.run({"--covariance", "diagonal", "--format", "csv", "--weight-column", column,
                    "--save-model", "m.json", "--output", "column.out", "weighted.csv",
                    "test.csv", "2"},
                   "3");
    EXPECT_EQ(byColumn.status, 0) << byColumn.output;
    // test.csv has no weight column. Equal output shows that its first column stays a value even
    // when the weight column is given as "1".
    EXPECT_EQ(folder.read("column.out"), expected) << column;
    // The model records the column as the command line gave it, "w" or "1". The expected text ends
    // before the sum, so its value is not checked, and value_or turns a missing file into a failed
    // check.
    EXPECT_NE(folder.read("m.json").value_or("").find(std::string("\"rowWeights\": {\"column\":\"") +
                                                     column + "\",\"sum\":"),
              std::string::npos);
  }
}
