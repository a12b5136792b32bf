#include "io/decompression.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <vector>

#include "model/mixfit_error.hpp"

namespace mixfit {

Compression compressionOf(std::string_view firstBytes) noexcept {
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
constexpr std::size_t kOutputBlock = std::size_t{1} << 18;
// A larger pipe than the usual 64 KiB lets the thread run further ahead of the reader, with
// fewer switches between them; a system that refuses keeps the usual size.
constexpr int kPipeSize = 1 << 20;

}  // namespace

struct Decompression::State {
  Compression compression = Compression::none;
  int source = -1;
  bool sourceIsRegular = false;
  int writeEnd = -1;
  int stopRead = -1, stopWrite = -1;  // a pipe that wakes a thread waiting for its source
  std::uint64_t sizeBound = 0;
  std::uint64_t written = 0;
  std::string error;  // set by the thread; read after it is joined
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
  int data[2], stop[2];
  if (::pipe2(data, O_CLOEXEC) != 0) {
    throw MixfitError(fileName_ + ": cannot decompress it: " + std::strerror(errno),
                      kExitDataError);
  }
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(data[0]);
    ::close(data[1]);
    throw MixfitError(fileName_ + ": cannot decompress it: " + std::strerror(error),
                      kExitDataError);
  }
  (void)::fcntl(data[1], F_SETPIPE_SZ, kPipeSize);
  readEnd_ = data[0];
  state.writeEnd = data[1];
  state.stopRead = stop[0];
  state.stopWrite = stop[1];
  thread_ = std::thread([this, head = std::move(head)]() mutable { run(std::move(head)); });
}

Decompression::~Decompression() {
  // The reader is gone: a write to the pipe fails, a wait for the source wakes.
  if (readEnd_ >= 0) ::close(readEnd_);
  const char wake = 0;
  (void)!::write(state_->stopWrite, &wake, 1);
  if (thread_.joinable()) thread_.join();
  ::close(state_->stopRead);
  ::close(state_->stopWrite);
}

void Decompression::finish() {
  if (thread_.joinable()) thread_.join();
  if (!state_->error.empty()) throw MixfitError(fileName_ + ": " + state_->error, kExitDataError);
}

void Decompression::drainAndFinish() {
  std::vector<char> unkept(kOutputBlock);
  for (;;) {
    const ssize_t count = ::read(readEnd_, unkept.data(), unkept.size());
    if (count > 0) continue;
    if (count < 0 && errno == EINTR) continue;
    break;
  }
  finish();
}

void Decompression::run(std::string head) {
  State& state = *state_;
  // A write to a pipe whose reader has gone fails with EPIPE on this thread, instead of the
  // signal ending the process (the program ignores it anyway; tests and the Python module may
  // not).
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::vector<unsigned char> input(kInputBlock > head.size() ? kInputBlock : head.size());
  std::vector<unsigned char> output(kOutputBlock);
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
  // Hands `count` decompressed bytes to the reader; false when stopped.
  auto deliver = [&](const unsigned char* bytes, std::size_t count) {
    if (count > state.sizeBound - state.written) {
      fail("it decompresses to more than " + std::to_string(state.sizeBound) +
           " bytes, a quarter of the memory available, which is as far as a compressed input "
           "is read; decompress it into a file to read it whole");
      return false;
    }
    state.written += count;
    while (count > 0) {
      const ssize_t put = ::write(state.writeEnd, bytes, count);
      if (put > 0) {
        bytes += put;
        count -= static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      stopped = true;  // the reader has gone (EPIPE)
      return false;
    }
    return true;
  };
  const std::string cutShort =
      std::string("the ") + name + " stream is cut short: the file ends inside it";

  if (state.compression == Compression::gzip) {
    z_stream stream{};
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
        if (memberEnded) {
          // Members one after another (cat a.gz b.gz, pigz): each decompresses in turn.
          inflateReset(&stream);
          memberEnded = false;
        }
        do {
          stream.next_out = output.data();
          stream.avail_out = static_cast<uInt>(output.size());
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
          if (!deliver(output.data(), output.size() - stream.avail_out)) break;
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
          ZSTD_outBuffer out{output.data(), output.size(), 0};
          pending = ZSTD_decompressStream(stream, &out, &in);
          if (ZSTD_isError(pending)) {
            fail(std::string("the zstd stream is damaged (") + ZSTD_getErrorName(pending) + ")");
            break;
          }
          if (!deliver(output.data(), out.pos)) break;
          full = out.pos == out.size;
        } while (full || in.pos < in.size);
      }
    }
    ZSTD_freeDStream(stream);
  }
  ::close(state.writeEnd);
}

}  // namespace mixfit
