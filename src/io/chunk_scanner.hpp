#pragma once

#include <cstdint>
#include <string>

#include "io/read_buffer.hpp"
#include "model/tables.hpp"

namespace mixfit {

// Scanning one byte range of a training file into numbers, so that several threads, or several
// processes, can each read a part of one file and the parts fit together exactly as one
// sequential reading of the whole file would give them.
//
// Ownership of bytes and numbers: a token (a run of bytes that are not whitespace, which may
// hold several numbers, as in "1-2") belongs to the range in which its first byte lies. A range
// that begins inside a token leaves that token to the range before it; a range whose last token
// runs past its end reads on to finish it. So every number of the file is taken by exactly one
// range, whatever the byte offsets, and every line feed and space is counted by exactly one
// (tokens hold none). Ranges need no alignment: cut the file anywhere.
//
// Putting the parts together (ranges r = 0, 1, ... in file order):
//   - the row length is 1 + the spaces before the file's first line feed: the sum of
//     spacesBeforeLineFeed over the ranges up to and including the first one whose
//     firstLineFeed is set (all of them when none is);
//   - the first number of range r has the index sum of numberCount over the ranges before r;
//   - a fault in range r lies on line 1 + (lineFeeds of the ranges before r) + faultLineFeeds;
//     the file's first fault is that of the first range that has one, but see ChunkPass::count.
//
// The grammar and the conversion are those of the sequential reader (io/number_syntax.hpp): the
// same tokens, the same doubles to the bit, the same fault texts.

enum class ChunkFault : std::uint8_t {
  none,
  token,       // a token that is not a number, or a number too large for a double
  unreadable,  // a read of the file failed
};

struct ChunkScan {
  std::uint64_t numberCount = 0;            // numbers that the range takes
  std::uint64_t lineFeeds = 0;              // line feeds among the range's bytes

  // The range's first fault; the scan stops there, and the counts above cover what lies
  // before it.
  ChunkFault fault = ChunkFault::none;
  std::uint64_t faultOffset = kNoOffset;  // file offset of the bad token or the failed read
  std::uint64_t faultLineFeeds = 0;       // line feeds of the range before the fault
  std::string faultProblem;               // for a token: "\"<token>\" is not a number" and the like
  int faultError = 0;                     // for a failed read: its errno

  // locateNumber: the line feeds of the range before the first byte of that number.
  std::uint64_t locatedLineFeeds = 0;

  // The file ended before the end of the range: it is shorter than the caller thought (it
  // shrank while it was read).
  bool endedEarly = false;
  // A store pass found more numbers than `room`: the file changed since it was counted. The
  // scan stops at the first number that does not fit.
  bool outgrewRoom = false;
};

// What a scan does with the numbers it finds.
enum class ChunkPass : std::uint8_t {
  // Counts them and checks the grammar only. Fast; but a number too large for a double is not
  // found (only conversion finds it), so a fault found by counting is the file's first fault
  // only once a converting pass over the ranges before it, and over its own range, finds none.
  count,
  // Converts them and keeps none: finds every fault, too large numbers included.
  check,
  // Converts them into `values`, which has room for `room` of them (numberCount of a count
  // pass over the same range).
  store,
};

// Scans [begin, end) of the open regular file `descriptor` (end may be kNoOffset: to the end
// of the file). Reads with pread, so that ranges of one descriptor can be scanned at the same
// time by different threads; never moves the descriptor's offset. Keeps a buffer of 256 KiB (more
// only while a longer token is read); time linear in the bytes read. Never throws for the
// file's content or a failed read: both are reported in the result.
ChunkScan scanChunk(int descriptor, std::uint64_t begin, std::uint64_t end, ChunkPass pass,
                    double* values = nullptr, std::uint64_t room = 0);

// Converts the numbers of [begin, end) and appends them to `values`: one pass, for callers that
// do not size their table beforehand.
ChunkScan appendChunk(int descriptor, std::uint64_t begin, std::uint64_t end,
                      DoubleBuffer& values);

// Counts the tokens that the range takes, into numberCount, with the line feeds as scanChunk
// counts them, and no look at the grammar: several times faster than a count pass.
// In the usual file every token is one number, so that a store pass given room for one number
// per token fills it exactly; a token holding several numbers makes that pass outgrow its room,
// and a bad token makes it report a fault, and then only a count pass tells the numbers.
ChunkScan countTokens(int descriptor, std::uint64_t begin, std::uint64_t end);

// Counts up to the number of index `index` in the range (0 = the range's first) and records in
// locatedLineFeeds the line feeds of the range before it: the line of a given number, for the
// message about an incomplete last row.
ChunkScan locateNumber(int descriptor, std::uint64_t begin, std::uint64_t end,
                       std::uint64_t index);

}  // namespace mixfit
