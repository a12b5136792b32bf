#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mixfit {

// Raised by TextScanner when a file that opened cannot be read (a directory, an I/O error part
// way). The readers turn it into their read message; it never leaves them.
struct InputUnreadable {};

// Reads a text file in large blocks and splits it into whitespace-separated tokens: numbers by
// the grammar of the data files, and labels. It keeps the line number (counted from 1 by line
// feeds) and the number of spaces in the first line. Tokens may be of any length; the block
// buffer grows to hold the longest one, and shrinks back once it is done. The time to read a
// token is linear in its length, on pipes too.
class TextScanner {
public:
  TextScanner();
  TextScanner(const TextScanner&) = delete;
  TextScanner& operator=(const TextScanner&) = delete;
  ~TextScanner();

  // Opens `fileName` for reading; false when it cannot be opened. A FIFO is waited for: the
  // opening returns once a writer has opened it, and what the writer sends is read.
  bool open(const std::string& fileName);

  // The open file, for readers that read a regular file by other means (pread) before any
  // scanning; -1 before open().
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
  // which have no size, never count as changed.
  bool changedSinceOpen(bool readToEnd) const;
  // Throws MixfitError "<file>: the file changed while it was read" when changedSinceOpen.
  void requireUnchanged(bool readToEnd) const;

  std::size_t line() const noexcept { return line_; }
  std::size_t firstLineSpaces() const noexcept { return firstLineSpaces_; }
  const std::string& fileName() const noexcept { return fileName_; }

  // Throws MixfitError "<file>:<line>: <problem>" for the current line.
  [[noreturn]] void fail(const std::string& problem) const;

private:
  // Keeps the bytes from `keepFrom` on, moves them to the start of the buffer and fills the rest
  // from the file, growing the buffer when it is full. False when nothing more was read (the
  // end of the file).
  bool readMore(std::size_t keepFrom);
  void resizeBuffer(std::size_t capacity);
  double scanNumberSlowly();
  [[noreturn]] void failAtToken(std::size_t start, const char* problem);

  int descriptor_ = -1;
  std::string fileName_;
  char* buffer_ = nullptr;  // malloc'd, so that it can grow and shrink with realloc
  std::size_t capacity_ = 0;
  std::size_t position_ = 0;
  std::size_t end_ = 0;
  bool endOfFile_ = false;
  std::size_t line_ = 1;
  std::size_t firstLineSpaces_ = 0;
  // What a regular file was at opening, and the bytes read from it since.
  bool sized_ = false;
  std::uint64_t sizeAtOpen_ = 0;
  std::int64_t modifiedAtOpenSeconds_ = 0, modifiedAtOpenNanoseconds_ = 0;
  std::uint64_t bytesRead_ = 0;
};

}  // namespace mixfit
