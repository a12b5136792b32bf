#pragma once
// Whole running sums dealt to the workers that advance them. A sum is never split: it goes to
// one worker, which adds its terms in row order.

#include <cstddef>
#include <vector>

namespace mixfit {

// `count` consecutive sums of one group, starting at sum `first` of the group.
struct SumChunk {
  std::size_t group = 0;
  std::size_t first = 0;
  std::size_t count = 0;
};

// Sums come in `groupCount` groups of `sumsPerGroup` (the sums of a group share one operand per
// row, so a worker loads it once for all of them). Each group is cut into chunks of at most
// `maxChunk` sums, of nearly equal size, and the chunks, in group order, into at most
// `maxWorkers` contiguous runs of nearly equal length: entry w lists the chunks of worker w.
// Every sum lies in exactly one chunk. Fewer entries than maxWorkers when there are fewer chunks.
std::vector<std::vector<SumChunk>> partitionSums(std::size_t groupCount, std::size_t sumsPerGroup,
                                                 std::size_t maxChunk, std::size_t maxWorkers);

}  // namespace mixfit
