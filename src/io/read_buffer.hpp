#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace mixfit {

// A file offset that is none: no such byte (yet), or to the end of the file.
inline constexpr std::uint64_t kNoOffset = std::numeric_limits<std::uint64_t>::max();

// Raised when a read of a data file fails (a directory, an I/O error part way): the file offset
// of the failed read and its errno. The readers turn it into their read message; it never leaves
// them.
struct InputUnreadable {
  std::uint64_t offset = 0;
  int error = 0;
};

// Where a ReadBuffer takes its bytes from when not from a descriptor (a decompression): the next
// bytes into [bytes, bytes + capacity), their count, 0 at the end. May throw.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  virtual std::size_t readSome(char* bytes, std::size_t capacity) = 0;
};

// The bytes of an open file from a given offset on, in a buffer that is filled block by block:
// with read() from the descriptor's own offset (files, pipes, FIFOs, devices), or with pread()
// from a given offset, so that threads can read ranges of one regular file at the same time.
// Bytes are addressed by their offset in the file; the buffer holds [base(), filledEnd()).
class ReadBuffer {
public:
  enum class Reads : std::uint8_t { sequential, positional };

  // For sequential reads, `start` is 0: the descriptor's offset is where the file begins.
  ReadBuffer(int descriptor, Reads reads, std::size_t blockSize, std::uint64_t start = 0);
  // Sequential reads from `source`, which outlives the buffer.
  ReadBuffer(ByteSource& source, std::size_t blockSize);
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  std::uint64_t base() const noexcept { return base_; }
  std::uint64_t filledEnd() const noexcept { return base_ + filled_; }
  // The file ended: no read gives more bytes.
  bool atEndOfFile() const noexcept { return endOfFile_; }
  // The bytes read since the start.
  std::uint64_t bytesRead() const noexcept { return filledEnd() - start_; }
  // The byte at `offset`, which lies in [base(), filledEnd()].
  const char* at(std::uint64_t offset) const noexcept { return buffer_ + (offset - base_); }

  // Drops the bytes before `keepFrom` (at most filledEnd()) and fills the buffer up from the
  // file, growing it when the kept bytes fill it; a buffer that grew for one long token goes back
  // to the block size once the kept bytes fit in half of it. The buffer is filled before it
  // returns, so that a token longer than what one read gives (a pipe gives 64 KiB at a time) is
  // rescanned only when the buffer has doubled, which keeps the cost of any token linear in its
  // length. False when no byte came (the end of the file). Throws InputUnreadable when a read
  // fails.
  bool readMore(std::uint64_t keepFrom);

  // Puts `count` bytes that were read from the descriptor before the buffer took it over (the
  // first bytes of a file, looked at for their magic) in front of what its reads give. Only
  // before the first readMore, and at most the block size.
  void preload(const char* bytes, std::size_t count);

private:
  void resize(std::size_t capacity);

  int descriptor_;
  ByteSource* source_ = nullptr;
  Reads reads_;
  std::size_t blockSize_;
  char* buffer_ = nullptr;  // malloc'd, so that it can grow and shrink with realloc
  std::size_t capacity_ = 0;
  std::uint64_t start_;
  std::uint64_t base_;
  std::size_t filled_ = 0;
  bool endOfFile_ = false;
};

}  // namespace mixfit
