/*
 * Prints the usage, help and version texts and holds the checks a run makes around its real work:
 * reading the cluster count, comparing it with the rows read, protecting input files from the
 * result, and settling the exit status. The functions share no variables, only the process's
 * standard streams and descriptors. Order matters: keepStandardStreamsApart() has to run before
 * the program opens a file, refuseResultThatIsAnInput() before the result is opened for writing,
 * and finish() after the last message. parseClusterCount() reports no errors of its own; unusable
 * text comes out as a number that requireClusterCountInRange() turns down.
 */
#include "app/command_line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <utility>

#include "io/result_writer.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {

// The text is the same whatever argument was wrong, and nothing is returned, so the exit status is
// left to the caller.
void printUsage() {
  std::cout << "No input data file." << std::endl
            << "command format is: mixfit inputFileName testFileName clusterCount" << std::endl
            << "    the inputFileName is required" << std::endl
            << "    the testFileName is required" << std::endl
            << "    the clusterCount is required" << std::endl
            << std::endl;
}

void printHelp() {
  // Adjacent literals are joined into one string, so each piece needs its own \n or two lines of
  // help run together. The ranges and defaults in it are typed by hand, not taken from constants:
  // a change to an option has to be repeated here.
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
      "  -                   as inputFileName or testFileName (one of them): standard input;\n"
      "                      the result of the test file - is stdin.out\n"
      "Data files compressed with gzip or zstd are read as they are (told by their first\n"
      "bytes), each within a quarter of the memory available once decompressed.\n"
      "\n"
      "Exit status: 0 the result was written; 1 a file could not be read or written, is\n"
      "malformed, or the fit failed; 2 a usage error.\n"
      "\n"
      "Environment:\n"
      "  MIXFIT_THREADS=N           threads to use, 1 to 1024 (default: the processors\n"
      "                             this process may run on); results never depend on it\n"
      "  MIXFIT_MAX_ITERATIONS=N    give up on a fit that has not converged after N\n"
      "                             iterations (default: no limit)\n"
      "  MIXFIT_ROW_LOOPS=SET       for testing: run the row loops built for SET,\n"
      "                             baseline or avx2 (default: the widest available)\n"
      "  MIXFIT_SUMS=ORDER          ordered (default: every sum one chain in row order)\n"
      "                             or blocked (sums of blocks of 1024 rows: faster on\n"
      "                             many cores, the same on any; differs in last bits)\n"
      "\n"
      "Model options, leading options in any order with those of the model file (without\n"
      "them the run is the default one; --save-model records them, --model refuses them):\n"
      "  --covariance MODEL    shaped (default: one variance per component, to the first\n"
      "                        power), spherical (normalised, one variance shared by the\n"
      "                        coordinates), diagonal (normalised, one per coordinate),\n"
      "                        full (normalised, a covariance matrix per component) or\n"
      "                        tied (normalised, one covariance matrix for all)\n"
      "  --init START          first-rows (default), kmeans++ (seeds, nearest seed),\n"
      "                        kmeans (seeds, Lloyd's iterations, nearest centre) or\n"
      "                        random (random responsibilities)\n"
      "  --start MODEL         start from the parameters of the model file MODEL (a\n"
      "                        warm start; its model unless --covariance names it)\n"
      "  --seed N              the seed of a random start, 0 to 2^64-1 (default 0)\n"
      "  --restarts R          R random starts from seeds N .. N+R-1; the highest\n"
      "                        log-likelihood wins (default 1)\n"
      "  --min-variance X      floor of every variance after each M-step (default 0;\n"
      "                        full and tied: of the diagonal of every covariance)\n"
      "  --reg-covar X         normalised models only: add X to every variance (the\n"
      "                        diagonal of every covariance) after each M-step and to a\n"
      "                        start from the data, before the floor (default 0)\n"
      "  --select-k MAX        normalised models only: fit k = 1 .. min(MAX,\n"
      "                        clusterCount) and keep the lowest BIC\n"
      "  --select-model LIST   instead of --covariance: fit each model of LIST (some of\n"
      "                        spherical,diagonal,tied,full) and keep the lowest BIC\n"
      "  --tol X               normalised models only: stop when the mean\n"
      "                        log-likelihood per row changes by less than X from one\n"
      "                        iteration to the next (default 1e-3; 0: until nothing\n"
      "                        changes)\n"
      "  --tol-means X         normalised models only, instead of --tol: stop when\n"
      "                        the means move less than X in all (1e-6: the shaped\n"
      "                        model's rule)\n"
      "  --max-iterations N    give up on any fit, the default one too, that has not\n"
      "                        converged after N iterations (in place of\n"
      "                        MIXFIT_MAX_ITERATIONS)\n"
      "  --weights FILE        normalised models only: one frequency weight of at least\n"
      "                        0 per training row, in the text format; a row of\n"
      "                        weight w counts as w rows, one of weight 0 is left out\n"
      "\n"
      "Data options, leading options too (without them the files are read and written\n"
      "in the text format above):\n"
      "  --format FORMAT       text (default), csv or tsv, for both data files: one record\n"
      "                        per line, fields separated by commas or tabs, RFC 4180\n"
      "                        quotes (no line break inside quotes), CRLF and a UTF-8\n"
      "                        byte-order mark accepted; empty fields, NA, nan and any\n"
      "                        other text in a value column are errors\n"
      "  --header yes|no       csv/tsv: the first line is or is not a header (default:\n"
      "                        it is when one of its value fields is not a number)\n"
      "  --columns LIST        csv/tsv: the value columns, by header name or by number\n"
      "                        from 1, separated by commas (default: all but the label)\n"
      "  --label-column COLUMN csv/tsv: the test file's label column, a name or a number\n"
      "                        from 1 (default: the last); a training file whose header\n"
      "                        has that name leaves that column out\n"
      "  --weight-column COLUMN  csv/tsv, normalised models only: the training\n"
      "                        file's column of row weights, as --weights takes them from\n"
      "                        a file (not with --weights)\n"
      "  --no-labels           test records hold values only, in every format; the text\n"
      "                        result names each by its number from 1\n"
      "  --output FILE         the result file (default testFileName.out); - writes it to\n"
      "                        standard output and the messages to standard error\n"
      "  --output-format FORMAT  text (default), csv, tsv or jsonl: values, label,\n"
      "                        component (the most probable), p0 .. p(k-1) and\n"
      "                        log_density, numbers in their shortest exact text\n"
      "\n"
      "Options, each alone: --help, -h this text; --version the version.\n"
      "\n"
      "Model file (leading options; -- ends them):\n"
      "  mixfit --save-model MODEL inputFileName testFileName clusterCount\n"
      "                      as without the option, and MODEL holds the fitted mixture\n"
      "                      (JSON), written as soon as training has ended\n"
      "  mixfit --model MODEL testFileName\n"
      "                      scores testFileName with the mixture in MODEL, without fitting:\n"
      "                      testFileName.out holds the bytes the fitting run wrote\n"
      "See mixfit(1).\n";
  // The help text ends in \n rather than std::endl, so it may still be buffered here. Flushing
  // makes a failed write show in the state of std::cout, which finish() tests.
  std::cout.flush();
}

// programName is printed as given and must not be null.
void printVersion(const char* programName) {
  std::cout << programName << " " << MIXFIT_VERSION << std::endl;
}

// Reads leading whitespace, one optional sign, then digits up to the first other character: "
// +12abc" gives 12. Text without digits, the empty string included, gives 0, which the range check
// refuses. Values beyond 32 bits are held at the nearest limit instead of wrapping round to a
// count that might look valid. text must be non-null and null-terminated.
std::int32_t parseClusterCount(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  // The increment steps over either sign, but only '-' sets negative. A second sign or a space
  // after it is not a digit, so "--5" and "- 5" both give 0.
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long magnitude = 0;
  // INT32_MIN is widened before it is negated, because 2147483648 does not fit in 32 bits.
  // Negative numbers may thus reach one further than positive ones.
  const long long limit = negative ? -static_cast<long long>(INT32_MIN) : INT32_MAX;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    // Clamping after every digit keeps the next multiplication far inside long long, however long
    // the text. For "30000000000" the tenth digit makes 3000000000, which is cut to 2147483647;
    // the eleventh exceeds the limit again and is cut to the same value.
    if (magnitude > limit) magnitude = limit;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// Needs the final row count, so it can run only once the training rows have been counted. With 0
// rows no count passes.
void requireClusterCountInRange(std::int32_t clusterCount, const std::string& inputFileName,
                                std::uint64_t rowsRead) {
  // The test for at least 1 has to come first: cast to unsigned, -1 would become a huge number
  // rather than a negative one.
  if (clusterCount >= 1 && static_cast<std::uint64_t>(clusterCount) <= rowsRead) return;
  throw MixfitError("clusterCount " + std::to_string(clusterCount) + " is out of range: " +
                        inputFileName + " allows 1 to " + std::to_string(rowsRead),
                    kExitUsageError);
}

// A result that is one of the inputs would be destroyed by the run that reads it: refused
// before anything is read.
void refuseResultThatIsAnInput(const std::string& inputFileName, const std::string& testFileName,
                               const std::string& resultName) {
  struct stat result {};
  // Usually the result does not exist yet, and then it cannot be one of the inputs.
  if (::stat(resultName.c_str(), &result) != 0) return;
  // Pointers avoid copying the names; they stay valid because the strings belong to the caller. If
  // both inputs are the result file, the message names the training file, as it is tested first.
  const std::pair<const char*, const std::string*> inputs[] = {{"training", &inputFileName},
                                                               {"test", &testFileName}};
  for (const auto& [role, name] : inputs) {
    struct stat input {};
    // Device and inode together identify a file, while an inode number alone can recur on another
    // device. Comparing them instead of the names also catches "./a.txt" against "a.txt", hard
    // links and symbolic links, which stat follows. An input that cannot be examined is passed
    // over here without an error.
    if (::stat(name->c_str(), &input) == 0 && input.st_dev == result.st_dev &&
        input.st_ino == result.st_ino) {
      throw MixfitError(resultName + ": the result file is the " + role + " file " + *name +
                            "; writing it would destroy that input",
                        kExitDataError);
    }
  }
}

// Makes a message fit on one line by writing control bytes as \xHH, so a line break in a file name
// shows as \x0a. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable. A backslash
// is not escaped, so the result is for display and cannot be converted back reliably.
std::string oneLine(const std::string& message) {
  std::string shown;
  for (char ch : message) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the test below 0x20 and
    // index kHex wrongly.
    auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      // High four bits first, then the low four: 0x1b gives '1' and 'b'.
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += ch;
    }
  }
  return shown;
}

// A standard stream that the caller closed would be taken by the first file the program opens,
// and messages would land in it. Opened on /dev/null for reading only, writes to it fail, and
// are reported by the status, instead of reaching a file.
void keepStandardStreamsApart() {
  // Going upwards matters: open() returns the lowest free descriptor, so once the lower ones are
  // filled it normally returns the very one being repaired.
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    // F_GETFD changes nothing and fails on a descriptor that is not open, which makes it a plain
    // test.
    if (::fcntl(descriptor, F_GETFD) == -1) {
      int opened = ::open("/dev/null", O_RDONLY);
      // When open() already returned the wanted number, closing it would undo the repair. If
      // open() failed, the descriptor stays closed.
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
  // std::cout goes first because, with the default synchronisation, its text passes through the
  // buffer of stdout, which the fflush below then empties.
  std::cout.flush();
  // ferror() also catches a write that failed earlier, which a later successful fflush would not
  // report.
  const bool lost = !std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  // Only success is replaced; a run that had already failed keeps its more telling status. The
  // condition of ?: is the whole of lost && status == kExitSuccess.
  return lost && status == kExitSuccess ? kExitDataError : status;
}

}  // namespace mixfit
