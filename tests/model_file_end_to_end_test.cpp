// --save-model and --model through the built program: a run that scores with a saved model
// writes the bytes, output and status of the run that saved it, at every thread count, and
// every refusal stops the run before a result is written.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/run_folder.hpp"

namespace {

namespace fs = std::filesystem;
using mixfit::testing::File;
using mixfit::testing::kLinkTo;
using mixfit::testing::readAll;
using mixfit::testing::RunOutcome;
using mixfit::testing::runIn;
using mixfit::testing::writeFiles;

// Kept as text because Folder::run appends them to "MIXFIT_THREADS=". "1" comes first, so in the
// loops over this list the model file of the single-thread run is the reference for the others.
const char* const kThreadCounts[] = {"1", "2", "3", "7"};
constexpr unsigned kHangDeadlineSeconds = 120;

// A fresh folder for one test, removed at its end.
class Folder {
public:
  // mkdtemp writes the unique suffix over the six X's in place, so it needs the writable buffer of
  // pattern, and base_ must be taken from pattern after the call. The program runs in the child
  // folder run/, which is also where every test puts its files.
  explicit Folder(const std::string& name) {
    std::string pattern = ::testing::TempDir() + "mixfit_model_" + name + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(pattern);
    base_ = pattern;
    fs::create_directories(base_ / "run");
  }
  // Removes base_ and not just path(), so whatever lies beside run/ goes as well. File contents a
  // test still needs must be read into strings before the Folder leaves its scope.
  ~Folder() { fs::remove_all(base_); }
  fs::path path() const { return base_ / "run"; }

  // Starts the built program in path(), so the file names in arguments are relative to that
  // folder. environment is taken by value and the thread setting is added last; callers pass other
  // settings, such as MIXFIT_SUMS=blocked, as whole NAME=value strings.
  RunOutcome run(const std::vector<std::string>& arguments, const std::string& threads,
                 std::vector<std::string> environment = {}) const {
    std::vector<std::string> command = {MIXFIT_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    environment.push_back("MIXFIT_THREADS=" + threads);
    return runIn(path(), command, environment, kHangDeadlineSeconds);
  }
  // A missing file gives nullopt, which differs from the empty string of an empty file. Two absent
  // files compare equal, so a test that needs the file to exist has to assert that on its own
  // before it compares.
  std::optional<std::string> read(const std::string& name) const {
    if (!fs::exists(path() / name)) return std::nullopt;
    return readAll(path() / name);
  }

private:
  fs::path base_;
};

// ---------------------------------------------------------------------------------------------
// Data sets.

struct DataSet {
  // Becomes both the suffix of the test name and part of the folder name, so it must be unique and
  // hold only letters, digits and underscores, as GoogleTest demands of parameter names.
  std::string name;
  std::string training, test;
  std::string clusterCount;
  // The default of 2.0 demands nothing, because the smallest weight is searched from 1.0
  // downwards. A set that exists for its tiny component gives 1e-3, so the test fails if the fit
  // stops producing such a weight.
  double smallestWeightBelow = 2.0;  // the fitted mixture has a weight below this
};

// Fixed notation with six decimals, so 1.0 / 3 becomes "0.333333". The program sees these rounded
// values and not the drawn ones, which does no harm since every run of a test reads the same text.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// `rows` rows of `centres[c] + noise`, the centre of each row drawn with `shares`, each row
// ending with a line end; test records carry the label "r<j>".
std::string blobs(std::mt19937_64& random, std::size_t rows,
                  const std::vector<std::vector<double>>& centres,
                  const std::vector<double>& shares, double spread, bool labels) {
  // The shares are relative and need not add up to 1: {3, 2, 2, 1, 1} gives the first centre a
  // third of the rows on average. Both distributions are local, so the generator is the only state
  // that carries over from one call to the next.
  std::discrete_distribution<std::size_t> pick(shares.begin(), shares.end());
  std::normal_distribution<double> noise(0.0, spread);
  std::string text;
  for (std::size_t j = 0; j < rows; ++j) {
    const std::vector<double>& centre = centres[pick(random)];
    for (std::size_t i = 0; i < centre.size(); ++i) {
      if (i > 0) text += ' ';
      text += number(centre[i] + noise(random));
    }
    // The numbering starts again at r0 with each call. The label follows the values after a single
    // space, which makes a row such as "0.512000 -1.250000 r0".
    if (labels) text += " r" + std::to_string(j);
    text += '\n';
  }
  return text;
}

// Builds the sets from one generator with a fixed seed, so a second call returns the same data.
// The sets draw from it one after the other: adding, removing or resizing a set changes the random
// rows of all sets after it.
std::vector<DataSet> dataSets() {
  std::vector<DataSet> sets;
  // Read from the source tree named by the build, so this set follows the shipped example files.
  // It draws nothing from the generator.
  sets.push_back({"bundled_example", readAll(fs::path(MIXFIT_SOURCE_DIR) / "examples/train.txt"),
                  readAll(fs::path(MIXFIT_SOURCE_DIR) / "examples/test.txt"), "3"});
  std::mt19937_64 random(17);
  {
    const std::vector<std::vector<double>> centres = {{0, 0}, {5, 5}, {-4, 6}};
    // The two blobs calls stand in a braced list, which the language evaluates from left to right:
    // the training rows are always drawn before the test rows.
    sets.push_back({"three_blobs", blobs(random, 400, centres, {1, 1, 1}, 0.8, false),
                    blobs(random, 80, centres, {1, 1, 1}, 1.5, true), "3"});
  }
  {
    const std::vector<std::vector<double>> centres = {
        {0, 0, 0, 0, 0, 0, 0}, {3, 0, 1, 0, 2, 0, 1}, {0, 4, 0, 4, 0, 4, 0},
        {-3, -3, 2, 2, -1, 1, 0}, {6, 6, 6, 0, 0, 0, 3}};
    sets.push_back({"seven_dimensions_five_components",
                    blobs(random, 600, centres, {3, 2, 2, 1, 1}, 0.7, false),
                    blobs(random, 120, centres, {1, 1, 1, 1, 1}, 1.0, true), "5"});
  }
  {
    // Test records so far from both components that every density underflows: their
    // posteriors come from the log-space fallback, in training and in scoring alike.
    std::string training =
        "-1.5 0\n1.5 0\n" + blobs(random, 300, {{-1.5, 0}, {1.5, 0}}, {1, 1}, 0.05, false);
    std::string test = "0 0 mid\n1000 0 far\n-1000 3 left\n0 -2000 below\n1.4 0.1 near\n";
    sets.push_back({"log_space_fallback", training, test, "2"});
  }
  {
    // One component for two rows of 3,000: its weight is about 7e-4.
    std::string training = "0 0\n50 50\n" +
                           blobs(random, 3000, {{0, 0}}, {1}, 1.0, false) + "50.5 49.5\n";
    std::string test = blobs(random, 20, {{0, 0}, {50, 50}}, {1, 1}, 1.0, true);
    sets.push_back({"tiny_weight", training, test, "2", 1e-3});
  }
  {
    // 6,000 rows near the origin and 3 near (150, 0): the starting variance is about 11.7, so
    // the far rows' squared distances over twice it exceed 745 and every density of theirs
    // underflows in the first iteration (the log-space fallback in training). The fit then
    // gives them a component of weight 5e-4; the test record halfway lies far from both.
    std::string training = blobs(random, 1500, {{0, 0}}, {1}, 0.5, false);
    for (int far = 0; far < 3; ++far) {
      training += blobs(random, 1, {{150, 0}}, {1}, 0.5, false) +
                  blobs(random, 1500, {{0, 0}}, {1}, 0.5, false);
    }
    sets.push_back({"log_space_fallback_in_training", training,
                    "0 0 a\n150 0 b\n75 0 halfway\n1 1 d\n", "2", 1e-3});
  }
  {
    sets.push_back({"one_component", blobs(random, 50, {{2, -1, 0.5}}, {1}, 2.0, false),
                    blobs(random, 10, {{2, -1, 0.5}}, {1}, 2.0, true), "1"});
  }
  {
    // The test file ends without a line end: its last record takes no part, in both runs.
    std::string test = blobs(random, 5, {{1, 1}}, {1}, 1.0, true);
    // blobs ends each row with a line end, so this takes off just the one after the label r4 and
    // leaves the text of the record whole.
    test.pop_back();
    sets.push_back({"test_without_final_line_end",
                    blobs(random, 100, {{1, 1}, {-1, -1}}, {1, 1}, 0.5, false), test, "2"});
  }
  {
    // A test record with a value on its own line: the layout warning, in both runs.
    sets.push_back({"test_layout_warning", "0 0\n1 1\n2 2\n10 10\n11 11\n12 12\n",
                    "0 0 a\n10\n10 b\n", "2"});
  }
  return sets;
}

class SavedModelScoring : public ::testing::TestWithParam<DataSet> {};

TEST_P(SavedModelScoring, ScoringRunWritesTheFittingRunsBytes) {
  // The run without model options on one thread is the reference. Each thread count then makes one
  // saving run and four scoring runs, so a data set takes 1 + 4 * (1 + 4) = 21 runs.
  const DataSet& set = GetParam();
  Folder folder(set.name);
  writeFiles(folder.path(), {{"train.txt", set.training}, {"test.txt", set.test}});

  const RunOutcome plain = folder.run({"train.txt", "test.txt", set.clusterCount}, "1");
  const std::optional<std::string> plainResult = folder.read("test.txt.out");
  // Without this stop, a program that never writes a result would pass the later comparisons,
  // because nullopt equals nullopt.
  ASSERT_TRUE(plainResult) << plain.output;
  std::optional<std::string> firstModel;
  for (const char* threads : kThreadCounts) {
    SCOPED_TRACE(std::string("MIXFIT_THREADS=") + threads);
    // Both files are removed before the saving run. Otherwise a run that wrote nothing would be
    // judged by what the run before it left behind.
    fs::remove(folder.path() / "test.txt.out");
    fs::remove(folder.path() / "m.json");
    const RunOutcome saving =
        folder.run({"--save-model", "m.json", "train.txt", "test.txt", set.clusterCount}, threads);
    EXPECT_EQ(saving.status, plain.status);
    EXPECT_EQ(saving.output, plain.output);
    EXPECT_EQ(saving.errors, plain.errors);
    EXPECT_EQ(folder.read("test.txt.out"), plainResult);
    const std::optional<std::string> model = folder.read("m.json");
    ASSERT_TRUE(model);
    if (!firstModel) {
      firstModel = model;
      // The weights are copied out of the parsed document, which is a temporary and ends with this
      // statement; a reference into it would dangle in the loop below.
      const nlohmann::json weights = nlohmann::json::parse(*model)["weights"];
      double smallest = 1.0;
      for (const auto& weight : weights) smallest = std::min(smallest, weight.get<double>());
      EXPECT_LT(smallest, set.smallestWeightBelow);
    }
    EXPECT_EQ(model, firstModel) << "the model file depends on the thread count";

    // These runs read the m.json that the saving run of this outer round has just written, so each
    // pair of saving and scoring thread counts is tried. Only the result is removed between them;
    // the model must stay, and is compared again after each run.
    for (const char* scoringThreads : kThreadCounts) {
      SCOPED_TRACE(std::string("scoring with MIXFIT_THREADS=") + scoringThreads);
      fs::remove(folder.path() / "test.txt.out");
      const RunOutcome scoring = folder.run({"--model", "m.json", "test.txt"}, scoringThreads);
      EXPECT_EQ(scoring.status, plain.status);
      EXPECT_EQ(scoring.output, plain.output);
      EXPECT_EQ(folder.read("test.txt.out"), plainResult);
      EXPECT_EQ(folder.read("m.json"), model) << "scoring changed the model file";
    }
  }
}

// A fit in the blocked order of the sums saves its own mixture, and scoring with it, in either
// order (scoring has no sums over rows), writes the bytes of the fitting run.
TEST_P(SavedModelScoring, BlockedOrderFitScoresToItsOwnBytes) {
  // Here the reference is the result of the saving run itself and not that of a run in the default
  // order, as the two orders of summing may round differently. Nor are the two thread counts
  // compared with each other.
  const DataSet& set = GetParam();
  Folder folder(set.name + "_blocked");
  writeFiles(folder.path(), {{"train.txt", set.training}, {"test.txt", set.test}});
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string("MIXFIT_THREADS=") + threads);
    fs::remove(folder.path() / "test.txt.out");
    const RunOutcome saving =
        folder.run({"--save-model", "m.json", "train.txt", "test.txt", set.clusterCount}, threads,
                   {"MIXFIT_SUMS=blocked"});
    const std::optional<std::string> fitted = folder.read("test.txt.out");
    ASSERT_TRUE(fitted) << saving.output;
    ASSERT_TRUE(folder.read("m.json"));
    // The empty list leaves MIXFIT_SUMS out of what the test passes; the second list sets it as
    // the fit did. The result is removed before each run, so both have to write it anew.
    for (const std::vector<std::string>& environment :
         {std::vector<std::string>{}, std::vector<std::string>{"MIXFIT_SUMS=blocked"}}) {
      fs::remove(folder.path() / "test.txt.out");
      const RunOutcome scoring = folder.run({"--model", "m.json", "test.txt"}, threads, environment);
      EXPECT_EQ(scoring.status, saving.status);
      EXPECT_EQ(scoring.output, saving.output);
      EXPECT_EQ(folder.read("test.txt.out"), fitted);
    }
  }
}

// The last argument turns each parameter into its test name, so a failure shows the name of the
// data set in place of an index.
INSTANTIATE_TEST_SUITE_P(DataSets, SavedModelScoring, ::testing::ValuesIn(dataSets()),
                         [](const auto& param) { return param.param.name; });

// A fit of the model options saves what it fitted and how, and scoring with its file writes the
// bytes of the fitting run (which are those of the same run without --save-model), at every
// thread count; the model file itself does not depend on the thread count.
TEST(SavedModelOptions, EveryModelScoresToTheFittingRunsBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* covariance;
    bool selection;
  };
  const Case cases[] = {
      {"spherical", {"--covariance", "spherical"}, "spherical", false},
      {"diagonal", {"--covariance=diagonal"}, "diagonal", false},
      {"kmeans_shaped", {"--init", "kmeans++", "--seed", "3", "--restarts", "2"}, "shaped", false},
      {"kmeans_diagonal_floor",
       {"--covariance", "diagonal", "--init", "kmeans++", "--restarts", "3", "--min-variance",
        "1e-4"},
       "diagonal", false},
      {"select_k_spherical", {"--covariance", "spherical", "--select-k", "4"}, "spherical", true},
      {"select_k_diagonal_kmeans",
       {"--init", "kmeans++", "--covariance", "diagonal", "--select-k", "5"}, "diagonal", true},
      {"lloyd_diagonal", {"--covariance", "diagonal", "--init", "kmeans", "--seed", "2"}, "diagonal",
       false},
      {"random_spherical", {"--init=random", "--covariance", "spherical", "--restarts", "2"},
       "spherical", false},
      {"full_kmeans_regularised",
       {"--covariance", "full", "--init", "kmeans++", "--reg-covar", "1e-6"}, "full", false},
      {"select_k_tied", {"--covariance", "tied", "--select-k", "4"}, "tied", true},
      {"select_model", {"--select-model", "spherical,full", "--select-k", "3"}, "spherical", true},
  };
  std::vector<DataSet> sets;
  for (const DataSet& set : dataSets()) {
    if (set.name == "three_blobs" || set.name == "bundled_example") {
      sets.push_back(set);
    }
  }
  ASSERT_EQ(sets.size(), 2u);
  for (const DataSet& set : sets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(set.name + " " + c.name);
      Folder folder(set.name + "_" + c.name);
      writeFiles(folder.path(), {{"train.txt", set.training}, {"test.txt", set.test}});
      std::vector<std::string> plainArguments = c.options;
      for (const char* argument : {"train.txt", "test.txt"}) plainArguments.push_back(argument);
      plainArguments.push_back(set.clusterCount);
      const RunOutcome plain = folder.run(plainArguments, "1");
      const std::optional<std::string> plainResult = folder.read("test.txt.out");
      ASSERT_TRUE(plainResult) << plain.output;
      std::optional<std::string> firstModel;
      for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(std::string("MIXFIT_THREADS=") + threads);
        fs::remove(folder.path() / "test.txt.out");
        // The model-file option after the model options, and before them.
        std::vector<std::string> saving = {"--save-model", "m.json"};
        saving.insert(threads == std::string("1") ? saving.end() : saving.begin(),
                      c.options.begin(), c.options.end());
        saving.insert(saving.end(), plainArguments.end() - 3, plainArguments.end());
        const RunOutcome saved = folder.run(saving, threads);
        EXPECT_EQ(saved.status, plain.status);
        EXPECT_EQ(saved.output, plain.output);
        EXPECT_EQ(folder.read("test.txt.out"), plainResult);
        const std::optional<std::string> model = folder.read("m.json");
        ASSERT_TRUE(model) << saved.output;
        if (!firstModel) firstModel = model;
        EXPECT_EQ(model, firstModel) << "the model file depends on the thread count";
        const nlohmann::json json = nlohmann::json::parse(*model);
        EXPECT_EQ(json["covariance"], c.covariance);
        EXPECT_EQ(json.contains("logLikelihood"), std::string(c.covariance) != "shaped");
        EXPECT_EQ(json.contains("selection"), c.selection);
        EXPECT_EQ(json.contains("modelSelection"), c.options.front() == "--select-model");
        EXPECT_EQ(json["start"]["means"].size(), json["means"].size());
        const std::size_t d = json["dimension"].get<std::size_t>();
        if (std::string(c.covariance) == "diagonal") {
          EXPECT_EQ(json["variances"][0].size(), d);
        } else if (std::string(c.covariance) == "full") {
          EXPECT_EQ(json["covariances"].size(), json["means"].size());
          EXPECT_EQ(json["covariances"][0].size(), d);
          EXPECT_EQ(json["covariances"][0][0].size(), d);
        } else if (std::string(c.covariance) == "tied") {
          EXPECT_EQ(json["covariances"].size(), d);
          EXPECT_EQ(json["covariances"][0].size(), d);
        } else {
          EXPECT_TRUE(json["variances"][0].is_number());
        }
        for (const char* scoringThreads : {"1", "3"}) {
          SCOPED_TRACE(std::string("scoring with MIXFIT_THREADS=") + scoringThreads);
          fs::remove(folder.path() / "test.txt.out");
          const RunOutcome scoring = folder.run({"--model", "m.json", "test.txt"}, scoringThreads);
          EXPECT_EQ(scoring.status, plain.status);
          EXPECT_EQ(scoring.output, plain.output);
          EXPECT_EQ(folder.read("test.txt.out"), plainResult);
        }
      }
    }
  }
}

// --start MODEL: a fit from a model file's parameters, the same file at every thread count, its
// start the saved parameters; a model of another shape or model is a usage error naming --start.
TEST(SavedModelOptions, AWarmStartFromAModelFile) {
  const DataSet set = dataSets()[1];  // three blobs
  ASSERT_EQ(set.name, "three_blobs");
  Folder folder("warm_start");
  writeFiles(folder.path(), {{"train.txt", set.training}, {"test.txt", set.test}});
  const RunOutcome first = folder.run({"--covariance", "diagonal", "--init", "kmeans", "--tol",
                                       "0.5", "--save-model", "m.json", "train.txt", "test.txt",
                                       "3"}, "2");
  ASSERT_EQ(first.status, 0) << first.output << first.errors;
  const nlohmann::json saved = nlohmann::json::parse(*folder.read("m.json"));
  EXPECT_EQ(saved["init"], "kmeans");
  std::optional<std::string> firstModel;
  for (const char* threads : {"1", "3"}) {
    const RunOutcome warm =
        folder.run({"--start", "m.json", "--save-model", "w.json", "train.txt", "test.txt", "3"},
                   threads);
    ASSERT_EQ(warm.status, 0) << warm.output << warm.errors;
    const std::optional<std::string> model = folder.read("w.json");
    if (!firstModel) firstModel = model;
    EXPECT_EQ(model, firstModel) << "the model file depends on the thread count";
  }
  const nlohmann::json warm = nlohmann::json::parse(*firstModel);
  EXPECT_EQ(warm["init"], "start");
  EXPECT_EQ(warm["covariance"], "diagonal");
  EXPECT_EQ(warm["start"]["means"], saved["means"]);
  EXPECT_EQ(warm["start"]["weights"], saved["weights"]);
  EXPECT_GE(warm["logLikelihood"].get<double>(), saved["logLikelihood"].get<double>() - 1e-9);
  struct Refusal {
    std::vector<std::string> arguments;
    const char* message;
  };
  const Refusal refusals[] = {
      {{"--start", "m.json", "train.txt", "test.txt", "4"}, "Error: --start: the model in m.json has 3 components"},
      {{"--start", "m.json", "--covariance", "spherical", "train.txt", "test.txt", "3"},
       "Error: --start: the model in m.json is diagonal"},
      {{"--start", "m.json", "--seed", "1", "train.txt", "test.txt", "3"}, "Error: --seed: not with --start"},
  };
  for (const Refusal& refusal : refusals) {
    const RunOutcome run = folder.run(refusal.arguments, "1");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find(refusal.message), std::string::npos) << run.output;
  }
}

// The C library chooses its exp and log by processor when it is loaded; this tunable makes it
// choose the versions without AVX2 and fused multiply-adds, as on an older processor (glibc up
// to 2.32 names the features AVX2_Usable and FMA_Usable, later versions AVX2 and FMA; a name it
// does not know is ignored). Their results differ from the FMA versions' in the last bit now
// and then, which changed the model options' fits while they used them.
const char* const kBaselineLibm = "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2_Usable,-FMA_Usable,-AVX2,-FMA";

// The model options use the program's own exp and log: the same model file, result and messages
// whichever versions the C library chose, and with either row-loop set.
TEST(SavedModelOptions, TheSameBitsWhicheverExpAndLogTheCLibraryChose) {
  // 1,000 rows of four overlapping blobs stretched along the coordinates, on which each of these
  // fits came out differently in its model file under the tunable when the models used the C
  // library's exp and log. The test records: the first 200 rows, labelled.
  const std::string training =
      readAll(fs::path(MIXFIT_SOURCE_DIR) / "tests/fixtures/four-stretched-blobs.txt");
  std::string test;
  for (std::size_t at = 0, lines = 0; lines < 200; ++lines) {
    const std::size_t end = training.find('\n', at);
    test += training.substr(at, end - at) + " r\n";
    at = end + 1;
  }
  const std::vector<std::vector<std::string>> cases = {
      {"--covariance", "spherical", "--init", "kmeans++", "--seed", "1"},
      {"--covariance", "diagonal", "--init", "kmeans++", "--seed", "1"},
      {"--covariance", "diagonal"},
      {"--covariance", "spherical", "--select-k", "5"},
      {"--covariance", "full", "--init", "kmeans++", "--seed", "1"},
      {"--covariance", "tied"},
  };
  for (const std::vector<std::string>& options : cases) {
    std::string name;
    for (const std::string& option : options) name += option + " ";
    SCOPED_TRACE(name);
    Folder folder("same_bits");
    writeFiles(folder.path(), {{"train.txt", training}, {"test.txt", test}});
    std::vector<std::string> arguments = {"--save-model", "m.json"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    for (const char* argument : {"train.txt", "test.txt", "4"}) arguments.push_back(argument);
    std::optional<RunOutcome> first;
    std::optional<std::string> firstModel, firstResult;
    const std::vector<std::vector<std::string>> environments = {
        {}, {kBaselineLibm}, {kBaselineLibm, "MIXFIT_ROW_LOOPS=baseline"}};
    for (const std::vector<std::string>& environment : environments) {
      SCOPED_TRACE(environment.empty() ? std::string("as loaded") : environment.back());
      fs::remove(folder.path() / "m.json");
      fs::remove(folder.path() / "test.txt.out");
      const RunOutcome outcome = folder.run(arguments, "3", environment);
      ASSERT_EQ(outcome.status, 0) << outcome.output << outcome.errors;
      const std::optional<std::string> model = folder.read("m.json");
      const std::optional<std::string> result = folder.read("test.txt.out");
      ASSERT_TRUE(model && result);
      if (!first) {
        first = outcome, firstModel = model, firstResult = result;
        continue;
      }
      EXPECT_TRUE(model == firstModel) << "the model file differs";
      EXPECT_TRUE(result == firstResult) << "the result file differs";
      EXPECT_EQ(outcome.output, first->output);
      EXPECT_EQ(outcome.errors, first->errors);
    }
  }
}

TEST(SavedModelOptions, TheModelOptionsAreRefusedWithTheModelThatScores) {
  // The folder is left empty: neither m.json nor test.txt exists. That the message is still about
  // the options, with status 2, shows that this check comes before the files are read.
  Folder folder("options_with_model");
  const RunOutcome run =
      folder.run({"--model", "m.json", "--covariance", "spherical", "test.txt"}, "1");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output,
            "Error: --model: not with --covariance: the model options choose a fit, and --model "
            "scores with the model its file holds\n");
}

// ---------------------------------------------------------------------------------------------
// The test file's faults and messages apply unchanged, and the model is saved before them.

const std::string kTraining = "-2\n2\n-1\n1\n";
// The training rows lie symmetric about 0, so the record 0 is expected to be shared evenly, while
// the records at 1000 and -1000 belong wholly to one component each.
const std::string kTest = "0 mid\n1000 far\n-1000 left\n";
// The exact bytes of a result: the record as given, then one posterior per component, each
// followed by a space, the last one too. The component on the negative side comes first, hence "1
// 0" for -1000.
const std::string kResult = "0 mid 0.5 0.5 \n1000 far 0 1 \n-1000 left 1 0 \n";

struct TestFileCase {
  std::string name;
  std::vector<File> files;  // besides train.txt; test.txt is the test file's name
  int status;
};

// For each faulty test file, three kinds of run must agree: without a model file, saving one, and
// scoring with the one saved. The status in the table is checked on the first kind, and the others
// are compared with that run.
TEST(SavedModelTestFile, MessagesAndStatusAreTheFittingRuns) {
  const TestFileCase cases[] = {
      {"missing", {}, 1},
      {"malformed_value", {{"test.txt", "0 a\nx b\n"}}, 1},
      {"missing_label", {{"test.txt", "0 a\n1\n"}}, 1},
      {"empty", {{"test.txt", ""}}, 0},
      {"directory", {{"test.txt", mixfit::testing::kDirectory}}, 1},
  };
  for (const TestFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder(c.name);
    std::vector<File> files = c.files;
    files.push_back({"train.txt", kTraining});
    files.push_back({"good.txt", kTest});
    writeFiles(folder.path(), files);
    const RunOutcome plain = folder.run({"train.txt", "test.txt", "2"}, "1");
    ASSERT_EQ(plain.status, c.status);
    const std::optional<std::string> plainResult = folder.read("test.txt.out");
    // Some cases leave no result to remove, and fs::remove then just returns false. Whether a
    // result existed is kept in plainResult, and the later runs must match that as well.
    fs::remove(folder.path() / "test.txt.out");

    // The model is written before the test file is met: it is the one a good run saves.
    ASSERT_EQ(folder.run({"--save-model", "good.json", "train.txt", "good.txt", "2"}, "1").status,
              0);
    // Runs on two threads, while good.json was saved on one, and with another test file. The
    // equality of the two model files below therefore also shows that neither of these enters the
    // file.
    const RunOutcome saving =
        folder.run({"--save-model", "m.json", "train.txt", "test.txt", "2"}, "2");
    EXPECT_EQ(saving.status, plain.status);
    EXPECT_EQ(saving.output, plain.output);
    EXPECT_EQ(folder.read("test.txt.out"), plainResult);
    EXPECT_EQ(folder.read("m.json"), folder.read("good.json"));
    fs::remove(folder.path() / "test.txt.out");

    // The model comes from a run that may itself have ended with status 1, and it must still be
    // complete enough to score with. The result is removed at the end of each round, so the next
    // one starts without it.
    for (const char* threads : kThreadCounts) {
      const RunOutcome scoring = folder.run({"--model", "m.json", "test.txt"}, threads);
      EXPECT_EQ(scoring.status, plain.status);
      EXPECT_EQ(scoring.output, plain.output);
      EXPECT_EQ(scoring.errors, plain.errors);
      EXPECT_EQ(folder.read("test.txt.out"), plainResult);
      fs::remove(folder.path() / "test.txt.out");
    }
  }
}

TEST(SavedModelTestFile, AFitThatFailsLeavesTheEarlierModel) {
  Folder folder("failed_fit");
  // m.json is there before the run with a text that is no model, so any write to it, even a
  // partial one, shows in the comparison below.
  writeFiles(folder.path(), {{"train.txt", kTraining}, {"test.txt", kTest},
                             {"m.json", "an earlier model\n"}});
  // One iteration is not enough for this fit to succeed, which makes the run fail after the
  // training file has been read but before there is a model to save.
  const RunOutcome run = folder.run({"--save-model", "m.json", "train.txt", "test.txt", "2"}, "1",
                                    {"MIXFIT_MAX_ITERATIONS=1"});
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 can match only at the start of the string, so this tests a prefix: it
  // gives 0 when the output begins with the text and npos otherwise.
  EXPECT_EQ(run.output.rfind("Error: train.txt: ", 0), 0u) << run.output;
  EXPECT_EQ(folder.read("m.json"), "an earlier model\n");
  EXPECT_FALSE(folder.read("test.txt.out"));
}

TEST(SavedModelTestFile, OptionsEndAtTheDoubleDash) {
  Folder folder("double_dash");
  writeFiles(folder.path(), {{"train.txt", kTraining}, {"test.txt", kTest}});
  // With "--" in front there are four arguments, but it must not count as one of the three the
  // program expects. The second run places it after an option and its value.
  const RunOutcome run = folder.run({"--", "train.txt", "test.txt", "2"}, "1");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(folder.read("test.txt.out"), kResult);
  const RunOutcome saved =
      folder.run({"--save-model", "m.json", "--", "train.txt", "test.txt", "2"}, "1");
  EXPECT_EQ(saved.status, 0);
  EXPECT_TRUE(folder.read("m.json"));
}

// ---------------------------------------------------------------------------------------------
// Refusals: the status, the one line, and no result written (an earlier one left as it was).

const std::string kEarlierResult = "an earlier result\n";
// The whole text expected when the number of arguments is wrong, compared byte for byte with its
// final blank line. Both rows that use it expect status 2.
const std::string kUsage =
    "No input data file.\n"
    "command format is: mixfit inputFileName testFileName clusterCount\n"
    "    the inputFileName is required\n"
    "    the testFileName is required\n"
    "    the clusterCount is required\n"
    "\n";

// A row with exact set to false gives only the start of the message, for texts whose ending is not
// pinned here; the test then also demands that the output is a single line.
struct Refusal {
  std::string name;
  std::vector<File> files;  // besides train.txt, test.txt, good.json and the earlier result
  std::vector<std::string> arguments;
  int status;
  std::string output;  // the exact output, or the start of the one Error line
  bool exact = false;
};

// A model text built from a good one with `from` replaced by `to`.
std::string editedModel(const std::string& good, const std::string& from, const std::string& to) {
  std::string text = good;
  const std::size_t at = text.find(from);
  // The returned text is not JSON, so when the saved layout changes and an edit no longer applies,
  // the case fails on its message instead of quietly testing an unedited model. Only the first
  // match is replaced: "{\n" hits the opening brace of the file.
  if (at == std::string::npos) return "<" + from + " not found>";
  return text.replace(at, from.size(), to);
}

TEST(SavedModelRefusals, EachStopsTheRunBeforeAResult) {
  // The model of the small data set, as a run saves it.
  std::string good;
  {
    // The inner block ends the life of this folder once the model text has been copied to good.
    // The edits below search that text, so they depend on its spacing, such as the blank after
    // each colon.
    Folder folder("good_model");
    writeFiles(folder.path(), {{"train.txt", kTraining}, {"test.txt", kTest}});
    ASSERT_EQ(folder.run({"--save-model", "m.json", "train.txt", "test.txt", "2"}, "1").status, 0);
    good = *folder.read("m.json");
  }
  const std::vector<std::string> scoreWithM = {"--model", "m.json", "test.txt"};
  // Faults of the command line expect status 2, those of files status 1. Some rows also fix which
  // check answers first: a 0 put in front of the two variances makes three, so the count is
  // reported and not the value; a renamed field is reported as unknown, not as missing. 1e999 lies
  // beyond the largest double, about 1.8e308.
  const Refusal refusals[] = {
      {"unknown_option", {}, {"--bogus", "train.txt", "test.txt", "2"}, 2,
       "Error: unknown option --bogus\n", true},
      {"unknown_after_save", {}, {"--save-model", "m.json", "--threads", "train.txt", "test.txt", "2"},
       2, "Error: unknown option --threads\n", true},
      {"save_model_without_file", {}, {"--save-model"}, 2,
       "Error: the option --save-model needs a FILE\n", true},
      {"model_without_file", {}, {"--model"}, 2, "Error: the option --model needs a FILE\n", true},
      {"model_without_test_file", {}, {"--model", "good.json"}, 2,
       "Error: --model MODEL needs the testFileName after it\n", true},
      {"model_with_training_arguments", {}, {"--model", "good.json", "train.txt", "test.txt", "2"},
       2, "Error: --model MODEL takes the testFileName alone", false},
      {"model_with_save_model", {}, {"--save-model", "n.json", "--model", "good.json", "test.txt"},
       2, "Error: --save-model and --model exclude each other", false},
      {"option_twice", {}, {"--save-model", "a", "--save-model", "b", "train.txt", "test.txt", "2"},
       2, "Error: the option --save-model is given twice\n", true},
      {"save_model_two_arguments", {}, {"--save-model", "m.json", "train.txt", "test.txt"}, 2,
       kUsage, true},
      {"help_with_an_argument", {}, {"--help", "test.txt"}, 2, kUsage, true},
      {"model_is_training_file", {}, {"--save-model", "train.txt", "train.txt", "test.txt", "2"}, 1,
       "Error: train.txt: the model file is the training file train.txt", false},
      {"model_is_test_file", {}, {"--save-model", "./test.txt", "train.txt", "test.txt", "2"}, 1,
       "Error: ./test.txt: the model file is the test file test.txt", false},
      {"model_is_result", {}, {"--save-model", "test.txt.out", "train.txt", "test.txt", "2"}, 1,
       "Error: test.txt.out: the model file is the result file test.txt.out", false},
      {"model_links_to_training_file", {{"link.json", kLinkTo + "train.txt"}},
       {"--save-model", "link.json", "train.txt", "test.txt", "2"}, 1,
       "Error: link.json: the model file is the training file train.txt", false},
      {"result_is_the_model", {}, {"--model", "test.txt.out", "test.txt"}, 1,
       "Error: test.txt.out: the result file is the model file test.txt.out", false},
      {"model_missing", {}, {"--model", "missing.json", "test.txt"}, 1,
       "Error: missing.json: cannot read the model file (No such file or directory)\n", true},
      {"model_is_a_directory", {{"m.json", mixfit::testing::kDirectory}}, scoreWithM, 1,
       "Error: m.json: cannot read the model file (Is a directory)\n", true},
      {"not_json", {{"m.json", "not json"}}, scoreWithM, 1,
       "Error: m.json: the model file is not JSON: ", false},
      {"empty_model", {{"m.json", ""}}, scoreWithM, 1,
       "Error: m.json: the model file is not JSON: ", false},
      {"other_format", {{"m.json", editedModel(good, "mixfit-model", "other-model")}}, scoreWithM,
       1, "Error: m.json: not a mixfit model file (format \"other-model\"", false},
      {"newer_version", {{"m.json", editedModel(good, "\"version\": 1", "\"version\": 2")}},
       scoreWithM, 1, "Error: m.json: model file version 2 is newer than this program reads (1)\n",
       true},
      {"extra_field", {{"m.json", editedModel(good, "{\n", "{\n  \"colour\": 1,\n")}}, scoreWithM, 1,
       "Error: m.json: has the unknown field \"colour\"\n", true},
      {"missing_field", {{"m.json", editedModel(good, "  \"iterations\"", "  \"xiterations\"")}},
       scoreWithM, 1, "Error: m.json: has the unknown field \"xiterations\"\n", true},
      {"counts_disagree",
       {{"m.json", editedModel(good, "\"clusterCount\": 2", "\"clusterCount\": 3")}},
       scoreWithM, 1, "Error: m.json: it holds 2 weights for clusterCount 3\n", true},
      {"variance_zero", {{"m.json", editedModel(good, "\"variances\": [", "\"variances\": [0,")}},
       scoreWithM, 1, "Error: m.json: it holds 3 variances for clusterCount 2\n", true},
      {"weight_overflows",
       {{"m.json", editedModel(good, "\"weights\": [", "\"weights\": [1e999,")}},
       scoreWithM, 1, "Error: m.json: the model file holds a number that no double holds", false},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Both thread counts run in the same folder. That works because a refused run must change
    // nothing, so the second starts from the same files as the first.
    Folder folder(r.name);
    std::vector<File> files = r.files;
    files.push_back({"train.txt", kTraining});
    files.push_back({"test.txt", kTest});
    files.push_back({"good.json", good});
    files.push_back({"test.txt.out", kEarlierResult});
    writeFiles(folder.path(), files);
    for (const char* threads : {"1", "3"}) {
      const RunOutcome run = folder.run(r.arguments, threads);
      EXPECT_EQ(run.status, r.status);
      if (r.exact) {
        EXPECT_EQ(run.output, r.output);
      } else {
        EXPECT_EQ(run.output.rfind(r.output, 0), 0u) << run.output;
        // The first line end must be the last character, which means that the message is one
        // complete line with nothing after it.
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
      }
      // The earlier result and both inputs must be untouched. This matters most in the rows that
      // name one of these files as the model to save, where a late check would already have
      // overwritten it.
      EXPECT_EQ(folder.read("test.txt.out"), kEarlierResult);
      EXPECT_EQ(folder.read("train.txt"), kTraining);
      EXPECT_EQ(folder.read("test.txt"), kTest);
    }
  }
}

// The checks run in one order: the arguments and options, then the settings, then the model
// file's refusals, then the files. mixfit-mpi keeps the same order (tests/mpi).
TEST(SavedModelRefusals, SettingsComeBetweenTheOptionsAndTheModelRefusals) {
  struct Ordered {
    std::string name;
    std::vector<std::string> arguments;
    std::string threads;
    int status;
    std::string output;
  };
  const std::string badThreads =
      "Error: MIXFIT_THREADS must be a whole number from 1 to 1024, not \"abc\"\n";
  // Each of the first three rows has two faults at once, and the expected message tells which
  // check ran first. In the last row the setting is valid, and test.txt.out holds a text that is
  // not JSON: the message about the clash of names shows that the file was not parsed before.
  const Ordered cases[] = {
      {"option_before_setting", {"--bogus", "train.txt", "test.txt", "2"}, "abc", 2,
       "Error: unknown option --bogus\n"},
      {"setting_before_result_is_the_model", {"--model", "test.txt.out", "test.txt"}, "abc", 2,
       badThreads},
      {"setting_before_model_is_training_file",
       {"--save-model", "train.txt", "train.txt", "test.txt", "2"}, "abc", 2, badThreads},
      {"result_is_the_model_before_reading_it", {"--model", "test.txt.out", "test.txt"}, "1", 1,
       "Error: test.txt.out: the result file is the model file test.txt.out; writing it would "
       "destroy that input\n"},
  };
  for (const Ordered& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder(c.name);
    writeFiles(folder.path(), {{"train.txt", kTraining},
                               {"test.txt", kTest},
                               {"test.txt.out", kEarlierResult}});
    const RunOutcome run = folder.run(c.arguments, c.threads);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(folder.read("test.txt.out"), kEarlierResult);
    EXPECT_EQ(folder.read("train.txt"), kTraining);
  }
}

TEST(SavedModelRefusals, AVarianceThatIsNotPositive) {
  Folder folder("bad_variance");
  // Written by hand on one line, unlike the saved layout. The counts agree, so the check of the
  // values is reached. -0.0 is not less than 0, so a test for negative values would let it
  // through; only a test for greater than 0 refuses it. Components are counted from 0, which makes
  // the second variance that of component 1.
  const std::string model =
      "{\"format\":\"mixfit-model\",\"version\":1,\"dimension\":1,\"clusterCount\":2,"
      "\"weights\":[0.5,0.5],\"variances\":[0.25,-0.0],\"means\":[[-1.5],[1.5]],"
      "\"iterations\":3,\"change\":0,\"trainingFile\":\"t\",\"trainingRows\":4,"
      "\"programVersion\":\"1.0.0\"}";
  writeFiles(folder.path(), {{"test.txt", kTest}, {"m.json", model}});
  const RunOutcome run = folder.run({"--model", "m.json", "test.txt"}, "1");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output,
            "Error: m.json: the variance of component 1 is not positive and finite (-0.0)\n");
  EXPECT_FALSE(folder.read("test.txt.out"));
}

}  // namespace
