#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "model/tables.hpp"

namespace mixfit::mpi {

inline constexpr std::uint64_t kNoOffset = std::numeric_limits<std::uint64_t>::max();

// What one rank finds in its byte range [begin, end) of a training file. A token belongs to the
// range in which its first byte lies: a range that begins inside a token leaves that token to the
// range before it, and a range whose last token runs past its end reads on to finish it. So every
// number of the file is taken by exactly one range, and every byte counted by exactly one.
struct RangeScan {
  DoubleBuffer numbers;                  // the numbers whose text starts in the range, in order
  std::uint64_t lineFeeds = 0;           // line feeds in the range
  std::uint64_t firstLineFeed = kNoOffset;  // offset of the range's first line feed
  std::uint64_t spacesBeforeLineFeed = 0;   // spaces in the range before that line feed

  enum class Fault : std::uint8_t { none, token, unreadable };
  Fault fault = Fault::none;             // the range's first fault; scanning stops there
  std::uint64_t faultOffset = kNoOffset;
  std::uint64_t faultLineFeeds = 0;      // line feeds of the range before the fault
  std::string faultProblem;              // for a token: "\"<token>\" is not a number" and the like

  // With a number to locate: the line feeds of the range before that number's first byte.
  std::uint64_t locatedLineFeeds = 0;
};

// Scans [begin, end) of the open `descriptor` by the number grammar of the data files (see
// io/number_syntax.hpp): a number ends at the first character that cannot continue it, and the
// next token starts right there. Reads with pread, so ranges of one descriptor never disturb each
// other. With `stream`, reads the descriptor from where it stands to its end instead (a pipe or
// device, which only one reader can take): `begin` must be 0.
//
// With `locateNumber` set, only counts: it stops at the range's number of that index and records
// its line feeds, and `numbers` stays empty.
RangeScan scanRange(int descriptor, std::uint64_t begin, std::uint64_t end, bool stream,
                    std::uint64_t locateNumber = kNoOffset);

}  // namespace mixfit::mpi
