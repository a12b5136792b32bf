/*
 * Carries out the steps of a run on all ranks together, so that each ends a step with the same
 * outcome. A step that can fail on one rank catches the error into a RunFault, and an agreement
 * among the ranks then either throws it everywhere or lets all go on. Training fills share_, which
 * the fit reads and releaseTraining empties. Since the agreements and broadcasts are collective,
 * every rank must call these methods in the same order, even where only rank 0 does the work.
 */
#include "mpi/rank_processes.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "io/data_files.hpp"
#include "io/model_file.hpp"
#include "model/mixfit_error.hpp"
#include "mpi/run_fault.hpp"
#include "mpi/test_scoring.hpp"
#include "parallel/processor_count.hpp"

namespace mixfit::mpi {
namespace {

// The ranks that share this rank's machine: its processors are shared among them.
int ranksOnThisMachine(const RankChannel& channel) {
  MPI_Comm local;
  // The split and the free are collective over the channel, so either every rank calls this
  // function or none does.
  MPI_Comm_split_type(channel.comm(), MPI_COMM_TYPE_SHARED, channel.rank(), MPI_INFO_NULL, &local);
  int count = 1;
  MPI_Comm_size(local, &count);
  MPI_Comm_free(&local);
  return count;
}

// Faults that one rank finds alone become the same error on every rank.
void raiseAgreed(const RankChannel& channel, const RunFault& own) {
  const RunFault fault = agreeOnFault(channel, own);
  if (fault.found()) throw MixfitError(fault.message, fault.status);
}

}  // namespace

RunSettings RankProcesses::readSettings() {
  RunFault own;
  RunSettings settings;
  try {
    settings = readRunSettings();
  } catch (const MixfitError& error) {
    own = RunFault::error(error.what(), error.exitStatus());
  }
  // Must come before the broadcast: a rank that threw on its own would leave the others waiting
  // there.
  raiseAgreed(channel_, own);
  // The order of the sums too, so that every rank hands on the same messages.
  std::uint64_t shared[3] = {settings.maxIterations, std::getenv("MIXFIT_THREADS") ? 1u : 0u,
                             settings.sumOrder == SumOrder::blocked ? 1u : 0u};
  MPI_Bcast(shared, 3, MPI_UINT64_T, 0, channel_.comm());
  settings.maxIterations = shared[0];
  settings.sumOrder = shared[2] == 1 ? SumOrder::blocked : SumOrder::ordered;
  // Tests rank 0's broadcast flag rather than this rank's environment, so that all ranks enter the
  // collective split below or all skip it.
  if (shared[1] == 0) {
    const std::size_t sharing = static_cast<std::size_t>(ranksOnThisMachine(channel_));
    const std::size_t processors = availableProcessorCount();
    // With 16 processors, 4 ranks on the machine get 4 threads each and 5 ranks get 3; with 4
    // processors and 8 ranks the division would give 0, so each gets 1.
    settings.threadCount = processors > sharing ? processors / sharing : 1;
  }
  return settings;
}

void RankProcesses::onSpeaker(const std::function<void()>& step, const std::string& outOfMemory) {
  RunFault own;
  if (speaks()) {
    try {
      step();
    } catch (const MixfitError& error) {
      own = RunFault::error(error.what(), error.exitStatus());
    } catch (const std::bad_alloc&) {
      own = RunFault::error(outOfMemory, kExitDataError);
    }
  }
  // The ranks that skipped the step wait here for its outcome, so code after onSpeaker runs on no
  // rank unless the step succeeded.
  raiseAgreed(channel_, own);
}

void RankProcesses::refuseDataOptions(const DataOptions& options) const {
  if (options.input.delimited()) {
    throw MixfitError("--format: mixfit-mpi reads the text format only, each rank its own part "
                      "of the training file; run mixfit for csv and tsv files",
                      kExitUsageError);
  }
}

bool RankProcesses::readTraining(GaussianMixture& model, const std::string& inputFileName,
                                 const InputFormat& format, ThreadPool& pool,
                                 const std::string& outOfMemory, TrainingFileFacts& facts,
                                 std::vector<std::string>& names,
                                 std::vector<double>& weights) {
  (void)format;  // the text format: refuseDataOptions
  (void)names;
  (void)weights;  // no weights: weighsRows
  const RunFault fault =
      readTrainingShare(channel_, pool, inputFileName, outOfMemory, share_, facts);
  if (fault.kind == RunFault::Kind::unreadable) {
    facts.failure = {true, fault.opened, fault.systemError};
    // The read messages of one process's reader, which looks at the file twice.
    if (speaks()) {
      printReadMessage();
      printReadMessage();
    }
    return false;
  }
  // Returns without filling facts.failure, unlike the unreadable case above.
  if (fault.kind == RunFault::Kind::reported) return false;
  if (fault.found()) {
    // A rank out of memory is the run out of memory (and no fault of the file's first line).
    if (fault.message == outOfMemory) throw std::bad_alloc();
    throw MixfitError(fault.message, fault.status);
  }
  model.dimension = share_.dimension;
  return true;
}

TrainingRows RankProcesses::trainingRows(const GaussianMixture& model) const {
  (void)model;
  return TrainingRows{share_.rows, share_.rows.rowCount(), share_.rowCount, share_.lastValue};
}

void RankProcesses::releaseTraining(GaussianMixture& model) {
  (void)model;
  // Frees the row values only; the other fields of share_ keep their values.
  share_.rows.release();
}

void RankProcesses::score(GaussianMixture& model, ThreadPool& pool) {
  scoreTestShares(channel_, pool, model);
}

SavedModel RankProcesses::readModel(const std::string& modelFileName,
                                    const std::string& outOfMemory) {
  SavedModel saved;
  std::string text;
  onSpeaker(
      [&] {
        saved = readModelFile(modelFileName);
        text = modelFileText(saved);
      },
      outOfMemory);
  // Reached only when rank 0 has read the file and formed its text, since onSpeaker throws on
  // every rank otherwise.
  channel_.broadcastString(text, 0);
  RunFault own;
  if (!speaks()) {
    try {
      saved = parseModelFileText(text, modelFileName);
    } catch (const MixfitError& error) {
      own = RunFault::error(error.what(), error.exitStatus());
    } catch (const std::bad_alloc&) {
      own = RunFault::error(outOfMemory, kExitDataError);
    }
  }
  // A second agreement, because parsing the text or running out of memory can fail on a single
  // rank after the broadcast.
  raiseAgreed(channel_, own);
  return saved;
}

}  // namespace mixfit::mpi
