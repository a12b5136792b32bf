#include "io/text_scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "io/number_syntax.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

}  // namespace

TextScanner::TextScanner() = default;

TextScanner::~TextScanner() {
  // The decompression first: it stops reading the source before the source closes.
  decompression_.reset();
  if (source_ >= 0) ::close(source_);
}

bool TextScanner::open(const std::string& fileName, std::uint64_t decompressedSizeBound) {
  fileName_ = fileName;
  if (fileName == "-") {
    source_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  } else {
    // A blocking open: a FIFO is read once its writer has come, as every reading tool does.
    do {
      source_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    } while (source_ < 0 && errno == EINTR);
  }
  if (source_ < 0) {
    openError_ = errno;
    return false;
  }
  struct stat info {};
  if (::fstat(source_, &info) == 0 && S_ISREG(info.st_mode)) {
    sized_ = true;
    sizeAtOpen_ = static_cast<std::uint64_t>(info.st_size);
    modifiedAtOpenSeconds_ = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    modifiedAtOpenNanoseconds_ = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  }
  // The first bytes tell a compressed file. They are read, not peeked at (pipes cannot be), and
  // handed to whatever reads on. A read that fails here (a directory) fails again in the
  // scanning, which reports it.
  char head[kMagicBytes];
  std::size_t headBytes = 0;
  while (headBytes < kMagicBytes) {
    const ssize_t count = ::read(source_, head + headBytes, kMagicBytes - headBytes);
    if (count > 0) {
      headBytes += static_cast<std::size_t>(count);
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  compression_ = compressionOf(std::string_view(head, headBytes));
  if (compression_ != Compression::none) {
    decompression_ = std::make_unique<Decompression>(
        compression_, source_, std::string(head, headBytes), fileName_, decompressedSizeBound);
    buffer_.emplace(*decompression_, kBlockSize);
    return true;
  }
  descriptor_ = source_;
  buffer_.emplace(descriptor_, ReadBuffer::Reads::sequential, kBlockSize);
  buffer_->preload(head, headBytes);
  firstLine_.take(buffer_->at(0), buffer_->at(buffer_->filledEnd()), 0);
  return true;
}

bool TextScanner::changedSinceOpen(bool readToEnd) const {
  if (!sized_) return false;
  struct stat info {};
  if (::fstat(source_, &info) != 0) return true;
  if (static_cast<std::uint64_t>(info.st_size) != sizeAtOpen_ ||
      static_cast<std::int64_t>(info.st_mtim.tv_sec) != modifiedAtOpenSeconds_ ||
      static_cast<std::int64_t>(info.st_mtim.tv_nsec) != modifiedAtOpenNanoseconds_) {
    return true;
  }
  // A size of 0 says nothing of what a read gives (files of /proc, /sys): only a size of more
  // than 0 is held to.
  return readToEnd && sizeAtOpen_ > 0 && !decompression_ &&
         buffer_->bytesRead() != sizeAtOpen_;
}

void TextScanner::requireUnchanged(bool readToEnd) const {
  if (decompression_ && !readToEnd) decompression_->drainAndFinish();
  if (changedSinceOpen(readToEnd)) {
    throw MixfitError(fileName_ + ": the file changed while it was read", kExitDataError);
  }
}

bool TextScanner::readMore(std::uint64_t keepFrom) {
  const std::uint64_t before = buffer_->filledEnd();
  const bool more = buffer_->readMore(keepFrom);
  // The end of a decompressed stream is its end only when the stream was whole.
  if (decompression_ && buffer_->atEndOfFile()) decompression_->finish();
  if (!firstLine_.ended()) {
    firstLine_.take(buffer_->at(before), buffer_->at(buffer_->filledEnd()), before);
  }
  return more;
}

void TextScanner::finishFirstLine() noexcept {
  if (!buffer_) return;
  try {
    while (!firstLine_.ended() && readMore(buffer_->filledEnd())) {
    }
  } catch (...) {
    // A failed read, or a damaged compressed stream, which the scanning reports.
  }
}

bool TextScanner::skipWhitespace() {
  for (;;) {
    const char* text = buffer_->at(position_);
    const char* const limit = buffer_->at(buffer_->filledEnd());
    for (; text < limit; ++text) {
      const char ch = *text;
      if (ch == '\n') {
        ++line_;
      } else if (!isWhitespace(ch)) {
        // Counted back from the end of the buffer: with filledEnd() at 1000 and 40 bytes left from
        // the token on, position_ becomes 960.
        position_ = buffer_->filledEnd() - static_cast<std::uint64_t>(limit - text);
        return true;
      }
    }
    position_ = buffer_->filledEnd();
    if (!readMore(position_)) return false;
  }
}

double TextScanner::scanNumber() {
  // With kQuickNumberLookahead bytes in hand, a number of ordinary length lies wholly in the
  // buffer and is converted in one step (convertQuickly); anything else goes the exact way.
  if (buffer_->filledEnd() - position_ < kQuickNumberLookahead && !buffer_->atEndOfFile()) {
    readMore(position_);
  }
  // At the end of the file fewer bytes will do, as no more can follow. If the quick conversion
  // declines, position_ has not moved and the slow scan starts from the same byte.
  if (buffer_->filledEnd() - position_ >= kQuickNumberLookahead || buffer_->atEndOfFile()) {
    double value = 0.0;
    const char* stop = nullptr;
    bool malformed = false;
    const char* token = buffer_->at(position_);
    if (convertQuickly(token, buffer_->at(buffer_->filledEnd()), value, stop, malformed)) {
      if (malformed) failAtToken(position_, "is not a number");
      position_ += static_cast<std::uint64_t>(stop - token);
      return value;
    }
  }
  return scanNumberSlowly();
}

double TextScanner::scanNumberSlowly() {
  const std::uint64_t start = position_;
  const char* stop = nullptr;
  ScanOutcome outcome;
  for (;;) {
    const char* end = buffer_->at(buffer_->filledEnd());
    outcome = scanNumberExtent(buffer_->at(start), end, stop);
    // A token that reaches the end of the buffer may go on in the file.
    if (stop < end || buffer_->atEndOfFile()) break;
    // Keeps the token from its first byte and measures it again from there. The outcome is judged
    // only after the loop, since a token cut off by the buffer's end could look malformed.
    readMore(start);
  }
  if (outcome == ScanOutcome::notNumber) failAtToken(start, "is not a number");
  double value = 0.0;
  const char* begin = buffer_->at(start);
  const Conversion conversion = convertNumber(begin, stop, value);
  if (conversion != Conversion::converted) failAtToken(start, conversionProblem(conversion));
  position_ = start + static_cast<std::uint64_t>(stop - begin);
  return value;
}

std::string_view TextScanner::scanLabel() {
  const std::uint64_t start = position_;
  std::uint64_t p = start;
  for (;;) {
    const char* text = buffer_->at(p);
    const char* const limit = buffer_->at(buffer_->filledEnd());
    while (text < limit && !isWhitespace(*text)) ++text;
    // The search resumes where it stopped: a label from 100 that reaches the end at 150 keeps its
    // 50 bytes, and the next pass starts at 150.
    p = buffer_->filledEnd() - static_cast<std::uint64_t>(limit - text);
    if (text < limit || buffer_->atEndOfFile() || !readMore(start)) break;
  }
  position_ = p;
  // The view points into the buffer, so it must be used or copied before the next call that may
  // refill it.
  return {buffer_->at(start), static_cast<std::size_t>(p - start)};
}

void TextScanner::fail(const std::string& problem) const {
  throw MixfitError(fileName_ + ":" + std::to_string(line_) + ": " + problem, kExitDataError);
}

void TextScanner::failAtToken(std::uint64_t start, const char* problem) {
  // Enough of the token to show it, even when it goes on past the buffer.
  if (buffer_->filledEnd() - start <= kShownTokenLength && !buffer_->atEndOfFile()) {
    readMore(start);
  }
  // This text runs to the end of the buffer, not of the token.
  fail(describeBadToken(
      std::string_view(buffer_->at(start), static_cast<std::size_t>(buffer_->filledEnd() - start)),
      problem));
}

}  // namespace mixfit
