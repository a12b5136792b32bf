#include "app/model_run_mpi.hpp"

#include <new>

#include "app/model_run.hpp"
#include "app/warnings.hpp"
#include "io/model_file.hpp"
#include "model/mixfit_error.hpp"
#include "mpi/run_fault.hpp"
#include "mpi/test_scoring.hpp"

namespace mixfit::mpi {
namespace {

// Runs `step` on rank 0 alone; its fault becomes the same error on every rank.
template <typename Step>
void onFirstRank(const RankChannel& channel, const std::string& stage, Step&& step) {
  RunFault own;
  if (channel.isFirst()) {
    try {
      step();
    } catch (const MixfitError& error) {
      own = RunFault::error(error.what(), error.exitStatus());
    } catch (const std::bad_alloc&) {
      own = RunFault::error(stage, kExitDataError);
    }
  }
  const RunFault fault = agreeOnFault(channel, own);
  if (fault.found()) throw MixfitError(fault.message, fault.status);
}

}  // namespace

void saveTrainedModelOnRanks(const RankChannel& channel, const RunOptions& options,
                             const GaussianMixture& model, const std::string& inputFileName,
                             const FitSummary& fit, std::uint64_t trainingRows) {
  if (!options.saveModelFile) return;
  onFirstRank(channel, inputFileName + ": out of memory while saving the model", [&] {
    writeModelFile(*options.saveModelFile,
                   modelFromRecord(model, fit.iterations, fit.change, inputFileName, trainingRows));
  });
}

int runScoringOnlyOnRanks(const RankChannel& channel, GaussianMixture& model,
                          const RunOptions& options, const std::string& testFileName,
                          const std::function<RunSettings()>& agreeOnSettings,
                          std::string& stage) {
  const bool speaks = channel.isFirst();
  const std::string& modelFileName = *options.modelFile;
  onFirstRank(channel, stage, [&] { refuseResultThatIsTheModel(modelFileName, testFileName); });
  const RunSettings settings = agreeOnSettings();
  model.setThreadCount(settings.threadCount);

  // Rank 0 reads the file; the others take its text, which reads back to the same doubles.
  stage = modelFileName + ": out of memory while reading it";
  std::string text;
  onFirstRank(channel, stage, [&] { text = modelFileText(readModelFile(modelFileName)); });
  channel.broadcastString(text, 0);
  recordFromModel(parseModelFileText(text, modelFileName), model);

  stage = testFileName + ": out of memory while reading it";
  onFirstRank(channel, stage, [&] { model.readTestFile(testFileName); });
  int status = kExitSuccess;
  if (speaks) {
    // As in a fitting run: an empty table means the test file could not be read; the (empty)
    // result file is still written, and the status reports the failure.
    status = model.testRows.empty() ? kExitDataError : kExitSuccess;
    if (model.testRows.empty()) {
      explainUnreadable(testFileName);
    } else {
      warnAboutTestLayout(testFileName, model.dimension, model.testLines);
    }
  }
  stage = testFileName + ".out: out of memory while scoring and writing it";
  scoreTestShares(channel, model);
  onFirstRank(channel, stage, [&] { model.writeResults(testFileName); });
  return status;
}

}  // namespace mixfit::mpi
