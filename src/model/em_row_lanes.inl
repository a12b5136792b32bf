// Four-lane vectors of doubles for the row loops of one instruction set: included after the
// including file defines MIXFIT_ROW_LOOPS_NAMESPACE (and MIXFIT_ROW_LOOPS_TARGET, the target
// attribute of its functions).
#pragma once

#ifndef MIXFIT_ROW_LOOPS_TARGET
#define MIXFIT_ROW_LOOPS_TARGET
#endif

namespace mixfit::MIXFIT_ROW_LOOPS_NAMESPACE {
namespace {

// Four components side by side. Each lane is an independent sum of its own component.
typedef double Lanes __attribute__((vector_size(32)));
typedef double UnalignedLanes __attribute__((vector_size(32), aligned(8), may_alias));

MIXFIT_ROW_LOOPS_TARGET
inline Lanes broadcast(double value) noexcept { return Lanes{value, value, value, value}; }
MIXFIT_ROW_LOOPS_TARGET
inline Lanes load(const double* p) noexcept { return *reinterpret_cast<const UnalignedLanes*>(p); }
MIXFIT_ROW_LOOPS_TARGET
inline void store(double* p, Lanes v) noexcept { *reinterpret_cast<UnalignedLanes*>(p) = v; }

}  // namespace
}  // namespace mixfit::MIXFIT_ROW_LOOPS_NAMESPACE
