#include "mpi/training_share.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "model/mixfit_error.hpp"
#include "mpi/range_scanner.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit::mpi {
namespace {

struct Descriptor {
  int value = -1;
  ~Descriptor() {
    if (value >= 0) ::close(value);
  }
};

// Opens as the single-process reader does: a FIFO is read once its writer has come.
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
  kFirstLineFeed,
  kSpaces,
  kFaultOffset,
  kFieldCount
};

// A fault found only once every range is known orders after anything in the file: the
// too-many-spaces check runs once the first line has been read, the short last row at the end.
constexpr std::uint64_t kAfterEverything = RunFault::kNowhere - 2;

// Rank `rank`'s part of [begin, end) when `total` items are cut by partitionRange.
IndexRange overlap(std::uint64_t begin, std::uint64_t end, std::uint64_t otherBegin,
                   std::uint64_t otherEnd) {
  const std::uint64_t from = std::max(begin, otherBegin);
  const std::uint64_t to = std::min(end, otherEnd);
  return from < to ? IndexRange{from, to} : IndexRange{from, from};
}

}  // namespace

RunFault readTrainingShare(const RankChannel& channel, const std::string& inputFileName,
                           const std::string& outOfMemory, TrainingShare& share) {
  const int ranks = channel.size();
  const int rank = channel.rank();

  // Rank 0 looks at the file first: whether it opens, whether it is a regular file, its size.
  // The other ranks open it only when it is a regular file, since a pipe or device gives what
  // it holds to one reader only.
  Descriptor file;
  std::uint64_t facts[3] = {0, 0, 0};
  if (rank == 0) {
    file.value = openForReading(inputFileName);
    struct stat status {};
    facts[0] = file.value >= 0 ? 1 : 0;
    if (file.value >= 0 && ::fstat(file.value, &status) == 0 && S_ISREG(status.st_mode)) {
      facts[1] = 1;
      facts[2] = static_cast<std::uint64_t>(status.st_size);
    }
  }
  MPI_Bcast(facts, 3, MPI_UINT64_T, 0, channel.comm());
  if (facts[0] == 0) return {RunFault::Kind::unreadable, kExitDataError, "", 0};
  const bool regular = facts[1] == 1;
  const std::uint64_t fileSize = facts[2];
  if (rank != 0 && regular) file.value = openForReading(inputFileName);

  std::uint64_t begin = 0, end = 0;
  if (regular) {
    IndexRange range = partitionRange(fileSize, static_cast<std::size_t>(ranks),
                                      static_cast<std::size_t>(rank));
    begin = range.begin;
    end = range.end;
  } else if (rank == 0) {
    end = kNoOffset;
  }

  RangeScan scan;
  RunFault own;
  try {
    if (begin < end) {
      if (file.value < 0) {
        scan.fault = RangeScan::Fault::unreadable;
        scan.faultOffset = begin;
      } else {
        scan = scanRange(file.value, begin, end, !regular);
      }
    }
  } catch (const std::bad_alloc&) {
    own = RunFault::error(outOfMemory, kExitDataError, 0);
  }

  std::uint64_t mine[kFieldCount] = {scan.numbers.size(), scan.lineFeeds, scan.firstLineFeed,
                                     scan.spacesBeforeLineFeed, scan.faultOffset};
  std::vector<std::uint64_t> all(kFieldCount * static_cast<std::size_t>(ranks));
  channel.allGather(mine, kFieldCount, all.data());
  auto field = [&](int r, Field f) { return all[static_cast<std::size_t>(r) * kFieldCount + f]; };

  // Each rank's place in the file: the numbers and line feeds of the ranges before its own.
  std::uint64_t counts[2] = {scan.numbers.size(), scan.lineFeeds}, before[2] = {0, 0};
  MPI_Exscan(counts, before, 2, MPI_UINT64_T, MPI_SUM, channel.comm());
  if (rank == 0) before[0] = before[1] = 0;
  const std::uint64_t numbersBefore = before[0], lineFeedsBefore = before[1];
  std::uint64_t totalNumbers = 0;
  for (int r = 0; r < ranks; ++r) totalNumbers += field(r, kNumbers);

  // The row length: the spaces of the first line, which may run over any number of ranges.
  std::uint64_t spaces = 0, firstLineEnd = regular ? fileSize : kAfterEverything;
  for (int r = 0; r < ranks; ++r) {
    spaces += field(r, kSpaces);
    if (field(r, kFirstLineFeed) != kNoOffset) {
      firstLineEnd = field(r, kFirstLineFeed);
      break;
    }
  }
  const std::uint64_t rowLength = spaces + 1;

  if (!own.found()) {
    if (scan.fault == RangeScan::Fault::token) {
      own = RunFault::error(inputFileName + ":" +
                                std::to_string(1 + lineFeedsBefore + scan.faultLineFeeds) + ": " +
                                scan.faultProblem,
                            kExitDataError, scan.faultOffset);
    } else if (scan.fault == RangeScan::Fault::unreadable) {
      own = {RunFault::Kind::unreadable, kExitDataError, "", scan.faultOffset};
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
    if (lastRowStart >= numbersBefore && lastRowStart < numbersBefore + scan.numbers.size()) {
      scan.numbers.release();
      RangeScan located =
          scanRange(file.value, begin, end, !regular, lastRowStart - numbersBefore);
      shortRow = RunFault::error(
          inputFileName + ":" + std::to_string(1 + lineFeedsBefore + located.locatedLineFeeds) +
              ": the last row holds " + std::to_string(filled) + " of " +
              std::to_string(rowLength) + " values",
          kExitDataError, kAfterEverything);
    }
    return agreeOnFault(channel, shortRow);
  }

  // Every rank now knows where its numbers lie in the file; each takes whole rows.
  const std::uint64_t rowCount = totalNumbers / rowLength;
  share.dimension = static_cast<std::int32_t>(rowLength);
  share.rowCount = rowCount;
  const IndexRange myRows = partitionRange(rowCount, static_cast<std::size_t>(ranks),
                                           static_cast<std::size_t>(rank));
  share.firstRow = myRows.begin;
  const std::uint64_t targetBegin = myRows.begin * rowLength;
  const std::uint64_t targetEnd = myRows.end * rowLength;
  const std::uint64_t heldBegin = numbersBefore;
  const std::uint64_t heldEnd = numbersBefore + scan.numbers.size();
  const IndexRange kept = overlap(heldBegin, heldEnd, targetBegin, targetEnd);
  // The numbers this rank read but does not keep: those before its rows, then those after.
  const IndexRange leading = overlap(heldBegin, heldEnd, heldBegin, targetBegin);
  const IndexRange trailing = overlap(heldBegin, heldEnd, std::max(targetEnd, heldBegin), heldEnd);
  const double lastHeld = scan.numbers.empty() ? 0.0 : scan.numbers[scan.numbers.size() - 1];

  // The numbers that leave go to a buffer of their own (a row or so at each end, unless one rank
  // read a whole stream); the kept ones move within the scan's buffer to where this rank's rows
  // begin, so that a rank never holds its share twice.
  DoubleBuffer outgoing;
  int allocated = 1;
  try {
    outgoing.resize(leading.size() + trailing.size());
    scan.numbers.reserve(targetEnd - targetBegin);
  } catch (const std::bad_alloc&) {
    allocated = 0;
  }
  int everyoneAllocated = 0;
  MPI_Allreduce(&allocated, &everyoneAllocated, 1, MPI_INT, MPI_MIN, channel.comm());
  if (everyoneAllocated == 0) return RunFault::error(outOfMemory, kExitDataError, 0);
  double* held = scan.numbers.data();
  std::copy(held, held + leading.size(), outgoing.data());
  std::copy(held + (trailing.begin - heldBegin), held + (trailing.end - heldBegin),
            outgoing.data() + leading.size());
  if (scan.numbers.size() < targetEnd - targetBegin) scan.numbers.resize(targetEnd - targetBegin);
  double* target = scan.numbers.data();
  if (!kept.empty()) {
    std::memmove(target + (kept.begin - targetBegin), target + (kept.begin - heldBegin),
                 kept.size() * sizeof(double));
  }
  scan.numbers.resize(targetEnd - targetBegin);
  auto outgoingAt = [&](std::uint64_t at) {
    return outgoing.data() +
           (at < targetBegin ? at - heldBegin : leading.size() + (at - trailing.begin));
  };

  std::vector<MPI_Request> requests;
  std::uint64_t peerHeldBegin = 0;
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 27;
  for (int peer = 0; peer < ranks; ++peer) {
    const std::uint64_t peerHeldEnd = peerHeldBegin + field(peer, kNumbers);
    if (peer != rank) {
      const IndexRange peerRows = partitionRange(rowCount, static_cast<std::size_t>(ranks),
                                                 static_cast<std::size_t>(peer));
      const IndexRange leaving = overlap(heldBegin, heldEnd, peerRows.begin * rowLength,
                                         peerRows.end * rowLength);
      for (std::uint64_t at = leaving.begin; at < leaving.end; at += kPiece) {
        requests.emplace_back();
        MPI_Isend(outgoingAt(at), static_cast<int>(std::min(kPiece, leaving.end - at)),
                  MPI_DOUBLE, peer, kTagRows, channel.comm(), &requests.back());
      }
      const IndexRange coming = overlap(peerHeldBegin, peerHeldEnd, targetBegin, targetEnd);
      for (std::uint64_t at = coming.begin; at < coming.end; at += kPiece) {
        requests.emplace_back();
        MPI_Irecv(target + (at - targetBegin), static_cast<int>(std::min(kPiece, coming.end - at)),
                  MPI_DOUBLE, peer, kTagRows, channel.comm(), &requests.back());
      }
    }
    peerHeldBegin = peerHeldEnd;
  }
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
  share.rows.reset(rowLength);
  share.rows.appendRows(std::move(scan.numbers), myRows.size());

  // The end-of-file row repeats the file's last number.
  int lastHolder = -1;
  for (int r = 0; r < ranks; ++r) {
    if (field(r, kNumbers) > 0) lastHolder = r;
  }
  share.lastValue = 0.0;
  if (lastHolder >= 0) {
    if (rank == lastHolder) share.lastValue = lastHeld;
    MPI_Bcast(&share.lastValue, 1, MPI_DOUBLE, lastHolder, channel.comm());
  }
  return {};
}

}  // namespace mixfit::mpi
