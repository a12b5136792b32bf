#include "mpi/training_share.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "io/chunk_scanner.hpp"
#include "io/data_files.hpp"
#include "io/decompression.hpp"
#include "io/first_line.hpp"
#include "io/parallel_reading.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit::mpi {
namespace {

struct Descriptor {
  int value = -1;
  ~Descriptor() {
    if (value >= 0) ::close(value);
  }
};

int openForReading(const std::string& fileName) {
  int descriptor = -1;
  do {
    descriptor = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// What every rank tells the others about its range.
enum Field : std::size_t {
  kNumbers,
  kLineFeeds,
  kFieldCount
};

// A fault found only once every range is known orders after anything in the file: the
// too-many-spaces check runs once the first line has been read, the short last row at the end.
constexpr std::uint64_t kAfterEverything = RunFault::kNowhere - 2;

IndexRange overlap(std::uint64_t begin, std::uint64_t end, std::uint64_t otherBegin,
                   std::uint64_t otherEnd) {
  const std::uint64_t from = std::max(begin, otherBegin);
  const std::uint64_t to = std::min(end, otherEnd);
  return from < to ? IndexRange{from, to} : IndexRange{from, from};
}

// Collective: true when every rank could allocate.
bool everyoneAllocated(const RankChannel& channel, bool allocated) {
  int mine = allocated ? 1 : 0, everyone = 0;
  MPI_Allreduce(&mine, &everyone, 1, MPI_INT, MPI_MIN, channel.comm());
  return everyone == 1;
}

// This rank's range [begin, end) into `numbers`, as one scan of the range gives it. With several
// workers a large range is cut once more and read the fast way (placeNumbers); a part whose
// tokens are not one number each, or that holds a fault, sends the range to the one-pass scan,
// which finds exactly what a sequential reader finds.
ChunkScan scanRange(int descriptor, std::uint64_t begin, std::uint64_t end, ThreadPool& pool,
                    DoubleBuffer& numbers) {
  if (pool.size() > 1 && end - begin >= kParallelReadMinimumBytes) {
    const PlacedNumbers placed =
        placeNumbers(descriptor, cutBytes(begin, end, pool.size()), pool, numbers,
                     [](std::uint64_t) { return std::optional<std::uint64_t>{0}; });
    if (placed.placed) {
      ChunkScan whole;
      whole.numberCount = placed.numbers;
      whole.lineFeeds = placed.lineFeeds;
      return whole;
    }
    numbers.release();
  }
  return appendChunk(descriptor, begin, end, numbers);
}

// Collective: moves the numbers so that rank r holds rows partitionRange(rowCount, P, r).
// `held` holds this rank's numbers, file indices [numbersBefore, ...), `heldCounts` every
// rank's count. The numbers that leave go to a buffer of their own (a row or so at each end,
// unless one rank read the whole file); the kept ones move within `held` to where this rank's
// rows begin, so that a rank never holds its share twice.
bool placeRows(const RankChannel& channel, const std::vector<std::uint64_t>& heldCounts,
               std::uint64_t numbersBefore, DoubleBuffer& held, std::uint64_t rowLength,
               std::uint64_t rowCount, TrainingShare& share) {
  const auto ranks = static_cast<std::size_t>(channel.size());
  const auto rank = static_cast<std::size_t>(channel.rank());
  const IndexRange myRows = partitionRange(rowCount, ranks, rank);
  const std::uint64_t targetBegin = myRows.begin * rowLength;
  const std::uint64_t targetEnd = myRows.end * rowLength;
  const std::uint64_t heldBegin = numbersBefore;
  const std::uint64_t heldEnd = numbersBefore + held.size();
  const IndexRange kept = overlap(heldBegin, heldEnd, targetBegin, targetEnd);
  const IndexRange leading = overlap(heldBegin, heldEnd, heldBegin, targetBegin);
  const IndexRange trailing = overlap(heldBegin, heldEnd, std::max(targetEnd, heldBegin), heldEnd);

  DoubleBuffer outgoing;
  bool allocated = true;
  try {
    outgoing.resize(leading.size() + trailing.size());
    held.reserve(targetEnd - targetBegin);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!everyoneAllocated(channel, allocated)) return false;
  std::copy(held.data(), held.data() + leading.size(), outgoing.data());
  std::copy(held.data() + (trailing.begin - heldBegin), held.data() + (trailing.end - heldBegin),
            outgoing.data() + leading.size());
  if (held.size() < targetEnd - targetBegin) held.resize(targetEnd - targetBegin);
  double* target = held.data();
  if (!kept.empty()) {
    std::memmove(target + (kept.begin - targetBegin), target + (kept.begin - heldBegin),
                 kept.size() * sizeof(double));
  }
  held.resize(targetEnd - targetBegin);
  auto outgoingAt = [&](std::uint64_t at) {
    return outgoing.data() +
           (at < targetBegin ? at - heldBegin : leading.size() + (at - trailing.begin));
  };

  std::vector<MPI_Request> requests;
  std::uint64_t peerHeldBegin = 0;
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 27;
  for (std::size_t peer = 0; peer < ranks; ++peer) {
    const std::uint64_t peerHeldEnd = peerHeldBegin + heldCounts[peer];
    if (peer != rank) {
      const IndexRange peerRows = partitionRange(rowCount, ranks, peer);
      const IndexRange leaving = overlap(heldBegin, heldEnd, peerRows.begin * rowLength,
                                         peerRows.end * rowLength);
      for (std::uint64_t at = leaving.begin; at < leaving.end; at += kPiece) {
        requests.emplace_back();
        MPI_Isend(outgoingAt(at), static_cast<int>(std::min(kPiece, leaving.end - at)),
                  MPI_DOUBLE, static_cast<int>(peer), kTagRows, channel.comm(), &requests.back());
      }
      const IndexRange coming = overlap(peerHeldBegin, peerHeldEnd, targetBegin, targetEnd);
      for (std::uint64_t at = coming.begin; at < coming.end; at += kPiece) {
        requests.emplace_back();
        MPI_Irecv(target + (at - targetBegin), static_cast<int>(std::min(kPiece, coming.end - at)),
                  MPI_DOUBLE, static_cast<int>(peer), kTagRows, channel.comm(), &requests.back());
      }
    }
    peerHeldBegin = peerHeldEnd;
  }
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
  share.dimension = static_cast<std::int32_t>(rowLength);
  share.rowCount = rowCount;
  share.firstRow = myRows.begin;
  share.rows.reset(rowLength);
  share.rows.appendRows(std::move(held), myRows.size());
  return true;
}

// A file that is not a regular file: rank 0 reads it with the sequential reader, which prints
// its own messages, and hands out the rows.
RunFault readOnFirstRank(const RankChannel& channel, const std::string& inputFileName,
                         const std::string& outOfMemory, TrainingShare& share,
                         TrainingFileFacts& facts) {
  RunFault own;
  DoubleBuffer numbers;
  std::uint64_t shape[2] = {0, 0};  // row length, rows
  if (channel.isFirst()) {
    try {
      GaussianMixture whole;
      readTrainingFile(whole, inputFileName, &facts);
      if (whole.trainRows.empty()) {
        own = {RunFault::Kind::reported, kExitDataError, "", 0};
      } else {
        const std::size_t used = whole.trainRows.rowCount() - 1;
        shape[0] = whole.trainRows.width();
        shape[1] = used;
        share.lastValue = whole.trainRows[used][0];
        numbers.resize(used * whole.trainRows.width());
        std::copy(whole.trainRows.data(), whole.trainRows.data() + numbers.size(),
                  numbers.data());
      }
    } catch (const MixfitError& error) {
      own = RunFault::error(error.what(), error.exitStatus());
    } catch (const std::bad_alloc&) {
      own = RunFault::error(outOfMemory, kExitDataError);
    }
  }
  RunFault fault = agreeOnFault(channel, own);
  if (fault.found()) return fault;
  MPI_Bcast(shape, 2, MPI_UINT64_T, 0, channel.comm());
  MPI_Bcast(&share.lastValue, 1, MPI_DOUBLE, 0, channel.comm());
  std::vector<std::uint64_t> heldCounts(static_cast<std::size_t>(channel.size()), 0);
  heldCounts[0] = shape[0] * shape[1];
  if (!placeRows(channel, heldCounts, 0, numbers, shape[0], shape[1], share)) {
    return RunFault::error(outOfMemory, kExitDataError);
  }
  return {};
}

}  // namespace

RunFault readTrainingShare(const RankChannel& channel, ThreadPool& pool,
                           const std::string& inputFileName, const std::string& outOfMemory,
                           TrainingShare& share, TrainingFileFacts& facts) {
  const int ranks = channel.size();
  const int rank = channel.rank();
  facts = {};

  // Rank 0 looks at the file first. A regular file is read by every rank, each its own byte
  // range, with the row length from its first line, which rank 0 reads once for all; anything
  // else (or a name that does not lead to a file) by rank 0 alone, since a pipe or device gives
  // what it holds to one reader only.
  enum Shape : std::size_t { kRegular, kSize, kRowLength, kShapeCount };
  std::uint64_t shape[kShapeCount] = {0, 0, 1};
  Descriptor file;
  RunFault own;
  if (rank == 0) {
    struct stat status {};
    if (::stat(inputFileName.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      shape[kRegular] = 1;
      shape[kSize] = static_cast<std::uint64_t>(status.st_size);
      facts.regular = true;
      file.value = openForReading(inputFileName);
      if (file.value < 0) {
        const int error = errno;
        own = {RunFault::Kind::unreadable, kExitDataError, "", 0};
        own.systemError = error;
        own.opened = false;
      } else if (char head[kMagicBytes];
                 compressionOf(std::string_view(
                     head, static_cast<std::size_t>(std::max<ssize_t>(
                               0, ::pread(file.value, head, kMagicBytes, 0))))) !=
                 Compression::none) {
        // A compressed file is one stream: rank 0 decompresses it and hands out the rows.
        shape[kRegular] = 0;
        facts.regular = false;
      } else {
        try {
          facts.firstLine = readFirstLine(file.value);
          shape[kRowLength] = facts.firstLine.rowLength();
        } catch (const InputUnreadable& failed) {
          own = {RunFault::Kind::unreadable, kExitDataError, "", failed.offset};
          own.systemError = failed.error;
        }
      }
    }
  }
  MPI_Bcast(shape, kShapeCount, MPI_UINT64_T, 0, channel.comm());
  if (shape[kRegular] == 0) {
    return readOnFirstRank(channel, inputFileName, outOfMemory, share, facts);
  }
  const std::uint64_t fileSize = shape[kSize];
  const std::uint64_t rowLength = shape[kRowLength];
  const std::uint64_t firstLineEnd =
      facts.firstLine.ended() ? facts.firstLine.lineFeedAt : fileSize;  // rank 0's to know
  const IndexRange range = partitionRange(fileSize, static_cast<std::size_t>(ranks),
                                          static_cast<std::size_t>(rank));

  int openError = 0;
  if (rank != 0) {
    file.value = openForReading(inputFileName);
    if (file.value < 0) openError = errno;
  }
  DoubleBuffer numbers;
  ChunkScan scan;
  if (own.found()) {
    // Rank 0 could not open or read the file: nothing to scan here.
  } else if (file.value < 0) {
    // The same file opened on rank 0's look: unreadable here, which comes first in the file.
    own = {RunFault::Kind::unreadable, kExitDataError, "", range.begin};
    own.systemError = openError;
    own.opened = false;
  } else {
    try {
      scan = scanRange(file.value, range.begin, range.end, pool, numbers);
    } catch (const std::bad_alloc&) {
      own = RunFault::error(outOfMemory, kExitDataError, 0);
    }
  }

  // Each rank's place in the file: the numbers and line feeds of the ranges before its own.
  std::uint64_t counts[2] = {numbers.size(), scan.lineFeeds}, before[2] = {0, 0};
  MPI_Exscan(counts, before, 2, MPI_UINT64_T, MPI_SUM, channel.comm());
  if (rank == 0) before[0] = before[1] = 0;
  const std::uint64_t numbersBefore = before[0], lineFeedsBefore = before[1];
  std::uint64_t mine[kFieldCount] = {numbers.size(), scan.lineFeeds};
  std::vector<std::uint64_t> all(kFieldCount * static_cast<std::size_t>(ranks));
  channel.allGather(mine, kFieldCount, all.data());
  auto field = [&](int r, Field f) { return all[static_cast<std::size_t>(r) * kFieldCount + f]; };
  std::vector<std::uint64_t> heldCounts(static_cast<std::size_t>(ranks));
  std::uint64_t totalNumbers = 0;
  for (int r = 0; r < ranks; ++r) {
    heldCounts[static_cast<std::size_t>(r)] = field(r, kNumbers);
    totalNumbers += field(r, kNumbers);
  }

  if (!own.found()) {
    if (scan.fault == ChunkFault::token) {
      own = RunFault::error(inputFileName + ":" +
                                std::to_string(1 + lineFeedsBefore + scan.faultLineFeeds) + ": " +
                                scan.faultProblem,
                            kExitDataError, scan.faultOffset);
    } else if (scan.fault == ChunkFault::unreadable) {
      own = {RunFault::Kind::unreadable, kExitDataError, "", scan.faultOffset};
      own.systemError = scan.faultError;
    }
  }
  if (rank == 0 && rowLength > static_cast<std::uint64_t>(INT32_MAX) &&
      (!own.found() || own.position > firstLineEnd)) {
    own = RunFault::error(inputFileName + ":1: the first line holds too many spaces",
                          kExitDataError, firstLineEnd);
  }
  RunFault fault = agreeOnFault(channel, own);
  if (fault.found()) return fault;

  // Numbers that do not fill the last row: the message names the line of that row's first
  // number, which the rank holding it finds by counting its range again.
  const std::uint64_t filled = totalNumbers % rowLength;
  if (filled != 0) {
    const std::uint64_t lastRowStart = totalNumbers - filled;
    RunFault shortRow;
    if (lastRowStart >= numbersBefore && lastRowStart < numbersBefore + numbers.size()) {
      numbers.release();
      const ChunkScan located =
          locateNumber(file.value, range.begin, range.end, lastRowStart - numbersBefore);
      shortRow = RunFault::error(
          inputFileName + ":" + std::to_string(1 + lineFeedsBefore + located.locatedLineFeeds) +
              ": the last row holds " + std::to_string(filled) + " of " +
              std::to_string(rowLength) + " values",
          kExitDataError, kAfterEverything);
    }
    return agreeOnFault(channel, shortRow);
  }

  // The end-of-file row repeats the file's last number.
  int lastHolder = -1;
  for (int r = 0; r < ranks; ++r) {
    if (field(r, kNumbers) > 0) lastHolder = r;
  }
  share.lastValue = 0.0;
  if (lastHolder >= 0) {
    if (rank == lastHolder) share.lastValue = numbers[numbers.size() - 1];
    MPI_Bcast(&share.lastValue, 1, MPI_DOUBLE, lastHolder, channel.comm());
  }
  if (!placeRows(channel, heldCounts, numbersBefore, numbers, rowLength,
                 totalNumbers / rowLength, share)) {
    return RunFault::error(outOfMemory, kExitDataError, 0);
  }
  return {};
}

}  // namespace mixfit::mpi
