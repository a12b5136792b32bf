#pragma once

#include <cstdint>
#include <string>

#include "io/data_files.hpp"
#include "model/tables.hpp"
#include "mpi/rank_channel.hpp"
#include "mpi/run_fault.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit::mpi {

// One rank's share of the training file: a contiguous run of the file's rows, rank r holding
// rows partitionRange(rowCount, ranks, r), so that the ranks' shares follow one another in file
// order. No rank holds more than its share.
struct TrainingShare {
  std::int32_t dimension = 0;   // the spaces of the file's first line, plus one
  std::uint64_t rowCount = 0;   // the file's rows (the used rows: the end-of-file row excluded)
  std::uint64_t firstRow = 0;   // the file index of this rank's first row
  RowTable rows;                // this rank's rows, `dimension` values each
  double lastValue = 0.0;       // the file's last number (0 when there is none): the end-of-file
                                // row repeats it
};

// Collective. Every rank reads its own byte range of the file (which all ranks must see at the
// same path: a shared file system) with the chunk scanner (io/chunk_scanner.hpp), on the
// workers of `pool`; the ranks place their numbers in file order by prefix sums of their counts
// and then move them so that each rank holds whole rows, the rows cut at a range boundary
// mended with the neighbours' numbers. A file that is not a regular file (a pipe, a device) can
// be read from its start only, once: rank 0 reads it alone with the sequential reader and hands
// out the rows.
//
// Returns the first fault in file order, the same one that reading the whole file in one
// process finds: a file that cannot be opened or read (Kind::unreadable, or Kind::reported when
// rank 0's sequential reader has printed its messages), a token that is not a number, a number
// too large for a double, a first line with too many spaces, numbers that do not fill the last
// row; `outOfMemory` is the message when a rank runs out of memory. A fault of kind unreadable
// carries the errno of the open or read that failed, on whichever rank.
//
// On rank 0, `facts` receives what the warnings need of the file: its first line, which rank 0
// reads once for all the ranks, and, when rank 0's reader read the file alone, why it could not.
RunFault readTrainingShare(const RankChannel& channel, ThreadPool& pool,
                           const std::string& inputFileName, const std::string& outOfMemory,
                           TrainingShare& share, TrainingFileFacts& facts);

}  // namespace mixfit::mpi
