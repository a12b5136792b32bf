#include "parallel/block_sweeps.hpp"

#include <algorithm>

#include "parallel/spin_wait.hpp"

namespace mixfit {
namespace {

// A counter on a cache line of its own, so that the sweepers' progress does not slow the
// claims of the block tasks.
struct alignas(64) PaddedCounter {
  std::atomic<std::uint64_t> value{0};
};

}  // namespace

struct BlockSweeps::State {
  // done[b] holds the number of the run in which block b's task ended; comparing with the
  // current run's number needs no reset between runs.
  std::vector<std::atomic<std::uint64_t>> done;
  std::vector<PaddedCounter> progress;  // blocks each sweeper has passed, in this run
  PaddedCounter nextBlock;              // the next block whose task nobody has claimed
  std::uint64_t runNumber = 0;

  State(std::size_t maxBlocks, std::size_t maxSweepers) : done(maxBlocks), progress(maxSweepers) {}
};

BlockSweeps::BlockSweeps(std::size_t maxBlocks, std::size_t maxSweepers)
    : state_(std::make_unique<State>(maxBlocks, std::max<std::size_t>(maxSweepers, 1))) {}

BlockSweeps::~BlockSweeps() = default;

void BlockSweeps::run(ThreadPool& pool, std::size_t workerCount, std::size_t blockCount,
                      BlockOrder order, std::size_t sweeperCount, const BlockTask& task,
                      const SweepStep& step) {
  State& state = *state_;
  const std::uint64_t runNumber = ++state.runNumber;
  state.nextBlock.value.store(0, std::memory_order_relaxed);
  for (std::size_t s = 0; s < sweeperCount; ++s) {
    state.progress[s].value.store(0, std::memory_order_relaxed);
  }
  const bool withTasks = static_cast<bool>(task);

  // Claims the next unclaimed block and runs its task; false when every block is claimed.
  // With the sweeps first, the task waits until every sweeper has passed the block.
  auto runOneTask = [&](std::size_t worker) {
    if (state.nextBlock.value.load(std::memory_order_relaxed) >= blockCount) return false;
    const std::uint64_t block = state.nextBlock.value.fetch_add(1, std::memory_order_relaxed);
    if (block >= blockCount) return false;
    if (order == BlockOrder::sweepsFirst) {
      for (std::size_t s = 0; s < sweeperCount; ++s) spinUntilAtLeast(state.progress[s].value, block + 1);
    }
    task(static_cast<std::size_t>(block), worker);
    state.done[block].store(runNumber, std::memory_order_release);
    return true;
  };
  auto isDone = [&](std::size_t block) {
    return state.done[block].load(std::memory_order_acquire) == runNumber;
  };

  auto sweep = [&](std::size_t sweeper) {
    std::size_t block = 0;
    while (block < blockCount) {
      std::size_t end = block + 1;
      if (order == BlockOrder::tasksFirst && withTasks) {
        // Wait for the block's task, doing unclaimed tasks meanwhile so that the sweep never
        // waits on a task that no worker has started.
        SpinTurns turn;
        while (!isDone(block)) {
          if (!runOneTask(sweeper)) turn();
        }
        while (end < blockCount && isDone(end)) ++end;
      } else {
        end = blockCount;  // nothing to wait for: one step over every block
        if (order == BlockOrder::sweepsFirst && withTasks) end = block + 1;
      }
      step(sweeper, block, end);
      block = end;
      state.progress[sweeper].value.store(block, std::memory_order_release);
    }
  };

  pool.run(workerCount, [&](std::size_t worker) {
    if (worker >= workerCount) return;
    if (worker < sweeperCount) sweep(worker);
    if (withTasks) {
      while (runOneTask(worker)) {
      }
    }
  });
}

}  // namespace mixfit
