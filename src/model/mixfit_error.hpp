#pragma once

#include <stdexcept>
#include <string>

namespace mixfit {

// Exit statuses of the program.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitDataError = 1;   // unreadable or malformed data, failed fit, failed write
inline constexpr int kExitUsageError = 2;  // wrong arguments

// The one error type of the program. It is raised where a fault is found, carries the complete
// message line (without the "Error: " prefix) and the exit status, and is turned into output in
// one place, the driver.
class MixfitError : public std::runtime_error {
public:
  MixfitError(const std::string& message, int exitStatus)
      : std::runtime_error(message), exitStatus_(exitStatus) {}

  int exitStatus() const noexcept { return exitStatus_; }

private:
  int exitStatus_;
};

}  // namespace mixfit
