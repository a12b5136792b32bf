// --save-model and --model under mpirun: mixfit-mpi, at 1, 2 and 3 ranks, leaves the output,
// the status and the files (the model file among them) that mixfit leaves.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_folder.hpp"

namespace {

namespace fs = std::filesystem;
using mixfit::testing::File;
using mixfit::testing::readAll;
using mixfit::testing::RunOutcome;
using mixfit::testing::runIn;
using mixfit::testing::snapshot;
using mixfit::testing::writeFiles;

// One command line together with the files it starts from. Both programs get the same three inputs
// (files, arguments, environment), so any difference in what they leave comes from the program or
// the rank count.
struct Case {
  std::string name;
  std::vector<File> files;
  std::vector<std::string> arguments;
  // NAME=value settings that runIn receives for the mixfit run and for each mpirun run alike.
  std::vector<std::string> environment = {};
};

// Open MPI refuses more ranks than it counts slots, so --oversubscribe lets 3 ranks start on a
// smaller machine; --timeout makes mpirun end a job still running after 120 seconds.
std::vector<std::string> mpiCommand(int ranks, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {MIXFIT_MPIEXEC, "--oversubscribe", "--timeout", "120"};
  // Open MPI's mpirun refuses to start as root without this option, as happens in many containers.
  if (::geteuid() == 0) command.push_back("--allow-run-as-root");
  command.insert(command.end(), {"-np", std::to_string(ranks), MIXFIT_MPI_PROGRAM});
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// mkdtemp overwrites the six X in place, so after the call the pattern is the path of the new
// folder. A failure throws, because cases() also gets here through exampleModel, when no test is
// running that could record a failed expectation.
fs::path freshFolder(const std::string& name) {
  std::string pattern = ::testing::TempDir() + "mixfit_mpi_model_" + name + "_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(pattern);
  return pattern;
}

// The model of the bundled example, as mixfit saves it.
std::string exampleModel(const std::vector<File>& example,
                         const std::vector<std::string>& options = {}) {
  const fs::path folder = freshFolder("example");
  writeFiles(folder, example);
  std::vector<std::string> command = {MIXFIT_PROGRAM};
  command.insert(command.end(), options.begin(), options.end());
  for (const char* argument : {"--save-model", "m.json", "train.txt", "test.txt", "3"}) {
    command.push_back(argument);
  }
  runIn(folder, command, {});
  // The text is read into memory before the folder goes, so callers can put the model into any
  // case's files.
  std::string model = readAll(folder / "m.json");
  fs::remove_all(folder);
  return model;
}

// Building this list itself runs mixfit twice, for the default model and for the diagonal one,
// before any test of the suite starts.
std::vector<Case> cases() {
  const fs::path examples = fs::path(MIXFIT_SOURCE_DIR) / "examples";
  const std::vector<File> example = {{"train.txt", readAll(examples / "train.txt")},
                                     {"test.txt", readAll(examples / "test.txt")}};
  const std::string model = exampleModel(example);
  // Appends to a copy of the two example files; the names added below (m.json, bad.txt,
  // test.txt.out) never clash with them.
  auto with = [&](std::vector<File> more) {
    std::vector<File> files = example;
    files.insert(files.end(), more.begin(), more.end());
    return files;
  };
  const std::string diagonal =
      exampleModel(example, {"--covariance", "diagonal", "--init", "kmeans++", "--restarts", "2"});
  std::string newer = model;
  // The searched text is 12 characters long, quotes and space included, and must occur exactly so
  // in the saved model: otherwise find gives npos and replace throws std::out_of_range.
  newer.replace(newer.find("\"version\": 1"), 12, "\"version\": 2");
  // Refused command lines stand beside successful ones. Where a case starts with an earlier m.json
  // or test.txt.out, the comparison also shows whether that file was kept or replaced as mixfit
  // does it.
  return {
      {"save", example, {"--save-model", "m.json", "train.txt", "test.txt", "3"}},
      {"save_over_an_earlier_model", with({{"m.json", "earlier\n"}}),
       {"--save-model", "m.json", "train.txt", "test.txt", "3"}},
      {"save_before_a_bad_test_file", with({{"bad.txt", "1 2 a\n3 x b\n"}}),
       {"--save-model", "m.json", "train.txt", "bad.txt", "3"}},
      {"score", with({{"m.json", model}}), {"--model", "m.json", "test.txt"}},
      {"save_spherical_select_k", example,
       {"--covariance", "spherical", "--save-model", "m.json", "--select-k", "3", "train.txt",
        "test.txt", "3"}},
      {"score_diagonal_kmeans", with({{"m.json", diagonal}}), {"--model", "m.json", "test.txt"}},
      {"score_a_missing_test_file", with({{"m.json", model}}), {"--model", "m.json", "none.txt"}},
      {"score_with_a_newer_model", with({{"m.json", newer}, {"test.txt.out", "earlier\n"}}),
       {"--model", "m.json", "test.txt"}},
      {"score_with_no_model", example, {"--model", "m.json", "test.txt"}},
      {"model_is_the_training_file", example,
       {"--save-model", "train.txt", "train.txt", "test.txt", "3"}},
      {"result_is_the_model", with({{"test.txt.out", model}}),
       {"--model", "test.txt.out", "test.txt"}},
      {"unknown_option", example, {"--bogus", "train.txt", "test.txt", "3"}},
      {"model_with_training_arguments", with({{"m.json", model}}),
       {"--model", "m.json", "train.txt", "test.txt", "3"}},
      // The settings are read after the options and before the model file's refusals.
      {"setting_before_result_is_the_model", with({{"test.txt.out", model}}),
       {"--model", "test.txt.out", "test.txt"}, {"MIXFIT_THREADS=abc"}},
      {"setting_before_model_is_the_training_file", example,
       {"--save-model", "train.txt", "train.txt", "test.txt", "3"}, {"MIXFIT_THREADS=abc"}},
      {"option_before_setting", example, {"--bogus", "train.txt", "test.txt", "3"},
       {"MIXFIT_THREADS=abc"}},
      // The data options of the result: rank 0 reads the test file and writes the table.
      {"unlabelled_records_scored_to_csv", example,
       {"--no-labels", "--output-format", "csv", "--output", "scored.csv", "train.txt",
        "train.txt", "3"}},
  };
}

class MpiModelFile : public ::testing::TestWithParam<Case> {};

// No expected text is written here: mixfit's own run in "single" is the reference for every rank
// count.
TEST_P(MpiModelFile, SameOutputStatusAndFiles) {
  const Case& c = GetParam();
  const fs::path base = freshFolder(c.name);
  const fs::path single = base / "single";
  fs::create_directories(single);
  writeFiles(single, c.files);
  std::vector<std::string> plain = {MIXFIT_PROGRAM};
  plain.insert(plain.end(), c.arguments.begin(), c.arguments.end());
  const RunOutcome expected = runIn(single, plain, c.environment);
  const auto expectedFiles = snapshot(single);
  for (int ranks : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks");
    // Each rank count starts from its own folder. In a shared one, the m.json saved at 1 rank
    // would still be there at 2 ranks, and a run that saved nothing would pass.
    const fs::path spread = base / ("ranks" + std::to_string(ranks));
    fs::create_directories(spread);
    writeFiles(spread, c.files);
    const RunOutcome actual = runIn(spread, mpiCommand(ranks, c.arguments), c.environment);
    EXPECT_EQ(actual.status, expected.status) << actual.errors;
    EXPECT_EQ(actual.output, expected.output);
    const auto actualFiles = snapshot(spread);
    // The loop below looks up only mixfit's files, so an extra file left by the ranks, say 4 files
    // against 3, shows in this count alone.
    EXPECT_EQ(actualFiles.size(), expectedFiles.size());
    for (const auto& [name, bytes] : expectedFiles) {
      auto found = actualFiles.find(name);
      // ASSERT leaves the test here, before the end iterator could be dereferenced on the next
      // line.
      ASSERT_NE(found, actualFiles.end()) << name;
      // Comparing inside EXPECT_TRUE keeps a failure message to the file's name instead of
      // printing both contents.
      EXPECT_TRUE(found->second == bytes) << name << " differs";
    }
  }
  // After a failure the folders of all runs stay on disk for inspection.
  if (!::testing::Test::HasFailure()) fs::remove_all(base);
}

// The ranks read the text format only: CSV and TSV are refused before any file is read.
TEST(MpiDataFormats, CsvAndTsvAreRefused) {
  const fs::path folder = freshFolder("formats");
  writeFiles(folder, {{"train.csv", "a,b\n1,2\n3,4\n5,6\n"}});
  for (const char* format : {"csv", "tsv"}) {
    const RunOutcome outcome =
        runIn(folder, mpiCommand(2, {"--format", format, "train.csv", "train.csv", "2"}), {});
    EXPECT_EQ(outcome.status, 2);
    // Whole-output equality also checks that the message appears once, although two ranks run.
    EXPECT_EQ(outcome.output,
              "Error: --format: mixfit-mpi reads the text format only, each rank its own part of "
              "the training file; run mixfit for csv and tsv files\n");
  }
  // A result file takes its input's name plus ".out", so its absence shows that neither run got as
  // far as writing one.
  EXPECT_FALSE(fs::exists(folder / "train.csv.out"));
  fs::remove_all(folder);
}

// The case name becomes part of the test name, so it must be unique in the list and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MpiModelFile, ::testing::ValuesIn(cases()),
                         [](const auto& param) { return param.param.name; });

}  // namespace
