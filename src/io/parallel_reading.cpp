#include "io/parallel_reading.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "io/chunk_scanner.hpp"
#include "io/data_files.hpp"
#include "io/text_scanner.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Runs scan(part) for every part on the pool's workers, each worker taking parts in turn.
template <typename Scan>
void forEachPart(ThreadPool& pool, std::size_t parts, const Scan& scan) {
  pool.run([&](std::size_t worker) {
    for (std::size_t part = worker; part < parts; part += pool.size()) scan(part);
  });
}

[[noreturn]] void failAtLine(const std::string& fileName, std::uint64_t line,
                             const std::string& problem) {
  throw MixfitError(fileName + ":" + std::to_string(line) + ": " + problem, kExitDataError);
}

}  // namespace

bool readTrainingRowsInParallel(int descriptor, const std::string& fileName, ThreadPool& pool,
                                RowTable& trainRows, std::int32_t& dimension, std::size_t parts,
                                std::uint64_t minimumBytes) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < minimumBytes || size == 0) return false;
  if (parts == 0) parts = pool.size();
  if (parts > size) parts = static_cast<std::size_t>(size);

  std::vector<Range> ranges(parts);
  for (std::size_t part = 0; part < parts; ++part) {
    ranges[part] = {size / parts * part + std::min<std::uint64_t>(part, size % parts), 0};
  }
  for (std::size_t part = 0; part < parts; ++part) {
    ranges[part].end = part + 1 < parts ? ranges[part + 1].begin : size;
  }
  // A file that grows while it is read ends somewhere else than the sequential reader would see.
  auto grew = [&] {
    char byte;
    return ::pread(descriptor, &byte, 1, static_cast<off_t>(size)) > 0;
  };

  // The usual file first: one number per token. Its tokens are counted (fast), the table is
  // sized by them, and the numbers are converted into place; any surprise (a bad token, a token
  // of several numbers, too few rows) leaves the table and goes the exact way below.
  {
    std::vector<ChunkScan> tokens(parts);
    forEachPart(pool, parts, [&](std::size_t part) {
      tokens[part] = countTokens(descriptor, ranges[part].begin, ranges[part].end);
    });
    for (const ChunkScan& scan : tokens) {
      if (scan.endedEarly) return false;
    }
    std::uint64_t spaces = 0;
    for (const ChunkScan& scan : tokens) {
      spaces += scan.spacesBeforeLineFeed;
      if (scan.firstLineFeed != kNoOffset) break;
    }
    const std::uint64_t rowLength = spaces + 1;
    std::vector<std::uint64_t> firstNumber(parts);
    std::uint64_t total = 0;
    bool unreadable = false;
    for (std::size_t part = 0; part < parts; ++part) {
      firstNumber[part] = total;
      total += tokens[part].numberCount;
      unreadable |= tokens[part].fault != ChunkFault::none;
    }
    if (!unreadable &&
        rowLength <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) &&
        total % rowLength == 0 && total / rowLength >= 2) {
      DoubleBuffer values;
      const auto valueCount = static_cast<std::size_t>(total + rowLength);
      values.resizeForOverwrite(valueCount);
      std::vector<ChunkScan> stored(parts);
      forEachPart(pool, parts, [&](std::size_t part) {
        stored[part] = scanChunk(descriptor, ranges[part].begin, ranges[part].end,
                                 ChunkPass::store, values.data() + firstNumber[part],
                                 tokens[part].numberCount);
      });
      bool filled = true;
      for (std::size_t part = 0; part < parts; ++part) {
        if (stored[part].endedEarly) return false;
        filled &= stored[part].fault == ChunkFault::none && !stored[part].outgrewRoom &&
                  stored[part].numberCount == tokens[part].numberCount;
      }
      if (filled) {
        if (grew()) return false;
        const double last = values[static_cast<std::size_t>(total - 1)];
        for (std::uint64_t i = 0; i < rowLength; ++i) {
          values[static_cast<std::size_t>(total + i)] = last;
        }
        dimension = static_cast<std::int32_t>(rowLength);
        if (trainRows.empty()) trainRows.reset(static_cast<std::size_t>(rowLength));
        trainRows.appendRows(std::move(values), static_cast<std::size_t>(total / rowLength + 1));
        return true;
      }
    }
  }

  // First pass: counts, line feeds, the first line's spaces, and grammar faults.
  std::vector<ChunkScan> counted(parts);
  forEachPart(pool, parts, [&](std::size_t part) {
    counted[part] = scanChunk(descriptor, ranges[part].begin, ranges[part].end, ChunkPass::count);
  });
  for (const ChunkScan& scan : counted) {
    if (scan.endedEarly) return false;
  }
  if (grew()) return false;

  std::uint64_t spaces = 0;
  for (const ChunkScan& scan : counted) {
    spaces += scan.spacesBeforeLineFeed;
    if (scan.firstLineFeed != kNoOffset) break;
  }
  const std::uint64_t rowLength = spaces + 1;
  const bool rowLengthTooLarge =
      rowLength > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  std::vector<std::uint64_t> firstLine(parts), firstNumber(parts);
  std::uint64_t total = 0;
  for (std::size_t part = 0, line = 1; part < parts; ++part) {
    firstLine[part] = line;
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
      if (scan.fault == ChunkFault::unreadable) throw InputUnreadable{};
      const std::uint64_t line = firstLine[part] + scan.faultLineFeeds;
      if (line > 1 && rowLengthTooLarge) break;
      failAtLine(fileName, line, scan.faultProblem);
    }
    if (rowLengthTooLarge) failAtLine(fileName, 1, "the first line holds too many spaces");
  };
  // Converting passes that keep nothing over the first `upTo` ranges: the faults that counting
  // cannot see (numbers too large for a double) before a fault that it saw.
  auto checkRanges = [&](std::size_t upTo) {
    std::vector<ChunkScan> checked(upTo);
    forEachPart(pool, upTo, [&](std::size_t part) {
      checked[part] = scanChunk(descriptor, ranges[part].begin, ranges[part].end, ChunkPass::check);
    });
    reportFirstFault(checked);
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
      failAtLine(fileName, firstLine[part] + located.locatedLineFeeds,
                 "the last row holds " + std::to_string(filled) + " of " +
                     std::to_string(rowLength) + " values");
    }
    requireTwoTrainingRows(fileName, static_cast<std::size_t>(rowsRead));
  }

  // Second pass: every range converts straight into its place in the one table.
  // Not zeroed first: every value is written by the pass below, and the workers, each writing
  // its own part, are the first to touch the table's pages, so that they are mapped in parallel.
  DoubleBuffer values;
  const auto valueCount = static_cast<std::size_t>(total + rowLength);
  values.resizeForOverwrite(valueCount);
  std::vector<ChunkScan> stored(parts);
  forEachPart(pool, parts, [&](std::size_t part) {
    stored[part] = scanChunk(descriptor, ranges[part].begin, ranges[part].end, ChunkPass::store,
                             values.data() + firstNumber[part], counted[part].numberCount);
  });
  for (std::size_t part = 0; part < parts; ++part) {
    if (stored[part].endedEarly || stored[part].outgrewRoom ||
        (stored[part].fault == ChunkFault::none &&
         stored[part].numberCount != counted[part].numberCount)) {
      return false;
    }
  }
  if (grew()) return false;
  reportFirstFault(stored);

  // The end-of-file row: copies of the last number.
  const double last = values[static_cast<std::size_t>(total - 1)];
  for (std::uint64_t i = 0; i < rowLength; ++i) values[static_cast<std::size_t>(total + i)] = last;
  dimension = static_cast<std::int32_t>(rowLength);
  if (trainRows.empty()) trainRows.reset(static_cast<std::size_t>(rowLength));
  trainRows.appendRows(std::move(values), static_cast<std::size_t>(rowsRead + 1));
  return true;
}

}  // namespace mixfit
