// A whole run in one process, as the driver makes it, with training bounded to a few
// iterations: the training file is the input up to its first '|', the test file the rest, and
// the first byte picks the cluster count (1 to 20). Every stage either ends with the invariants
// the next one relies on, or stops the run with one MixfitError; the result file holds exactly
// the lines the tables give. Training and scoring run on several threads, each taking part
// however few the rows, and once more on the calling thread alone: both give the same doubles,
// or stop with the same message.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "io/data_files.hpp"
#include "io/decompression.hpp"
#include "io/number_format.hpp"
#include "io/result_writer.hpp"
#include "model/em_fit.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"
#include "parallel/thread_pool.hpp"

namespace {

// Both fits get this same bound. Different bounds could end them at different iterations, and the
// comparison of their tables would then fail although the arithmetic agrees.
constexpr std::size_t kIterationBound = 40;

// Applied to a stop of either reader or of the fit on several threads. It proves the message
// non-empty, which the later comparison with `oneStop` relies on, because an empty `oneStop` means
// that the single-threaded fit ended normally.
void checkStop(const mixfit::MixfitError& error) {
  std::string message = error.what();
  FUZZ_CHECK(error.exitStatus() == mixfit::kExitDataError, message);
  FUZZ_CHECK(!message.empty() && message.find('\n') == std::string::npos, message);
}

// The pools of the whole process, started once: three workers that take every input, and the
// calling thread alone.
mixfit::ThreadPool& severalThreads() {
  static mixfit::ThreadPool pool(3, 0.0);
  return pool;
}
mixfit::ThreadPool& oneThread() {
  static mixfit::ThreadPool pool(1);
  return pool;
}

// Rebuilds the result file in memory from the tables. Every item, the last posterior included, is
// followed by one space, so with two values, label `a` and two posteriors a line reads `v v a p p
// ` and then the newline. formatNumber returns the end of what it wrote, which gives append its
// range without a terminating zero.
std::string expectedResults(const mixfit::GaussianMixture& model, std::size_t usedRows) {
  std::string text;
  char number[mixfit::kFormattedNumberCapacity];
  for (std::size_t j = 0; j < usedRows; ++j) {
    for (double value : model.testRows[j]) {
      text.append(number, mixfit::formatNumber(value, number)).push_back(' ');
    }
    text.append(model.testLabels[j]).push_back(' ');
    for (double posterior : model.testPosteriors[j]) {
      text.append(number, mixfit::formatNumber(posterior, number)).push_back(' ');
    }
    text.push_back('\n');
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  const std::size_t k = 1 + data[0] % 20;
  std::string_view files(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = files.find('|');
  std::string_view trainingText = files.substr(0, split);
  std::string_view testText = split == std::string_view::npos ? "" : files.substr(split + 1);
  // A file that begins with the magic bytes of gzip or zstd is decompressed as it is read:
  // fuzz_compressed_input's inputs.
  if (mixfit::compressionOf(trainingText.substr(0, mixfit::kMagicBytes)) != mixfit::Compression::none ||
      mixfit::compressionOf(testText.substr(0, mixfit::kMagicBytes)) != mixfit::Compression::none) {
    return 0;
  }

  fuzzing::ScratchFolder& scratch = fuzzing::ScratchFolder::instance();
  const std::string trainingPath = scratch.write("train.txt", trainingText);
  const std::string testPath = scratch.write("test.txt", testText);
  const std::string resultPath = testPath + ".out";
  fuzzing::ScratchFolder::remove(scratch.path("test.txt.out"));

  mixfit::GaussianMixture model;
  try {
    mixfit::readTrainingFile(model, trainingPath);
  } catch (const mixfit::MixfitError& error) {
    checkStop(error);
    return 0;
  }
  FUZZ_CHECK(!model.trainRows.empty(), "a readable training file gave no end-of-file row");
  const std::size_t d = static_cast<std::size_t>(model.dimension);
  FUZZ_CHECK(model.trainRows.width() == d, "training row width");
  const long long used = mixfit::usedRowCount(model.trainRows.rowCount());
  // The driver's checks: at least two used rows, a cluster count within the rows read.
  if (used < 2 || k > model.trainRows.rowCount()) return 0;

  model.initialize(static_cast<std::int32_t>(k));
  FUZZ_CHECK(model.means.rowCount() == k && model.means.width() == d, "starting means");
  FUZZ_CHECK(model.variances.size() == k && model.weights.size() == k, "starting parameters");
  mixfit::RowTable oneMeans;
  oneMeans.reset(d);
  for (std::size_t c = 0; c < k; ++c) oneMeans.appendRow(model.means[c]);
  std::vector<double> oneVariances = model.variances, oneWeights = model.weights;
  mixfit::RowTable oneResponsibilities;
  std::string oneStop;
  try {
    mixfit::fitMixture(oneThread(), model.trainRows, static_cast<std::size_t>(used), oneMeans,
                       oneVariances, oneWeights, oneResponsibilities, model.epsilon,
                       kIterationBound);
  } catch (const mixfit::MixfitError& error) {
    oneStop = error.what();
  }
  try {
    mixfit::fitMixture(severalThreads(), model.trainRows, static_cast<std::size_t>(used),
                       model.means, model.variances, model.weights, model.responsibilities,
                       model.epsilon, kIterationBound);
  } catch (const mixfit::MixfitError& error) {
    checkStop(error);
    FUZZ_CHECK(oneStop == error.what(), "one thread: \"" + oneStop + "\", several: \"" +
                                            std::string(error.what()) + "\"");
    return 0;
  }
  FUZZ_CHECK(oneStop.empty(), "only the fit on one thread stopped: " + oneStop);
  FUZZ_CHECK(fuzzing::sameTable(oneMeans, model.means) &&
                 fuzzing::sameValues(oneVariances, model.variances) &&
                 fuzzing::sameValues(oneWeights, model.weights) &&
                 fuzzing::sameTable(oneResponsibilities, model.responsibilities),
             "the fit on several threads differs from the fit on one");
  FUZZ_CHECK(model.means.rowCount() == k && model.means.width() == d, "fitted means");
  FUZZ_CHECK(model.responsibilities.rowCount() == static_cast<std::size_t>(used) &&
                 model.responsibilities.width() == k,
             "responsibilities table");
  for (std::size_t c = 0; c < k; ++c) {
    FUZZ_CHECK(model.variances[c] > 0.0 && std::isfinite(model.variances[c]),
               "a fit that ends leaves every variance positive and finite");
    FUZZ_CHECK(std::isfinite(model.weights[c]), "a fit that ends leaves every weight finite");
  }

  try {
    mixfit::readTestFile(model, testPath);
  } catch (const mixfit::MixfitError& error) {
    checkStop(error);
    FUZZ_CHECK(!fuzzing::ScratchFolder::read(resultPath), "a malformed test file wrote results");
    return 0;
  }
  FUZZ_CHECK(!model.testRows.empty() && model.testRows.width() == d, "test rows");
  FUZZ_CHECK(model.testLabels.size() == model.testRows.rowCount(), "one label per test row");
  const long long usedTest = mixfit::usedRowCount(model.testRows.rowCount());
  const std::size_t scored = usedTest > 0 ? static_cast<std::size_t>(usedTest) : 0;

  mixfit::scoreRows(severalThreads(), model.testRows, scored, model.means, model.variances,
                    model.weights, model.testPosteriors);
  mixfit::RowTable onePosteriors;
  mixfit::scoreRows(oneThread(), model.testRows, scored, model.means, model.variances,
                    model.weights, onePosteriors);
  FUZZ_CHECK(fuzzing::sameTable(onePosteriors, model.testPosteriors),
             "scoring on several threads differs from scoring on one");
  FUZZ_CHECK(model.testPosteriors.rowCount() == scored && model.testPosteriors.width() == k,
             "one row of k posteriors per used test row");
  for (std::size_t j = 0; j < scored; ++j) {
    double sum = 0.0;
    bool anyNan = false;
    for (double posterior : model.testPosteriors[j]) {
      anyNan = anyNan || std::isnan(posterior);
      FUZZ_CHECK(std::isnan(posterior) || (posterior >= 0.0 && posterior <= 1.0),
                 "posterior outside [0, 1] in row " + std::to_string(j));
      sum += posterior;
    }
    FUZZ_CHECK(anyNan || std::fabs(sum - 1.0) < 1e-9,
               "posteriors of row " + std::to_string(j) + " sum to " + std::to_string(sum));
  }

  try {
    mixfit::writeResults(model, testPath);
  } catch (const mixfit::MixfitError& error) {
    fuzzing::violated("the result file in the scratch folder is written", error.what());
  }
  std::optional<std::string> written = fuzzing::ScratchFolder::read(resultPath);
  FUZZ_CHECK(written.has_value(), "no result file");
  FUZZ_CHECK(*written == expectedResults(model, scored), "the result file differs from the tables");
  return 0;
}
