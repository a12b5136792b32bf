#pragma once
// The run of mixfit, once, for one process and for the ranks of an MPI job: the arguments and
// leading options, the settings, the checks made before any file is read, the training file, the
// initialisation, the fit, the saving of the model file, the test file, the scoring and the
// result, with every message and exit status; and the run that scores a test file with a saved
// model instead of fitting one. What a job of many processes does differently is asked of
// RunProcesses; one process is RunProcesses itself.

#include <functional>
#include <string>
#include <vector>

#include "app/data_options.hpp"
#include "app/run_settings.hpp"
#include "io/data_files.hpp"
#include "io/model_file.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/sum_carrier.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

class RunProcesses {
public:
  virtual ~RunProcesses() = default;

  // Whether this process prints the run's messages (standard output and the warnings). Every
  // process ends with the speaking one's status.
  virtual bool speaks() const { return true; }

  // The name --version gives.
  virtual const char* programName() const { return "mixfit"; }

  // Whether the run reads --weights; one that does not refuses the option (a usage error).
  virtual bool weighsRows() const { return true; }

  // The settings of the run, the same on every process. Throws the usage error of
  // readRunSettings, on every process alike.
  virtual RunSettings readSettings() { return readRunSettings(); }

  // Runs `step` on the speaking process. What it throws there is thrown on every process: its
  // MixfitError, and std::bad_alloc as the MixfitError `outOfMemory`.
  virtual void onSpeaker(const std::function<void()>& step, const std::string& outOfMemory) {
    (void)outOfMemory;
    step();
  }

  // Reads this process's rows of the training file, on the workers of `pool`; `outOfMemory`
  // names the stage. Returns false, once the read message is out, for a file that cannot be
  // opened or read. Throws MixfitError for a malformed file, std::bad_alloc when memory runs out.
  // On the speaking process, `facts` receives what the warnings need of the file, also when it
  // throws.
  // `format` is the files' format; `names` receives the header's value column names and
  // `weights` the weight column's weights (--weight-column), one per used row.
  virtual bool readTraining(GaussianMixture& model, const std::string& inputFileName,
                            const InputFormat& format, ThreadPool& pool,
                            const std::string& outOfMemory, TrainingFileFacts& facts,
                            std::vector<std::string>& names, std::vector<double>& weights);

  // Throws the usage error for a data option (app/data_options.hpp) that these processes do not
  // support; one process supports them all.
  virtual void refuseDataOptions(const DataOptions& options) const { (void)options; }

  // This process's rows of the training file, once read.
  virtual TrainingRows trainingRows(const GaussianMixture& model) const {
    return model.trainingRows();
  }

  // How the sums of the fit pass between the processes.
  virtual SumCarrier& sumCarrier() { return oneProcess(); }

  // After the fit: the training rows are no longer needed.
  virtual void releaseTraining(GaussianMixture& model) { (void)model; }

  // Scores the used rows of the speaking process's test table into its `testPosteriors`.
  virtual void score(GaussianMixture& model, ThreadPool& pool) { model.score(pool); }

  // The mixture saved in the model file `modelFileName` (io/model_file.hpp), the same on every
  // process; `outOfMemory` names the stage. Throws the reader's MixfitError, on every process
  // alike.
  virtual SavedModel readModel(const std::string& modelFileName, const std::string& outOfMemory) {
    (void)outOfMemory;
    return readModelFile(modelFileName);
  }
};

// Makes the process safe to run in: the closed standard streams opened on /dev/null, and a
// result file whose reader goes away, or that reaches the file size limit, failing its write
// (which the writer reports) instead of killing the process. Before anything else.
void prepareProcess();

// The whole run for `argv`: every path, on every process; only the speaking process prints.
// Returns the exit status (the speaking process's, once its output is flushed).
int runProgram(RunProcesses& processes, int argc, char** argv);

}  // namespace mixfit
