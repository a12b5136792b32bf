// The program entry: checks the arguments, runs the five stages on one model record, and turns
// every error into its one message line and exit status.

#include <climits>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <new>
#include <string>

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

int run(GaussianMixture& model, char** argv) {
  const std::string inputFileName = argv[1];
  model.readTrainingFile(inputFileName);
  // A training file that opened always yields its end-of-file row: an empty table means the
  // file could not be read, which the reader has already reported.
  if (model.trainRows.empty()) return mixfit::kExitDataError;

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
  model.initialize(clusterCount);
  try {
    model.train();
  } catch (const MixfitError& error) {
    throw MixfitError(inputFileName + ": " + error.what(), error.exitStatus());
  }

  const std::string testFileName = argv[2];
  model.readTestFile(testFileName);
  // As for training: an empty table means the test file could not be read. The run still writes
  // its (empty) result file, and then reports the failure in its status.
  const int status = model.testRows.empty() ? mixfit::kExitDataError : mixfit::kExitSuccess;
  model.classify(testFileName);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A result file whose reader goes away, or that reaches the file size limit, makes its write
  // fail with EPIPE or EFBIG, which the writer reports, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  GaussianMixture model;
  if (argc < 2) {
    printUsage();
    return mixfit::kExitSuccess;
  }
  if (argc < 4) {
    printUsage();
    return mixfit::kExitUsageError;
  }
  try {
    return run(model, argv);
  } catch (const MixfitError& error) {
    std::cout << "Error: " << oneLine(error.what()) << std::endl;
    return error.exitStatus();
  } catch (const std::bad_alloc&) {
    // The tables of a run grow with the data and with clusterCount; a run that does not fit in
    // memory ends with a message rather than an abort.
    std::cout << "Error: " << oneLine(argv[1]) << ": out of memory" << std::endl;
    return mixfit::kExitDataError;
  }
}
