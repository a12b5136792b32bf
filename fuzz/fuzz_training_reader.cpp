// The training reader on arbitrary bytes: it ends, with the rows a plain reading of the grammar
// gives, or with one MixfitError naming the file and the line that a plain reading blames, or,
// for a well-formed file of fewer than 2 rows, naming the file and the rows it holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzzing::ScratchFolder::instance().write("train.txt", text);
  const fuzzing::Expected expected = fuzzing::expectTraining(text);

  // The rows before the end-of-file row: a fit needs 2.
  const std::size_t rowsRead =
      expected.malformed ? 0 : expected.values.size() / expected.dimension - 1;
  const bool tooFewRows = !expected.malformed && rowsRead < 2;

  mixfit::GaussianMixture model;
  try {
    model.readTrainingFile(path);
  } catch (const mixfit::MixfitError& error) {
    if (tooFewRows) {
      FUZZ_CHECK(error.what() == path + ": the fit needs at least 2 data rows, the file holds " +
                                     std::to_string(rowsRead),
                 error.what());
      FUZZ_CHECK(model.trainRows.empty(), "a rejected file left rows behind");
      return 0;
    }
    FUZZ_CHECK(expected.malformed, std::string("rejected a well-formed file: ") + error.what());
    FUZZ_CHECK(error.exitStatus() == mixfit::kExitDataError, error.what());
    fuzzing::checkReaderMessage(error.what(), path, expected.errorLine);
    FUZZ_CHECK(model.trainRows.empty(), "a rejected file left rows behind");
    return 0;
  }
  FUZZ_CHECK(!expected.malformed,
             "accepted a file malformed at line " + std::to_string(expected.errorLine));
  FUZZ_CHECK(!tooFewRows, "accepted a file of " + std::to_string(rowsRead) + " rows");

  const auto dimension = static_cast<std::size_t>(model.dimension);
  FUZZ_CHECK(dimension == expected.dimension, "dimension " + std::to_string(dimension));
  FUZZ_CHECK(model.trainRows.width() == dimension, "row width differs from the dimension");
  const std::size_t rows = model.trainRows.rowCount();
  FUZZ_CHECK(rows * dimension == expected.values.size(),
             std::to_string(rows) + " rows of " + std::to_string(dimension) + " for " +
                 std::to_string(expected.values.size()) + " values");
  fuzzing::checkRowsMatch(model.trainRows, dimension, expected.values);
  return 0;
}
