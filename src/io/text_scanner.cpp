#include "io/text_scanner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::size_t kShownTokenLength = 40;
// Bytes kept ahead of a number before it is converted in place.
constexpr std::size_t kLookahead = 512;

inline bool isWhitespace(char ch) noexcept {
  return ch == ' ' || (ch >= '\t' && ch <= '\r');
}
inline bool isDigit(char ch) noexcept { return static_cast<unsigned char>(ch - '0') < 10; }

enum class ScanOutcome { complete, notNumber };

// Finds the end of the number that starts at `begin`. Stops at `end` as if the text ended there.
inline ScanOutcome scanNumberExtent(const char* begin, const char* end,
                                    const char*& stop) noexcept {
  const char* p = begin;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  const char* digits = p;
  while (p < end && isDigit(*p)) ++p;
  std::size_t mantissaDigits = static_cast<std::size_t>(p - digits);
  if (p < end && *p == '.') {
    ++p;
    const char* fraction = p;
    while (p < end && isDigit(*p)) ++p;
    mantissaDigits += static_cast<std::size_t>(p - fraction);
  }
  if (mantissaDigits == 0) {
    stop = p;
    return ScanOutcome::notNumber;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* exponent = p;
    while (p < end && isDigit(*p)) ++p;
    if (p == exponent) {
      stop = p;
      return ScanOutcome::notNumber;
    }
  }
  stop = p;
  return ScanOutcome::complete;
}

// A token as it may be shown in a message: cut short when long, with bytes that are not
// printable ASCII written as \xHH so that the message stays one readable line.
std::string showToken(std::string_view token) {
  bool cut = token.size() > kShownTokenLength;
  if (cut) token = token.substr(0, kShownTokenLength);
  std::string shown;
  for (char ch : token) {
    auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += ch;
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    }
  }
  if (cut) shown += "...";
  return shown;
}

}  // namespace

TextScanner::TextScanner() : buffer_(new char[kBlockSize]), capacity_(kBlockSize) {}

TextScanner::~TextScanner() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool TextScanner::open(const std::string& fileName) {
  fileName_ = fileName;
  // O_NONBLOCK keeps the opening of a FIFO without a writer from waiting for one; reads are
  // blocking again afterwards, so a pipe with a writer is read to its end.
  descriptor_ = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor_ < 0) return false;
  int flags = ::fcntl(descriptor_, F_GETFL);
  if (flags >= 0) ::fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

bool TextScanner::readMore(std::size_t keepFrom) {
  std::size_t kept = end_ - keepFrom;
  if (keepFrom > 0) std::memmove(buffer_.get(), buffer_.get() + keepFrom, kept);
  position_ -= keepFrom;
  end_ = kept;
  if (endOfFile_) return false;
  if (end_ == capacity_) {
    std::size_t grown = capacity_ * 2;
    std::unique_ptr<char[]> larger(new char[grown]);
    std::memcpy(larger.get(), buffer_.get(), end_);
    buffer_ = std::move(larger);
    capacity_ = grown;
  }
  for (;;) {
    ssize_t count = ::read(descriptor_, buffer_.get() + end_, capacity_ - end_);
    if (count > 0) {
      end_ += static_cast<std::size_t>(count);
      return true;
    }
    if (count == 0) {
      endOfFile_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A descriptor that stayed non-blocking (the flags could not be reset): wait briefly.
      ::usleep(1000);
      continue;
    }
    throw InputUnreadable{};
  }
}

bool TextScanner::skipWhitespace() {
  for (;;) {
    const char* data = buffer_.get();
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
  // Fast path: with kLookahead bytes in hand, a number of ordinary length lies wholly in the
  // buffer, and from_chars finds its end by the same grammar, apart from three differences
  // checked here: a leading "+", the words inf and nan, and an exponent without digits (which
  // from_chars leaves unread, while here it makes the token malformed).
  if (end_ - position_ < kLookahead && !endOfFile_) readMore(position_);
  if (end_ - position_ >= kLookahead || endOfFile_) {
    const char* begin = buffer_.get() + position_;
    const char* end = buffer_.get() + end_;
    const char* digits = *begin == '+' ? begin + 1 : begin;
    const char* mantissa = digits < end && *digits == '-' && digits == begin ? digits + 1 : digits;
    if (mantissa < end && (isDigit(*mantissa) || *mantissa == '.')) {
      double value = 0.0;
      auto [stop, error] = std::from_chars(digits, end, value);
      if (error == std::errc() && stop - begin < static_cast<std::ptrdiff_t>(kLookahead) - 1) {
        if (stop < end && (*stop == 'e' || *stop == 'E')) {
          bool exponentRead = false;
          for (const char* p = mantissa; p < stop; ++p) exponentRead |= (*p == 'e' || *p == 'E');
          if (!exponentRead) failAtToken(position_, "is not a number");
        }
        position_ = static_cast<std::size_t>(stop - buffer_.get());
        return value;
      }
    }
  }
  return scanNumberSlowly();
}

double TextScanner::scanNumberSlowly() {
  std::size_t start = position_;
  const char* stop = nullptr;
  ScanOutcome outcome;
  for (;;) {
    const char* begin = buffer_.get() + start;
    const char* end = buffer_.get() + end_;
    outcome = scanNumberExtent(begin, end, stop);
    // A token that reaches the end of the buffer may go on in the file.
    if (stop < end || endOfFile_) break;
    position_ = start;
    readMore(start);
    start = 0;
  }
  if (outcome == ScanOutcome::notNumber) failAtToken(start, "is not a number");

  const char* begin = buffer_.get() + start;
  const char* digits = *begin == '+' ? begin + 1 : begin;
  double value = 0.0;
  auto [converted, error] = std::from_chars(digits, stop, value);
  if (error == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow this way; strtod on the same characters
    // tells them apart and gives the correctly rounded zero or subnormal.
    std::string text(begin, stop);
    value = std::strtod(text.c_str(), nullptr);
    if (std::isinf(value)) failAtToken(start, "is too large for a double");
  } else if (error != std::errc() || converted != stop) {
    failAtToken(start, "is not a number");
  }
  position_ = static_cast<std::size_t>(stop - buffer_.get());
  return value;
}

std::string_view TextScanner::scanLabel() {
  std::size_t start = position_;
  std::size_t p = start;
  for (;;) {
    const char* data = buffer_.get();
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
  return {buffer_.get() + start, p - start};
}

void TextScanner::fail(const std::string& problem) const {
  throw MixfitError(fileName_ + ":" + std::to_string(line_) + ": " + problem, kExitDataError);
}

void TextScanner::failAtToken(std::size_t start, const char* problem) {
  std::size_t p = start;
  while (p < end_ && p - start <= kShownTokenLength && !isWhitespace(buffer_[p])) ++p;
  std::string_view token(buffer_.get() + start, p - start);
  std::string message = showToken(token);
  message.insert(0, 1, '"');
  message.append("\" ").append(problem);
  fail(message);
}

}  // namespace mixfit
