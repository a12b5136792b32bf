// The test reader on arbitrary bytes, with a dimension from 1 to 300 taken from the first two
// bytes: it ends, with the records a plain reading of the grammar gives (as many labels as
// rows, every row of `dimension` values), or with one MixfitError naming the file and line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "io/data_files.hpp"
#include "io/decompression.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

namespace {
constexpr std::size_t kLargestDimension = 300;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  // Small dimensions are the common case: the first byte picks 1 to 8 unless its top bit is set.
  const std::size_t dimension = (data[0] & 0x80) == 0
                                    ? 1 + data[0] % 8
                                    : 1 + (static_cast<std::size_t>(data[0] & 0x7f) << 8 | data[1]) %
                                              kLargestDimension;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  // A file that begins with the magic bytes of gzip or zstd is decompressed as it is read:
  // fuzz_compressed_input's inputs.
  if (mixfit::compressionOf(text.substr(0, mixfit::kMagicBytes)) != mixfit::Compression::none) return 0;
  const std::string path = fuzzing::ScratchFolder::instance().write("test.txt", text);
  const fuzzing::Expected expected = fuzzing::expectTest(text, dimension);

  mixfit::GaussianMixture model;
  model.dimension = static_cast<std::int32_t>(dimension);
  try {
    mixfit::readTestFile(model, path);
  } catch (const mixfit::MixfitError& error) {
    FUZZ_CHECK(expected.malformed, std::string("rejected a well-formed file: ") + error.what());
    FUZZ_CHECK(error.exitStatus() == mixfit::kExitDataError, error.what());
    fuzzing::checkReaderMessage(error.what(), path, expected.errorLine);
    FUZZ_CHECK(model.testRows.empty() && model.testLabels.empty(),
               "a rejected file left records behind");
    return 0;
  }
  FUZZ_CHECK(!expected.malformed,
             "accepted a file malformed at line " + std::to_string(expected.errorLine));

  const std::size_t rows = model.testRows.rowCount();
  FUZZ_CHECK(model.testRows.width() == dimension, "row width differs from the dimension");
  FUZZ_CHECK(model.testLabels.size() == rows,
             std::to_string(model.testLabels.size()) + " labels for " + std::to_string(rows) +
                 " rows");
  FUZZ_CHECK(rows >= 1, "no end-of-file record");
  FUZZ_CHECK(rows == expected.labels.size(), std::to_string(rows) + " records, expected " +
                                                 std::to_string(expected.labels.size()));
  FUZZ_CHECK(rows * dimension == expected.values.size(), "value count");
  fuzzing::checkRowsMatch(model.testRows, dimension, expected.values);
  for (std::size_t j = 0; j < rows; ++j) {
    FUZZ_CHECK(model.testLabels[j] == expected.labels[j],
               "label " + std::to_string(j) + " is \"" + std::string(model.testLabels[j]) +
                   "\", expected \"" + expected.labels[j] + "\"");
  }
  return 0;
}
