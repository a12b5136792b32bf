#include "app/run.hpp"

#include <csignal>
#include <iostream>
#include <new>
#include <optional>

#include "app/command_line.hpp"
#include "app/model_options.hpp"
#include "app/model_run.hpp"
#include "app/policy_run.hpp"
#include "app/progress.hpp"
#include "app/run_options.hpp"
#include "app/warnings.hpp"
#include "io/data_files.hpp"
#include "io/data_formats.hpp"
#include "io/result_writer.hpp"
#include "io/row_weights.hpp"
#include "io/saved_fit.hpp"
#include "io/scored_output.hpp"
#include "model/log_density.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

// Sends what is written to std::cout to standard error while it lives.
class MessagesToStandardError {
public:
  MessagesToStandardError() : saved_(std::cout.rdbuf(std::cerr.rdbuf())) {}
  MessagesToStandardError(const MessagesToStandardError&) = delete;
  MessagesToStandardError& operator=(const MessagesToStandardError&) = delete;
  ~MessagesToStandardError() {
    std::cout.flush();
    std::cout.rdbuf(saved_);
  }

private:
  std::streambuf* saved_;
};

// The file or stage named when memory runs out.
struct Stage {
  std::string what = "the run";
};

// Writes the scored test rows of `model` as `data` asks: the program's own result lines, or a
// table of the values, label, most probable component, posteriors and log density, to the
// result file or standard output. `names` are the value columns' names from a header.
void writeScored(const GaussianMixture& model, const DataOptions& data,
                 const std::string& testFileName, const std::vector<std::string>& names,
                 CovarianceKind kind, ThreadPool& pool) {
  const long long usedCount = usedRowCount(model.testRows.rowCount());
  const std::size_t used = usedCount > 0 ? static_cast<std::size_t>(usedCount) : 0;
  std::optional<ResultFile> file;
  if (data.toStandardOutput()) {
    file.emplace(ResultFile::StandardOutput{});
  } else {
    file.emplace(resultNameOf(data, testFileName));
  }
  if (data.outputFormat == OutputFormat::text) {
    if (data.input.labels) {
      writeResultLines(*file, model.testRows, used, model.testLabels, model.testPosteriors, pool);
      return;
    }
    // Records without labels are named by their number from 1.
    LabelTable numbers;
    for (std::size_t j = 0; j < used; ++j) numbers.append(std::to_string(j + 1));
    writeResultLines(*file, model.testRows, used, numbers, model.testPosteriors, pool);
    return;
  }
  MixtureParameters parameters;
  parameters.means.reset(model.means.width());
  for (std::size_t c = 0; c < model.means.rowCount(); ++c) parameters.means.appendRow(model.means[c]);
  parameters.variances = model.variances;
  parameters.weights = model.weights;
  std::vector<double> logDensity(used);
  logDensityOfRows(pool, kind, model.testRows, used, parameters, logDensity.data());
  writeScoredRecords(*file, data.outputFormat, names, model.testRows, used, model.testLabels,
                     model.testPosteriors, logDensity.data());
}

// The test file, once the record holds the mixture: read, scored and its result written, with
// the test file's messages and warnings. Returns the run's status.
// The test rows are scored under the model that `byPolicy` names (none: the default model).
// `trainingNames` are the value columns' names of the training file's header, if it had one.
int scoreTestFile(RunProcesses& processes, GaussianMixture& model, ThreadPool& pool,
                  const std::string& testFileName, const DataOptions& data,
                  const std::vector<std::string>& trainingNames, Stage& stage,
                  std::optional<CovarianceKind> byPolicy = std::nullopt) {
  const bool speaks = processes.speaks();
  stage.what = testFileName + ": out of memory while reading it";
  TestLineTally testLines;
  ReadFailure testFailure;
  std::vector<std::string> testNames;
  processes.onSpeaker(
      [&] {
        ReadProgress reading(testFileName);
        testLines = readTestData(model, testFileName, data.input, pool, &testFailure, testNames);
      },
      stage.what);
  // As for training: an empty table means the test file could not be read. The run still writes
  // its (empty) result file, and then reports the failure in its status.
  int status = kExitSuccess;
  if (speaks) {
    status = model.testRows.empty() ? kExitDataError : kExitSuccess;
    if (model.testRows.empty()) {
      explainUnreadable(testFileName, testFailure);
    } else if (!data.input.delimited() && data.input.labels) {
      warnAboutTestLayout(testFileName, model.dimension, testLines);
    }
  }
  stage.what = (data.toStandardOutput() ? std::string("standard output")
                                        : resultNameOf(data, testFileName)) +
               ": out of memory while scoring and writing it";
  if (byPolicy) {
    processes.onSpeaker([&] { scoreByPolicy(pool, model, *byPolicy); }, stage.what);
  } else {
    processes.score(model, pool);
  }
  processes.onSpeaker(
      [&] {
        writeScored(model, data, testFileName, testNames.empty() ? trainingNames : testNames,
                    byPolicy.value_or(CovarianceKind::shaped), pool);
      },
      stage.what);
  return status;
}

// The default fit: the specified start and loop, with its warnings and progress.
void fitDefault(RunProcesses& processes, ThreadPool& pool, GaussianMixture& model,
                const TrainingRows& training, const std::string& inputFileName,
                std::int32_t clusterCount) {
  const bool speaks = processes.speaks();
  model.initialize(clusterCount, training, processes.sumCarrier(), &pool);
  if (speaks) warnAboutStartingMeans(inputFileName, model);
  const StartingMeans startingMeans(model);
  std::optional<FitProgress> progress;
  if (speaks) progress.emplace(model, inputFileName);
  try {
    model.train(pool, training, processes.sumCarrier());
  } catch (const MixfitError& error) {
    if (progress) progress->end();
    throw MixfitError(inputFileName + ": " + error.what(), error.exitStatus());
  }
  if (progress) {
    progress->end();
    progress->summarize();
  }
  processes.releaseTraining(model);
  if (speaks) {
    warnAboutEqualComponents(inputFileName, model, startingMeans);
    warnAboutSmallComponents(inputFileName, model.weights, training.fileRows,
                             "put one row of each cluster first, or ask for fewer components");
  }

}

int runFiles(RunProcesses& processes, char** argv, const RunOptions& options,
             const ModelOptions& modelOptions, Stage& stage) {
  const bool speaks = processes.speaks();
  const std::string inputFileName = argv[1];
  const std::string testFileName = argv[2];
  const std::optional<std::string>& weightColumn = options.data.input.weightColumn;
  const bool weighted = options.weightsFile.has_value() || weightColumn.has_value();
  if (weighted && !processes.weighsRows()) {
    throw MixfitError(std::string(processes.programName()) + " does not read " +
                          (weightColumn ? "--weight-column" : "--weights") +
                          ": the weights would have to go with the rows to their ranks; fit "
                          "weighted rows with mixfit",
                      kExitUsageError);
  }
  {
    int fromStandardInput = inputFileName == "-";
    fromStandardInput += testFileName == "-";
    fromStandardInput += options.weightsFile && *options.weightsFile == "-";
    if (fromStandardInput > 1) {
      throw MixfitError("- (standard input) can be one of the training, test and weights files, "
                        "not two",
                        kExitUsageError);
    }
  }
  const RunSettings settings = processes.readSettings();
  applyRunSettings(settings);
  const IterationLimit limit = iterationLimitOf(modelOptions, settings.maxIterations);
  FitRequest request = fitRequestOf(modelOptions, settings.sumOrder, limit);
  if (!modelOptions.startModel.empty()) {
    useStartModel(request, modelOptions,
                  processes.readModel(modelOptions.startModel,
                                      modelOptions.startModel + ": out of memory while reading it"));
  }
  // The options are checked when parsed; the order of sums only now.
  if (checkFitRequest(request) == FitRefusal::blockedSums) {
    throw MixfitError("MIXFIT_SUMS=blocked applies to the default model only so far; leave it "
                      "unset with --covariance, --init, --restarts, --min-variance or --select-k",
                      kExitUsageError);
  }
  processes.onSpeaker(
      [&] {
        if (!options.data.toStandardOutput()) {
          refuseResultThatIsAnInput(inputFileName, testFileName,
                                    resultNameOf(options.data, testFileName));
        }
        refuseModelThatIsAFile(options, inputFileName, testFileName);
      },
      stage.what);
  ThreadPool pool(settings.threadCount);
  GaussianMixture model;
  model.setIterationLimit(limit.iterations);
  model.setIterationLimitName(limit.name);
  model.setSumOrder(settings.sumOrder);

  stage.what = inputFileName + ": out of memory while reading it";
  bool readable = false;
  TrainingFileFacts facts;
  std::vector<std::string> trainingNames;
  std::vector<double> rowWeights;  // --weight-column: the column's weights, one per used row
  try {
    std::optional<ReadProgress> reading;
    if (speaks) reading.emplace(inputFileName);
    readable = processes.readTraining(model, inputFileName, options.data.input, pool, stage.what,
                                      facts, trainingNames, rowWeights);
  } catch (const MixfitError&) {
    // A first line with stray blanks gives a dimension that makes the rest of the file look
    // malformed: the warning tells why.
    if (speaks) warnAboutFirstLine(inputFileName, facts);
    throw;
  }
  if (!readable) {
    if (speaks) explainUnreadable(inputFileName, facts.failure);
    return kExitDataError;
  }
  if (speaks) warnAboutFirstLine(inputFileName, facts);
  // --weights: read once the rows are counted (--weight-column: read with them); a row of weight
  // 0 leaves the table here, so that it takes part in nothing, as if the file did not hold it.
  double weightTotal = 0.0;
  if (weighted) {
    std::string weightSource;
    if (options.weightsFile) {
      weightSource = *options.weightsFile;
      stage.what = weightSource + ": out of memory while reading it";
      const long long used = usedRowCount(model.trainRows.rowCount());
      rowWeights = readRowWeights(weightSource, used > 0 ? static_cast<std::size_t>(used) : 0,
                                  inputFileName);
    } else {
      weightSource = inputFileName + ": the weight column " + *weightColumn;
    }
    weightTotal = dropRowsOfWeightZero(model, rowWeights);
    if (rowWeights.size() < 2) {
      throw MixfitError(weightSource + ": " + std::to_string(rowWeights.size()) +
                            " of the rows have a weight above 0, and the fit needs at least 2",
                        kExitDataError);
    }
  }
  TrainingRows training = processes.trainingRows(model);
  if (weighted) {
    training.weights = rowWeights.data();
    training.weightTotal = weightTotal;
  }
  requireTwoTrainingRows(inputFileName, training.fileRows);
  const std::int32_t clusterCount = parseClusterCount(argv[3]);
  requireClusterCountInRange(clusterCount, inputFileName, training.fileRows + 1);
  checkStartModelShape(request, modelOptions, static_cast<std::size_t>(clusterCount),
                       training.rows.width());

  stage.what = inputFileName + ": out of memory while fitting the mixture";
  const bool byPolicy = request.usesPolicyFit();
  FitResult policyFit;
  if (byPolicy) {
    // Another model, start, restarts, floor or choice of k: the policy loop.
    policyFit = fitByPolicy(pool, model, training, processes.sumCarrier(), inputFileName,
                            clusterCount, request, speaks);
    processes.releaseTraining(model);
  } else {
    fitDefault(processes, pool, model, training, inputFileName, clusterCount);
  }

  // --save-model: saved before the test file is read, so that no fault of the test file loses
  // the fit.
  if (options.saveModelFile) {
    stage.what = inputFileName + ": out of memory while saving the model";
    processes.onSpeaker(
        [&] {
          SavedModel saved = savedMixture(model.means, model.variances, model.weights,
                                          model.trainedIterations, model.finalChange,
                                          inputFileName, training.fileRows);
          if (byPolicy) {
            recordFit(saved, request, policyFit);
            if (weighted) {
              saved.rowWeighted = true;
              if (options.weightsFile) {
                saved.weightsFile = *options.weightsFile;
              } else {
                saved.weightColumn = *weightColumn;
              }
              saved.weightSum = weightTotal;
            }
          } else if (settings.sumOrder == SumOrder::blocked) {
            saved.sums = "blocked";
          }
          writeModelFile(*options.saveModelFile, saved);
        },
        stage.what);
  }
  return scoreTestFile(processes, model, pool, testFileName, options.data, trainingNames, stage,
                       byPolicy ? std::optional(policyFit.covariance) : std::nullopt);
}

// The run of `--model MODEL testFileName`: the mixture saved in MODEL scores the test file, which
// goes on from there as in a run that has just fitted that mixture.
int runScoring(RunProcesses& processes, char** argv, const RunOptions& options, Stage& stage) {
  const std::string& modelFileName = *options.modelFile;
  const std::string testFileName = argv[1];
  const RunSettings settings = processes.readSettings();
  applyRunSettings(settings);
  processes.onSpeaker(
      [&] {
        if (!options.data.toStandardOutput()) {
          refuseResultThatIsTheModel(modelFileName, testFileName,
                                     resultNameOf(options.data, testFileName));
        }
      },
      stage.what);
  ThreadPool pool(settings.threadCount);
  GaussianMixture model;

  stage.what = modelFileName + ": out of memory while reading it";
  const SavedModel saved = processes.readModel(modelFileName, stage.what);
  recordFromModel(saved, model);
  // A model of the model options scores as the run that fitted it did.
  return scoreTestFile(processes, model, pool, testFileName, options.data, {}, stage,
                       saved.policyFit ? std::optional(covarianceOf(saved)) : std::nullopt);
}

int runArguments(RunProcesses& processes, int argc, char** argv) {
  const bool speaks = processes.speaks();
  if (argc < 2) {
    if (speaks) printUsage();
    return kExitSuccess;
  }
  if (argc == 2) {
    const std::string option = argv[1];
    if (option == "--help" || option == "-h") {
      if (speaks) printHelp();
      return kExitSuccess;
    }
    if (option == "--version") {
      if (speaks) printVersion(processes.programName());
      return kExitSuccess;
    }
  }
  // The leading options, the model options and those of the model file in any order; argv[1]
  // is then the first positional argument, as without them.
  ModelOptions modelOptions;
  RunOptions options;
  try {
    options = parseRunOptions(argc, argv, modelOptions);
    refuseModelOptionsWithModel(modelOptions, options.modelFile.has_value());
  } catch (const MixfitError& error) {
    if (speaks) std::cout << "Error: " << oneLine(error.what()) << std::endl;
    return error.exitStatus();
  }
  argv += options.consumed;
  argc -= options.consumed;
  try {
    processes.refuseDataOptions(options.data);
  } catch (const MixfitError& error) {
    if (speaks) std::cout << "Error: " << oneLine(error.what()) << std::endl;
    return error.exitStatus();
  }
  // The result goes to standard output: the messages go to standard error, so that the data
  // stream stays clean.
  std::optional<MessagesToStandardError> messagesAside;
  if (options.data.toStandardOutput()) messagesAside.emplace();
  if (argc < 4 && !options.modelFile) {
    if (speaks) printUsage();
    return kExitUsageError;
  }
  Stage stage;
  try {
    if (options.modelFile) return runScoring(processes, argv, options, stage);
    return runFiles(processes, argv, options, modelOptions, stage);
  } catch (const MixfitError& error) {
    if (speaks) std::cout << "Error: " << oneLine(error.what()) << std::endl;
    return error.exitStatus();
  } catch (const std::bad_alloc&) {
    // The tables of a run grow with the data and with clusterCount; a run that does not fit in
    // memory ends with a message rather than an abort.
    if (speaks) std::cout << "Error: " << oneLine(stage.what) << std::endl;
    return kExitDataError;
  }
}

}  // namespace

bool RunProcesses::readTraining(GaussianMixture& model, const std::string& inputFileName,
                                const InputFormat& format, ThreadPool& pool,
                                const std::string& outOfMemory, TrainingFileFacts& facts,
                                std::vector<std::string>& names, std::vector<double>& weights) {
  (void)outOfMemory;
  readTrainingData(model, inputFileName, format, pool, facts, names, &weights);
  // A training file that opened always yields its end-of-file row: an empty table means the
  // file could not be read, which the reader has already reported.
  return !model.trainRows.empty();
}

void prepareProcess() {
  keepStandardStreamsApart();
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

int runProgram(RunProcesses& processes, int argc, char** argv) {
  const int status = runArguments(processes, argc, argv);
  return processes.speaks() ? finish(status) : status;
}

}  // namespace mixfit
