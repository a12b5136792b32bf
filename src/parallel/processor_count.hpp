#pragma once

#include <cstddef>

namespace mixfit {

// The number of processors this process may run on: the processors of its affinity mask, fewer
// when a CPU quota of its control group (cgroup v2 cpu.max, or v1 cfs_quota_us / cfs_period_us)
// allows less than that, rounded up. Always at least 1; never throws.
std::size_t availableProcessorCount();

}  // namespace mixfit
