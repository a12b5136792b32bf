// The training reader on arbitrary bytes: it ends, with the rows a plain reading of the grammar
// gives, or with one MixfitError naming the file and the line that a plain reading blames, or,
// for a well-formed file of fewer than 2 rows, naming the file and the rows it holds. The
// parallel reader, on the same bytes cut into 1 to 8 ranges, gives the same rows or message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "io/data_files.hpp"
#include "io/decompression.hpp"
#include "io/parallel_reading.hpp"
#include "io/text_scanner.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

namespace {

// The parallel reader on the file: its message, or its rows compared with the sequential ones.
void checkParallelReader(const std::string& path, std::size_t parts, const std::string& message,
                         const mixfit::GaussianMixture& sequential) {
  static mixfit::ThreadPool pool(3);
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(descriptor >= 0, path);
  mixfit::RowTable rows;
  std::int32_t dimension = 0;
  mixfit::FirstLine firstLine;
  std::string parallelMessage;
  bool read = false;
  try {
    read = mixfit::readTrainingRowsInParallel(descriptor, path, pool, rows, dimension, firstLine,
                                              parts, 1);
  } catch (const mixfit::MixfitError& error) {
    parallelMessage = error.what();
    read = true;
  } catch (const mixfit::InputUnreadable&) {
    parallelMessage = "unreadable";
    read = true;
  }
  ::close(descriptor);
  if (!read) return;  // an empty file: always read sequentially
  FUZZ_CHECK(parallelMessage == message,
             "parallel reader in " + std::to_string(parts) + " parts: \"" + parallelMessage +
                 "\", sequential: \"" + message + "\"");
  if (!message.empty()) return;
  FUZZ_CHECK(dimension == sequential.dimension, "parallel reader: dimension");
  FUZZ_CHECK(rows.rowCount() == sequential.trainRows.rowCount(), "parallel reader: row count");
  for (std::size_t j = 0; j < rows.rowCount(); ++j) {
    for (std::size_t i = 0; i < rows.width(); ++i) {
      FUZZ_CHECK(fuzzing::sameBits(rows[j][i], sequential.trainRows[j][i]),
                 "parallel reader: " + fuzzing::describeValue(j * rows.width() + i, rows[j][i],
                                                              sequential.trainRows[j][i]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A file that begins with the magic bytes of gzip or zstd is decompressed as it is read:
  // fuzz_compressed_input's inputs.
  if (mixfit::compressionOf(text.substr(0, mixfit::kMagicBytes)) != mixfit::Compression::none) return 0;
  const std::string path = fuzzing::ScratchFolder::instance().write("train.txt", text);
  const fuzzing::Expected expected = fuzzing::expectTraining(text);

  // The rows before the end-of-file row: a fit needs 2.
  const std::size_t rowsRead =
      expected.malformed ? 0 : expected.values.size() / expected.dimension - 1;
  const bool tooFewRows = !expected.malformed && rowsRead < 2;

  const std::size_t parts = 1 + (size == 0 ? 0 : data[size / 2] % 8);
  mixfit::GaussianMixture model;
  try {
    mixfit::readTrainingFile(model, path);
  } catch (const mixfit::MixfitError& error) {
    checkParallelReader(path, parts, error.what(), model);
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
  checkParallelReader(path, parts, "", model);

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
