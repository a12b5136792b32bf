/*
 * Recognises gzip and zstd data by its first bytes and decompresses it on a thread of its own
 * while the reader takes the output in order. The constructor starts run(), which fills blocks and
 * queues them in `full`; readSome() copies from them and returns each emptied block through
 * `spare`, so a slow reader holds the thread back. A fault does not interrupt the reader: the
 * bytes before it are still delivered, and only finish() throws it. A reader therefore goes on
 * until readSome() returns 0 and then calls finish(), or gives up early through the destructor.
 */
#include "io/decompression.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <vector>

#include "model/mixfit_error.hpp"

namespace mixfit {

Compression compressionOf(std::string_view firstBytes) noexcept {
  // The cast matters where char is signed: 0x8b would then read as -117 and never equal 139.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(firstBytes[i]); };
  if (firstBytes.size() >= 2 && byte(0) == 0x1f && byte(1) == 0x8b) return Compression::gzip;
  if (firstBytes.size() >= 4 && byte(0) == 0x28 && byte(1) == 0xb5 && byte(2) == 0x2f &&
      byte(3) == 0xfd) {
    return Compression::zstd;
  }
  return Compression::none;
}

const char* compressionName(Compression compression) noexcept {
  return compression == Compression::zstd ? "zstd" : "gzip";
}

// A quarter of the memory available, in bytes: a MemAvailable of 8388608 kB is 8 GiB and gives 2
// GiB. The free pages from sysconf stand in when /proc/meminfo yields nothing. When both fail the
// result is 0, a bound under which run() refuses the first decompressed byte.
std::uint64_t decompressedSizeBound() {
  std::uint64_t available = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kibibytes = 0;
  std::string unit;
  while (meminfo >> key >> kibibytes >> unit) {
    if (key == "MemAvailable:") {
      available = kibibytes * 1024;
      break;
    }
  }
  if (available == 0) {
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) {
      available = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
  }
  return available / 4;
}

namespace {

constexpr std::size_t kInputBlock = std::size_t{1} << 17;
// The decompressed bytes go to the reader in blocks of this size, at most kBlocks of them in
// flight: enough for the thread to run ahead of the reader, little memory.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kBlocks = 4;

// `bytes.size()` is the room and `size` the part filled; a new Block has no room until handOver()
// provides it.
struct Block {
  std::vector<char> bytes;
  std::size_t size = 0;
};

}  // namespace

// What the two threads share. `mutex` guards `full`, `spare`, `ended` and `readerGone`, and
// `changed` signals each change that the other side may wait for. The settings are written before
// the thread starts and stay fixed, so they need no lock; `written` and `blocks` are used by the
// thread alone.
struct Decompression::State {
  Compression compression = Compression::none;
  int source = -1;
  bool sourceIsRegular = false;
  int stopRead = -1, stopWrite = -1;  // a pipe that wakes a thread waiting for its source
  std::uint64_t sizeBound = 0;
  std::uint64_t written = 0;
  std::string error;  // set by the thread; read after it is joined

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Block> full;    // decompressed, in order, for the reader
  std::vector<Block> spare;  // given back by the reader, for the thread
  std::size_t blocks = 0;    // blocks made so far
  bool ended = false;        // the thread has handed over its last block
  bool readerGone = false;

  // The reader's side alone.
  Block reading;
  std::size_t readAt = 0;
};

Decompression::Decompression(Compression compression, int source, std::string head,
                             std::string fileName, std::uint64_t sizeBound)
    : fileName_(std::move(fileName)), state_(std::make_shared<State>()) {
  State& state = *state_;
  state.compression = compression;
  state.source = source;
  state.sizeBound = sizeBound;
  struct stat info {};
  state.sourceIsRegular = ::fstat(source, &info) == 0 && S_ISREG(info.st_mode);
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    throw MixfitError(fileName_ + ": cannot decompress it: " + std::strerror(errno),
                      kExitDataError);
  }
  state.stopRead = stop[0];
  state.stopWrite = stop[1];
  thread_ = std::thread([this, head = std::move(head)]() mutable { run(std::move(head)); });
}

// The thread may be waiting in either of two places, so both are woken: the notification reaches
// it in handOver(), the byte in the pipe reaches it in poll() on a silent source. The pipe is
// closed only after the join, because the thread polls it until then.
Decompression::~Decompression() {
  {
    std::lock_guard lock(state_->mutex);
    state_->readerGone = true;
  }
  state_->changed.notify_all();
  const char wake = 0;
  (void)!::write(state_->stopWrite, &wake, 1);
  if (thread_.joinable()) thread_.join();
  ::close(state_->stopRead);
  ::close(state_->stopWrite);
}

// Returns what is left of the current block, at most `capacity` bytes, so a short count does not
// mean the end; 0 does. The lock is taken only between blocks, as a block in `reading` belongs to
// the reader: with a capacity of 64 KiB, a full block serves 16 calls.
std::size_t Decompression::readSome(char* bytes, std::size_t capacity) {
  State& state = *state_;
  while (state.readAt == state.reading.size) {
    std::unique_lock lock(state.mutex);
    if (!state.reading.bytes.empty()) {
      state.reading.size = 0;
      state.spare.push_back(std::move(state.reading));
      state.reading = Block{};
      state.changed.notify_all();
    }
    state.readAt = 0;
    state.changed.wait(lock, [&] { return !state.full.empty() || state.ended; });
    if (state.full.empty()) return 0;
    state.reading = std::move(state.full.front());
    state.full.pop_front();
  }
  const std::size_t count = std::min(capacity, state.reading.size - state.readAt);
  std::memcpy(bytes, state.reading.bytes.data() + state.readAt, count);
  state.readAt += count;
  return count;
}

// Call it once readSome() has returned 0. Nothing here frees a block or wakes the thread, so with
// output still queued the thread could wait for a spare block and the join would never return.
void Decompression::finish() {
  if (thread_.joinable()) thread_.join();
  if (!state_->error.empty()) throw MixfitError(fileName_ + ": " + state_->error, kExitDataError);
}

// For a reader that needs no more bytes but must still learn of a fault further on.
void Decompression::drainAndFinish() {
  std::vector<char> unkept(kBlockBytes);
  while (readSome(unkept.data(), unkept.size()) > 0) {
  }
  finish();
}

void Decompression::run(std::string head) {
  State& state = *state_;
  // `head` holds the bytes already taken from the source; they are decompressed first, so the
  // buffer must hold them all.
  std::vector<unsigned char> input(kInputBlock > head.size() ? kInputBlock : head.size());
  std::memcpy(input.data(), head.data(), head.size());
  const char* const name = compressionName(state.compression);
  bool stopped = false;  // the reader has gone, or the thread has failed

  auto fail = [&](const std::string& problem) {
    if (state.error.empty()) state.error = problem;
    stopped = true;
  };
  // The next bytes of the source into `input`: their count, 0 at its end; -1 when stopped.
  auto readSource = [&]() -> ssize_t {
    for (;;) {
      // A read from a pipe can block for good, so the wait includes the stop pipe. A poll error
      // other than EINTR falls through to the read, which reports its own errno.
      if (!state.sourceIsRegular) {
        pollfd waits[2] = {{state.source, POLLIN, 0}, {state.stopRead, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
          if (errno == EINTR) continue;
        } else if (waits[1].revents != 0) {
          stopped = true;
          return -1;
        }
      }
      const ssize_t count = ::read(state.source, input.data(), input.size());
      if (count >= 0) return count;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        ::usleep(1000);
        continue;
      }
      fail(std::string("reading it failed: ") + std::strerror(errno));
      return -1;
    }
  };

  // The block being filled: the decompressor writes straight into it.
  Block block;
  // Hands the block over when full (or `last`) and takes the next; false when stopped.
  auto handOver = [&](bool last) {
    std::unique_lock lock(state.mutex);
    if (block.size > 0) {
      state.full.push_back(std::move(block));
      // A move leaves the old `size` behind; the reset keeps an emptied block from being queued
      // again.
      block = Block{};
      state.changed.notify_all();
    }
    if (last) return true;
    // Waits while all kBlocks blocks are filled or in the reader's hands.
    state.changed.wait(lock, [&] {
      return state.readerGone || !state.spare.empty() || state.blocks < kBlocks;
    });
    if (state.readerGone) {
      stopped = true;
      return false;
    }
    if (!state.spare.empty()) {
      block = std::move(state.spare.back());
      state.spare.pop_back();
    } else {
      block.bytes.resize(kBlockBytes);
      ++state.blocks;
    }
    block.size = 0;
    return true;
  };
  // Room in the block for the decompressor's output: false when stopped.
  auto room = [&] { return block.size < block.bytes.size() || handOver(false); };
  // `count` bytes were written at the block's end; false past the bound.
  auto produced = [&](std::size_t count) {
    // `written` never exceeds the bound, so the subtraction cannot wrap, as a sum could. With a
    // bound of 100 and 90 written, 10 more bytes pass and 11 fail; the failing bytes are not added
    // to the block, so the reader never gets them.
    if (count > state.sizeBound - state.written) {
      fail("it decompresses to more than " + std::to_string(state.sizeBound) +
           " bytes, a quarter of the memory available, which is as far as a compressed input "
           "is read; decompress it into a file to read it whole");
      return false;
    }
    state.written += count;
    block.size += count;
    return true;
  };
  const std::string cutShort =
      std::string("the ") + name + " stream is cut short: the file ends inside it";

  if (state.compression == Compression::gzip) {
    z_stream stream{};
    // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
      fail("cannot decompress it: zlib would not start");
    } else {
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(head.size());
      bool memberEnded = false;
      while (!stopped) {
        if (stream.avail_in == 0) {
          const ssize_t count = readSource();
          if (count < 0) break;
          if (count == 0) {
            if (!memberEnded) fail(cutShort);
            break;
          }
          stream.next_in = input.data();
          stream.avail_in = static_cast<uInt>(count);
        }
        const bool afterMember = memberEnded;
        // The reset waits until more input is at hand. Done as soon as a member ended, it would
        // clear `memberEnded` before the end of the file was seen, and a complete file would be
        // reported as cut short.
        if (memberEnded) {
          // Members one after another (cat a.gz b.gz, pigz): each decompresses in turn.
          inflateReset(&stream);
          memberEnded = false;
        }
        // A full block means zlib may hold more output, so it is called again with new room. If
        // nothing was left after all, that call answers Z_BUF_ERROR, which is why it is no fault
        // above.
        do {
          if (!room()) break;
          const std::size_t space = block.bytes.size() - block.size;
          stream.next_out = reinterpret_cast<Bytef*>(block.bytes.data() + block.size);
          stream.avail_out = static_cast<uInt>(space);
          const int status = inflate(&stream, Z_NO_FLUSH);
          if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            fail(afterMember && status == Z_DATA_ERROR && stream.total_out == 0
                     ? std::string("it holds bytes after its gzip stream that begin no gzip "
                                   "member")
                     : std::string("the gzip stream is damaged (") +
                           (stream.msg != nullptr ? stream.msg : "zlib error " +
                                                                     std::to_string(status)) +
                           ")");
            break;
          }
          if (!produced(space - stream.avail_out)) break;
          if (status == Z_STREAM_END) {
            memberEnded = true;
            break;
          }
        } while (stream.avail_out == 0);
      }
      inflateEnd(&stream);
    }
  } else {
    ZSTD_DStream* stream = ZSTD_createDStream();
    if (stream == nullptr || ZSTD_isError(ZSTD_initDStream(stream))) {
      fail("cannot decompress it: libzstd would not start");
    } else {
      ZSTD_inBuffer in{input.data(), head.size(), 0};
      std::size_t pending = 1;  // 0 once a frame has ended and all of it is out
      while (!stopped) {
        if (in.pos == in.size) {
          const ssize_t count = readSource();
          if (count < 0) break;
          if (count == 0) {
            if (pending != 0) fail(cutShort);
            break;
          }
          in = ZSTD_inBuffer{input.data(), static_cast<std::size_t>(count), 0};
        }
        bool full = false;
        do {
          if (!room()) break;
          ZSTD_outBuffer out{block.bytes.data() + block.size, block.bytes.size() - block.size, 0};
          pending = ZSTD_decompressStream(stream, &out, &in);
          if (ZSTD_isError(pending)) {
            fail(std::string("the zstd stream is damaged (") + ZSTD_getErrorName(pending) + ")");
            break;
          }
          if (!produced(out.pos)) break;
          full = out.pos == out.size;
        } while (full || in.pos < in.size);
      }
    }
    // Also reached when creation failed: ZSTD_freeDStream accepts null.
    ZSTD_freeDStream(stream);
  }
  // What was decompressed before a fault still goes to the reader: the fault is told at the end.
  handOver(true);
  {
    // Set only after the last block is queued: readSome() takes an empty queue with `ended` set as
    // the end, and would otherwise miss that block.
    std::lock_guard lock(state.mutex);
    state.ended = true;
  }
  state.changed.notify_all();
}

}  // namespace mixfit
