#include "parallel/sum_partition.hpp"

#include <algorithm>

#include "parallel/thread_pool.hpp"

namespace mixfit {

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
  for (std::size_t part = 0; part < stretches; ++part) {
    const IndexRange range = partitionRange(sumsPerGroup, stretches, part);
    for (std::size_t g = 0; g < groupCount; ++g) chunks.push_back({g, range.begin, range.size()});
  }
  const std::size_t workers = chunks.size() < maxWorkers ? chunks.size() : maxWorkers;
  std::vector<std::vector<SumChunk>> byWorker(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    const IndexRange range = partitionRange(chunks.size(), workers, w);
    byWorker[w].assign(chunks.begin() + static_cast<long>(range.begin),
                       chunks.begin() + static_cast<long>(range.end));
  }
  return byWorker;
}

}  // namespace mixfit
