// Runs mixfit and, under mpirun with 1, 2, 3, 4 and 7 ranks, mixfit-mpi on the same files in
// fresh folders of their own, and compares their standard output, exit status and every file
// the runs leave behind (the result file above all), byte for byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/run_folder.hpp"

namespace {

namespace fs = std::filesystem;
using mixfit::testing::File;
using mixfit::testing::kDirectory;
using mixfit::testing::kLinkTo;
using mixfit::testing::RunOutcome;
using mixfit::testing::runIn;
using mixfit::testing::snapshot;
using mixfit::testing::writeFiles;

const std::string kTraining = "-2\n2\n-1\n1\n";
const std::string kTest = "0 mid\n1000 far\n-1000 left\n";
const std::string kOldResult = "an older result file\n";
const std::vector<int> kRankCounts = {1, 2, 3, 4, 7};

struct Case {
  std::string name;
  std::vector<File> files;
  std::vector<std::string> arguments;
  std::vector<std::string> settings;  // NAME=VALUE for the environment of both runs
  bool fits = false;                   // mixfit itself must succeed (the seeded random fits)
};

using Files = std::vector<File>;
const std::vector<std::string> kArguments = {"train.txt", "test.txt", "2"};

Files withTraining(const std::string& training, const std::string& test = kTest) {
  return {{"train.txt", training}, {"test.txt", test}};
}
Files withOldResult(Files files) {
  files.push_back({"test.txt.out", kOldResult});
  return files;
}
std::vector<std::string> withCount(const std::string& count) {
  return {"train.txt", "test.txt", count};
}

// mpirun with one group of ranks per entry of `groups` (a rank count and its MIXFIT_THREADS,
// empty: unset), every rank running mixfit-mpi with `arguments`.
std::vector<std::string> mpiCommand(const std::vector<std::pair<int, std::string>>& groups,
                                    const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {MIXFIT_MPIEXEC, "--oversubscribe", "--timeout", "120"};
  if (::geteuid() == 0) command.push_back("--allow-run-as-root");
  for (std::size_t group = 0; group < groups.size(); ++group) {
    if (group > 0) command.push_back(":");
    command.insert(command.end(), {"-np", std::to_string(groups[group].first)});
    if (!groups[group].second.empty()) {
      command.insert(command.end(), {"-x", "MIXFIT_THREADS=" + groups[group].second});
    }
    command.push_back(MIXFIT_MPI_PROGRAM);
    command.insert(command.end(), arguments.begin(), arguments.end());
  }
  return command;
}

// Runs both programs on `c` and compares everything they leave.
void compareRuns(const Case& c, const std::vector<std::pair<int, std::string>>& groups) {
  std::string pattern = ::testing::TempDir() + "mixfit_mpi_" + c.name + "_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
  const fs::path base = pattern;
  const fs::path single = base / "single", spread = base / "spread";
  fs::create_directories(single);
  fs::create_directories(spread);
  writeFiles(single, c.files);
  writeFiles(spread, c.files);

  std::vector<std::string> plain = {MIXFIT_PROGRAM};
  plain.insert(plain.end(), c.arguments.begin(), c.arguments.end());
  const RunOutcome expected = runIn(single, plain, c.settings);
  const RunOutcome actual = runIn(spread, mpiCommand(groups, c.arguments), c.settings);
  if (c.fits) {
    EXPECT_EQ(expected.status, 0) << expected.output;
  }
  EXPECT_EQ(actual.status, expected.status) << actual.errors;
  EXPECT_EQ(actual.output, expected.output);
  const auto expectedFiles = snapshot(single), actualFiles = snapshot(spread);
  EXPECT_EQ(actualFiles.size(), expectedFiles.size());
  for (const auto& [name, bytes] : expectedFiles) {
    auto found = actualFiles.find(name);
    ASSERT_NE(found, actualFiles.end()) << name;
    EXPECT_EQ(found->second.size(), bytes.size()) << name;
    EXPECT_TRUE(found->second == bytes) << name << " differs";
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(base);
}

void compareRuns(const Case& c, int ranks) { compareRuns(c, {{ranks, ""}}); }

// Seeded random training and test files: clusters in d dimensions, numbers in varied forms,
// rows broken across lines and joined on lines at random after the first line (which fixes d).
// With `joined`, a negative number sometimes follows the one before it with no blank between
// them ("1.5-2"): two numbers in one token. With an `offset`, every value is offset + 1e-4 times
// the clustered one, written in full: sums so ill-conditioned that one rounding more or less in
// any sum over rows shows in the printed posteriors.
Case randomFit(unsigned seed, std::size_t rows, std::size_t d, int k, bool joined = false,
               double offset = 0.0) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> spread(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<std::vector<double>> centres(static_cast<std::size_t>(k) + 1,
                                           std::vector<double>(d));
  for (auto& centre : centres) {
    for (double& value : centre) value = 8.0 * spread(random);
  }
  auto number = [&](double value) {
    char text[64];
    if (offset != 0.0) {
      std::snprintf(text, sizeof text, "%.17g", offset + 1e-4 * value);
      return std::string(text);
    }
    switch (pick(random) % 5) {
      case 0: std::snprintf(text, sizeof text, "%.17g", value); break;
      case 1: std::snprintf(text, sizeof text, "%.3e", value); break;
      case 2: std::snprintf(text, sizeof text, "%+.4f", value); break;
      case 3: std::snprintf(text, sizeof text, "%.6g", value); break;
      default: std::snprintf(text, sizeof text, "%.2f", value); break;
    }
    return std::string(text);
  };
  auto separator = [&]() -> std::string {
    const int choice = pick(random);
    if (choice < 70) return " ";
    if (choice < 80) return "\t";
    if (choice < 88) return "\n";
    if (choice < 94) return "  \r\n";
    return " \n\n\t";
  };
  std::string training, test;
  bool joinNext = false;
  for (std::size_t j = 0; j < rows; ++j) {
    const auto& centre = centres[static_cast<std::size_t>(pick(random)) % centres.size()];
    for (std::size_t i = 0; i < d; ++i) {
      const std::string text = number(centre[i] + spread(random));
      if (joinNext && text[0] != '-' && text[0] != '+') training += '+';
      joinNext = false;
      training += text;
      if (j == 0) {
        training += i + 1 < d ? " " : "\n";
      } else if (joined && pick(random) < 30) {
        // Nothing between this number and the next, which then needs a sign of its own.
        joinNext = true;
      } else {
        training += i + 1 < d ? separator() : (pick(random) < 80 ? "\n" : separator());
      }
    }
  }
  for (std::size_t j = 0; j < rows / 4 + 3; ++j) {
    const auto& centre = centres[static_cast<std::size_t>(pick(random)) % centres.size()];
    for (std::size_t i = 0; i < d; ++i) test += number(centre[i] + 1.5 * spread(random)) + " ";
    test += 'r';
    test += std::to_string(j);
    test += pick(random) < 90 ? "\n" : "\r\n";
  }
  Case c{"random_" + std::to_string(seed) + "_d" + std::to_string(d) + "_k" + std::to_string(k) +
             (offset != 0.0 ? "_offset" : ""),
         withTraining(training, test),
         withCount(std::to_string(k)),
         {},
         true};
  return c;
}

std::vector<Case> fixtureCases() {
  std::string first, second, longTest;
  for (int i = 0; i < 120; ++i) {
    if (i > 0) {
      first += ' ';
      second += ' ';
    }
    first += std::to_string(i) + ".25";
    second += std::to_string(i + 1) + ".75";
    longTest += std::to_string(i) + " ";
  }
  std::vector<Case> all = {
      {"no_arguments", withOldResult(withTraining(kTraining)), {}, {}},
      {"one_argument", withTraining(kTraining), {"train.txt"}, {}},
      {"two_arguments", withOldResult(withTraining(kTraining)), {"train.txt", "test.txt"}, {}},
      {"help", {}, {"--help"}, {}},
      // --version names the program, so its line differs: see mpi_fault_test.cpp.
      {"well_formed", withTraining(kTraining), kArguments, {}},
      {"more_arguments_ignored", withTraining(kTraining), {"train.txt", "test.txt", "2", "x"}, {}},
      {"count_with_blanks_and_plus", withTraining(kTraining), withCount(" \t+2"), {}},
      {"count_not_a_number", withOldResult(withTraining(kTraining)), withCount("abc"), {}},
      {"count_negative", withTraining(kTraining), withCount("-2"), {}},
      {"count_saturates_high", withTraining(kTraining), withCount("4294967298"), {}},
      {"count_above_rows_read", withTraining(kTraining), withCount("6"), {}},
      {"count_equal_to_rows_read", withTraining(kTraining), withCount("5"), {}},
      {"one_used_row", withTraining("5\n"), kArguments, {}},
      {"one_line_without_line_end", withTraining("1 2 3"), kArguments, {}},
      {"empty_training_file", withTraining(""), kArguments, {}},
      {"whitespace_training_file", withTraining(" \n \n\t\n"), kArguments, {}},
      {"training_word", withOldResult(withTraining("1\nx\n")), kArguments, {}},
      {"training_incomplete_row", withTraining("1 2\n3 4\n5\n"), kArguments, {}},
      {"training_incomplete_row_on_first_line", withTraining("1 2 3\n4 5 6\n7 8"), kArguments, {}},
      {"training_overflow", withTraining("1\n1e999\n"), kArguments, {}},
      // Compressed files: rank 0 decompresses the training file and hands out its rows.
      {"gzip_training", withTraining(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xd3\x35\xe2\x32\xe2\xd2\x35\xe4\x32\xe4\x02\x00\x9c\x9c\x90\x0c\x0a\x00\x00\x00", 30)), kArguments, {}},
      {"gzip_training_cut", withTraining(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xd3\x35\xe2\x32\xe2\xd2\x35\xe4\x32\xe4\x02\x00\x9c\x9c\x90\x0c\x0a\x00\x00\x00", 20)), kArguments, {}},
      {"zstd_test", withTraining(kTraining, std::string("\x28\xb5\x2f\xfd\x04\x58\xd1\x00\x00\x30\x20\x6d\x69\x64\x0a\x31\x30\x30\x30\x20\x66\x61\x72\x0a\x2d\x31\x30\x30\x30\x20\x6c\x65\x66\x74\x0a\x5e\x7b\x45\x20", 39)), kArguments, {}},
      {"training_underflow", withTraining("1\n-1e-400\n3\n4\n"), kArguments, {}},
      {"training_number_then_word", withTraining("1\n2x\n3\n"), kArguments, {}},
      {"training_numbers_run_together", withTraining("-2\n2-1\n1\n"), kArguments, {}},
      {"training_long_bad_token",
       withTraining("1\n2\n" + std::string(70, 'q') + "\n"), kArguments, {}},
      {"training_number_of_800_digits",
       withTraining("1\n2\n0." + std::string(800, '7') + "\n3\n" + std::string(700, '9') + "e-699\n"),
       kArguments, {}},
      {"training_exponent_without_digits", withTraining("1\n2\n3e\n"), kArguments, {}},
      {"training_nul_byte", withTraining(std::string("1\n2\n\0\n", 6)), kArguments, {}},
      {"starting_variance_zero", withOldResult(withTraining("3\n3\n")), withCount("1"), {}},
      {"count_checked_before_the_fit", withTraining("3\n3\n"), withCount("5"), {}},
      {"fit_fails_test_missing", {{"train.txt", "3\n3\n"}}, withCount("1"), {}},
      {"component_collapses", withOldResult(withTraining("0\n100\n0\n100\n")), kArguments, {}},
      {"test_word", withOldResult(withTraining(kTraining, "0 mid\nabc x\n")), kArguments, {}},
      {"test_record_without_label", withTraining(kTraining, "0 mid\n1\n"), kArguments, {}},
      {"test_overflow", withTraining(kTraining, "1.8e308 huge\n"), kArguments, {}},
      {"training_without_final_line_end", withTraining("-2\n2\n-1\n1"), kArguments, {}},
      {"crlf", withTraining("-2\r\n2\r\n-1\r\n1\r\n", "0 mid\r\n1000 far\r\n-1000 left\r\n"),
       kArguments, {}},
      {"test_without_final_line_end", withTraining(kTraining, "0 mid\n1000 far\n-1000 left"),
       kArguments, {}},
      {"empty_test_file", withTraining(kTraining, ""), kArguments, {}},
      {"whitespace_test_file", withTraining(kTraining, " \n\t\r\n"), kArguments, {}},
      {"posteriors_not_a_number", withTraining(kTraining, "1.7e308 huge\n0 mid\n"), kArguments,
       {}},
      {"values_written_from_doubles",
       {{"train.txt", "0 0\n2 2\n"},
        {"test.txt", "1.5 2 apple\n-0.25 1e-7 7\n3.14159265 1e20 pi\n-1e-400 123456.7 z\n"}},
       {"train.txt", "test.txt", "1"}, {}},
      {"existing_result_overwritten",
       {{"train.txt", kTraining}, {"test.txt", kTest}, {"test.txt.out", std::string(5000, 'o')}},
       kArguments, {}},
      {"long_first_line", {{"train.txt", first + "\n" + second + "\n"},
                           {"test.txt", longTest + "label\n"}},
       {"train.txt", "test.txt", "1"}, {}},
      {"result_beside_test_file", {{"train.txt", kTraining}, {"data/test.txt", "0 mid\n"}},
       {"train.txt", "data/test.txt", "2"}, {}},
      {"result_cannot_be_created",
       {{"train.txt", kTraining}, {"test.txt", kTest}, {"test.txt.out", kDirectory}},
       kArguments, {}},
      {"result_cannot_be_written",
       {{"train.txt", kTraining}, {"test.txt", kTest}, {"test.txt.out", kLinkTo + "/dev/full"}},
       kArguments, {}},
      {"result_is_the_training_file", {{"t.txt.out", kTraining}, {"t.txt", kTest}},
       {"t.txt.out", "t.txt", "2"}, {}},
      {"result_links_to_the_test_file",
       {{"train.txt", kTraining}, {"test.txt", kTest}, {"test.txt.out", kLinkTo + "test.txt"}},
       kArguments, {}},
      {"training_missing", withOldResult({{"test.txt", kTest}}), kArguments, {}},
      {"training_is_a_directory", {{"train.txt", kDirectory}, {"test.txt", kTest}}, kArguments,
       {}},
      {"training_is_a_device", {{"train.txt", kLinkTo + "/dev/null"}, {"test.txt", kTest}},
       kArguments, {}},
      {"test_missing", withOldResult({{"train.txt", kTraining}}), kArguments, {}},
      {"test_is_a_directory", {{"train.txt", kTraining}, {"test.txt", kDirectory}}, kArguments,
       {}},
      {"first_line_with_tabs", withTraining("-2\t9\n2\t9\n-1\t9\n1\t9\n", "0 mid\n"),
       {"train.txt", "test.txt", "1"}, {}},
      {"first_line_with_trailing_space", withTraining("1 2 \n3 4 \n5 6 \n7 8 \n"), kArguments,
       {}},
      {"threads_word", withTraining(kTraining), kArguments, {"MIXFIT_THREADS=four"}},
      {"threads_three", withTraining(kTraining), kArguments, {"MIXFIT_THREADS=3"}},
      {"iterations_zero", withTraining(kTraining), kArguments, {"MIXFIT_MAX_ITERATIONS=0"}},
      {"iteration_limit_reached", withOldResult(withTraining(kTraining)), kArguments,
       {"MIXFIT_MAX_ITERATIONS=2"}},
      {"cycle_of_two_at_large_offset", withTraining("8000000000\n8000000000\n4000000000\n"),
       kArguments, {}},
      {"equal_starting_means", withTraining("1\n1\n5\n6\n", "1 a\n"), kArguments, {}},
      // Fewer rows than ranks: most ranks hold no row at all.
      {"fewer_rows_than_ranks", withTraining("0 0\n4 4\n1 0\n", "0 0 a\n4 4 b\n"),
       kArguments, {}},
      // The last starting mean is the end-of-file row, held by no rank as a row.
      {"count_reaches_end_of_file_row", withTraining("0\n1\n9\n10\n20\n21\n"), withCount("7"),
       {}},
  };
  for (unsigned seed = 1; seed <= 3; ++seed) {
    all.push_back(randomFit(seed, 40 + 30 * seed, seed, static_cast<int>(seed) + 1));
  }
  all.push_back(randomFit(11, 500, 8, 3));
  all.push_back(randomFit(12, 300, 2, 5));
  all.push_back(randomFit(13, 200, 3, 17));
  all.push_back(randomFit(14, 700, 1, 4));
  // Enough rows that every rank's passes run on several workers, with carried-in sums.
  Case threaded = randomFit(15, 20000, 4, 3);
  threaded.settings = {"MIXFIT_THREADS=4"};
  all.push_back(threaded);
  // Ranges of more than a megabyte, read by several workers of each rank; then the same with
  // tokens that hold two numbers, which the workers' token count cannot foresee.
  Case large = randomFit(17, 90000, 3, 2);
  large.settings = {"MIXFIT_THREADS=3"};
  all.push_back(large);
  Case joined = randomFit(18, 60000, 4, 2, true);
  joined.name += "_joined";
  joined.settings = {"MIXFIT_THREADS=3"};
  all.push_back(joined);
  return all;
}

// Cases that place a fault exactly at a boundary of the ranks' byte ranges, which depend on the
// rank count: rank r reads [r * size / P, (r + 1) * size / P), the first size % P ranges one
// byte longer.
std::uint64_t rangeBegin(std::uint64_t size, int ranks, int rank) {
  const std::uint64_t base = size / static_cast<std::uint64_t>(ranks);
  const std::uint64_t extra = size % static_cast<std::uint64_t>(ranks);
  const auto r = static_cast<std::uint64_t>(rank);
  return r * base + (r < extra ? r : extra);
}

// A training file of fixed size in which `token` starts `shift` bytes after the boundary between
// the ranges of ranks 0 and 1 (a negative shift of its own length: it ends right there), with
// whole rows "r 1\n" before it and blanks around it.
std::string placeAtBoundary(const std::string& token, int ranks, long shift) {
  constexpr std::uint64_t kPrefix = 240;
  const std::string tail = " 5\n6 7\n8 9\n";
  const std::uint64_t size = kPrefix + token.size() + tail.size();
  std::uint64_t tokenStart = static_cast<std::uint64_t>(
      static_cast<long>(rangeBegin(size, ranks, 1)) + shift);
  if (ranks == 1 || tokenStart > kPrefix) tokenStart = kPrefix;
  std::string text;
  for (int row = 0; text.size() + 4 <= tokenStart; ++row) text += std::to_string(row % 7) + " 1\n";
  text += std::string(tokenStart - text.size(), ' ');
  text += token;
  text += std::string(kPrefix - tokenStart, '\n');
  return text + tail;
}

std::vector<Case> boundaryCases(int ranks) {
  std::vector<Case> all;
  for (const auto& [name, token, shift] : std::vector<std::tuple<std::string, std::string, long>>{
           {"bad_token_at_range_end", "1x", -2},
           {"bad_token_at_range_start", "x1", 0},
           {"bad_token_across_ranges", "1.5.5x9", -4},
           {"overflow_at_range_end", "1e999", -5},
           {"number_across_ranges", "12345.678e-1", -5},
           {"numbers_run_together_across_ranges", "1-2-3", -2}}) {
    all.push_back({name, withTraining(placeAtBoundary(token, ranks, shift), "1 1 a\n"),
                   kArguments, {}});
  }
  // A file so small that several ranks get a range with no token, or no byte at all.
  all.push_back({"ranges_without_tokens", withTraining("1\n\n\n\n\n\n\n\n9\n", "1 a\n"),
                 kArguments, {}});
  all.push_back({"three_bytes", withTraining("1\n2", "1 a\n"), kArguments, {}});
  return all;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SameAsOneProcess : public ::testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(SameAsOneProcess, OutputStatusAndFiles) {
  const auto& [c, ranks] = GetParam();
  compareRuns(c, ranks);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SameAsOneProcess,
                         ::testing::Combine(::testing::ValuesIn(fixtureCases()),
                                            ::testing::ValuesIn(kRankCounts)),
                         [](const auto& testInfo) {
                           return std::get<0>(testInfo.param).name + "_np" +
                                  std::to_string(std::get<1>(testInfo.param));
                         });

class AtRangeBoundaries : public ::testing::TestWithParam<int> {};

TEST_P(AtRangeBoundaries, OutputStatusAndFiles) {
  for (const Case& c : boundaryCases(GetParam())) {
    SCOPED_TRACE(c.name);
    compareRuns(c, GetParam());
  }
}

// Ranks on different thread counts, as on machines of different sizes: the running sums still
// pass the ranks as one sum, whichever worker of a rank continues them.
TEST(MixedThreadCounts, OutputStatusAndFiles) {
  Case c = randomFit(16, 20000, 5, 4);
  compareRuns(c, {{1, "1"}, {2, "4"}});
  compareRuns(c, {{2, "3"}, {1, "1"}, {1, "2"}});
}

// Every way a run can end before or around its reading, under every kind of setting: both
// programs check the arguments, then the settings, then whether the result would overwrite an
// input, then the files, in that order, so each combination ends with the same message and
// status in both.
std::vector<Case> orderCases() {
  const std::vector<std::pair<std::string, std::vector<std::string>>> settings = {
      {"plain", {}},
      {"threads_word", {"MIXFIT_THREADS=abc"}},
      {"threads_zero", {"MIXFIT_THREADS=0"}},
      {"iterations_word", {"MIXFIT_MAX_ITERATIONS=many"}},
  };
  const std::vector<Case> situations = {
      {"well_formed", withTraining(kTraining), kArguments, {}},
      {"help", {}, {"--help"}, {}},
      // --version names the program, so its line differs: see mpi_fault_test.cpp.
      {"one_argument", withTraining(kTraining), {"train.txt"}, {}},
      {"two_arguments", withTraining(kTraining), {"train.txt", "test.txt"}, {}},
      {"result_is_training",
       {{"train.txt", kTraining}, {"test.txt", kTest}, {"test.txt.out", kLinkTo + "train.txt"}},
       kArguments, {}},
      {"result_is_test",
       {{"train.txt", kTraining}, {"test.txt", kTest}, {"test.txt.out", kLinkTo + "test.txt"}},
       kArguments, {}},
      {"training_missing", {{"test.txt", kTest}}, kArguments, {}},
      {"test_missing", {{"train.txt", kTraining}}, kArguments, {}},
      {"count_zero", withTraining(kTraining), withCount("0"), {}},
      {"count_word", withTraining(kTraining), withCount("abc"), {}},
      {"count_too_large", withTraining(kTraining), withCount("9"), {}},
      {"count_missing_training", {{"test.txt", kTest}}, withCount("0"), {}},
  };
  std::vector<Case> all;
  for (const auto& [settingName, setting] : settings) {
    for (Case c : situations) {
      c.name += "_" + settingName;
      c.settings = setting;
      all.push_back(c);
    }
  }
  return all;
}

class SameOrderOfChecks : public ::testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(SameOrderOfChecks, OutputStatusAndFiles) {
  const auto& [c, ranks] = GetParam();
  compareRuns(c, ranks);
}

INSTANTIATE_TEST_SUITE_P(Combinations, SameOrderOfChecks,
                         ::testing::Combine(::testing::ValuesIn(orderCases()),
                                            ::testing::Values(1, 2)),
                         [](const auto& testInfo) {
                           return std::get<0>(testInfo.param).name + "_np" +
                                  std::to_string(std::get<1>(testInfo.param));
                         });

// The model options: the normalised models, the random starts, restarts, the variance floor
// and the choice of k, whose every sum runs on from rank to rank in row order.
Case withOptions(Case c, const std::string& name, std::vector<std::string> options,
                 bool fits = true) {
  c.name = name;
  options.insert(options.end(), c.arguments.begin(), c.arguments.end());
  c.arguments = std::move(options);
  c.fits = fits;
  return c;
}

std::vector<Case> modelOptionCases() {
  std::vector<Case> all = {
      withOptions(randomFit(31, 600, 3, 3), "spherical_first_rows", {"--covariance", "spherical"}),
      withOptions(randomFit(32, 500, 4, 3), "diagonal_first_rows", {"--covariance=diagonal"}),
      withOptions(randomFit(33, 700, 2, 4), "spherical_kmeans",
                  {"--covariance", "spherical", "--init", "kmeans++", "--seed", "3"}),
      withOptions(randomFit(34, 400, 5, 3), "diagonal_kmeans_restarts",
                  {"--covariance", "diagonal", "--init", "kmeans++", "--seed", "9", "--restarts",
                   "3"}),
      withOptions(randomFit(35, 500, 3, 5), "spherical_select_k",
                  {"--covariance", "spherical", "--init", "kmeans++", "--seed", "1",
                   "--select-k", "4"}),
      withOptions(randomFit(36, 300, 2, 4), "diagonal_select_k_floor",
                  {"--covariance", "diagonal", "--min-variance", "0.01", "--select-k", "3"}),
      withOptions(randomFit(41, 500, 3, 3), "full_kmeans_regularised",
                  {"--covariance", "full", "--init", "kmeans++", "--seed", "2", "--reg-covar",
                   "1e-6"}),
      withOptions(randomFit(42, 400, 4, 4), "tied_select_k",
                  {"--covariance", "tied", "--select-k", "3"}),
      withOptions(randomFit(37, 400, 3, 3), "shaped_kmeans",
                  {"--covariance", "shaped", "--init", "kmeans++", "--seed", "4"}),
      withOptions(randomFit(38, 300, 2, 3), "select_k_refused_for_shaped", {"--select-k", "3"},
                  false),
      // Lloyd's iterations and random responsibilities: their sums and draws run on from rank
      // to rank in row order.
      withOptions(randomFit(41, 600, 3, 4), "diagonal_lloyd",
                  {"--covariance", "diagonal", "--init", "kmeans", "--seed", "5"}),
      withOptions(randomFit(42, 500, 2, 3), "spherical_random_restarts",
                  {"--covariance", "spherical", "--init", "random", "--seed", "2", "--restarts",
                   "2"}),
      withOptions(randomFit(40, 300, 2, 3), "with_save_model",
                  {"--covariance", "spherical", "--save-model", "m.json"}),
      // Rows that repeat: a k-means++ centre left without rows of its own, the same error.
      {"kmeans_too_few_distinct_rows", withTraining("1\n1\n1\n1\n2\n", "1 a\n"),
       {"--covariance", "spherical", "--init", "kmeans++", "train.txt", "test.txt", "3"}, {}},
  };
  // Enough rows that every rank's passes run on several workers.
  Case threaded = withOptions(randomFit(39, 20000, 4, 3), "diagonal_kmeans_threaded",
                              {"--covariance", "diagonal", "--init", "kmeans++", "--seed", "2",
                               "--select-k", "4"});
  threaded.settings = {"MIXFIT_THREADS=3"};
  all.push_back(threaded);
  return all;
}

class ModelOptionsSameAsOneProcess : public ::testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(ModelOptionsSameAsOneProcess, OutputStatusAndFiles) {
  const auto& [c, ranks] = GetParam();
  compareRuns(c, ranks);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelOptionsSameAsOneProcess,
                         ::testing::Combine(::testing::ValuesIn(modelOptionCases()),
                                            ::testing::Values(1, 2, 3)),
                         [](const auto& testInfo) {
                           return std::get<0>(testInfo.param).name + "_np" +
                                  std::to_string(std::get<1>(testInfo.param));
                         });

INSTANTIATE_TEST_SUITE_P(Ranks, AtRangeBoundaries, ::testing::ValuesIn(kRankCounts),
                         [](const auto& testInfo) { return "np" + std::to_string(testInfo.param); });

// The blocked order of the sums (MIXFIT_SUMS=blocked): blocks of 1024 rows numbered by the
// file's row index whatever the ranks hold, so that mixfit-mpi at any rank count gives mixfit's
// bytes in that order too. The rank counts cut the files' blocks at many places: ranges that
// start and end inside one block, ranges that hold no row, blocks that span several ranges.
Case blocked(Case c, std::vector<std::string> more = {}) {
  c.name += "_blocked";
  c.settings.push_back("MIXFIT_SUMS=blocked");
  c.settings.insert(c.settings.end(), more.begin(), more.end());
  return c;
}

std::vector<Case> blockedCases() {
  std::vector<Case> all = {
      blocked({"well_formed", withTraining(kTraining), kArguments, {}}),
      blocked({"fewer_rows_than_ranks", withTraining("0 0\n4 4\n1 0\n", "0 0 a\n4 4 b\n"),
               kArguments, {}}),
      blocked({"cycle_of_two_at_large_offset", withTraining("8000000000\n8000000000\n4000000000\n"),
               kArguments, {}}),
      blocked({"component_collapses", withTraining("0\n100\n0\n100\n"), kArguments, {}}),
      blocked({"count_reaches_end_of_file_row", withTraining("0\n1\n9\n10\n20\n21\n"),
               withCount("7"), {}}),
  };
  // One block and one row more: seven ranks of about 146 rows each, most inside block 0.
  all.push_back(blocked(randomFit(21, 1025, 2, 3)));
  all.push_back(blocked(randomFit(22, 5000, 3, 3)));
  all.push_back(blocked(randomFit(23, 3001, 5, 5)));
  all.push_back(blocked(randomFit(24, 2500, 2, 6)));
  // A component collapses after several hundred iterations: the same error at the same one.
  Case collapses = blocked(randomFit(24, 2500, 1, 17));
  collapses.name += "_collapses";
  collapses.fits = false;
  all.push_back(collapses);
  // Far from 0: any rounding of a block's sums other than one process's shows in the result.
  all.push_back(blocked(randomFit(31, 1025, 2, 3, false, 1e6)));
  all.push_back(blocked(randomFit(32, 5000, 3, 3, false, 1e6)));
  all.push_back(blocked(randomFit(33, 2500, 1, 2, false, 1e6)));
  all.push_back(blocked(randomFit(34, 20000, 2, 3, false, 1e6), {"MIXFIT_THREADS=3"}));
  // Every rank's passes on several workers, its blocks shared among them.
  all.push_back(blocked(randomFit(25, 20000, 4, 3), {"MIXFIT_THREADS=4"}));
  all.push_back(blocked(randomFit(26, 12000, 8, 4), {"MIXFIT_THREADS=3"}));
  // The iteration limit, reached with the blocked sums carried across ranks.
  Case limited = blocked(randomFit(27, 6000, 3, 4), {"MIXFIT_MAX_ITERATIONS=3"});
  limited.name += "_limit_3";
  limited.fits = false;
  all.push_back(limited);
  Case none = blocked(randomFit(28, 3000, 2, 2), {"MIXFIT_MAX_ITERATIONS=0"});
  none.name += "_limit_0";
  none.fits = false;
  all.push_back(none);
  return all;
}

class BlockedSameAsOneProcess : public ::testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(BlockedSameAsOneProcess, OutputStatusAndFiles) {
  const auto& [c, ranks] = GetParam();
  compareRuns(c, ranks);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BlockedSameAsOneProcess,
                         ::testing::Combine(::testing::ValuesIn(blockedCases()),
                                            ::testing::Range(1, 8)),
                         [](const auto& testInfo) {
                           return std::get<0>(testInfo.param).name + "_np" +
                                  std::to_string(std::get<1>(testInfo.param));
                         });

// Ranks on different thread counts share their blocks among different numbers of workers.
TEST(BlockedMixedThreadCounts, OutputStatusAndFiles) {
  Case c = blocked(randomFit(29, 9000, 5, 4, false, 1e6));
  compareRuns(c, {{1, "1"}, {2, "4"}});
  compareRuns(c, {{2, "3"}, {1, "1"}, {1, "2"}});
}

}  // namespace
