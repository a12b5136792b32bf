#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "mpi/rank_channel.hpp"

namespace mixfit::mpi {

// What stops a run, as one rank found it. Faults are ordered by `position`: for a fault in a
// data file its byte offset there (the one a sequential reader would meet first), for any other
// fault the order of the stage that found it. Among equal positions the lowest rank's wins.
struct RunFault {
  enum class Kind : std::uint8_t {
    none,
    message,     // one line "Error: <message>", then exit with `status`
    unreadable,  // the data file could not be read: the readers' read message, `status` 1
    reported,    // the same, with the read message already printed by rank 0's reader
  };
  static constexpr std::uint64_t kNowhere = std::numeric_limits<std::uint64_t>::max();

  Kind kind = Kind::none;
  int status = 0;
  std::string message;
  std::uint64_t position = kNowhere;
  // For `unreadable`: the errno of the call that failed, and whether it was a read of a file that
  // opened (or the open itself).
  int systemError = 0;
  bool opened = true;

  bool found() const noexcept { return kind != Kind::none; }

  static RunFault error(std::string message, int status, std::uint64_t position = 0) {
    return {Kind::message, status, std::move(message), position};
  }
};

// Collective: every rank passes its own first fault (or none) and every rank gets the winning
// one, the first in file order. So all ranks stop, or go on, together.
RunFault agreeOnFault(const RankChannel& channel, const RunFault& own);

}  // namespace mixfit::mpi
