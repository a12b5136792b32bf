/*
 * Turns four environment variables into one RunSettings, and throws a MixfitError with the usage
 * status for a value it can't accept, quoting the variable and its text. Reading and applying are
 * separate steps: readRunSettings only fills the struct, and applyRunSettings then passes on the
 * choice of row loops.
 */
#include "app/run_settings.hpp"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "model/mixfit_error.hpp"
#include "parallel/processor_count.hpp"

namespace mixfit {
namespace {

constexpr std::size_t kMaxThreads = 1024;

// Digits only, no sign, no blanks: a setting that is not plainly a whole number is refused
// rather than guessed at. Values beyond `largest` are out of range.
std::optional<std::size_t> wholeNumber(const char* text, std::size_t largest) {
  // A variable that is set but empty reaches this point and is refused; only an absent one counts
  // as unset.
  if (*text == '\0') return std::nullopt;
  std::size_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(*text - '0');
    // Tests before multiplying, so that `value` can't wrap around. With `largest` 1024, "1025"
    // fails at its last digit, as 102 > (1024 - 5) / 10 = 101, while "1024" passes with 102
    // against 102. `largest` must be at least 9, or the subtraction itself could wrap.
    if (value > (largest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// `unset` is returned without a range check, so it may lie outside the range: the iteration limit
// uses 0 for "no limit", which a user can't set because `smallest` is 1.
std::size_t readSetting(const char* name, std::size_t smallest, std::size_t largest,
                        const std::string& range, std::size_t unset) {
  const char* text = std::getenv(name);
  if (text == nullptr) return unset;
  const std::optional<std::size_t> value = wholeNumber(text, largest);
  if (!value || *value < smallest) {
    throw MixfitError(std::string(name) + " must be a whole number " + range + ", not \"" + text +
                          "\"",
                      kExitUsageError);
  }
  return *value;
}

std::optional<RowLoopSet> readRowLoops() {
  const char* text = std::getenv("MIXFIT_ROW_LOOPS");
  if (text == nullptr) return std::nullopt;
  const std::optional<RowLoopSet> set = rowLoopSetNamed(text);
  if (!set) {
    throw MixfitError(std::string("MIXFIT_ROW_LOOPS must be baseline or avx2, not \"") + text +
                          "\"",
                      kExitUsageError);
  }
  // A known name is not enough: the set must also be one this processor can run, so
  // applyRunSettings needs no check of its own.
  if (!rowLoopSetAvailable(*set)) {
    throw MixfitError(std::string("MIXFIT_ROW_LOOPS is \"") + text +
                          "\", but this processor lacks that instruction set",
                      kExitUsageError);
  }
  return set;
}

}  // namespace

RunSettings readRunSettings() {
  RunSettings settings;
  const char* threads = std::getenv("MIXFIT_THREADS");
  settings.threadCount =
      threads != nullptr ? readSetting("MIXFIT_THREADS", 1, kMaxThreads, "from 1 to 1024", 1)
                         : availableProcessorCount();
  // Matters for the processor count, which has passed no range check; a value from MIXFIT_THREADS
  // is already at most 1024.
  if (settings.threadCount > kMaxThreads) settings.threadCount = kMaxThreads;
  settings.maxIterations = readSetting("MIXFIT_MAX_ITERATIONS", 1,
                                       std::numeric_limits<std::size_t>::max(), "of at least 1", 0);
  settings.rowLoops = readRowLoops();
  if (const char* sums = std::getenv("MIXFIT_SUMS"); sums != nullptr) {
    const std::string order = sums;
    if (order == "blocked") {
      settings.sumOrder = SumOrder::blocked;
    } else if (order != "ordered") {
      throw MixfitError("MIXFIT_SUMS must be \"ordered\" or \"blocked\", not \"" + order + "\"",
                        kExitUsageError);
    }
  }
  return settings;
}

void applyRunSettings(const RunSettings& settings) {
  if (settings.rowLoops) chooseRowLoops(*settings.rowLoops);
}

}  // namespace mixfit
