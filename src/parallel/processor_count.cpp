#include "parallel/processor_count.hpp"

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace mixfit {
namespace {

std::size_t affinityCount() {
  // A mask large enough for any machine this runs on; sched_getaffinity fails with EINVAL only
  // when the kernel's mask is larger.
  for (std::size_t processors = 1024; processors <= (1u << 20); processors *= 8) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    CPU_FREE(set);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// The processors a quota of `quota` microseconds per `period` allows, rounded up; 0 when there
// is no quota.
std::size_t quotaProcessors(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

// The cgroup (v2, else v1 cpu controller) this process belongs to, from /proc/self/cgroup.
std::string cgroupPath(bool v2) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-ID:controller-list:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (v2 && line.compare(0, first, "0") == 0 && controllers.empty()) return path;
    if (!v2) {
      std::size_t at = 0;
      while (at <= controllers.size()) {
        std::size_t end = controllers.find(',', at);
        if (end == std::string::npos) end = controllers.size();
        if (controllers.compare(at, end - at, "cpu") == 0) return path;
        at = end + 1;
      }
    }
  }
  return "";
}

// The smallest quota on the way from the process's cgroup up to the root of `mount`: a parent's
// limit holds for its children too.
std::size_t v2Quota() {
  const std::string own = cgroupPath(true);
  std::size_t limit = 0;
  std::string path = own;
  for (;;) {
    std::ifstream in("/sys/fs/cgroup" + path + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (in >> quota >> period && quota != "max") {
      const std::size_t processors = quotaProcessors(std::atoll(quota.c_str()), period);
      if (processors > 0 && (limit == 0 || processors < limit)) limit = processors;
    }
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return limit;
}

std::size_t v1Quota() {
  for (const std::string& root : {std::string("/sys/fs/cgroup/cpu,cpuacct"),
                                  std::string("/sys/fs/cgroup/cpu")}) {
    for (const std::string& path : {cgroupPath(false), std::string()}) {
      std::ifstream quotaFile(root + path + "/cpu.cfs_quota_us");
      std::ifstream periodFile(root + path + "/cpu.cfs_period_us");
      long long quota = 0, period = 0;
      if (quotaFile >> quota && periodFile >> period) return quotaProcessors(quota, period);
    }
  }
  return 0;
}

}  // namespace

std::size_t availableProcessorCount() {
  std::size_t count = 1;
  try {
    count = affinityCount();
    std::size_t quota = v2Quota();
    if (quota == 0) quota = v1Quota();
    if (quota > 0 && quota < count) count = quota;
  } catch (...) {
    // Reading the control files allocates; a failure there leaves the affinity count.
  }
  return count > 0 ? count : 1;
}

}  // namespace mixfit
