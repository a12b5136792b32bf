#include "parallel/sum_partition.hpp"

#include "parallel/thread_pool.hpp"

namespace mixfit {

std::vector<std::vector<SumChunk>> partitionSums(std::size_t groupCount, std::size_t sumsPerGroup,
                                                 std::size_t maxChunk, std::size_t maxWorkers) {
  std::vector<SumChunk> chunks;
  if (maxChunk == 0) maxChunk = 1;
  const std::size_t chunksPerGroup = (sumsPerGroup + maxChunk - 1) / maxChunk;
  for (std::size_t g = 0; g < groupCount; ++g) {
    for (std::size_t part = 0; part < chunksPerGroup; ++part) {
      const IndexRange range = partitionRange(sumsPerGroup, chunksPerGroup, part);
      chunks.push_back({g, range.begin, range.size()});
    }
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
