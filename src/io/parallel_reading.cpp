#include "io/parallel_reading.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "io/chunk_scanner.hpp"
#include "io/data_files.hpp"
#include "io/text_scanner.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

[[noreturn]] void failAtLine(const std::string& fileName, std::uint64_t line,
                             const std::string& problem) {
  throw MixfitError(fileName + ":" + std::to_string(line) + ": " + problem, kExitDataError);
}

// Whether the store scans gave exactly the numbers counted (a fault of the file aside, when
// `faultsAllowed`), in ranges that held all their bytes.
bool storedAsCounted(const std::vector<ChunkScan>& stored, const std::vector<ChunkScan>& counted,
                     bool faultsAllowed) {
  for (std::size_t part = 0; part < stored.size(); ++part) {
    const ChunkScan& scan = stored[part];
    if (scan.endedEarly || scan.outgrewRoom) return false;
    if (scan.fault != ChunkFault::none ? !faultsAllowed
                                       : scan.numberCount != counted[part].numberCount) {
      return false;
    }
  }
  return true;
}

// The end-of-file row, copies of the last number, after the `total` numbers of `values`; then
// the rows into the table.
void keepRows(DoubleBuffer&& values, std::uint64_t total, std::uint64_t rowLength,
              RowTable& trainRows, std::int32_t& dimension) {
  const double last = values[static_cast<std::size_t>(total - 1)];
  for (std::uint64_t i = 0; i < rowLength; ++i) values[static_cast<std::size_t>(total + i)] = last;
  dimension = static_cast<std::int32_t>(rowLength);
  if (trainRows.empty()) trainRows.reset(static_cast<std::size_t>(rowLength));
  trainRows.appendRows(std::move(values), static_cast<std::size_t>(total / rowLength + 1));
}

}  // namespace

std::vector<ByteRange> cutBytes(std::uint64_t begin, std::uint64_t end, std::size_t parts) {
  std::vector<ByteRange> ranges(parts);
  for (std::size_t part = 0; part < parts; ++part) {
    const IndexRange cut = partitionRange(end - begin, parts, part);
    ranges[part] = {begin + cut.begin, begin + cut.end};
  }
  return ranges;
}

namespace {

// Runs scan(part) for every part on the pool's workers, each worker taking parts in turn.
template <typename Scan>
void forEachPart(ThreadPool& pool, std::size_t parts, const Scan& scan) {
  pool.run([&](std::size_t worker) {
    for (std::size_t part = worker; part < parts; part += pool.size()) scan(part);
  });
}

}  // namespace

std::vector<ChunkScan> scanRanges(int descriptor, const std::vector<ByteRange>& ranges,
                                  ThreadPool& pool, ChunkPass pass) {
  std::vector<ChunkScan> scans(ranges.size());
  forEachPart(pool, ranges.size(), [&](std::size_t part) {
    scans[part] = scanChunk(descriptor, ranges[part].begin, ranges[part].end, pass);
  });
  return scans;
}

std::vector<ChunkScan> storeRanges(int descriptor, const std::vector<ByteRange>& ranges,
                                   const std::vector<ChunkScan>& counted, ThreadPool& pool,
                                   DoubleBuffer& values, std::uint64_t extra) {
  std::vector<std::uint64_t> firstNumber(ranges.size());
  std::uint64_t total = 0;
  for (std::size_t part = 0; part < ranges.size(); ++part) {
    firstNumber[part] = total;
    total += counted[part].numberCount;
  }
  values.resizeForOverwrite(static_cast<std::size_t>(total + extra));
  std::vector<ChunkScan> stored(ranges.size());
  forEachPart(pool, ranges.size(), [&](std::size_t part) {
    stored[part] = scanChunk(descriptor, ranges[part].begin, ranges[part].end, ChunkPass::store,
                             values.data() + firstNumber[part], counted[part].numberCount);
  });
  return stored;
}

PlacedNumbers placeNumbers(
    int descriptor, const std::vector<ByteRange>& ranges, ThreadPool& pool, DoubleBuffer& values,
    const std::function<std::optional<std::uint64_t>(std::uint64_t count)>& roomAfter) {
  PlacedNumbers placed;
  std::vector<ChunkScan> tokens(ranges.size());
  forEachPart(pool, ranges.size(), [&](std::size_t part) {
    tokens[part] = countTokens(descriptor, ranges[part].begin, ranges[part].end);
  });
  bool unreadable = false;
  for (const ChunkScan& scan : tokens) {
    placed.endedEarly |= scan.endedEarly;
    unreadable |= scan.fault != ChunkFault::none;
    placed.numbers += scan.numberCount;
    placed.lineFeeds += scan.lineFeeds;
  }
  if (placed.endedEarly || unreadable) return placed;
  const std::optional<std::uint64_t> room = roomAfter(placed.numbers);
  if (!room) return placed;
  const std::vector<ChunkScan> stored = storeRanges(descriptor, ranges, tokens, pool, values, *room);
  for (const ChunkScan& scan : stored) placed.endedEarly |= scan.endedEarly;
  placed.placed = !placed.endedEarly && storedAsCounted(stored, tokens, false);
  return placed;
}

bool readTrainingRowsInParallel(int descriptor, const std::string& fileName, ThreadPool& pool,
                                RowTable& trainRows, std::int32_t& dimension, FirstLine& firstLine,
                                std::size_t parts, std::uint64_t minimumBytes) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < minimumBytes || size == 0) return false;
  if (parts == 0) parts = pool.size();
  if (parts > size) parts = static_cast<std::size_t>(size);

  firstLine = readFirstLine(descriptor);
  const std::uint64_t rowLength = firstLine.rowLength();
  const std::vector<ByteRange> ranges = cutBytes(0, size, parts);
  // A file that grows while it is read ends somewhere else than the sequential reader would see.
  auto grew = [&] {
    char byte;
    return ::pread(descriptor, &byte, 1, static_cast<off_t>(size)) > 0;
  };

  // The usual file first: one number per token, whole rows, at least two of them; any surprise
  // leaves the table and goes the exact way below.
  {
    DoubleBuffer values;
    const PlacedNumbers placed = placeNumbers(
        descriptor, ranges, pool, values, [&](std::uint64_t total) -> std::optional<std::uint64_t> {
          if (rowLength <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) &&
              total % rowLength == 0 && total / rowLength >= 2) {
            return rowLength;
          }
          return std::nullopt;
        });
    if (placed.endedEarly) return false;
    if (placed.placed) {
      if (grew()) return false;
      keepRows(std::move(values), placed.numbers, rowLength, trainRows, dimension);
      return true;
    }
  }

  // First pass: counts, line feeds and grammar faults.
  const std::vector<ChunkScan> counted = scanRanges(descriptor, ranges, pool, ChunkPass::count);
  for (const ChunkScan& scan : counted) {
    if (scan.endedEarly) return false;
  }
  if (grew()) return false;

  const bool rowLengthTooLarge =
      rowLength > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  std::vector<std::uint64_t> lineOfPart(parts), firstNumber(parts);
  std::uint64_t total = 0;
  for (std::size_t part = 0, line = 1; part < parts; ++part) {
    lineOfPart[part] = line;
    firstNumber[part] = total;
    line += counted[part].lineFeeds;
    total += counted[part].numberCount;
  }

  // The first fault in file order, as the sequential reader meets it: a bad token of the first
  // line comes before the check of the row length, any other after it.
  auto reportFirstFault = [&](const std::vector<ChunkScan>& scans) {
    for (std::size_t part = 0; part < scans.size(); ++part) {
      const ChunkScan& scan = scans[part];
      if (scan.fault == ChunkFault::none) continue;
      if (scan.fault == ChunkFault::unreadable) {
        throw InputUnreadable{scan.faultOffset, scan.faultError};
      }
      const std::uint64_t line = lineOfPart[part] + scan.faultLineFeeds;
      if (line > 1 && rowLengthTooLarge) break;
      failAtLine(fileName, line, scan.faultProblem);
    }
    if (rowLengthTooLarge) failAtLine(fileName, 1, "the first line holds too many spaces");
  };
  // Converting passes that keep nothing over the first `upTo` ranges: the faults that counting
  // cannot see (numbers too large for a double) before a fault that it saw.
  auto checkRanges = [&](std::size_t upTo) {
    const std::vector<ByteRange> before(ranges.begin(),
                                        ranges.begin() + static_cast<std::ptrdiff_t>(upTo));
    reportFirstFault(scanRanges(descriptor, before, pool, ChunkPass::check));
  };

  for (std::size_t part = 0; part < parts; ++part) {
    if (counted[part].fault != ChunkFault::none) {
      checkRanges(part + 1);
      reportFirstFault(counted);
    }
  }
  // Too long a row length is reported after the first line's faults, too large numbers too.
  if (rowLengthTooLarge) checkRanges(parts);

  const std::uint64_t filled = total % rowLength;
  const std::uint64_t rowsRead = total / rowLength;
  if (filled != 0 || rowsRead < 2) {
    // The file is rejected; a number too large for a double would be reported first.
    checkRanges(parts);
    if (filled != 0) {
      // The line of the last row's first number.
      const std::uint64_t index = total - filled;
      std::size_t part = parts - 1;
      while (firstNumber[part] > index || counted[part].numberCount == 0) --part;
      const ChunkScan located = locateNumber(descriptor, ranges[part].begin, ranges[part].end,
                                             index - firstNumber[part]);
      failAtLine(fileName, lineOfPart[part] + located.locatedLineFeeds,
                 "the last row holds " + std::to_string(filled) + " of " +
                     std::to_string(rowLength) + " values");
    }
    requireTwoTrainingRows(fileName, static_cast<std::size_t>(rowsRead));
  }

  // Second pass: every range converts straight into its place in the one table.
  DoubleBuffer values;
  const std::vector<ChunkScan> stored =
      storeRanges(descriptor, ranges, counted, pool, values, rowLength);
  if (!storedAsCounted(stored, counted, true) || grew()) return false;
  reportFirstFault(stored);
  keepRows(std::move(values), total, rowLength, trainRows, dimension);
  return true;
}

}  // namespace mixfit
