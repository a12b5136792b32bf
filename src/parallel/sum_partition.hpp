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
// row, and the groups share the others). The sums of each group are cut into the same stretches
// of at most `maxChunk` sums: as few as possible when every chunk (a group's stretch) can have a
// worker of its own, else at least one stretch per worker. The chunks, stretch by stretch and
// within a stretch group by group, are dealt to at most `maxWorkers` workers in contiguous runs
// of nearly equal length (with one stretch per worker, each worker gets one stretch of every
// group). Entry w lists the chunks of worker w; every sum lies in exactly one chunk.
std::vector<std::vector<SumChunk>> partitionSums(std::size_t groupCount, std::size_t sumsPerGroup,
                                                 std::size_t maxChunk, std::size_t maxWorkers);

// Whole stretches to each worker: each group holds `mainSums` sums and one trailing sum (which
// rides with the last stretch and does not count towards `maxChunk`). The main sums are cut
// into stretches of nearly equal length, at most `maxChunk` each and at least one per worker
// while there are sums enough; each of at most `maxWorkers` workers takes a run of consecutive
// stretches, each of them for every group (chunks stretch by stretch, group by group).
std::vector<std::vector<SumChunk>> partitionStretches(std::size_t groupCount, std::size_t mainSums,
                                                      std::size_t maxChunk, std::size_t maxWorkers);

}  // namespace mixfit
