// Runs the built program in a fresh directory on small files and compares its standard output,
// the result file's bytes and its exit status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kUsage =
    "No input data file.\n"
    "command format is: mixfit inputFileName testFileName clusterCount\n"
    "    the inputFileName is required\n"
    "    the testFileName is required\n"
    "    the clusterCount is required\n"
    "\n";
const std::string kReadMessage = "Error reading the input data file!\n\n";
const std::string kDirectory = "<directory>";

// Four rows in one dimension, two clusters around -1.5 and 1.5: the fit ends with means
// -1.49999, 1.49999 and variances 0.25002, so 0 is halfway, and 1000 and -1000 lie so far out
// that every density underflows (log space: exactly 0 and 1).
const std::string kTraining = "-2\n2\n-1\n1\n";
const std::string kTest = "0 mid\n1000 far\n-1000 left\n";
const std::string kResult = "0 mid 0.5 0.5 \n1000 far 0 1 \n-1000 left 1 0 \n";
const std::string kOldResult = "an older result file\n";

struct File {
  std::string path;
  std::string bytes;  // kDirectory: a directory of that name
};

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

std::string readAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct RunOutcome {
  int status = -1;
  std::string output, errors;
};

RunOutcome runProgram(const fs::path& directory, const std::vector<std::string>& arguments) {
  const fs::path outputPath = directory.parent_path() / "stdout";
  const fs::path errorsPath = directory.parent_path() / "stderr";
  std::vector<char*> argv;
  std::string program = MIXFIT_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(directory.c_str()) != 0) ::_exit(125);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(126);
  }
  RunOutcome run;
  int waitStatus = 0;
  if (child > 0 && ::waitpid(child, &waitStatus, 0) == child && WIFEXITED(waitStatus)) {
    run.status = WEXITSTATUS(waitStatus);
  }
  run.output = readAll(outputPath);
  run.errors = readAll(errorsPath);
  return run;
}

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, OutputResultFileAndStatus) {
  const Case& c = GetParam();
  // A folder of its own for every run, so that suites running side by side never share one.
  std::string pattern = ::testing::TempDir() + "mixfit_e2e_" + c.name + "_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
  const fs::path base = pattern;
  const fs::path directory = base / "run";
  fs::create_directories(directory);
  for (const File& file : c.files) {
    const fs::path path = directory / file.path;
    fs::create_directories(path.parent_path());
    if (file.bytes == kDirectory) {
      fs::create_directory(path);
    } else {
      std::ofstream(path, std::ios::binary) << file.bytes;
    }
  }

  const RunOutcome run = runProgram(directory, c.arguments);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.errors, "");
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

std::vector<File> withTraining(const std::string& training, const std::string& test = kTest) {
  return {{"train.txt", training}, {"test.txt", test}};
}

const std::vector<std::string> kArguments = {"train.txt", "test.txt", "2"};

std::vector<std::string> withCount(const std::string& count) {
  return {"train.txt", "test.txt", count};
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
      fails("count_equal_to_rows_read", withTraining(kTraining), withCount("5"), 1, {"train.txt"}),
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
    first += (i ? " " : "") + std::to_string(i) + ".25";
    second += (i ? " " : "") + std::to_string(i + 1) + ".75";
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
    all.push_back(makeCase(name, files, withCount(count), 1, kReadMessage + kReadMessage));
  }
  Case keepsResult = makeCase("training_missing_keeps_result", {{"test.txt.out", kOldResult}},
                              kArguments, 1, kReadMessage + kReadMessage);
  keepsResult.result = kOldResult;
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
    all.push_back(c);
  }
  return all;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(cases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
