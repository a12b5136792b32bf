// Runs the built program in a fresh directory on small files and compares its standard output,
// the result file's bytes and its exit status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "support/run_folder.hpp"

namespace {

namespace fs = std::filesystem;
using mixfit::testing::File;
using mixfit::testing::kDirectory;
using mixfit::testing::kLinkTo;
using mixfit::testing::readAll;
using mixfit::testing::RunOutcome;
using mixfit::testing::runIn;
using mixfit::testing::writeFiles;

const std::string kUsage =
    "No input data file.\n"
    "command format is: mixfit inputFileName testFileName clusterCount\n"
    "    the inputFileName is required\n"
    "    the testFileName is required\n"
    "    the clusterCount is required\n"
    "\n";
const std::string kReadMessage = "Error reading the input data file!\n\n";

// Four rows in one dimension, two clusters around -1.5 and 1.5: the fit ends with means
// -1.49999, 1.49999 and variances 0.25002, so 0 is halfway, and 1000 and -1000 lie so far out
// that every density underflows (log space: exactly 0 and 1).
const std::string kTraining = "-2\n2\n-1\n1\n";
const std::string kTest = "0 mid\n1000 far\n-1000 left\n";
const std::string kResult = "0 mid 0.5 0.5 \n1000 far 0 1 \n-1000 left 1 0 \n";
const std::string kOldResult = "an older result file\n";

struct Case {
  std::string name;
  std::vector<File> files;
  std::vector<std::string> arguments;
  int status;
  std::string output;                  // the exact standard output, unless errorLine
  bool errorLine = false;              // standard output is one line that begins "Error: "
  std::vector<std::string> mentions;   // texts that line holds
  std::string resultPath = "test.txt.out";  // empty: not looked at
  std::optional<std::string> result;   // the result file's bytes; none: there is no such file
  // Texts that standard error holds, each in a warning line; none: standard error stays empty.
  std::vector<std::string> warnings;
  std::vector<std::string> absent;     // texts that standard error does not hold
  // Settings for the run, NAME=VALUE; the thread count is added by the test.
  std::vector<std::string> environment;
};

Case makeCase(std::string name, std::vector<File> files, std::vector<std::string> arguments,
              int status, std::string output) {
  Case c;
  c.name = std::move(name);
  c.files = std::move(files);
  c.arguments = std::move(arguments);
  c.status = status;
  c.output = std::move(output);
  return c;
}

// A run that has not ended after this long is taken to hang: the alarm ends it and the case fails.
constexpr unsigned kHangDeadlineSeconds = 60;

RunOutcome runProgram(const fs::path& directory, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment) {
  std::vector<std::string> command = {MIXFIT_PROGRAM};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runIn(directory, command, environment, kHangDeadlineSeconds);
}

// Every case runs on one thread (no pool at all) and on several: the bytes must not change.
const char* const kThreadCounts[] = {"1", "3", "16"};

class EndToEnd : public ::testing::TestWithParam<Case> {};

void runCase(const Case& c, const std::string& threads) {
  SCOPED_TRACE("MIXFIT_THREADS=" + threads);
  // A folder of its own for every run, so that suites running side by side never share one.
  std::string pattern = ::testing::TempDir() + "mixfit_e2e_" + c.name + "_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
  const fs::path base = pattern;
  const fs::path directory = base / "run";
  fs::create_directories(directory);
  writeFiles(directory, c.files);

  std::vector<std::string> environment = c.environment;
  environment.insert(environment.begin(), "MIXFIT_THREADS=" + threads);
  const RunOutcome run = runProgram(directory, c.arguments, environment);
  EXPECT_EQ(run.status, c.status);
  if (c.warnings.empty()) {
    EXPECT_EQ(run.errors, "");
  } else {
    std::istringstream lines(run.errors);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.rfind("mixfit: warning: ", 0), 0u) << line;
    }
    for (const std::string& text : c.warnings) {
      EXPECT_NE(run.errors.find(text), std::string::npos) << text << " in " << run.errors;
    }
  }
  for (const std::string& text : c.absent) {
    EXPECT_EQ(run.errors.find(text), std::string::npos) << text << " in " << run.errors;
  }
  if (c.errorLine) {
    EXPECT_EQ(run.output.rfind("Error: ", 0), 0u) << run.output;
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    for (const std::string& text : c.mentions) {
      EXPECT_NE(run.output.find(text), std::string::npos) << text << " in " << run.output;
    }
  } else {
    EXPECT_EQ(run.output, c.output);
  }
  const fs::path result = directory / c.resultPath;
  if (c.resultPath.empty()) {
    // not looked at
  } else if (c.result) {
    ASSERT_TRUE(fs::is_regular_file(result)) << c.resultPath;
    EXPECT_EQ(readAll(result), *c.result);
  } else {
    EXPECT_FALSE(fs::exists(result)) << c.resultPath;
  }
  fs::remove_all(base);
}

TEST_P(EndToEnd, OutputResultFileAndStatus) {
  for (const char* threads : kThreadCounts) runCase(GetParam(), threads);
}

Case ok(std::string name, std::vector<File> files, std::vector<std::string> arguments,
        std::string result) {
  Case c = makeCase(std::move(name), std::move(files), std::move(arguments), 0, "");
  c.result = std::move(result);
  return c;
}

// The usage block; with `keepResult`, an existing result file stays as it was.
Case usage(std::string name, std::vector<std::string> arguments, int status, bool keepResult) {
  std::vector<File> files = {{"train.txt", kTraining}, {"test.txt", kTest}};
  if (keepResult) files.push_back({"test.txt.out", kOldResult});
  Case c = makeCase(std::move(name), std::move(files), std::move(arguments), status, kUsage);
  if (keepResult) c.result = kOldResult;
  return c;
}

// A run that stops with one error line; an existing result file stays as it was.
Case fails(std::string name, std::vector<File> files, std::vector<std::string> arguments,
           int status, std::vector<std::string> mentions) {
  files.push_back({"test.txt.out", kOldResult});
  Case c = makeCase(std::move(name), std::move(files), std::move(arguments), status, "");
  c.errorLine = true;
  c.mentions = std::move(mentions);
  c.result = kOldResult;
  return c;
}

Case warns(Case c, std::vector<std::string> warnings) {
  c.warnings = std::move(warnings);
  return c;
}

Case withSetting(Case c, std::string setting) {
  c.environment.push_back(std::move(setting));
  return c;
}

std::vector<File> withTraining(const std::string& training, const std::string& test = kTest) {
  return {{"train.txt", training}, {"test.txt", test}};
}

const std::vector<std::string> kArguments = {"train.txt", "test.txt", "2"};

std::vector<std::string> withCount(const std::string& count) {
  return {"train.txt", "test.txt", count};
}

std::string fixture(const std::string& name) {
  return readAll(fs::path(MIXFIT_SOURCE_DIR) / "tests" / "fixtures" / name);
}

// --max-iterations and the stopping rules' refusals.
void addStoppingCases(std::vector<Case>& all) {
  // --max-iterations: the same bound with its own name, in place of the variable.
  all.push_back(fails("iteration_option_reached", withTraining(kTraining),
                      {"--max-iterations", "2", "train.txt", "test.txt", "2"}, 1,
                      {"train.txt", "did not converge in 2 iterations (--max-iterations)"}));
  all.push_back(withSetting(ok("iteration_option_wins_over_the_variable", withTraining(kTraining),
                               {"--max-iterations=1000", "train.txt", "test.txt", "2"}, kResult),
                            "MIXFIT_MAX_ITERATIONS=2"));
  all.push_back(withSetting(fails("iteration_option_smaller_than_the_variable",
                                  withTraining(kTraining),
                                  {"--max-iterations", "1", "train.txt", "test.txt", "2"}, 1,
                                  {"did not converge in 1 iteration (--max-iterations)"}),
                            "MIXFIT_MAX_ITERATIONS=1000"));
  all.push_back(fails("iteration_option_bound_under_the_tol_rule", withTraining(kTraining),
                      {"--covariance", "spherical", "--max-iterations", "1", "train.txt",
                       "test.txt", "2"},
                      1, {"did not converge in 1 iteration (--max-iterations)"}));
  all.push_back(fails("iteration_option_with_model", withTraining(kTraining),
                      {"--model", "m.json", "--max-iterations", "5", "test.txt"}, 2,
                      {"--model: not with --max-iterations", "fits nothing"}));
  // The stopping rules belong to the normalised models; the shaped one keeps its own.
  all.push_back(fails("tol_with_the_shaped_model", withTraining(kTraining),
                      {"--tol", "1e-3", "train.txt", "test.txt", "2"}, 2,
                      {"--tol: needs --covariance spherical, diagonal, tied or full"}));
  all.push_back(fails("tol_means_with_the_shaped_model", withTraining(kTraining),
                      {"--covariance", "shaped", "--init", "kmeans++", "--tol-means", "1e-6",
                       "train.txt", "test.txt", "2"},
                      2, {"--tol-means: needs --covariance spherical, diagonal, tied or full"}));
  // A covariance matrix without a Cholesky factor ends a single fit, nothing written.
  all.push_back(fails("full_covariance_without_a_factor",
                      withTraining("0 0\n1 1\n2 2\n10 0\n11 3\n12 1\n"),
                      {"--covariance", "full", "--init", "kmeans++", "train.txt", "test.txt", "2"},
                      1, {"component 1 is not positive definite",
                          "give --reg-covar (for example 1e-6) or fewer components"}));
  all.push_back(fails("reg_covar_with_the_shaped_model", withTraining(kTraining),
                      {"--reg-covar", "1e-6", "train.txt", "test.txt", "2"}, 2,
                      {"--reg-covar: needs --covariance spherical, diagonal, tied or full"}));
  all.push_back(fails("tol_and_tol_means", withTraining(kTraining),
                      {"--covariance", "diagonal", "--tol", "1e-3", "--tol-means", "1e-6",
                       "train.txt", "test.txt", "2"},
                      2, {"--tol: not with --tol-means"}));
  all.push_back(fails("tol_negative", withTraining(kTraining),
                      {"--covariance", "diagonal", "--tol", "-1", "train.txt", "test.txt", "2"},
                      2, {"--tol: '-1' is not a finite number of at least 0"}));
}

// The environment's settings, checked before any file is read, and fits that would never end.
std::vector<Case> settingsAndEndlessFits() {
  std::vector<Case> all;
  for (const auto& [name, setting] : std::vector<std::pair<std::string, std::string>>{
           {"threads_zero", "MIXFIT_THREADS=0"},
           {"threads_above_1024", "MIXFIT_THREADS=1025"},
           {"threads_word", "MIXFIT_THREADS=four"},
           {"threads_empty", "MIXFIT_THREADS="},
           {"threads_signed", "MIXFIT_THREADS=+2"},
           {"threads_trailing_text", "MIXFIT_THREADS=2x"},
           {"iterations_zero", "MIXFIT_MAX_ITERATIONS=0"},
           {"iterations_negative", "MIXFIT_MAX_ITERATIONS=-5"},
           {"iterations_fraction", "MIXFIT_MAX_ITERATIONS=2.5"},
           {"iterations_beyond_64_bits", "MIXFIT_MAX_ITERATIONS=99999999999999999999"},
           {"row_loops_unknown", "MIXFIT_ROW_LOOPS=sse2"},
           {"row_loops_capitals", "MIXFIT_ROW_LOOPS=AVX2"},
           {"row_loops_empty", "MIXFIT_ROW_LOOPS="},
           {"sums_word", "MIXFIT_SUMS=fast"},
           {"sums_empty", "MIXFIT_SUMS="}}) {
    const std::string variable = setting.substr(0, setting.find('='));
    // The training file is missing: the setting is refused before it is looked for.
    all.push_back(withSetting(fails(name, {{"test.txt", kTest}}, kArguments, 2, {variable}),
                              setting));
  }
  all.push_back(withSetting(ok("threads_1024", withTraining(kTraining), kArguments, kResult),
                            "MIXFIT_THREADS=1024"));
  // Every instruction set of the row loops gives the same bytes.
  all.push_back(withSetting(ok("row_loops_baseline", withTraining(kTraining), kArguments, kResult),
                            "MIXFIT_ROW_LOOPS=baseline"));
  if (__builtin_cpu_supports("avx2")) {
    all.push_back(withSetting(ok("row_loops_avx2", withTraining(kTraining), kArguments, kResult),
                              "MIXFIT_ROW_LOOPS=avx2"));
  } else {
    all.push_back(withSetting(fails("row_loops_avx2_missing", {{"test.txt", kTest}}, kArguments,
                                    2, {"MIXFIT_ROW_LOOPS", "lacks"}),
                              "MIXFIT_ROW_LOOPS=avx2"));
  }
  // At most 1024 training rows: the blocked order gives the ordered result.
  all.push_back(withSetting(ok("sums_blocked_few_rows", withTraining(kTraining), kArguments, kResult),
                            "MIXFIT_SUMS=blocked"));
  // The normalised models sum in row order only: the blocked order is refused with them.
  all.push_back(withSetting(fails("sums_blocked_with_model_options", withTraining(kTraining),
                                  {"--covariance", "spherical", "train.txt", "test.txt", "2"}, 2,
                                  {"MIXFIT_SUMS=blocked", "--covariance"}),
                            "MIXFIT_SUMS=blocked"));
  all.push_back(withSetting(ok("iteration_limit_not_reached", withTraining(kTraining),
                               kArguments, kResult),
                            "MIXFIT_MAX_ITERATIONS=1000"));
  all.push_back(withSetting(fails("iteration_limit_reached", withTraining(kTraining), kArguments,
                                  1, {"train.txt", "did not converge in 2 iterations"}),
                            "MIXFIT_MAX_ITERATIONS=2"));
  all.push_back(withSetting(fails("iteration_limit_of_one", withTraining(kTraining), kArguments,
                                  1, {"train.txt", "did not converge in 1 iteration "}),
                            "MIXFIT_MAX_ITERATIONS=1"));
  addStoppingCases(all);
  // Two means at the data mean trade one unit in their last place every iteration for ever.
  all.push_back(warns(fails("cycle_of_two_at_large_offset",
                            withTraining("8000000000\n8000000000\n4000000000\n"), kArguments, 1,
                            {"train.txt", "does not converge", "every 2 iterations",
                             "shift the data toward zero"}),
                      {"rows 1 and 2 are identical"}));
  // The bundled example moved by 8e9 enters a cycle of 252 iterations.
  all.push_back(fails("example_shifted_by_8e9",
                      withTraining(fixture("example-shifted-by-8e9.txt"), kTest),
                      {"train.txt", "test.txt", "3"}, 1,
                      {"does not converge", "every 252 iterations", "shift the data"}));
  // Timestamps in milliseconds: rounding keeps 37 rows wandering without an exact repeat for
  // millions of iterations. The limit ends the fit; the warning at 10,000 tells why.
  all.push_back(warns(withSetting(fails("rounding_keeps_moving_at_large_offset",
                                        withTraining(fixture("offset-by-1.7e12.txt"),
                                                     "1.7e12 1.7e12 1.7e12 now\n"),
                                        {"train.txt", "test.txt", "4"}, 1,
                                        {"did not converge in 10001 iterations"}),
                                  "MIXFIT_MAX_ITERATIONS=10001"),
                      {"train.txt: after 10000 iterations the means still move by",
                       "shift the data toward zero, or bound the fit with MIXFIT_MAX_ITERATIONS"}));
  // Ten ordinary rows whose means keep moving by hundredths for millions of iterations: the
  // warning at 5,000 (its pace) and at 100,000 iterations, and the fit goes on to the limit and
  // ends exactly as it would without them.
  Case slow = makeCase("slow_fit_warned_and_unchanged",
                       withTraining("-1.9 9.8\n38.5 3.6\n-1.9 10.7\n27.4 -8.5\n1.8 -0.2\n"
                                    "22 2.2\n9.6 -9.3\n42.8 -2.3\n-3.7 9.4\n32.3 4.9\n",
                                    "0 0 a\n"),
                       {"train.txt", "test.txt", "3"}, 1,
                       "Error: train.txt: the fit did not converge in 100001 iterations "
                       "(MIXFIT_MAX_ITERATIONS): the means still moved by 0.0225 in the last "
                       "one\n");
  slow.files.push_back({"test.txt.out", kOldResult});
  slow.result = kOldResult;
  all.push_back(warns(withSetting(slow, "MIXFIT_MAX_ITERATIONS=100001"),
                      {"train.txt: the fit has not converged after 5000 iterations: the means "
                       "moved by 0.0363 in the last one, and by 0.00799 at the least (in "
                       "iteration 3467), against the threshold 1e-06; at the pace of the last "
                       "2500 iterations it would not fall below the threshold by iteration "
                       "100000: the fit may never converge",
                       "train.txt: the fit has not converged after 100000 iterations: the means "
                       "moved by 0.0261 in the last one, and by 0.00799 at the least (in "
                       "iteration 15826), against the threshold 1e-06: the fit may never "
                       "converge, and it goes on; MIXFIT_MAX_ITERATIONS=N bounds it to N "
                       "iterations\n"}));
  return all;
}

// Four blobs of five rows at the corners of a square of side `side`, one row of each first.
std::string squareOfBlobs(int side) {
  const int corners[4][2] = {{0, 0}, {side, 0}, {0, side}, {side, side}};
  const int offsets[5][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  std::string rows;
  for (const auto& offset : offsets) {
    for (const auto& corner : corners) {
      rows += std::to_string(corner[0] + offset[0]) + " " + std::to_string(corner[1] + offset[1]) +
              "\n";
    }
  }
  return rows;
}

// A result file that is one of the inputs would destroy it: the run stops before reading.
std::vector<Case> resultsThatAreInputs() {
  std::vector<Case> all;
  Case named = makeCase("result_is_the_training_file",
                        {{"t.txt.out", kTraining}, {"t.txt", kTest}},
                        {"t.txt.out", "t.txt", "2"}, 1, "");
  named.errorLine = true;
  named.mentions = {"t.txt.out", "training file"};
  named.resultPath = "t.txt.out";
  named.result = kTraining;
  all.push_back(named);
  Case linked = makeCase("result_links_to_the_training_file",
                         {{"train.txt", kTraining}, {"test.txt", kTest},
                          {"test.txt.out", kLinkTo + "train.txt"}},
                         kArguments, 1, "");
  linked.errorLine = true;
  linked.mentions = {"test.txt.out", "training file train.txt"};
  linked.resultPath = "train.txt";
  linked.result = kTraining;
  all.push_back(linked);
  Case test = makeCase("result_links_to_the_test_file",
                       {{"train.txt", kTraining}, {"test.txt", kTest},
                        {"test.txt.out", kLinkTo + "test.txt"}},
                       kArguments, 1, "");
  test.errorLine = true;
  test.mentions = {"test.txt.out", "test file test.txt"};
  test.resultPath = "test.txt";
  test.result = kTest;
  all.push_back(test);
  return all;
}

// Warnings go to standard error and change nothing else.
std::vector<Case> warningsForPeople() {
  std::vector<Case> all;
  // Tabs in the first line: dimension 1, each number a row of its own.
  all.push_back(warns(ok("first_line_with_tabs", withTraining("-2\t9\n2\t9\n-1\t9\n1\t9\n",
                                                              "0 mid\n"),
                         {"train.txt", "test.txt", "1"}, "0 mid 1 \n"),
                      {"train.txt:1: the first line holds a tab", "dimension 1"}));
  // A space before the line end: dimension 3, and the last row is short.
  all.push_back(warns(fails("first_line_with_trailing_space",
                            withTraining("1 2 \n3 4 \n5 6 \n7 8 \n"), kArguments, 1,
                            {"train.txt:4"}),
                      {"a space at its end", "dimension 3"}));
  all.push_back(warns(fails("first_line_with_two_spaces", withTraining("1  2\n3 4\n"),
                            kArguments, 1, {"train.txt"}),
                      {"two spaces in a row", "dimension 3"}));
  // Every test line holds one number and no label: numbers become labels.
  all.push_back(warns(ok("test_without_labels", withTraining(kTraining, "0\n1000\n-1000\n7\n"),
                         kArguments, "0 1000 0.5 0.5 \n-1000 7 1 0 \n"),
                      {"test.txt: every line holds 1 number and no label"}));
  // One record runs across lines where the others keep to one line each.
  all.push_back(warns(ok("test_record_across_lines",
                         withTraining(kTraining, "0 mid\n1000 far\n0\nmid\n-1000 left\n"),
                         kArguments, "0 mid 0.5 0.5 \n1000 far 0 1 \n0 mid 0.5 0.5 \n"
                                     "-1000 left 1 0 \n"),
                      {"test.txt:3: this line holds 1 token ", "a label seems missing"}));
  // The same for a normalised model, with its own advice.
  Case normalisedEqual =
      warns(ok("normalised_equal_components",
               withTraining("0 0\n0 0\n5 5\n0.5 0.2\n5.3 4.9\n0.1 0.4\n4.8 5.2\n-0.3 0.1\n"
                            "5.1 5.4\n",
                            "1 1 a\n"),
               {"--covariance", "spherical", "train.txt", "test.txt", "3"}, ""),
            {"train.txt: the fit found 2 distinct components of 3 (components 0 and 1 ended "
             "with nearly the same mean and variance",
             "start from spread-out rows (--init kmeans++, with --restarts 10)"});
  normalisedEqual.resultPath = "";
  all.push_back(normalisedEqual);
  // Identical first rows give components that stay equal: the fit finds one of two.
  all.push_back(warns(ok("equal_starting_means", withTraining("1\n1\n5\n6\n", "1 a\n"),
                         kArguments, "1 a 0.5 0.5 \n"),
                      {"rows 1 and 2 are identical", "the fit found 1 distinct component of 2"}));
  // Two starting means from the same cluster: the components end a fraction of a thousandth of
  // a standard deviation apart, not equal, and every record gets nearly the weights.
  all.push_back(warns(ok("components_ending_nearly_equal",
                         withTraining("0 0\n0.2 0.1\n5 5\n5.1 4.9\n-0.1 0.3\n4.8 5.2\n",
                                      "0.1 0.1 a\n4.9 5 b\n"),
                         kArguments,
                         "0.1 0.1 a 0.485935 0.514065 \n4.9 5 b 0.485891 0.514109 \n"),
                      {"the fit found 1 distinct component of 2 (components 0 and 1 ended with "
                       "nearly the same mean and variance", "put one row of each cluster first"}));
  // One row of each blob first, 20 and 1000 standard deviations apart: the wide components
  // merge them all the same, and row order is not the advice.
  for (const int side : {20, 1000}) {
    Case square = warns(ok("square_of_blobs_" + std::to_string(side),
                           withTraining(squareOfBlobs(side), "0 0 a\n"), withCount("4"),
                           "0 0 a 0.25 0.25 0.25 0.25 \n"),
                        {"the fit found 1 distinct component of 4", "although they started "
                         "from rows 1.41 or more final standard deviations apart",
                         "the model's wide components", "the note on merged components in mixfit(1)"});
    square.absent = {"put one row of each cluster first"};
    all.push_back(square);
  }
  return all;
}

std::vector<Case> cases() {
  std::vector<Case> all = {
      // Arguments.
      usage("no_arguments", {}, 0, false),
      usage("no_arguments_keep_result", {}, 0, true),
      usage("one_argument", {"train.txt"}, 2, false),
      usage("two_arguments", {"train.txt", "test.txt"}, 2, false),
      usage("two_arguments_keep_result", {"train.txt", "test.txt"}, 2, true),
      ok("well_formed", withTraining(kTraining), kArguments, kResult),
      ok("more_arguments_ignored", withTraining(kTraining),
         {"train.txt", "test.txt", "2", "7", "extra"}, kResult),
      ok("count_with_trailing_text", withTraining(kTraining), withCount("2abc"), kResult),
      ok("count_with_blanks_and_plus", withTraining(kTraining), withCount(" \t+2"), kResult),
      fails("count_not_a_number", withTraining(kTraining), withCount("abc"), 2, {"5"}),
      fails("count_negative", withTraining(kTraining), withCount("-2"), 2, {"5"}),
      // Digits beyond 32 bits saturate rather than wrap (2^32 + 2 would wrap to 2).
      fails("count_saturates_high", withTraining(kTraining), withCount("4294967298"), 2, {"5"}),
      fails("count_saturates_low", withTraining(kTraining), withCount("-4294967294"), 2, {"5"}),
      fails("count_many_digits", withTraining(kTraining), withCount("99999999999999999999999"), 2,
            {"5"}),
      // Five rows read, the end-of-file row included: 6 is out of range; 5 is allowed, and then
      // each component ends on one row and the fit fails.
      fails("count_above_rows_read", withTraining(kTraining), withCount("6"), 2, {"5"}),
      warns(fails("count_equal_to_rows_read", withTraining(kTraining), withCount("5"), 1,
                  {"train.txt"}),
            {"rows 4 and 5 are identical"}),
      // Fewer than 2 used rows, checked before the count.
      fails("one_used_row", withTraining("5\n"), kArguments, 1, {"train.txt"}),
      fails("one_used_row_count_zero", withTraining("5\n"), withCount("0"), 1, {"train.txt"}),
      fails("one_line_without_line_end", withTraining("1 2 3"), kArguments, 1, {"train.txt"}),
      fails("empty_training_file", withTraining(""), kArguments, 1, {"train.txt"}),
      // Training file faults.
      fails("training_word", withTraining("1\nx\n"), kArguments, 1, {"train.txt:2", "x"}),
      fails("training_incomplete_row", withTraining("1 2\n3 4\n5\n"), kArguments, 1,
            {"train.txt:3"}),
      fails("training_overflow", withTraining("1\n1e999\n"), kArguments, 1, {"train.txt:2", "1e999"}),
      fails("starting_variance_zero", withTraining("3\n3\n"), withCount("1"), 1, {"train.txt"}),
      // The order of the checks: the training file, the used rows, the count, then the fit; the
      // test file is not looked at before training has succeeded.
      fails("training_word_count_zero", withTraining("1\nx\n"), withCount("0"), 1, {"train.txt:2"}),
      fails("count_checked_before_the_fit", withTraining("3\n3\n"), withCount("5"), 2, {"3"}),
      fails("fit_fails_test_missing", {{"train.txt", "3\n3\n"}}, withCount("1"), 1, {"train.txt"}),
      fails("component_collapses", withTraining("0\n100\n0\n100\n"), kArguments, 1, {"train.txt"}),
      // Test file faults stop the run before classification.
      fails("test_word", withTraining(kTraining, "0 mid\nabc x\n"), kArguments, 1,
            {"test.txt:2", "abc"}),
      fails("test_record_without_label", withTraining(kTraining, "0 mid\n1\n"), kArguments, 1,
            {"test.txt:2"}),
      fails("test_exponent_incomplete", withTraining(kTraining, "0 mid\n2east x\n"), kArguments,
            1, {"test.txt:2", "2east"}),
      // 1.8e308 is beyond the largest double: an overflow, not a number that squares to infinity.
      fails("test_overflow", withTraining(kTraining, "1.8e308 huge\n"), kArguments, 1,
            {"test.txt:1", "1.8e308"}),
      // Results.
      ok("training_without_final_line_end", withTraining("-2\n2\n-1\n1"), kArguments, kResult),
      ok("crlf", withTraining("-2\r\n2\r\n-1\r\n1\r\n", "0 mid\r\n1000 far\r\n-1000 left\r\n"),
         kArguments, kResult),
      ok("test_without_final_line_end", withTraining(kTraining, "0 mid\n1000 far\n-1000 left"),
         kArguments, kResult),
      ok("single_record_without_line_end", withTraining(kTraining, "1000 far"), kArguments,
         "1000 far 0 1 \n"),
      ok("empty_test_file", withTraining(kTraining, ""), kArguments, ""),
      ok("whitespace_test_file", withTraining(kTraining, " \n\t\r\n"), kArguments, ""),
      // Every a_c is -infinity: not-a-number posteriors, written -1.#IND.
      ok("posteriors_not_a_number", withTraining(kTraining, "1.7e308 huge\n0 mid\n"), kArguments,
         "1.7e+308 huge -1.#IND -1.#IND \n0 mid 0.5 0.5 \n"),
      ok("values_written_from_doubles",
         {{"train.txt", "0 0\n2 2\n"},
          {"test.txt", "1.5 2 apple\n-0.25 1e-7 7\n3.14159265 1e20 pi\n-1e-400 123456.7 z\n"}},
         {"train.txt", "test.txt", "1"},
         "1.5 2 apple 1 \n-0.25 1e-007 7 1 \n3.14159 1e+020 pi 1 \n-0 123457 z 1 \n"),
      ok("existing_result_overwritten",
         {{"train.txt", kTraining}, {"test.txt", kTest}, {"test.txt.out", std::string(5000, 'o')}},
         kArguments, kResult),
  };
  // A first line far longer than 199 characters: every space counts.
  std::string first, second, test, line;
  for (int i = 0; i < 120; ++i) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of "" + std::string here.
    if (i) {
      first += ' ';
      second += ' ';
    }
    first += std::to_string(i) + ".25";
    second += std::to_string(i + 1) + ".75";
    test += std::to_string(i) + " ";
    line += std::to_string(i) + " ";
  }
  all.push_back(ok("long_first_line", {{"train.txt", first + "\n" + second + "\n"},
                                       {"test.txt", test + "label\n"}},
                   {"train.txt", "test.txt", "1"}, line + "label 1 \n"));
  // The result file lies beside the test file.
  Case nested = ok("result_beside_test_file",
                   {{"train.txt", kTraining}, {"data/test.txt", "0 mid\n"}},
                   {"train.txt", "data/test.txt", "2"}, "0 mid 0.5 0.5 \n");
  nested.resultPath = "data/test.txt.out";
  all.push_back(nested);
  // The result file cannot be created: its name is taken by a directory.
  Case unwritable = makeCase("result_cannot_be_created",
                             {{"train.txt", kTraining}, {"test.txt", kTest},
                              {"test.txt.out", kDirectory}},
                             kArguments, 1, "");
  unwritable.errorLine = true;
  unwritable.mentions = {"test.txt.out"};
  unwritable.resultPath = "";
  all.push_back(unwritable);
  // Unreadable training file: the read message twice, no result file, whatever the count.
  for (const auto& [name, files, count] :
       std::vector<std::tuple<std::string, std::vector<File>, std::string>>{
           {"training_missing", {{"test.txt", kTest}}, "2"},
           {"training_missing_count_zero", {{"test.txt", kTest}}, "0"},
           {"training_is_a_directory", {{"train.txt", kDirectory}, {"test.txt", kTest}}, "2"}}) {
    all.push_back(warns(makeCase(name, files, withCount(count), 1, kReadMessage + kReadMessage),
                        {"train.txt: cannot"}));
  }
  Case keepsResult = makeCase("training_missing_keeps_result", {{"test.txt.out", kOldResult}},
                              kArguments, 1, kReadMessage + kReadMessage);
  keepsResult.result = kOldResult;
  keepsResult.warnings = {"train.txt: cannot open it (No such file or directory)"};
  all.push_back(keepsResult);
  // Unreadable test file: the read message once, the result file created empty, status 1.
  for (const auto& [name, files, resultPath] :
       std::vector<std::tuple<std::string, std::vector<File>, std::string>>{
           {"test_missing", {{"train.txt", kTraining}}, "test.txt.out"},
           {"test_missing_truncates_result",
            {{"train.txt", kTraining}, {"test.txt.out", kOldResult}}, "test.txt.out"},
           {"test_is_a_directory", {{"train.txt", kTraining}, {"test.txt", kDirectory}},
            "test.txt.out"}}) {
    Case c = makeCase(name, files, kArguments, 1, kReadMessage);
    c.resultPath = resultPath;
    c.result = "";
    c.warnings = {"test.txt: cannot"};
    all.push_back(c);
  }
  for (Case& c : settingsAndEndlessFits()) all.push_back(std::move(c));
  for (Case& c : resultsThatAreInputs()) all.push_back(std::move(c));
  for (Case& c : warningsForPeople()) all.push_back(std::move(c));
  return all;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(cases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

// Help and version, each as the only argument, on standard output with status 0.
TEST(EndToEndOptions, HelpAndVersion) {
  std::string pattern = ::testing::TempDir() + "mixfit_e2e_options_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path base = pattern;
  const fs::path directory = base / "run";
  fs::create_directories(directory);
  const RunOutcome version = runProgram(directory, {"--version"}, {});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("mixfit ") + MIXFIT_VERSION + "\n");
  for (const char* option : {"--help", "-h"}) {
    const RunOutcome help = runProgram(directory, {option}, {});
    EXPECT_EQ(help.status, 0) << option;
    EXPECT_EQ(help.errors, "") << option;
    for (const char* text : {"Usage: mixfit inputFileName testFileName clusterCount\n",
                             "testFileName.out", "Exit status", "MIXFIT_THREADS",
                             "MIXFIT_MAX_ITERATIONS", "--tol X", "--tol-means X",
                             "--max-iterations N", "--weights FILE", "stdin.out", "gzip or zstd",
                             "See mixfit(1)."}) {
      EXPECT_NE(help.output.find(text), std::string::npos) << option << ": " << text;
    }
  }
  // Anything else alone, or an option with more arguments, is a usage error as before.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--verbose"}, {"--help", "x"}, {"-v"}}) {
    const RunOutcome other = runProgram(directory, arguments, {});
    EXPECT_EQ(other.status, 2) << arguments[0];
    EXPECT_EQ(other.output, kUsage) << arguments[0];
  }
  fs::remove_all(base);
}

// Progress and the summary of the fit appear when standard error is a terminal; the cases above
// show that nothing of it appears when it is a file. The same for the fits of the model options:
// the chosen fit's summary, with its variances.
TEST(EndToEndOptions, ProgressOnATerminal) {
  struct Expected {
    std::vector<std::string> options;
    std::vector<std::string> shown;
  };
  const Expected cases[] = {
      {{}, {"mixfit: the fit converged in ", "component 0: weight 0.5", "component 1: weight 0.5"}},
      {{"--covariance", "diagonal"},
       {"mixfit: the fit converged in ", "component 0: weight 0.5, variances (", "), mean ("}},
      {{"--covariance", "spherical", "--init", "kmeans++", "--restarts", "2"},
       {"mixfit: the chosen fit (k 2, restart ", "converged in ", "for every fit",
        "component 1: weight 0.5, variance "}},
  };
  for (const Expected& expected : cases) {
    std::string pattern = ::testing::TempDir() + "mixfit_e2e_pty_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path directory = pattern;
    // Two clouds in two coordinates for the diagonal model's variances, else the usual files.
    const bool twoCoordinates = !expected.options.empty() && expected.options[1] == "diagonal";
    std::ofstream(directory / "train.txt")
        << (twoCoordinates ? "0 0\n5 5\n0.5 0.2\n5.3 4.9\n0.1 0.4\n4.8 5.2\n" : kTraining);
    std::ofstream(directory / "test.txt") << (twoCoordinates ? "1 1 a\n" : kTest);
    std::vector<std::string> arguments = {MIXFIT_PROGRAM};
    arguments.insert(arguments.end(), expected.options.begin(), expected.options.end());
    for (const char* positional : {"train.txt", "test.txt", "2"}) arguments.push_back(positional);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Standard output to a file, standard error to the terminal.
      int out = ::open((directory / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::chdir(directory.c_str()) != 0) ::_exit(125);
      ::dup2(out, 1);
      ::alarm(kHangDeadlineSeconds);
      ::execv(MIXFIT_PROGRAM, argv.data());
      ::_exit(126);
    }
    std::string shown;
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(terminal, buffer, sizeof buffer);
      if (count <= 0) break;  // EIO once the program has ended
      shown.append(buffer, static_cast<std::size_t>(count));
    }
    int waitStatus = 0;
    ASSERT_EQ(::waitpid(child, &waitStatus, 0), child);
    ::close(terminal);
    const std::string options = expected.options.empty() ? "(none)" : expected.options[1];
    EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) << options;
    for (const std::string& text : expected.shown) {
      EXPECT_NE(shown.find(text), std::string::npos) << options << ": " << text << " in " << shown;
    }
    EXPECT_EQ(readAll(directory / "stdout"), "") << options;
    if (expected.options.empty()) {
      EXPECT_EQ(readAll(directory / "test.txt.out"), kResult);
    }
    fs::remove_all(directory);
  }
}

// What the choice of k and the restarts tell: the table with the reason every fit of a k failed
// and what may mend it, a warning when the largest k tried won, and fits the iteration limit
// ended, still compared.
TEST(EndToEndOptions, TheChoiceOfKSaysWhyAFitFailedAndWhenTheLargestWon) {
  struct Expected {
    std::string training;
    std::vector<std::string> arguments;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  const Expected cases[] = {
      // Four zeros: k-means++ gives one component only rows at 0.
      {"0\n0\n0\n0\n10\n11\n12\n13\n20\n22\n",
       {"--covariance", "spherical", "--init", "kmeans++", "--select-k", "3", "train.txt",
        "test.txt", "3"},
       {"     2   every fit failed: the fit failed at the start: the starting variance of "
        "component 1 is 0 (the rows it starts from do not spread); a floor on the variances "
        "keeps it from collapsing: --min-variance X",
        "chose k = 1"},
       {"the largest tried"}},
      // Two well separated clouds, at most two components: two win, and more were not tried.
      {"0 0\n0.5 0.2\n5 5\n5.3 4.9\n0.1 0.4\n4.8 5.2\n-0.3 0.1\n5.1 5.4\n",
       {"--covariance", "spherical", "--init", "kmeans++", "--select-k", "2", "train.txt",
        "test.txt", "3"},
       {"chose k = 2",
        "mixfit: warning: train.txt: the lowest BIC came at k = 2, the largest tried (the "
        "smaller of --select-k 2 and clusterCount 3): more components may fit better"},
       {"every fit failed"}},
      // Three rows on one line make a covariance without a Cholesky factor: that k fails with
      // the full model's own remedy, and a smaller k wins.
      {"0 0\n0.5 0.2\n-0.4 0.3\n0.2 -0.6\n20 20\n21 21\n22 22\n",
       {"--covariance", "full", "--init", "kmeans++", "--select-k", "2", "train.txt", "test.txt",
        "2"},
       {"     2   every fit failed: the fit failed at the start: the covariance of component ",
        " is not positive definite (its Cholesky factor's step 1 gives 0): give --reg-covar (for "
        "example 1e-6) or fewer components\n",
        "chose k = 1"},
       {"--min-variance"}},
      // Restarts that the iteration limit ends are compared as they stand, and said to be so.
      {"0 0\n0.5 0.2\n5 5\n5.3 4.9\n0.1 0.4\n4.8 5.2\n-0.3 0.1\n5.1 5.4\n2.5 2.6\n",
       {"--covariance", "diagonal", "--init", "kmeans++", "--restarts", "2", "--max-iterations",
        "1", "train.txt", "test.txt", "2"},
       {"k 2, restart 1 (seed 1): log-likelihood ", " after 1 iteration, not converged (the "
        "iteration limit)",
        "k 2: restart 0 won",
        "mixfit: warning: train.txt: the chosen fit had not converged when --max-iterations "
        "ended it after 1 iteration: it won as it stood"},
       {"Error"}},
  };
  for (const Expected& expected : cases) {
    std::string pattern = ::testing::TempDir() + "mixfit_e2e_select_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path directory = pattern;
    const bool twoCoordinates = expected.training.find(' ') < expected.training.find('\n');
    writeFiles(directory, {{"train.txt", expected.training},
                           {"test.txt", twoCoordinates ? "1 1 a\n" : "1 a\n"}});
    std::vector<std::string> command = {MIXFIT_PROGRAM};
    command.insert(command.end(), expected.arguments.begin(), expected.arguments.end());
    const RunOutcome run = runIn(directory, command, {}, kHangDeadlineSeconds);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    for (const std::string& text : expected.shown) {
      EXPECT_NE(run.errors.find(text), std::string::npos) << text << " in " << run.errors;
    }
    for (const std::string& text : expected.absent) {
      EXPECT_EQ(run.errors.find(text), std::string::npos) << text << " in " << run.errors;
    }
    fs::remove_all(directory);
  }
}

}  // namespace

namespace {

// Data as it comes: standard input for either file, compressed files, and row weights. Every run
// of a weighted fit is compared by its result file, whose bytes depend on every parameter.
TEST(EndToEndInputs, StandardInputCompressedFilesAndRowWeights) {
  std::string pattern = ::testing::TempDir() + "mixfit_e2e_inputs_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path directory = pattern;
  std::string training, kept, weights;
  for (int j = 0; j < 60; ++j) {
    const std::string row = std::to_string((j % 3) * 10 + (j * 7 % 5)) + " " +
                            std::to_string((j % 3) * -8 + (j * 3 % 4)) + "\n";
    training += row;
    // Every fifth row of weight 0; the rest of weight 1 or 2.5.
    weights += j % 5 == 4 ? "0\n" : j % 2 == 0 ? "1\n" : "2.5\n";
    if (j % 5 != 4) kept += row;
  }
  std::string keptWeights;
  for (int j = 0; j < 60; ++j) {
    if (j % 5 != 4) keptWeights += j % 2 == 0 ? "1\n" : "2.5\n";
  }
  writeFiles(directory, {{"train.txt", training}, {"kept.txt", kept}, {"w.txt", weights},
                         {"kw.txt", keptWeights}, {"test.txt", "1 1 a\n20 -15 b\n"},
                         {"neg.txt", "1\n-2\n"}, {"nan.txt", "1\nnan\n"},
                         {"few.txt", "1\n1\n"}, {"many.txt", weights + "1\n"}});
  const auto sh = [&](const std::string& line) {
    return runIn(directory, {"/bin/sh", "-c", line}, {}, kHangDeadlineSeconds);
  };
  const std::string program = MIXFIT_PROGRAM;
  const RunOutcome plain = runProgram(directory, {"train.txt", "test.txt", "2"}, {});
  ASSERT_EQ(plain.status, 0);
  const std::string plainResult = readAll(directory / "test.txt.out");

  // "-" as the training file, compressed or not; as the test file, the result is stdin.out.
  for (const std::string& line :
       {program + " - test.txt 2 < train.txt",
        "gzip -c train.txt | " + program + " - test.txt 2",
        "gzip -c train.txt > train.gz && " + program + " train.gz test.txt 2"}) {
    fs::remove(directory / "test.txt.out");
    const RunOutcome run = sh(line);
    EXPECT_EQ(run.status, 0) << line << run.output;
    EXPECT_EQ(readAll(directory / "test.txt.out"), plainResult) << line;
  }
  const RunOutcome fromStdin = sh(program + " train.txt - 2 < test.txt");
  EXPECT_EQ(fromStdin.status, 0);
  EXPECT_EQ(readAll(directory / "stdin.out"), plainResult);
  EXPECT_EQ(sh(program + " - - 2 < test.txt").status, 2);

  // A row of weight 0 is a row left out: the same bytes as the file without it.
  const RunOutcome weighted = runProgram(
      directory, {"--covariance", "diagonal", "--weights", "w.txt", "--save-model", "m.json",
                  "train.txt", "test.txt", "2"}, {});
  ASSERT_EQ(weighted.status, 0) << weighted.output;
  const std::string weightedResult = readAll(directory / "test.txt.out");
  EXPECT_NE(readAll(directory / "m.json").find("\"rowWeights\": {\"file\":\"w.txt\",\"sum\":84.0}"),
            std::string::npos);
  const RunOutcome left = runProgram(
      directory, {"--covariance", "diagonal", "--weights", "kw.txt", "kept.txt", "test.txt", "2"}, {});
  ASSERT_EQ(left.status, 0);
  EXPECT_EQ(readAll(directory / "test.txt.out"), weightedResult);
  // Weights of 1 are no weights.
  const RunOutcome unweighted =
      runProgram(directory, {"--covariance", "diagonal", "kept.txt", "test.txt", "2"}, {});
  ASSERT_EQ(unweighted.status, 0);
  const std::string unweightedResult = readAll(directory / "test.txt.out");
  std::string ones;
  for (int j = 0; j < 48; ++j) ones += "1\n";
  writeFiles(directory, {{"ones.txt", ones}});
  ASSERT_EQ(runProgram(directory, {"--covariance", "diagonal", "--weights", "ones.txt",
                                   "kept.txt", "test.txt", "2"}, {}).status, 0);
  EXPECT_EQ(readAll(directory / "test.txt.out"), unweightedResult);

  struct Refusal {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"--covariance", "spherical", "--weights", "neg.txt", "train.txt", "test.txt", "2"}, 1,
       "Error: neg.txt:2: the weight -2 is negative"},
      {{"--covariance", "spherical", "--weights", "nan.txt", "train.txt", "test.txt", "2"}, 1,
       "Error: nan.txt:2: \"nan\" is not a number"},
      {{"--covariance", "spherical", "--weights", "few.txt", "train.txt", "test.txt", "2"}, 1,
       "Error: few.txt:3: the file ends after 2 weights, for the 60 rows of train.txt"},
      {{"--covariance", "spherical", "--weights", "many.txt", "train.txt", "test.txt", "2"}, 1,
       "Error: many.txt:61: a weight beyond the 60 rows of train.txt"},
      {{"--covariance", "spherical", "--weights", "none.txt", "train.txt", "test.txt", "2"}, 1,
       "Error: none.txt: cannot open the weights file"},
      {{"--weights", "w.txt", "train.txt", "test.txt", "2"}, 2,
       "Error: --weights needs a normalised model"},
      {{"--weights", "w.txt", "--model", "m.json", "test.txt"}, 2,
       "Error: --weights weighs the training rows of a fit, and --model fits nothing"},
  };
  for (const Refusal& refusal : refusals) {
    const RunOutcome run = runProgram(directory, refusal.arguments, {});
    EXPECT_EQ(run.status, refusal.status) << refusal.message;
    EXPECT_EQ(run.output.rfind(refusal.message, 0), 0u) << run.output;
  }
  fs::remove_all(directory);
}

}  // namespace
