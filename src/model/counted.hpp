#pragma once
// "1 value", "2 values": a count with its noun in the number that the count calls for, for
// messages whose counts may be 1.

#include <cstddef>
#include <string>

namespace mixfit {

inline std::string counted(std::size_t count, const char* singular, const char* plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

}  // namespace mixfit
