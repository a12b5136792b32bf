#pragma once
// What mixfit and mixfit-mpi share of talking to their caller: the usage block, the help and
// version texts, the reading of clusterCount, the checks made before any file is read, the
// guard on the standard streams and the final status. Both programs print exactly the same.

#include <cstdint>
#include <string>

namespace mixfit {

// The usage block, printed without arguments (status 0) and with one or two (status 2).
void printUsage();
// The text of --help and -h.
void printHelp();
// The line of --version: "mixfit X.Y.Z", or the given program name and the version.
void printVersion(const char* programName = "mixfit");

// The atoi rule: leading whitespace, one optional sign, then digits up to the first other
// character; no digit gives 0. Digits beyond the 32-bit range saturate.
std::int32_t parseClusterCount(const char* text);

// Throws the usage error "clusterCount N is out of range: <file> allows 1 to R" unless
// 1 <= clusterCount <= rowsRead (the rows read, the end-of-file row among them).
void requireClusterCountInRange(std::int32_t clusterCount, const std::string& inputFileName,
                                std::uint64_t rowsRead);

// Throws "<result>: the result file is the training|test file <name>; writing it would destroy
// that input" (status 1) when testFileName.out is one of the inputs, by name, hard link or
// symbolic link.
void refuseResultThatIsAnInput(const std::string& inputFileName, const std::string& testFileName,
                               const std::string& resultName);

// A message on one line whatever bytes the file names in it hold (control bytes as \xHH).
std::string oneLine(const std::string& message);

// Opens each closed standard stream on /dev/null, read-only, before any data file is opened.
void keepStandardStreamsApart();

// Flushes standard output; a run that would succeed but whose messages were lost fails.
int finish(int status);

}  // namespace mixfit
