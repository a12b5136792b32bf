#pragma once
// What the test reader tells of a file besides its records.

#include <cstddef>

namespace mixfit {

// How the tokens of a test file fell on its lines, tallied while the file is read, for the
// warning about a missing label column: lines holding exactly one record's tokens (its numbers
// and its label), lines holding one token fewer, other lines with tokens, and the first line
// with tokens that is not one record (0: none) with its token count. Lines without tokens are
// not counted.
struct TestLineTally {
  std::size_t recordTokens = 0;
  std::size_t recordLines = 0, oneShortLines = 0, otherLines = 0;
  std::size_t firstOtherLine = 0, firstOtherTokens = 0;

  // Counts line `line`, which held `tokens` tokens (at least one).
  void countLine(std::size_t line, std::size_t tokens) noexcept {
    if (tokens == recordTokens) {
      ++recordLines;
      return;
    }
    if (tokens + 1 == recordTokens) {
      ++oneShortLines;
    } else {
      ++otherLines;
    }
    if (firstOtherLine == 0) {
      firstOtherLine = line;
      firstOtherTokens = tokens;
    }
  }
};

}  // namespace mixfit
