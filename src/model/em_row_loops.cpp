/*
 * Keeps one process-wide choice of instruction set, first made by a processor check and
 * replaceable through chooseRowLoops; both table getters read it afresh on each call.
 */
#include <atomic>

#include "model/em_row_loops.hpp"
#include "model/policy_row_loops.hpp"

namespace mixfit {
namespace {

RowLoopSet widestAvailable() noexcept {
  return rowLoopSetAvailable(RowLoopSet::avx2) ? RowLoopSet::avx2 : RowLoopSet::baseline;
}

// Set once, before the passes run; read by every pass.
std::atomic<RowLoopSet>& chosenSet() noexcept {
  // Function-local, so the processor check runs at the first access, even one made during static
  // initialisation.
  static std::atomic<RowLoopSet> set{widestAvailable()};
  return set;
}

}  // namespace

bool rowLoopSetAvailable(RowLoopSet set) noexcept {
  switch (set) {
    case RowLoopSet::baseline:
      return true;
    case RowLoopSet::avx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

// The match is exact and case-sensitive: "AVX2" gives nullopt.
std::optional<RowLoopSet> rowLoopSetNamed(std::string_view name) noexcept {
  if (name == "baseline") return RowLoopSet::baseline;
  if (name == "avx2") return RowLoopSet::avx2;
  return std::nullopt;
}

// Relaxed order suffices because the enum value is all that is passed; no other data is published
// with it.
void chooseRowLoops(RowLoopSet set) noexcept { chosenSet().store(set, std::memory_order_relaxed); }

RowLoopSet chosenRowLoopSet() noexcept { return chosenSet().load(std::memory_order_relaxed); }

// A table reference taken earlier keeps its old set after a later chooseRowLoops.
const RowLoopTable& chosenRowLoops(std::size_t k) noexcept {
  return chosenRowLoopSet() == RowLoopSet::avx2 ? avx2::rowLoopsFor(k) : baseline::rowLoopsFor(k);
}

const PolicyRowLoops& chosenPolicyRowLoops() noexcept {
  return chosenRowLoopSet() == RowLoopSet::avx2 ? avx2::policyRowLoops()
                                                : baseline::policyRowLoops();
}

}  // namespace mixfit
