// The entry of mixfit-mpi: the run of mixfit spread over the ranks of an MPI job. Rank r reads
// its own part of the training file, takes its share of the rows, and every sum of the fit
// passes the ranks in order, so that the output, the exit status and the result file are those
// of mixfit, byte for byte, for any number of ranks. Rank 0 alone prints; every rank ends with
// the same status.
//
// The arguments, messages and statuses are those of mixfit (app/command_line.hpp).

#include <mpi.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include "app/command_line.hpp"
#include "app/run_settings.hpp"
#include "app/warnings.hpp"
#include "io/data_files.hpp"
#include "model/fit_guard.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"
#include "mpi/rank_channel.hpp"
#include "mpi/run_fault.hpp"
#include "mpi/share_fit.hpp"
#include "mpi/test_scoring.hpp"
#include "mpi/training_share.hpp"
#include "parallel/processor_count.hpp"

namespace {

using mixfit::GaussianMixture;
using mixfit::MixfitError;
using mixfit::finish;
using mixfit::oneLine;
using mixfit::printHelp;
using mixfit::printUsage;
using mixfit::printVersion;
using mixfit::mpi::RankChannel;
using mixfit::mpi::RunFault;

// The ranks that share this rank's machine: its processors are shared among them.
int ranksOnThisMachine(const RankChannel& channel) {
  MPI_Comm local;
  MPI_Comm_split_type(channel.comm(), MPI_COMM_TYPE_SHARED, channel.rank(), MPI_INFO_NULL, &local);
  int count = 1;
  MPI_Comm_size(local, &count);
  MPI_Comm_free(&local);
  return count;
}

// Faults that one rank finds alone (rank 0 reading the test file, writing the result) become
// the same error on every rank.
void raiseAgreed(const RankChannel& channel, const RunFault& own) {
  const RunFault fault = mixfit::mpi::agreeOnFault(channel, own);
  if (fault.found()) throw MixfitError(fault.message, fault.status);
}

// The file or stage named when memory runs out.
struct Stage {
  std::string what = "the run";
};

// The settings of the run, the same on every rank: what rank 0's environment says, except that
// without MIXFIT_THREADS every rank uses its own share of its machine's processors.
mixfit::RunSettings agreeOnSettings(const RankChannel& channel) {
  RunFault own;
  mixfit::RunSettings settings;
  try {
    settings = mixfit::readRunSettings();
    mixfit::applyRunSettings(settings);
  } catch (const MixfitError& error) {
    own = RunFault::error(error.what(), error.exitStatus());
  }
  raiseAgreed(channel, own);
  std::uint64_t shared[2] = {settings.maxIterations, std::getenv("MIXFIT_THREADS") ? 1u : 0u};
  MPI_Bcast(shared, 2, MPI_UINT64_T, 0, channel.comm());
  settings.maxIterations = shared[0];
  if (shared[1] == 0) {
    const std::size_t sharing = static_cast<std::size_t>(ranksOnThisMachine(channel));
    const std::size_t processors = mixfit::availableProcessorCount();
    settings.threadCount = processors > sharing ? processors / sharing : 1;
  }
  return settings;
}

int run(const RankChannel& channel, GaussianMixture& model, char** argv, Stage& stage) {
  const bool speaks = channel.isFirst();
  const std::string inputFileName = argv[1];
  const std::string testFileName = argv[2];
  {
    RunFault own;
    if (speaks) {
      try {
        mixfit::refuseResultThatIsAnInput(inputFileName, testFileName);
      } catch (const MixfitError& error) {
        own = RunFault::error(error.what(), error.exitStatus());
      }
    }
    raiseAgreed(channel, own);
  }
  const mixfit::RunSettings settings = agreeOnSettings(channel);
  model.setThreadCount(settings.threadCount);

  stage.what = inputFileName + ": out of memory while reading it";
  mixfit::mpi::TrainingShare share;
  const RunFault readFault =
      mixfit::mpi::readTrainingShare(channel, model.threadPool(), inputFileName, stage.what,
                                     share);
  if (readFault.kind == RunFault::Kind::unreadable ||
      readFault.kind == RunFault::Kind::reported) {
    if (speaks) {
      if (readFault.kind == RunFault::Kind::unreadable) {
        mixfit::printReadMessage();
        mixfit::printReadMessage();
      }
      mixfit::explainUnreadable(inputFileName);
    }
    return mixfit::kExitDataError;
  }
  if (readFault.found()) {
    // A first line with stray blanks gives a dimension that makes the rest of the file look
    // malformed: the warning tells why.
    if (speaks && readFault.message != stage.what) mixfit::warnAboutFirstLine(inputFileName);
    throw MixfitError(readFault.message, readFault.status);
  }
  if (speaks) mixfit::warnAboutFirstLine(inputFileName);
  mixfit::requireTwoTrainingRows(inputFileName, share.rowCount);
  const std::int32_t clusterCount = mixfit::parseClusterCount(argv[3]);
  mixfit::requireClusterCountInRange(clusterCount, inputFileName, share.rowCount + 1);
  stage.what = inputFileName + ": out of memory while fitting the mixture";
  model.dimension = share.dimension;
  model.clusterCount = clusterCount;
  mixfit::mpi::initializeFromShares(channel, share, clusterCount, model.means, model.variances,
                                    model.weights);
  if (speaks) mixfit::warnAboutStartingMeans(inputFileName, model);
  mixfit::FitGuard guard(settings.maxIterations, model.epsilon);
  try {
    mixfit::mpi::fitShares(channel, model.threadPool(), share, model.means, model.variances,
                           model.weights, model.epsilon,
                           [&](std::size_t iteration, double change) {
                             if (speaks && iteration == mixfit::kLongFitIterations) {
                               mixfit::warnAboutMeansTooLargeToConverge(inputFileName, model,
                                                                        iteration, change);
                             }
                             guard.afterIteration(iteration, change, model.means,
                                                  model.variances, model.weights);
                           });
  } catch (const MixfitError& error) {
    throw MixfitError(inputFileName + ": " + error.what(), error.exitStatus());
  }
  share.rows.release();
  if (speaks) mixfit::warnAboutEqualComponents(inputFileName, model);

  // The test file: read by rank 0 (see scoreTestShares for why), scored by all ranks.
  stage.what = testFileName + ": out of memory while reading it";
  int status = mixfit::kExitSuccess;
  {
    RunFault own;
    if (speaks) {
      try {
        model.readTestFile(testFileName);
      } catch (const MixfitError& error) {
        own = RunFault::error(error.what(), error.exitStatus());
      } catch (const std::bad_alloc&) {
        own = RunFault::error(stage.what, mixfit::kExitDataError);
      }
    }
    raiseAgreed(channel, own);
  }
  if (speaks) {
    // As for training: an empty table means the test file could not be read. The run still
    // writes its (empty) result file, and then reports the failure in its status.
    status = model.testRows.empty() ? mixfit::kExitDataError : mixfit::kExitSuccess;
    if (model.testRows.empty()) {
      mixfit::explainUnreadable(testFileName);
    } else {
      mixfit::warnAboutTestLayout(testFileName, model.dimension, model.testLines);
    }
  }
  stage.what = testFileName + ".out: out of memory while scoring and writing it";
  mixfit::mpi::scoreTestShares(channel, model);
  {
    RunFault own;
    if (speaks) {
      try {
        model.writeResults(testFileName);
      } catch (const MixfitError& error) {
        own = RunFault::error(error.what(), error.exitStatus());
      } catch (const std::bad_alloc&) {
        own = RunFault::error(stage.what, mixfit::kExitDataError);
      }
    }
    raiseAgreed(channel, own);
  }
  return status;
}

// Every path of a run, on every rank; only rank 0 prints. Returns rank 0's status.
int runRanks(const RankChannel& channel, int argc, char** argv) {
  const bool speaks = channel.isFirst();
  GaussianMixture model;
  int status = mixfit::kExitSuccess;
  if (argc < 2) {
    if (speaks) printUsage();
  } else if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    if (speaks) printHelp();
  } else if (argc == 2 && std::string(argv[1]) == "--version") {
    if (speaks) printVersion();
  } else if (argc < 4) {
    if (speaks) printUsage();
    status = mixfit::kExitUsageError;
  } else {
    Stage stage;
    try {
      status = run(channel, model, argv, stage);
    } catch (const MixfitError& error) {
      if (speaks) std::cout << "Error: " << oneLine(error.what()) << std::endl;
      status = error.exitStatus();
    } catch (const std::bad_alloc&) {
      if (speaks) std::cout << "Error: " << oneLine(stage.what) << std::endl;
      status = mixfit::kExitDataError;
    }
  }
  return speaks ? finish(status) : status;
}

}  // namespace

int main(int argc, char** argv) {
  mixfit::keepStandardStreamsApart();
  // A result file whose reader goes away, or that reaches the file size limit, makes its write
  // fail with EPIPE or EFBIG, which the writer reports, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int status = mixfit::kExitSuccess;
  {
    const RankChannel channel(MPI_COMM_WORLD);
    status = runRanks(channel, argc, argv);
    // Every rank leaves with rank 0's status, once rank 0's messages are out.
    MPI_Bcast(&status, 1, MPI_INT, 0, channel.comm());
  }
  MPI_Finalize();
  return status;
}
