#include "parallel/thread_pool.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mixfit {

struct ThreadPool::Shared {
  std::mutex mutex;
  std::condition_variable taskReady;
  std::condition_variable taskDone;
  const std::function<void(std::size_t)>* task = nullptr;
  std::size_t generation = 0;
  std::size_t running = 0;
  bool stopping = false;
  std::exception_ptr firstError;
  std::vector<std::jthread> workers;

  void record(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    if (!firstError) firstError = error;
  }

  void work(std::size_t worker) {
    std::size_t seen = 0;
    for (;;) {
      const std::function<void(std::size_t)>* current;
      {
        std::unique_lock lock(mutex);
        taskReady.wait(lock, [&] { return stopping || generation != seen; });
        if (stopping) return;
        seen = generation;
        current = task;
      }
      try {
        (*current)(worker);
      } catch (...) {
        record(std::current_exception());
      }
      std::lock_guard lock(mutex);
      if (--running == 0) taskDone.notify_one();
    }
  }
};

ThreadPool::ThreadPool(std::size_t threadCount)
    : size_(threadCount == 0 ? 1 : threadCount), shared_(std::make_unique<Shared>()) {
  shared_->workers.reserve(size_ - 1);
  for (std::size_t worker = 1; worker < size_; ++worker) {
    shared_->workers.emplace_back([shared = shared_.get(), worker] { shared->work(worker); });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->taskReady.notify_all();
  shared_->workers.clear();  // joins
}

void ThreadPool::run(const std::function<void(std::size_t worker)>& task) {
  if (size_ == 1) {
    task(0);
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->task = &task;
    shared_->running = size_ - 1;
    shared_->firstError = nullptr;
    ++shared_->generation;
  }
  shared_->taskReady.notify_all();
  try {
    task(0);
  } catch (...) {
    shared_->record(std::current_exception());
  }
  std::exception_ptr error;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->taskDone.wait(lock, [&] { return shared_->running == 0; });
    error = shared_->firstError;
    shared_->task = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace mixfit
