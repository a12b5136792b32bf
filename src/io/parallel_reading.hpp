#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/chunk_scanner.hpp"
#include "io/first_line.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// Regular files at least this large are read by all the workers of the run; smaller ones are
// read faster by one thread than the threads can be set to work.
inline constexpr std::uint64_t kParallelReadMinimumBytes = std::uint64_t{1} << 20;

struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// [begin, end) cut into `parts` ranges of nearly equal size, in file order.
std::vector<ByteRange> cutBytes(std::uint64_t begin, std::uint64_t end, std::size_t parts);

// Runs `pass` (ChunkPass::count or check) over every range on the workers of `pool`.
std::vector<ChunkScan> scanRanges(int descriptor, const std::vector<ByteRange>& ranges,
                                  ThreadPool& pool, ChunkPass pass);

// Sizes `values` once, to the numbers that `counted` (one count per range) found and `extra`
// more, and converts every range straight into its place, on the workers of `pool`. Not zeroed
// first: every counted value is written, and the workers, each writing its own part, are the
// first to touch the table's pages, so that they are mapped in parallel. Returns the store
// scans.
std::vector<ChunkScan> storeRanges(int descriptor, const std::vector<ByteRange>& ranges,
                                   const std::vector<ChunkScan>& counted, ThreadPool& pool,
                                   DoubleBuffer& values, std::uint64_t extra);

// The usual file, fast: the tokens of every range are counted (countTokens), `values` is sized
// once, to them and `roomAfter(count)` more, and the numbers are converted into place
// (storeRanges). `roomAfter` may refuse (nullopt) the count; so does any surprise: a token that
// is not one number, a fault, a file shorter than its ranges (`endedEarly`). Then `values` holds
// nothing of use, and the caller goes the exact way.
struct PlacedNumbers {
  bool placed = false;
  bool endedEarly = false;
  std::uint64_t numbers = 0;
  std::uint64_t lineFeeds = 0;
};
PlacedNumbers placeNumbers(
    int descriptor, const std::vector<ByteRange>& ranges, ThreadPool& pool, DoubleBuffer& values,
    const std::function<std::optional<std::uint64_t>(std::uint64_t count)>& roomAfter);

// Reads the training file open on `descriptor` with every worker of `pool`: its first line once
// (readFirstLine) into `firstLine`, for the row length; then the file cut into one byte range
// per part (`parts`, 0 for one per worker), each range counted in a first pass
// (io/chunk_scanner.hpp), the table sized once, and a second pass converting each range straight
// into its place. The result is that of the sequential reader to the bit: `dimension` from the
// spaces of the first line, the rows, the end-of-file row, and for a malformed file the same
// MixfitError (the first bad token in file order, its line from the counted line feeds), in the
// same order of checks. Peak memory is the table and one buffer of 256 KiB per worker.
//
// Returns false, having changed nothing but `firstLine` and without moving the descriptor's
// offset, when the file is not a regular file, is smaller than `minimumBytes`, or changed size
// while it was read: the caller then reads it sequentially. Throws InputUnreadable when a read
// fails.
bool readTrainingRowsInParallel(int descriptor, const std::string& fileName, ThreadPool& pool,
                                RowTable& trainRows, std::int32_t& dimension, FirstLine& firstLine,
                                std::size_t parts = 0,
                                std::uint64_t minimumBytes = kParallelReadMinimumBytes);

}  // namespace mixfit
