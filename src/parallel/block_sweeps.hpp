#pragma once
// Rows cut into blocks, worked on by two kinds of task at once:
//   - block tasks, independent per block (the densities and posteriors of its rows, their
//     squared distances), each run once on any worker, in any order;
//   - sweeps, each a set of running sums that must advance in row order on one thread: a
//     sweeper visits every block in increasing order on one worker.
// A sweep reads what the block tasks write, or the block tasks overwrite what the sweeps read;
// the order at each block says which. Sweeps and tasks of different blocks overlap, so the
// sums advance while the rows ahead of them are still being prepared.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "parallel/thread_pool.hpp"

namespace mixfit {

enum class BlockOrder {
  tasksFirst,   // a sweep reaches block b only after b's task has run
  sweepsFirst,  // b's task runs only after every sweep has passed b
};

// One block task: the block's index and the worker running it.
using BlockTask = std::function<void(std::size_t block, std::size_t worker)>;
// One step of sweeper `sweeper` over blocks [blockBegin, blockEnd), called with increasing
// ranges that together cover every block once.
using SweepStep = std::function<void(std::size_t sweeper, std::size_t blockBegin, std::size_t blockEnd)>;

class BlockSweeps {
public:
  // For up to `maxBlocks` blocks and `maxSweepers` sweepers.
  BlockSweeps(std::size_t maxBlocks, std::size_t maxSweepers);
  BlockSweeps(const BlockSweeps&) = delete;
  BlockSweeps& operator=(const BlockSweeps&) = delete;
  ~BlockSweeps();

  // Runs on workers 0 .. workerCount - 1 of `pool` (1 <= workerCount <= pool.size(),
  // 0 < sweeperCount <= workerCount; the other workers of the pool return at once): sweeper s
  // on worker s; the block tasks (none when `task` is empty) on the workers without a sweep,
  // and on sweepers whenever they would otherwise wait. Returns when every task and every sweep
  // has ended. Neither a task nor a step may throw or call the pool.
  void run(ThreadPool& pool, std::size_t workerCount, std::size_t blockCount, BlockOrder order,
           std::size_t sweeperCount, const BlockTask& task, const SweepStep& step);

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mixfit
