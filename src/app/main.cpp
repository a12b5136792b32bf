// The program entry: checks the arguments and the environment, runs the five stages on one model
// record, and turns every error into its one message line and exit status.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>

#include "app/progress.hpp"
#include "app/run_settings.hpp"
#include "app/warnings.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

namespace {

using mixfit::GaussianMixture;
using mixfit::MixfitError;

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

// The file or stage named when memory runs out.
struct Stage {
  std::string what = "the run";
};

int run(GaussianMixture& model, char** argv, const mixfit::RunSettings& settings, Stage& stage) {
  const std::string inputFileName = argv[1];
  const std::string testFileName = argv[2];
  refuseResultThatIsAnInput(inputFileName, testFileName);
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
  if (usedRows < 2) {
    throw MixfitError(inputFileName + ": the fit needs at least 2 data rows, the file holds " +
                          std::to_string(usedRows < 0 ? 0 : usedRows),
                      mixfit::kExitDataError);
  }
  const std::int32_t clusterCount = parseClusterCount(argv[3]);
  const std::size_t rowsRead = model.trainRows.rowCount();
  if (clusterCount < 1 || static_cast<std::size_t>(clusterCount) > rowsRead) {
    throw MixfitError("clusterCount " + std::to_string(clusterCount) + " is out of range: " +
                          inputFileName + " allows 1 to " + std::to_string(rowsRead),
                      mixfit::kExitUsageError);
  }
  stage.what = inputFileName + ": out of memory while fitting the mixture";
  model.initialize(clusterCount);
  mixfit::warnAboutStartingMeans(inputFileName, model);
  mixfit::FitProgress progress(model);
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
    mixfit::warnAboutTestLayout(testFileName, model.dimension);
  }
  stage.what = testFileName + ".out: out of memory while scoring and writing it";
  model.classify(testFileName);
  return status;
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

}  // namespace

int main(int argc, char** argv) {
  keepStandardStreamsApart();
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
      std::cout << "mixfit " << MIXFIT_VERSION << std::endl;
      return finish(mixfit::kExitSuccess);
    }
  }
  if (argc < 4) {
    printUsage();
    return finish(mixfit::kExitUsageError);
  }
  Stage stage;
  try {
    const mixfit::RunSettings settings = mixfit::readRunSettings();
    return finish(run(model, argv, settings, stage));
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
