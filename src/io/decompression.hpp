#pragma once
// Compressed data files, read as if they were plain: a file whose first bytes are the magic of a
// gzip member (1f 8b) or of a zstd frame (28 b5 2f fd) is decompressed ahead of the reader, on a
// thread of its own, into a few blocks of memory that the reader takes in turn (a ByteSource of
// io/read_buffer.hpp): one copy of each byte, no system call between the two. No text file of numbers
// begins with those bytes (0x1f is no character of a number or of whitespace, and "(" followed by
// 0xb5 is no number), so only files that could not be read before are read this way.
//
// gzip goes through zlib, zstd through libzstd. A gzip file may hold several members one after
// the other and a zstd file several frames (skippable ones included), as the usual tools write
// them; every byte of the file must belong to one of them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "io/read_buffer.hpp"

namespace mixfit {

enum class Compression : std::uint8_t { none, gzip, zstd };

// The compression that the first bytes of a file announce (none for too few bytes).
Compression compressionOf(std::string_view firstBytes) noexcept;
// "gzip" or "zstd".
const char* compressionName(Compression compression) noexcept;
// The bytes to read to tell: the longest magic.
inline constexpr std::size_t kMagicBytes = 4;

// The most bytes a compressed input may decompress to: a quarter of the memory available now
// (MemAvailable of /proc/meminfo, else the free physical pages). A text of S bytes holds at most
// S / 2 numbers, 4 * S bytes of table, so a file within the bound cannot grow a table past the
// memory the machine has, whatever it holds, and a small file that inflates without end (a
// decompression bomb) ends with an error, not with the process killed for want of memory.
std::uint64_t decompressedSizeBound();

// Decompresses `source` (an open descriptor positioned after `head`, the first bytes already
// read from it, which it does not close) ahead of the reader on a thread of its own. The reader
// takes the bytes by readSome and, once it has met their end, calls finish().
class Decompression : public ByteSource {
public:
  Decompression(Compression compression, int source, std::string head, std::string fileName,
                std::uint64_t sizeBound);
  Decompression(const Decompression&) = delete;
  Decompression& operator=(const Decompression&) = delete;
  // Stops the thread wherever it is (a reader that stopped early) and waits for it.
  ~Decompression() override;

  // The next decompressed bytes, waiting for them; 0 at their end (a sound stream's end, or
  // where the thread stopped at a fault: finish() tells).
  std::size_t readSome(char* bytes, std::size_t capacity) override;

  // Once readSome has given 0: waits for the thread, and throws MixfitError (status 1) naming
  // the file when the stream was damaged or cut short, held bytes after its end, could not be
  // read or decompressed past the size bound. Returns when every byte of the file was a whole,
  // sound stream. Throws again when called again.
  void finish();

  // For a reader that stopped at a fault of the text: takes the rest of the bytes, unkept, and
  // finishes, so that a damaged stream, whose checksum comes at its end, is reported rather
  // than the garbage it gave. Returns when the stream was sound.
  void drainAndFinish();

private:
  struct State;
  void run(std::string head);

  std::string fileName_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace mixfit
