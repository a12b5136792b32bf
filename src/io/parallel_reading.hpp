#pragma once

#include <cstdint>
#include <string>

#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// Regular files at least this large are read by all the workers of the run; smaller ones are
// read faster by one thread than the threads can be set to work.
inline constexpr std::uint64_t kParallelReadMinimumBytes = std::uint64_t{1} << 20;

// Reads the training file open on `descriptor` with every worker of `pool`: the file is cut
// into one byte range per part (`parts`, 0 for one per worker), each range is counted in a
// first pass (io/chunk_scanner.hpp), the table is sized once, and a second pass converts each
// range straight into its place. The result is that of the sequential reader to the bit:
// `dimension` from the spaces of the first line, the rows, the end-of-file row, and for a
// malformed file the same MixfitError (the first bad token in file order, its line from the
// counted line feeds), in the same order of checks. Peak memory is the table and one buffer of
// 256 KiB per worker.
//
// Returns false, having changed nothing and without moving the descriptor's offset, when the
// file is not a regular file, is smaller than `minimumBytes`, or changed size while it was read:
// the caller then reads it sequentially. Throws InputUnreadable when a read fails.
bool readTrainingRowsInParallel(int descriptor, const std::string& fileName, ThreadPool& pool,
                                RowTable& trainRows, std::int32_t& dimension,
                                std::size_t parts = 0,
                                std::uint64_t minimumBytes = kParallelReadMinimumBytes);

}  // namespace mixfit
