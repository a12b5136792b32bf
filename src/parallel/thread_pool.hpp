#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace mixfit {

// A fixed set of worker threads, started once per run, that run one task at a time on all of
// them. Every parallel stage of a run (reading, EM, scoring, writing) goes through one pool, so
// that no thread is created per iteration or per block.
//
// A pool of size 1 starts no thread at all: run() calls the task on the caller's thread, which is
// exactly the sequential path. Between tasks the workers spin for a short while (the passes of
// one EM iteration follow one another within microseconds), then sleep until the next task.
class ThreadPool {
public:
  // The work, in nanoseconds of one thread, that pays for one more worker (waking it, waiting
  // for it, sharing the data with it), and the least number of such shares for which a task is
  // split at all: below about a millisecond the fixed costs of a parallel pass (the workers'
  // wake-up, the first and the last block of rows) outweigh the gain. Measured on the EM passes
  // of this machine, with other work running beside them.
  static constexpr double kDefaultWorkPerWorker = 200000.0;
  static constexpr double kLeastShares = 5.0;

  // Starts threadCount - 1 workers; the caller of run() is worker 0. threadCount 0 counts as 1.
  // `workPerWorker` sets what workersFor takes as the least work worth a worker (0: any work
  // takes every worker, as the tests of the parallel paths want on small inputs).
  explicit ThreadPool(std::size_t threadCount, double workPerWorker = kDefaultWorkPerWorker);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // The number of workers, the calling thread included.
  std::size_t size() const noexcept { return size_; }

  // How many workers a task of `work` nanoseconds (on one thread) pays for: between 1 and
  // size(). A stage that gets 1 runs its one-thread path.
  std::size_t workersFor(double work) const noexcept {
    if (size_ == 1) return 1;
    if (workPerWorker_ <= 0.0) return size_;
    const double affordable = work / workPerWorker_;
    if (affordable < kLeastShares) return 1;
    return affordable < static_cast<double>(size_) ? static_cast<std::size_t>(affordable) : size_;
  }

  // Runs task(worker) once for every worker = 0 .. size() - 1, worker 0 on the calling thread,
  // and returns when every call has returned. When calls throw, the first exception caught is
  // rethrown here after all calls have ended. Not reentrant: a task must not call run().
  void run(const std::function<void(std::size_t worker)>& task);

  // The same for a task that only its first `workers` calls do work in (the others return at
  // once): with one worker it runs on the calling thread alone, without waking the pool, so that
  // a pass too small to share costs what it costs on a pool of one thread.
  void run(std::size_t workers, const std::function<void(std::size_t worker)>& task) {
    if (workers <= 1) {
      task(0);
      return;
    }
    run(task);
  }

private:
  struct Shared;
  std::size_t size_;
  double workPerWorker_;
  std::unique_ptr<Shared> shared_;
};

// One contiguous range [begin, end) of a partition.
struct IndexRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const noexcept { return end - begin; }
  bool empty() const noexcept { return begin == end; }
};

// Part `part` of `count` items cut into `parts` contiguous ranges of nearly equal size, in index
// order: the first count % parts ranges hold one item more.
inline IndexRange partitionRange(std::size_t count, std::size_t parts, std::size_t part) noexcept {
  const std::size_t base = count / parts;
  const std::size_t extra = count % parts;
  const std::size_t begin = part * base + (part < extra ? part : extra);
  return {begin, begin + base + (part < extra ? 1 : 0)};
}

}  // namespace mixfit
