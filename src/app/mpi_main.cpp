// The entry of mixfit-mpi: the run of mixfit spread over the ranks of an MPI job. Rank r reads
// its own part of the training file, takes its share of the rows, and every sum of the fit
// passes the ranks in order, so that the output, the exit status and the result file are those
// of mixfit, byte for byte, for any number of ranks. Rank 0 alone prints; every rank ends with
// the same status.
//
// The argument checks, messages and statuses below are those of src/app/main.cpp.

#include <fcntl.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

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
using mixfit::mpi::RankChannel;
using mixfit::mpi::RunFault;

void printUsage() {
  std::cout << "No input data file." << std::endl
            << "command format is: mixfit inputFileName testFileName clusterCount" << std::endl
            << "    the inputFileName is required" << std::endl
            << "    the testFileName is required" << std::endl
            << "    the clusterCount is required" << std::endl
            << std::endl;
}

void printHelp() {
  std::cout <<
      "Usage: mixfit inputFileName testFileName clusterCount\n"
      "\n"
      "Fits a mixture of clusterCount Gaussian-shaped components to the rows of a training file\n"
      "by EM, then writes the posterior probability of every component for each test record.\n"
      "\n"
      "Files:\n"
      "  inputFileName       training data: whitespace-separated numbers; the spaces of the\n"
      "                      first line, plus one, give the values per row\n"
      "  testFileName        test records: that many numbers, then a label, per record\n"
      "  testFileName.out    the result, written by the run: values, label and posteriors\n"
      "                      of every record, one line each\n"
      "\n"
      "Exit status: 0 the result was written; 1 a file could not be read or written, is\n"
      "malformed, or the fit failed; 2 a usage error.\n"
      "\n"
      "Environment:\n"
      "  MIXFIT_THREADS=N           threads to use, 1 to 1024 (default: the processors\n"
      "                             this process may run on); results never depend on it\n"
      "  MIXFIT_MAX_ITERATIONS=N    give up on a fit that has not converged after N\n"
      "                             iterations (default: no limit)\n"
      "\n"
      "Options, each alone: --help, -h this text; --version the version.\n"
      "See mixfit(1).\n";
  std::cout.flush();
}

// The atoi rule: leading whitespace, one optional sign, then digits up to the first other
// character; no digit gives 0. Digits beyond the 32-bit range saturate.
std::int32_t parseClusterCount(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long magnitude = 0;
  const long long limit = negative ? -static_cast<long long>(INT32_MIN) : INT32_MAX;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > limit) magnitude = limit;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// Keeps a message on one line whatever bytes a file name holds.
std::string oneLine(const std::string& message) {
  std::string shown;
  for (char ch : message) {
    auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += ch;
    }
  }
  return shown;
}

// A result that is one of the inputs (by name, hard link or symbolic link) would be destroyed by
// the run that reads it: refuse before anything is read.
void refuseResultThatIsAnInput(const std::string& inputFileName, const std::string& testFileName) {
  const std::string resultName = testFileName + ".out";
  struct stat result {};
  if (::stat(resultName.c_str(), &result) != 0) return;
  const std::pair<const char*, const std::string*> inputs[] = {{"training", &inputFileName},
                                                               {"test", &testFileName}};
  for (const auto& [role, name] : inputs) {
    struct stat input {};
    if (::stat(name->c_str(), &input) == 0 && input.st_dev == result.st_dev &&
        input.st_ino == result.st_ino) {
      throw MixfitError(resultName + ": the result file is the " + role + " file " + *name +
                            "; writing it would destroy that input",
                        mixfit::kExitDataError);
    }
  }
}

// A standard stream that the caller closed would be taken by the first file the program opens,
// and messages would land in it. Such a stream is opened on /dev/null for reading only, so that
// writes to it fail, and are reported by the status, instead of reaching a file.
void keepStandardStreamsApart() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) == -1) {
      int opened = ::open("/dev/null", O_RDONLY);
      if (opened >= 0 && opened != descriptor) {
        ::dup2(opened, descriptor);
        ::close(opened);
      }
    }
  }
}

// A run whose messages could not be written did not tell its user what happened: it must not
// report success.
int finish(int status) {
  std::cout.flush();
  const bool lost = !std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  return lost && status == mixfit::kExitSuccess ? mixfit::kExitDataError : status;
}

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
        refuseResultThatIsAnInput(inputFileName, testFileName);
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
  const std::int32_t clusterCount = parseClusterCount(argv[3]);
  const std::uint64_t rowsRead = share.rowCount + 1;
  if (clusterCount < 1 || static_cast<std::uint64_t>(clusterCount) > rowsRead) {
    throw MixfitError("clusterCount " + std::to_string(clusterCount) + " is out of range: " +
                          inputFileName + " allows 1 to " + std::to_string(rowsRead),
                      mixfit::kExitUsageError);
  }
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
      mixfit::warnAboutTestLayout(testFileName, model.dimension);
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
    if (speaks) std::cout << "mixfit " << MIXFIT_VERSION << std::endl;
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
  keepStandardStreamsApart();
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
