#include "io/text_scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "io/number_syntax.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

}  // namespace

TextScanner::TextScanner()
    : buffer_(static_cast<char*>(std::malloc(kBlockSize))), capacity_(kBlockSize) {
  if (buffer_ == nullptr) throw std::bad_alloc();
}

TextScanner::~TextScanner() {
  if (descriptor_ >= 0) ::close(descriptor_);
  std::free(buffer_);
}

bool TextScanner::open(const std::string& fileName) {
  fileName_ = fileName;
  // A blocking open: a FIFO is read once its writer has come, as every reading tool does.
  do {
    descriptor_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor_ < 0 && errno == EINTR);
  if (descriptor_ < 0) return false;
  struct stat info {};
  if (::fstat(descriptor_, &info) == 0 && S_ISREG(info.st_mode)) {
    sized_ = true;
    sizeAtOpen_ = static_cast<std::uint64_t>(info.st_size);
    modifiedAtOpenSeconds_ = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    modifiedAtOpenNanoseconds_ = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  }
  return true;
}

bool TextScanner::changedSinceOpen(bool readToEnd) const {
  if (!sized_) return false;
  struct stat info {};
  if (::fstat(descriptor_, &info) != 0) return true;
  if (static_cast<std::uint64_t>(info.st_size) != sizeAtOpen_ ||
      static_cast<std::int64_t>(info.st_mtim.tv_sec) != modifiedAtOpenSeconds_ ||
      static_cast<std::int64_t>(info.st_mtim.tv_nsec) != modifiedAtOpenNanoseconds_) {
    return true;
  }
  // A size of 0 says nothing of what a read gives (files of /proc, /sys): only a size of more
  // than 0 is held to.
  return readToEnd && sizeAtOpen_ > 0 && bytesRead_ != sizeAtOpen_;
}

void TextScanner::requireUnchanged(bool readToEnd) const {
  if (changedSinceOpen(readToEnd)) {
    throw MixfitError(fileName_ + ": the file changed while it was read", kExitDataError);
  }
}

void TextScanner::resizeBuffer(std::size_t capacity) {
  // realloc: a large block moves by remapping its pages, so growing never holds two copies.
  char* moved = static_cast<char*>(std::realloc(buffer_, capacity));
  if (moved == nullptr) throw std::bad_alloc();
  buffer_ = moved;
  capacity_ = capacity;
}

bool TextScanner::readMore(std::size_t keepFrom) {
  std::size_t kept = end_ - keepFrom;
  if (keepFrom > 0) std::memmove(buffer_, buffer_ + keepFrom, kept);
  position_ -= keepFrom;
  end_ = kept;
  // A buffer that grew for one long token goes back to the block size once that token is done.
  if (capacity_ > kBlockSize && kept <= kBlockSize / 2) resizeBuffer(kBlockSize);
  if (endOfFile_) return false;
  if (end_ == capacity_) resizeBuffer(capacity_ * 2);
  // The buffer is filled before the caller looks again: a token that is longer than what one
  // read gives (a pipe gives 64 KiB at a time) is then rescanned only when the buffer has
  // doubled, which keeps the cost of any token linear in its length.
  const std::size_t before = end_;
  while (end_ < capacity_) {
    ssize_t count = ::read(descriptor_, buffer_ + end_, capacity_ - end_);
    if (count > 0) {
      end_ += static_cast<std::size_t>(count);
      bytesRead_ += static_cast<std::uint64_t>(count);
      continue;
    }
    if (count == 0) {
      endOfFile_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A descriptor that was left non-blocking by whoever passed it on: wait briefly.
      ::usleep(1000);
      continue;
    }
    throw InputUnreadable{};
  }
  return end_ > before;
}

bool TextScanner::skipWhitespace() {
  for (;;) {
    const char* data = buffer_;
    std::size_t p = position_;
    while (p < end_) {
      char ch = data[p];
      if (ch == ' ') {
        if (line_ == 1) ++firstLineSpaces_;
      } else if (ch == '\n') {
        ++line_;
      } else if (!isWhitespace(ch)) {
        position_ = p;
        return true;
      }
      ++p;
    }
    position_ = p;
    if (!readMore(position_)) return false;
  }
}

double TextScanner::scanNumber() {
  // With kQuickNumberLookahead bytes in hand, a number of ordinary length lies wholly in the
  // buffer and is converted in one step (convertQuickly); anything else goes the exact way.
  if (end_ - position_ < kQuickNumberLookahead && !endOfFile_) readMore(position_);
  if (end_ - position_ >= kQuickNumberLookahead || endOfFile_) {
    double value = 0.0;
    const char* stop = nullptr;
    bool malformed = false;
    if (convertQuickly(buffer_ + position_, buffer_ + end_, value, stop, malformed)) {
      if (malformed) failAtToken(position_, "is not a number");
      position_ = static_cast<std::size_t>(stop - buffer_);
      return value;
    }
  }
  return scanNumberSlowly();
}

double TextScanner::scanNumberSlowly() {
  std::size_t start = position_;
  const char* stop = nullptr;
  ScanOutcome outcome;
  for (;;) {
    const char* begin = buffer_ + start;
    const char* end = buffer_ + end_;
    outcome = scanNumberExtent(begin, end, stop);
    // A token that reaches the end of the buffer may go on in the file.
    if (stop < end || endOfFile_) break;
    position_ = start;
    readMore(start);
    start = 0;
  }
  if (outcome == ScanOutcome::notNumber) failAtToken(start, "is not a number");
  double value = 0.0;
  const Conversion conversion = convertNumber(buffer_ + start, stop, value);
  if (conversion != Conversion::converted) failAtToken(start, conversionProblem(conversion));
  position_ = static_cast<std::size_t>(stop - buffer_);
  return value;
}

std::string_view TextScanner::scanLabel() {
  std::size_t start = position_;
  std::size_t p = start;
  for (;;) {
    const char* data = buffer_;
    while (p < end_ && !isWhitespace(data[p])) ++p;
    if (p < end_ || endOfFile_) break;
    std::size_t scanned = p - start;
    position_ = start;
    if (!readMore(start)) {
      p = scanned;
      start = 0;
      break;
    }
    start = 0;
    p = scanned;
  }
  position_ = p;
  return {buffer_ + start, p - start};
}

void TextScanner::fail(const std::string& problem) const {
  throw MixfitError(fileName_ + ":" + std::to_string(line_) + ": " + problem, kExitDataError);
}

void TextScanner::failAtToken(std::size_t start, const char* problem) {
  // Enough of the token to show it, even when it goes on past the buffer.
  if (end_ - start <= kShownTokenLength && !endOfFile_) {
    position_ = start;
    readMore(start);
    start = position_;
  }
  fail(describeBadToken(std::string_view(buffer_ + start, end_ - start), problem));
}

}  // namespace mixfit
