/*
 * Picks one winning fault with two minimum reductions, first over the positions and then over the
 * ranks that hold the smallest one, and broadcasts its fields from that rank.
 */
#include "mpi/run_fault.hpp"

namespace mixfit::mpi {

RunFault agreeOnFault(const RankChannel& channel, const RunFault& own) {
  std::uint64_t position = own.found() ? own.position : RunFault::kNowhere;
  // A fault without a position ranks just below kNowhere, so it loses to placed faults but is not
  // taken for no fault.
  if (own.found() && position == RunFault::kNowhere) position = RunFault::kNowhere - 1;
  std::uint64_t first = 0;
  MPI_Allreduce(&position, &first, 1, MPI_UINT64_T, MPI_MIN, channel.comm());
  if (first == RunFault::kNowhere) return {};
  // Ranks that do not hold the minimum offer size(), which is above every real rank.
  int candidate = position == first ? channel.rank() : channel.size();
  int owner = 0;
  MPI_Allreduce(&candidate, &owner, 1, MPI_INT, MPI_MIN, channel.comm());

  RunFault winner = own;
  int header[4] = {static_cast<int>(own.kind), own.status, own.systemError, own.opened ? 1 : 0};
  MPI_Bcast(header, 4, MPI_INT, owner, channel.comm());
  winner.kind = static_cast<RunFault::Kind>(header[0]);
  winner.status = header[1];
  winner.systemError = header[2];
  winner.opened = header[3] != 0;
  winner.position = first;
  channel.broadcastString(winner.message, owner);
  return winner;
}

}  // namespace mixfit::mpi
