// The program entry: checks the arguments and the environment, runs the five stages on one model
// record, and turns every error into its one message line and exit status.

#include <csignal>
#include <iostream>
#include <new>
#include <string>

#include "app/command_line.hpp"
#include "app/model_options.hpp"  // model options
#include "app/policy_run.hpp"     // model options
#include "app/progress.hpp"
#include "app/run_settings.hpp"
#include "app/warnings.hpp"
#include "io/data_files.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

namespace {

using mixfit::GaussianMixture;
using mixfit::MixfitError;
using mixfit::finish;
using mixfit::oneLine;
using mixfit::printHelp;
using mixfit::printUsage;
using mixfit::printVersion;

// The file or stage named when memory runs out.
struct Stage {
  std::string what = "the run";
};

int run(GaussianMixture& model, char** argv, const mixfit::RunSettings& settings, Stage& stage,
        const mixfit::ModelOptions& modelOptions) {
  const std::string inputFileName = argv[1];
  const std::string testFileName = argv[2];
  mixfit::refuseResultThatIsAnInput(inputFileName, testFileName);
  model.setThreadCount(settings.threadCount);
  model.setIterationLimit(settings.maxIterations);

  stage.what = inputFileName + ": out of memory while reading it";
  try {
    mixfit::ReadProgress reading(inputFileName);
    model.readTrainingFile(inputFileName);
  } catch (const MixfitError&) {
    // A first line with stray blanks gives a dimension that makes the rest of the file look
    // malformed: the warning tells why.
    mixfit::warnAboutFirstLine(inputFileName);
    throw;
  }
  // A training file that opened always yields its end-of-file row: an empty table means the
  // file could not be read, which the reader has already reported.
  if (model.trainRows.empty()) {
    mixfit::explainUnreadable(inputFileName);
    return mixfit::kExitDataError;
  }
  mixfit::warnAboutFirstLine(inputFileName);
  const long long usedRows = mixfit::usedRowCount(model.trainRows.rowCount());
  mixfit::requireTwoTrainingRows(inputFileName,
                                 usedRows < 0 ? 0 : static_cast<std::size_t>(usedRows));
  const std::int32_t clusterCount = mixfit::parseClusterCount(argv[3]);
  mixfit::requireClusterCountInRange(clusterCount, inputFileName, model.trainRows.rowCount());
  // Model options: another model, start, restarts, floor or choice of k fit through the policy
  // loop; without them the run below is the default one.
  if (modelOptions.usesPolicyFit()) {
    return mixfit::runPolicyFit(model, inputFileName, testFileName, clusterCount, modelOptions,
                                settings.maxIterations, stage.what);
  }
  stage.what = inputFileName + ": out of memory while fitting the mixture";
  model.initialize(clusterCount);
  mixfit::warnAboutStartingMeans(inputFileName, model);
  mixfit::FitProgress progress(model, inputFileName);
  try {
    model.train();
  } catch (const MixfitError& error) {
    progress.end();
    throw MixfitError(inputFileName + ": " + error.what(), error.exitStatus());
  }
  progress.end();
  progress.summarize();
  mixfit::warnAboutEqualComponents(inputFileName, model);

  stage.what = testFileName + ": out of memory while reading it";
  {
    mixfit::ReadProgress reading(testFileName);
    model.readTestFile(testFileName);
  }
  // As for training: an empty table means the test file could not be read. The run still writes
  // its (empty) result file, and then reports the failure in its status.
  const int status = model.testRows.empty() ? mixfit::kExitDataError : mixfit::kExitSuccess;
  if (model.testRows.empty()) {
    mixfit::explainUnreadable(testFileName);
  } else {
    mixfit::warnAboutTestLayout(testFileName, model.dimension, model.testLines);
  }
  stage.what = testFileName + ".out: out of memory while scoring and writing it";
  model.classify(testFileName);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  mixfit::keepStandardStreamsApart();
  // A result file whose reader goes away, or that reaches the file size limit, makes its write
  // fail with EPIPE or EFBIG, which the writer reports, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  GaussianMixture model;
  if (argc < 2) {
    printUsage();
    return finish(mixfit::kExitSuccess);
  }
  if (argc == 2) {
    const std::string option = argv[1];
    if (option == "--help" || option == "-h") {
      printHelp();
      return finish(mixfit::kExitSuccess);
    }
    if (option == "--version") {
      printVersion();
      return finish(mixfit::kExitSuccess);
    }
  }
  // Model options: recognised only before the positional arguments.
  mixfit::ModelOptions modelOptions;
  int firstPositional = 1;
  try {
    firstPositional = mixfit::parseModelOptions(argc, argv, modelOptions);
  } catch (const MixfitError& error) {
    std::cout << "Error: " << oneLine(error.what()) << std::endl;
    return finish(error.exitStatus());
  }
  if (argc - firstPositional < 3) {
    printUsage();
    return finish(mixfit::kExitUsageError);
  }
  Stage stage;
  try {
    const mixfit::RunSettings settings = mixfit::readRunSettings();
    return finish(run(model, argv + (firstPositional - 1), settings, stage, modelOptions));
  } catch (const MixfitError& error) {
    std::cout << "Error: " << oneLine(error.what()) << std::endl;
    return finish(error.exitStatus());
  } catch (const std::bad_alloc&) {
    // The tables of a run grow with the data and with clusterCount; a run that does not fit in
    // memory ends with a message rather than an abort.
    std::cout << "Error: " << oneLine(stage.what) << std::endl;
    return finish(mixfit::kExitDataError);
  }
}
