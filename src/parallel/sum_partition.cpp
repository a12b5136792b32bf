#include "parallel/sum_partition.hpp"

#include <algorithm>

#include "parallel/thread_pool.hpp"

namespace mixfit {
namespace {

// Chunks of every group for stretches [first, last) of `stretches` over `sums` sums, the
// trailing sum (when `trailing`) with the last stretch.
void appendStretches(std::vector<SumChunk>& chunks, std::size_t groupCount, std::size_t sums,
                     std::size_t stretches, std::size_t first, std::size_t last, bool trailing) {
  for (std::size_t part = first; part < last; ++part) {
    const IndexRange range = partitionRange(sums, stretches, part);
    const std::size_t count = range.size() + (trailing && part + 1 == stretches ? 1 : 0);
    for (std::size_t g = 0; g < groupCount; ++g) chunks.push_back({g, range.begin, count});
  }
}

}  // namespace

std::vector<std::vector<SumChunk>> partitionSums(std::size_t groupCount, std::size_t sumsPerGroup,
                                                 std::size_t maxChunk, std::size_t maxWorkers) {
  std::vector<SumChunk> chunks;
  if (maxChunk == 0) maxChunk = 1;
  if (maxWorkers == 0) maxWorkers = 1;
  // Chunks as large as allowed when every chunk gets a worker of its own; else at least one
  // stretch of sums per worker, every group's chunk of a stretch on the same worker, so that a
  // worker loads each operand of a row once for all groups.
  std::size_t stretches = (sumsPerGroup + maxChunk - 1) / maxChunk;
  if (groupCount * stretches > maxWorkers) {
    stretches = std::max(stretches, std::min(maxWorkers, sumsPerGroup));
  }
  appendStretches(chunks, groupCount, sumsPerGroup, stretches, 0, stretches, false);
  const std::size_t workers = chunks.size() < maxWorkers ? chunks.size() : maxWorkers;
  std::vector<std::vector<SumChunk>> byWorker(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    const IndexRange range = partitionRange(chunks.size(), workers, w);
    byWorker[w].assign(chunks.begin() + static_cast<long>(range.begin),
                       chunks.begin() + static_cast<long>(range.end));
  }
  return byWorker;
}

std::vector<std::vector<SumChunk>> partitionStretches(std::size_t groupCount, std::size_t mainSums,
                                                      std::size_t maxChunk,
                                                      std::size_t maxWorkers) {
  if (maxChunk == 0) maxChunk = 1;
  const std::size_t stretches =
      std::max({std::size_t{1}, std::min(maxWorkers, mainSums), (mainSums + maxChunk - 1) / maxChunk});
  const std::size_t workers = std::min(std::max<std::size_t>(maxWorkers, 1), stretches);
  std::vector<std::vector<SumChunk>> byWorker(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    const IndexRange mine = partitionRange(stretches, workers, w);
    appendStretches(byWorker[w], groupCount, mainSums, stretches, mine.begin, mine.end, true);
  }
  return byWorker;
}

}  // namespace mixfit
