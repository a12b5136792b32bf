#include "parallel/thread_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "parallel/spin_wait.hpp"

namespace mixfit {
namespace {

// How long a worker (or the caller waiting for the workers) spins before it sleeps. The passes of
// one EM iteration follow one another within microseconds, so a worker that spins a little
// catches the next task without a system call; between the stages of a run it sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(100);

// Spins until `value` differs from `old` or the spin time is up, then sleeps on it.
void waitForChange(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned spins = 0; value.load(std::memory_order_acquire) == old; ++spins) {
    cpuRelax();
    if (spins % 256 == 255 && std::chrono::steady_clock::now() - start > kSpinTime) {
      while (value.load(std::memory_order_acquire) == old) value.wait(old, std::memory_order_acquire);
      return;
    }
  }
}

}  // namespace

struct ThreadPool::Shared {
  // Raised by run() once `task` is set: every worker runs the task once per generation.
  std::atomic<std::uint32_t> generation{0};
  // Workers other than the caller still running the current task.
  std::atomic<std::uint32_t> running{0};
  std::atomic<bool> stopping{false};
  const std::function<void(std::size_t)>* task = nullptr;
  std::mutex errorMutex;
  std::exception_ptr firstError;
  std::vector<std::thread> workers;

  void record(std::exception_ptr error) {
    std::lock_guard lock(errorMutex);
    if (!firstError) firstError = error;
  }

  void work(std::size_t worker) {
    std::uint32_t seen = 0;
    for (;;) {
      waitForChange(generation, seen);
      seen = generation.load(std::memory_order_acquire);
      if (stopping.load(std::memory_order_acquire)) return;
      try {
        (*task)(worker);
      } catch (...) {
        record(std::current_exception());
      }
      if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) running.notify_one();
    }
  }
};

ThreadPool::ThreadPool(std::size_t threadCount, double workPerWorker)
    : size_(threadCount == 0 ? 1 : threadCount),
      workPerWorker_(workPerWorker),
      shared_(std::make_unique<Shared>()) {
  shared_->workers.reserve(size_ - 1);
  // The signals that end a run are left to the thread that created the pool: its handlers
  // (the result file's clean-up among them) can then hold them back for a moment. Workers
  // start with them blocked, as they inherit this thread's mask.
  sigset_t endingSignals, previous;
  sigemptyset(&endingSignals);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&endingSignals, signalNumber);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &endingSignals, &previous) == 0;
  for (std::size_t worker = 1; worker < size_; ++worker) {
    shared_->workers.emplace_back([shared = shared_.get(), worker] { shared->work(worker); });
  }
  if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ThreadPool::~ThreadPool() {
  if (shared_->workers.empty()) return;
  shared_->stopping.store(true, std::memory_order_release);
  shared_->generation.fetch_add(1, std::memory_order_acq_rel);
  shared_->generation.notify_all();
  for (std::thread& worker : shared_->workers) worker.join();
}

void ThreadPool::run(const std::function<void(std::size_t worker)>& task) {
  if (size_ == 1) {
    task(0);
    return;
  }
  Shared& shared = *shared_;
  shared.task = &task;
  shared.firstError = nullptr;
  shared.running.store(static_cast<std::uint32_t>(size_ - 1), std::memory_order_relaxed);
  // The release publishes the task and the counter to every worker that sees the generation.
  shared.generation.fetch_add(1, std::memory_order_acq_rel);
  shared.generation.notify_all();
  try {
    task(0);
  } catch (...) {
    shared.record(std::current_exception());
  }
  for (std::uint32_t left; (left = shared.running.load(std::memory_order_acquire)) != 0;) {
    waitForChange(shared.running, left);
  }
  shared.task = nullptr;
  if (shared.firstError) std::rethrow_exception(shared.firstError);
}

}  // namespace mixfit
