#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/decompression.hpp"
#include "io/first_line.hpp"
#include "io/read_buffer.hpp"

namespace mixfit {

// Reads a text file in large blocks (io/read_buffer.hpp) and splits it into whitespace-separated
// tokens: numbers by the grammar of the data files, and labels. It keeps the line number
// (counted from 1 by line feeds) and what the first line holds (io/first_line.hpp), taken from
// the bytes as they come. Tokens may be of any length; the block buffer grows to hold the
// longest one, and shrinks back once it is done. The time to read a token is linear in its
// length, on pipes too. A read that fails throws InputUnreadable.
//
// The name "-" is standard input. A file (or standard input) that begins with the magic bytes of
// gzip or zstd is decompressed ahead of the scanning (io/decompression.hpp): the tokens are
// those of the decompressed text, and a damaged or cut stream, or one that decompresses past the
// size bound, throws MixfitError naming the file when the scanning meets the end.
class TextScanner {
public:
  TextScanner();
  TextScanner(const TextScanner&) = delete;
  TextScanner& operator=(const TextScanner&) = delete;
  ~TextScanner();

  // Opens `fileName` for reading; false when it cannot be opened, with the open's errno in
  // openError(). A FIFO is waited for: the opening returns once a writer has opened it, and what
  // the writer sends is read. "-" takes standard input (a copy of its descriptor). A compressed
  // file starts its decompression here, within `decompressedSizeBound` bytes of text.
  bool open(const std::string& fileName,
            std::uint64_t decompressedSizeBound = mixfit::decompressedSizeBound());
  int openError() const noexcept { return openError_; }
  // Whether the open file is a regular file.
  bool regular() const noexcept { return sized_; }
  // The compression of the file: none when its bytes are read as they are.
  Compression compression() const noexcept { return compression_; }

  // The open file, for readers that read a regular file by other means (pread) before any
  // scanning; -1 before open() and for a compressed file, which is read only by scanning.
  int descriptor() const noexcept { return descriptor_; }

  // Skips whitespace (space, tab, line feed, vertical tab, form feed, carriage return). True when
  // a token follows, false at the end of the file.
  bool skipWhitespace();

  // Reads the number that starts at the current position: an optional sign, digits with at most
  // one point, and an exponent (e or E, an optional sign, digits) that may follow a mantissa
  // holding a digit. The number ends at the first character that cannot continue it. It is
  // rounded correctly; one that underflows gives the nearest double, sign kept. Throws
  // MixfitError naming the file, line and token when the text there is not a complete number or
  // is too large in magnitude for a double.
  double scanNumber();

  // Reads the label that starts at the current position: every character up to the next
  // whitespace. The view is valid until the next call on the scanner.
  std::string_view scanLabel();

  // Whether the file, when it is a regular file, is no longer what it was when it opened: its
  // size or modification time differs now, or (when `readToEnd`, for a file read to its end by
  // this scanner) fewer or more bytes came than its size at opening, when that was not 0. Pipes, FIFOs and devices,
  // which have no size, never count as changed. A compressed file is held to its size and time.
  bool changedSinceOpen(bool readToEnd) const;
  // Throws MixfitError "<file>: the file changed while it was read" when changedSinceOpen. For a
  // compressed file, when not `readToEnd` (a reader that stopped at a fault): first reads the
  // rest of the stream and throws its damage, which would explain the fault, when it is damaged.
  void requireUnchanged(bool readToEnd) const;

  std::size_t line() const noexcept { return line_; }
  // The first line as far as it has been read: whole once line() is past 1 or the file ended.
  const FirstLine& firstLine() const noexcept { return firstLine_; }
  // Reads on to the end of the first line (or of the file), when a fault has stopped the
  // scanning before it, so that firstLine() is whole; a read that fails ends it silently. For
  // regular files: a device or pipe may never end its line.
  void finishFirstLine() noexcept;
  const std::string& fileName() const noexcept { return fileName_; }

  // Throws MixfitError "<file>:<line>: <problem>" for the current line.
  [[noreturn]] void fail(const std::string& problem) const;

private:
  // ReadBuffer::readMore, with the new bytes taken into the first line while it lasts.
  bool readMore(std::uint64_t keepFrom);
  double scanNumberSlowly();
  [[noreturn]] void failAtToken(std::uint64_t start, const char* problem);

  int source_ = -1;      // the file opened
  int descriptor_ = -1;  // source_, when its bytes are scanned as they are
  int openError_ = 0;
  Compression compression_ = Compression::none;
  std::unique_ptr<Decompression> decompression_;
  std::string fileName_;
  std::optional<ReadBuffer> buffer_;  // from open() on
  std::uint64_t position_ = 0;  // file offset of the next byte to scan
  std::size_t line_ = 1;
  FirstLine firstLine_;
  // What a regular file was at opening.
  bool sized_ = false;
  std::uint64_t sizeAtOpen_ = 0;
  std::int64_t modifiedAtOpenSeconds_ = 0, modifiedAtOpenNanoseconds_ = 0;
};

}  // namespace mixfit
