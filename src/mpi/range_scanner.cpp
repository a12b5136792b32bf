#include "mpi/range_scanner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "io/number_syntax.hpp"

namespace mixfit::mpi {
namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

struct ReadFailed {
  std::uint64_t offset;
};

// A window on the file: bytes [base, base + filled) are in `buffer`.
class Window {
public:
  Window(int descriptor, std::uint64_t start, bool stream)
      : descriptor_(descriptor), stream_(stream), buffer_(new char[kBlockSize]),
        capacity_(kBlockSize), base_(start) {}

  // The byte at `offset` (>= base), reading on as needed; false at the end of the file.
  bool byteAt(std::uint64_t offset, char& byte) {
    while (offset >= base_ + filled_) {
      if (!readMore(offset)) return false;
    }
    byte = buffer_[offset - base_];
    return true;
  }
  // Makes [from, to) available; `to` never lies past the end of the file.
  const char* bytes(std::uint64_t from) const noexcept { return buffer_.get() + (from - base_); }
  // Reads on, keeping the bytes from `keepFrom` on; false at the end of the file.
  bool readMore(std::uint64_t keepFrom) {
    if (endOfFile_) return false;
    if (keepFrom > base_ + filled_) keepFrom = base_ + filled_;
    const std::size_t drop = static_cast<std::size_t>(keepFrom - base_);
    if (drop > 0) {
      std::memmove(buffer_.get(), buffer_.get() + drop, filled_ - drop);
      filled_ -= drop;
      base_ = keepFrom;
    }
    if (filled_ == capacity_) {
      std::unique_ptr<char[]> larger(new char[capacity_ * 2]);
      std::memcpy(larger.get(), buffer_.get(), filled_);
      buffer_ = std::move(larger);
      capacity_ *= 2;
    }
    for (;;) {
      const std::uint64_t at = base_ + filled_;
      ssize_t count = stream_ ? ::read(descriptor_, buffer_.get() + filled_, capacity_ - filled_)
                              : ::pread(descriptor_, buffer_.get() + filled_, capacity_ - filled_,
                                        static_cast<off_t>(at));
      if (count > 0) {
        filled_ += static_cast<std::size_t>(count);
        return true;
      }
      if (count == 0) {
        endOfFile_ = true;
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        ::usleep(1000);
        continue;
      }
      throw ReadFailed{at};
    }
  }
  std::uint64_t filledEnd() const noexcept { return base_ + filled_; }

private:
  int descriptor_;
  bool stream_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::uint64_t base_;
  std::size_t filled_ = 0;
  bool endOfFile_ = false;
};

}  // namespace

RangeScan scanRange(int descriptor, std::uint64_t begin, std::uint64_t end, bool stream,
                    std::uint64_t locateNumber) {
  RangeScan scan;
  if (stream) end = kNoOffset;
  if (begin >= end) return scan;
  const bool locating = locateNumber != kNoOffset;
  std::uint64_t numberCount = 0;
  try {
    Window window(descriptor, begin > 0 ? begin - 1 : 0, stream);
    std::uint64_t p = begin;
    char byte = 0;
    // A range that starts inside a token leaves it to the range before.
    if (begin > 0 && window.byteAt(begin - 1, byte) && !isWhitespace(byte)) {
      while (window.byteAt(p, byte) && !isWhitespace(byte)) ++p;
    }
    for (;;) {
      // Whitespace, counted, up to the next token or the end of the range.
      if (p >= end || (p >= window.filledEnd() && !window.readMore(p))) break;
      const std::uint64_t stopAt = std::min(end, window.filledEnd());
      const char* text = window.bytes(p);
      const char* limit = window.bytes(stopAt);
      for (; text < limit && isWhitespace(*text); ++text) {
        if (*text == '\n') {
          if (scan.firstLineFeed == kNoOffset) {
            scan.firstLineFeed = stopAt - static_cast<std::uint64_t>(limit - text);
          }
          ++scan.lineFeeds;
        } else if (*text == ' ' && scan.firstLineFeed == kNoOffset) {
          ++scan.spacesBeforeLineFeed;
        }
      }
      p = stopAt - static_cast<std::uint64_t>(limit - text);
      if (text == limit) continue;
      // A token starts at p: bring all of it into the window, then read its numbers.
      std::uint64_t q = p;
      for (;;) {
        if (q == window.filledEnd() && !window.readMore(p)) break;
        const char* tokenText = window.bytes(q);
        const char* filled = window.bytes(window.filledEnd());
        while (tokenText < filled && !isWhitespace(*tokenText)) ++tokenText;
        q = window.filledEnd() - static_cast<std::uint64_t>(filled - tokenText);
        if (tokenText < filled) break;
      }
      const char* tokenEnd = window.bytes(q);
      const char* at = window.bytes(p);
      while (at < tokenEnd) {
        const char* stop = nullptr;
        const std::uint64_t offset = q - static_cast<std::uint64_t>(tokenEnd - at);
        double value = 0.0;
        Conversion conversion = Conversion::notNumber;
        // The token ends at whitespace or at the end of the file, so from_chars sees all of any
        // number in it: the quick conversion decides exactly as it does with more text ahead.
        bool malformed = false;
        if (convertQuickly(at, tokenEnd, value, stop, malformed)) {
          if (!malformed) conversion = Conversion::converted;
        } else if (scanNumberExtent(at, tokenEnd, stop) == ScanOutcome::complete) {
          conversion = convertNumber(at, stop, value);
        }
        if (conversion != Conversion::converted) {
          scan.fault = RangeScan::Fault::token;
          scan.faultOffset = offset;
          scan.faultLineFeeds = scan.lineFeeds;
          scan.faultProblem = describeBadToken(
              {at, static_cast<std::size_t>(tokenEnd - at)}, conversionProblem(conversion));
          return scan;
        }
        if (locating) {
          if (numberCount == locateNumber) {
            scan.locatedLineFeeds = scan.lineFeeds;
            return scan;
          }
        } else {
          scan.numbers.push_back(value);
        }
        ++numberCount;
        at = stop;
      }
      p = q;
    }
  } catch (const ReadFailed& failed) {
    scan.fault = RangeScan::Fault::unreadable;
    scan.faultOffset = failed.offset;
    scan.faultLineFeeds = scan.lineFeeds;
  }
  return scan;
}

}  // namespace mixfit::mpi
