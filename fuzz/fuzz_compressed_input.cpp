// Compressed input on arbitrary bytes. The first byte chooses:
//   0: the rest is a gzip stream (after its magic bytes), 1: a zstd frame (after its magic);
//      the reader ends with tokens or with one MixfitError of status 1 naming the file, never
//      past its size bound, never hanging;
//   2 and above: the rest is a text (not itself compressed), compressed with zlib and with
//      libzstd (a frame per half); the training reader gives from each the rows or the message
//      of the plain file.

#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "io/data_files.hpp"
#include "io/decompression.hpp"
#include "io/text_scanner.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

namespace {

constexpr std::uint64_t kBound = std::uint64_t{1} << 20;

std::string gzipped(std::string_view text) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END, "zlib compresses");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string zstdFrame(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  FUZZ_CHECK(!ZSTD_isError(size), "libzstd compresses");
  out.resize(size);
  return out;
}

// The training reader's rows or message, the file's name in the message replaced by FILE.
std::string readingOf(const std::string& path) {
  mixfit::GaussianMixture model;
  std::string outcome;
  try {
    mixfit::readTrainingFile(model, path);
    outcome = "dimension " + std::to_string(model.dimension) + ":";
    const double* values = model.trainRows.data();
    for (std::size_t i = 0; i < model.trainRows.rowCount() * model.trainRows.width(); ++i) {
      char text[40];
      std::snprintf(text, sizeof text, " %a", values[i]);
      outcome += text;
    }
  } catch (const mixfit::MixfitError& error) {
    std::string message = error.what();
    FUZZ_CHECK(message.rfind(path, 0) == 0, message);
    outcome = "FILE" + message.substr(path.size());
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzzing::ScratchFolder& scratch = fuzzing::ScratchFolder::instance();
  if (data[0] < 2) {
    const std::string magic = data[0] == 0 ? std::string("\x1f\x8b") : std::string("\x28\xb5\x2f\xfd");
    const std::string path = scratch.write("stream", magic + std::string(rest));
    mixfit::TextScanner scanner;
    FUZZ_CHECK(scanner.open(path, kBound), path);
    try {
      while (scanner.skipWhitespace()) scanner.scanLabel();
      scanner.requireUnchanged(true);
    } catch (const mixfit::MixfitError& error) {
      FUZZ_CHECK(error.exitStatus() == mixfit::kExitDataError, error.what());
      FUZZ_CHECK(std::string(error.what()).rfind(path + ": ", 0) == 0, error.what());
    }
    return 0;
  }
  // A text that is itself compressed is decompressed once from the plain file, not from the
  // compressed one: no like for like.
  if (mixfit::compressionOf(rest.substr(0, mixfit::kMagicBytes)) != mixfit::Compression::none) {
    return 0;
  }
  const std::string plain = readingOf(scratch.write("train.txt", rest));
  const std::string gz = readingOf(scratch.write("train.gz", gzipped(rest)));
  FUZZ_CHECK(gz == plain, "gzip: " + gz + "\nplain: " + plain);
  const std::size_t half = rest.size() / 2;
  const std::string zst = readingOf(
      scratch.write("train.zst", zstdFrame(rest.substr(0, half)) + zstdFrame(rest.substr(half))));
  FUZZ_CHECK(zst == plain, "zstd: " + zst + "\nplain: " + plain);
  return 0;
}
