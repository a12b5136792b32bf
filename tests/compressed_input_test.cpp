// Compressed data files and standard input: the readers give the rows and labels of the plain
// text to the bit, and a damaged, cut or inflating stream ends with the error that names the
// file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/data_files.hpp"
#include "io/decompression.hpp"
#include "io/file_bytes.hpp"
#include "io/text_scanner.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

// A window setting of 15 + 16 makes zlib write a gzip header and trailer instead of its own. The
// single deflate call can finish the stream because the output holds at least deflateBound bytes;
// with less room it would return Z_OK, not Z_STREAM_END.
std::string gzipped(const std::string& text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. Without the cut to total_out, the unused zero bytes
  // would follow the gzip member in the file.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// ZSTD_compressBound gives the room one pass can need at most. The return value is either the
// frame's size or an error code, so it is checked before it is used as a length.
std::string zstdCompressed(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

class CompressedInput : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "mixfit-compressed-XXXXXX";
    // mkdtemp writes the unique name over the X characters in place, so `pattern` must be writable
    // and holds the real folder name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file, so the returned path names complete content. A name used twice in one test overwrites
  // the earlier file.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path folder_;
};

// Many rows, so that the text passes through the pipe in several blocks.
std::string trainingText() {
  std::string text;
  for (int j = 0; j < 40000; ++j) {
    // For example, j = 2 gives "2.125 -2e-3 1": 2 * 7 is 14, and 14 % 13 is 1. The first row
    // starts with 0.125.
    text += std::to_string(j % 97) + ".125 " + std::to_string(-j) + "e-3 " +
            std::to_string(j * 7 % 13) + "\n";
  }
  return text;
}

// Takes every row of the table, including the one that follows the rows of the file: in the tests
// below, "1\n2\n" reads as 1, 2, 2, the last number filling that extra row.
std::vector<double> valuesOf(const RowTable& rows) {
  return std::vector<double>(rows.data(), rows.data() + rows.rowCount() * rows.width());
}

TEST_F(CompressedInput, ReadsTheRowsOfThePlainTextToTheBit) {
  const std::string text = trainingText();
  GaussianMixture plain;
  readTrainingFile(plain, file("plain.txt", text));
  ThreadPool pool(4);
  // The cuts at 1000 and 5000 count bytes, not lines, so a row or a number may begin in one member
  // or frame and end in the next. The reader must join the pieces before it splits the text.
  const std::string gzipTwice = gzipped(text.substr(0, 1000)) + gzipped(text.substr(1000));
  const std::string zstdTwice =
      zstdCompressed(text.substr(0, 5000)) + zstdCompressed(text.substr(5000));
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"one.gz", gzipped(text)},
           {"members.gz", gzipTwice},
           {"one.zst", zstdCompressed(text)},
           {"frames.zst", zstdTwice}}) {
    SCOPED_TRACE(name);
    GaussianMixture read;
    TrainingFileFacts facts;
    // The plain file was read without a pool and these are read with four threads, so the
    // comparison also covers the threaded path.
    readTrainingFile(read, file(name, bytes), pool, &facts);
    EXPECT_EQ(read.dimension, plain.dimension);
    EXPECT_EQ(valuesOf(read.trainRows), valuesOf(plain.trainRows));
    EXPECT_TRUE(facts.regular);
    // Three values with one space between neighbours make two spaces in the first line.
    EXPECT_EQ(facts.firstLine.spaces, 2u);
  }
}

TEST_F(CompressedInput, ReadsTestRecordsAndLabels) {
  GaussianMixture model;
  // No training file is read here, so the test sets the dimension itself. With 2, the record "1 2
  // a" splits into the values 1 and 2 and the label a.
  model.dimension = 2;
  readTestFile(model, file("test.zst", zstdCompressed("1 2 a\n3 4 b\n")));
  // Two records give three rows, the last one filled with the final value 4. The labels have the
  // same extra entry, hence the size of 3 below.
  EXPECT_EQ(valuesOf(model.testRows), (std::vector<double>{1, 2, 3, 4, 4, 4}));
  ASSERT_EQ(model.testLabels.size(), 3u);
  EXPECT_EQ(model.testLabels[1], "b");
}

TEST_F(CompressedInput, DamagedCutAndTrailingStreamsNameTheFile) {
  const std::string text = trainingText();
  std::string flipped = gzipped(text);
  // A gzip member ends with four bytes of CRC and four of length, so the sixth byte from the end
  // lies in the CRC. The deflated data stays intact and only the check at the very end can fail.
  flipped[flipped.size() - 6] = static_cast<char>(flipped[flipped.size() - 6] ^ 0x55);  // CRC
  std::string flippedZstd = zstdCompressed(text);
  // Flips a single bit in the middle of the frame. The expected message stops at the opening
  // bracket, which leaves the cause given inside it open.
  flippedZstd[flippedZstd.size() / 2] = static_cast<char>(flippedZstd[flippedZstd.size() / 2] ^ 1);
  const std::string gz = gzipped(text);
  const std::string zst = zstdCompressed(text);
  struct Case {
    std::string name, bytes, message;
  };
  // The three bytes of head.gz include the gzip magic but not the whole ten-byte header, so the
  // file counts as gzip and then as cut short, not as plain text.
  const std::vector<Case> cases = {
      {"crc.gz", flipped, "crc.gz: the gzip stream is damaged (incorrect data check)"},
      {"cut.gz", gz.substr(0, gz.size() / 2), "cut.gz: the gzip stream is cut short: the file ends inside it"},
      {"head.gz", gz.substr(0, 3), "head.gz: the gzip stream is cut short: the file ends inside it"},
      {"cut.zst", zst.substr(0, zst.size() - 3), "cut.zst: the zstd stream is cut short: the file ends inside it"},
      {"bad.zst", flippedZstd, "bad.zst: the zstd stream is damaged ("},
      {"trailing.gz", gz + "x\n", "trailing.gz: it holds bytes after its gzip stream that begin no gzip member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GaussianMixture model;
    try {
      readTrainingFile(model, file(c.name, c.bytes));
      ADD_FAILURE() << "no error";
    } catch (const MixfitError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_EQ(error.exitStatus(), kExitDataError);
    }
    // A failed reading must leave no partial rows behind, even when the fault shows only at the
    // end of the stream, as in crc.gz.
    EXPECT_TRUE(model.trainRows.empty());
  }
}

TEST_F(CompressedInput, AStreamThatInflatesPastTheBoundIsRefused) {
  // 4 MB of "0\n" in a few kilobytes: a table of 16 MB, past a bound of 1 MB of text.
  std::string zeros;
  for (int j = 0; j < 2000000; ++j) zeros += "0\n";
  for (const std::string& bytes : {gzipped(zeros), zstdCompressed(zeros)}) {
    // The file itself is far smaller than the bound of 1000000, so only the decompressed size can
    // trigger the refusal.
    ASSERT_LT(bytes.size(), 20000u);
    const std::string path = file("bomb", bytes);
    TextScanner scanner;
    ASSERT_TRUE(scanner.open(path, 1000000));
    std::size_t numbers = 0;
    try {
      // The scanner meets the bound while it pulls in text, so the error may come from either call
      // in the loop, long after open() has succeeded.
      while (scanner.skipWhitespace()) {
        scanner.scanNumber();
        ++numbers;
      }
      ADD_FAILURE() << "no error";
    } catch (const MixfitError& error) {
      EXPECT_NE(std::string(error.what()).find("bomb: it decompresses to more than 1000000 bytes"),
                std::string::npos)
          << error.what();
    }
    // Each number takes two bytes of text, "0" and a line end, so 1000000 bytes hold at most
    // 500000 numbers. A higher count would mean that text past the bound was handed on.
    EXPECT_LE(numbers, 500000u);
  }
}

TEST_F(CompressedInput, OnlyTheMagicBytesTellACompressedFile) {
  EXPECT_EQ(compressionOf("\x1f\x8b"), Compression::gzip);
  EXPECT_EQ(compressionOf("\x28\xb5\x2f\xfd"), Compression::zstd);
  EXPECT_EQ(compressionOf("\x1f"), Compression::none);
  // The character "(" is 0x28, the first byte of the zstd magic. One matching byte must not be
  // enough, or this text would be taken for a compressed file.
  EXPECT_EQ(compressionOf("(1 2"), Compression::none);
  EXPECT_EQ(compressionOf("1 2\n"), Compression::none);
  // A short plain file is read as it was, its few bytes handed on.
  GaussianMixture model;
  readTrainingFile(model, file("short.txt", "1\n2\n"));
  EXPECT_EQ(valuesOf(model.trainRows), (std::vector<double>{1, 2, 2}));
}

TEST_F(CompressedInput, AReaderThatStopsEarlyStopsTheDecompression) {
  // A fault in the first line: the rest of the stream is read, unkept, to check it, and the
  // fault is reported.
  const std::string text = "1 2\nx 4\n" + trainingText();
  GaussianMixture model;
  try {
    readTrainingFile(model, file("fault.gz", gzipped(text)));
    ADD_FAILURE() << "no error";
  } catch (const MixfitError& error) {
    // The line number counts lines of the decompressed text: "x 4" is its second line.
    EXPECT_NE(std::string(error.what()).find("fault.gz:2: \"x\" is not a number"),
              std::string::npos)
        << error.what();
  }
  // A scanner dropped half way ends its thread.
  {
    // Only one number is taken from 40000 rows, so the destructor at the end of this block meets a
    // stream that is far from its end.
    TextScanner scanner;
    ASSERT_TRUE(scanner.open(file("early.zst", zstdCompressed(trainingText()))));
    ASSERT_TRUE(scanner.skipWhitespace());
    EXPECT_EQ(scanner.scanNumber(), 0.125);
  }
}

// The whole-file reader of the CSV and TSV files decompresses as the text reader does: the
// plain bytes, in whatever pieces the stream gives them, and the same errors naming the file.
TEST_F(CompressedInput, WholeFileBytesAreThePlainBytes) {
  // Past 1 MiB, so that the plain file is read in ranges at the same time.
  const std::string text = "a,b\n" + trainingText() + trainingText();
  ThreadPool pool(3);
  for (const std::string name : {"plain.csv", "packed.csv.gz", "packed.csv.zst"}) {
    const std::string bytes = name == "plain.csv"        ? text
                              : name == "packed.csv.gz" ? gzipped(text)
                                                        : zstdCompressed(text);
    FileBytes read;
    int error = 0;
    bool opened = false;
    ASSERT_TRUE(read.read(file(name, bytes), pool, error, opened)) << name;
    // The comparison sits inside EXPECT_TRUE so that a mismatch does not print both texts, which
    // are over a megabyte each.
    EXPECT_TRUE(read.view() == text) << name;
  }
  const std::string gz = gzipped(text);
  std::string zeros;
  for (int j = 0; j < 2000000; ++j) zeros += "0\n";
  struct Case {
    std::string name, bytes, message;
    std::uint64_t bound;
  };
  // The cut file keeps the usual bound, so its cut alone can fail it. The second file lowers the
  // bound to 1000000 bytes for a text of 4000000.
  const std::vector<Case> cases = {
      {"cut.csv.gz", gz.substr(0, gz.size() / 2),
       "cut.csv.gz: the gzip stream is cut short: the file ends inside it", decompressedSizeBound()},
      {"bomb.csv.zst", zstdCompressed(zeros), "bomb.csv.zst: it decompresses to more than 1000000 bytes",
       1000000}};
  for (const Case& c : cases) {
    FileBytes read;
    int error = 0;
    bool opened = false;
    try {
      read.read(file(c.name, c.bytes), pool, error, opened, c.bound);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const MixfitError& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.message), std::string::npos) << failure.what();
      EXPECT_EQ(failure.exitStatus(), kExitDataError);
    }
  }
}

TEST_F(CompressedInput, StandardInputIsTheNameDash) {
  const std::string path = file("in.gz", gzipped("1 2\n3 4\n5 6\n"));
  // Keeps a duplicate of the real standard input. It is put back right after the reading and
  // before the checks, so later tests in this process find their input unchanged.
  const int saved = ::dup(STDIN_FILENO);
  const int opened = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(opened, 0);
  ::dup2(opened, STDIN_FILENO);
  ::close(opened);
  GaussianMixture model;
  readTrainingFile(model, "-");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(model.dimension, 2);
  // Three rows of two values, then the extra row filled with the last value, 6.
  EXPECT_EQ(valuesOf(model.trainRows), (std::vector<double>{1, 2, 3, 4, 5, 6, 6, 6}));
}

}  // namespace
}  // namespace mixfit
