#pragma once
// Waiting on a value that another worker is about to publish. The waits inside one EM pass are
// short (a block of rows), so a worker spins with the processor's pause hint instead of sleeping.

#include <atomic>
#include <cstdint>
#include <thread>

namespace mixfit {

// Tells the processor that this thread is spinning (frees the core's resources for its sibling
// and avoids the memory-order flush on loop exit); nothing on other processors.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One turn of a wait loop: the pause hint, and now and then the processor given up, so that a
// worker whose progress is awaited gets to run when there are more workers than processors.
class SpinTurns {
public:
  void operator()() noexcept {
    if (++turns_ % 64 == 0) {
      std::this_thread::yield();
    } else {
      cpuRelax();
    }
  }

private:
  unsigned turns_ = 0;
};

// Waits until `value` holds at least `wanted` (acquire, so whatever was written before the
// matching release store is visible).
inline void spinUntilAtLeast(const std::atomic<std::uint64_t>& value, std::uint64_t wanted) noexcept {
  SpinTurns turn;
  while (value.load(std::memory_order_acquire) < wanted) turn();
}

}  // namespace mixfit
