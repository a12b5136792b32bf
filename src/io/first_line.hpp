#pragma once

#include <cstdint>

#include "io/read_buffer.hpp"

namespace mixfit {

// What the first line of a training file holds, up to its line feed: the spaces that fix the
// row length, and the blanks that make that row length likely not what was meant. Gathered once,
// from the bytes as they are read, by the reader that reads the file (see readFirstLine for a
// regular file read in ranges).
struct FirstLine {
  std::uint64_t spaces = 0;
  bool tab = false;
  bool doubleSpace = false;  // two spaces in a row (carriage returns between them not counted)
  bool leadingSpace = false;
  // The last byte of the line that is not a carriage return ('\0': none yet).
  char last = '\0';
  // The file offset of the line feed that ends the line; kNoOffset while it has not come (or the
  // file ended first).
  std::uint64_t lineFeedAt = kNoOffset;

  bool ended() const noexcept { return lineFeedAt != kNoOffset; }
  bool trailingSpace() const noexcept { return last == ' '; }
  // The row length of the file: one value more than the line's spaces.
  std::uint64_t rowLength() const noexcept { return spaces + 1; }
  bool hasStrayBlanks() const noexcept {
    return tab || doubleSpace || leadingSpace || trailingSpace();
  }

  // Takes the bytes [begin, end), which lie at file offset `offset` and follow those taken
  // before, up to the line feed; nothing once the line has ended.
  void take(const char* begin, const char* end, std::uint64_t offset) noexcept {
    for (const char* p = begin; p < end && !ended(); ++p) {
      const char ch = *p;
      if (ch == '\n') {
        lineFeedAt = offset + static_cast<std::uint64_t>(p - begin);
      } else if (ch != '\r') {
        if (ch == ' ') {
          ++spaces;
          if (last == ' ') doubleSpace = true;
          if (!started_) leadingSpace = true;
        } else if (ch == '\t') {
          tab = true;
        }
        started_ = true;
        last = ch;
      }
    }
  }

private:
  bool started_ = false;
};

// Reads the first line of the open regular file `descriptor` with pread from its start, without
// moving the descriptor's offset. Throws InputUnreadable when a read fails.
FirstLine readFirstLine(int descriptor);

}  // namespace mixfit
