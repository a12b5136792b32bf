/*
 * Cuts every transfer of doubles or bytes into pieces whose counts fit MPI's int, and sends the
 * pieces one after another. Both sides work out the cuts from the count they are given, so the
 * ranks of a transfer must pass the same count. A string travels as its length and then its bytes.
 */
#include "mpi/rank_channel.hpp"

#include <algorithm>
#include <climits>
#include <vector>

namespace mixfit::mpi {
namespace {

// 2^27 doubles (1 GiB) per message keeps every count far below INT_MAX.
constexpr std::size_t kMessageDoubles = std::size_t{1} << 27;
constexpr std::size_t kMessageBytes = std::size_t{1} << 30;

}  // namespace

RankChannel::RankChannel(MPI_Comm comm) : comm_(comm) {
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &size_);
}

void RankChannel::sendDoubles(int to, const double* values, std::size_t count, int tag) const {
  for (std::size_t done = 0; done < count; done += kMessageDoubles) {
    // A count of 2^27 + 5 goes out as one message of 2^27 values and one of 5.
    const int piece = static_cast<int>(std::min(kMessageDoubles, count - done));
    MPI_Send(values + done, piece, MPI_DOUBLE, to, tag, comm_);
  }
}

void RankChannel::receiveDoubles(int from, double* values, std::size_t count, int tag) const {
  for (std::size_t done = 0; done < count; done += kMessageDoubles) {
    const int piece = static_cast<int>(std::min(kMessageDoubles, count - done));
    // MPI keeps messages of one sender, tag and communicator in order, so the pieces land at the
    // offsets they were sent from.
    MPI_Recv(values + done, piece, MPI_DOUBLE, from, tag, comm_, MPI_STATUS_IGNORE);
  }
}

void RankChannel::broadcastDoubles(double* values, std::size_t count, int root) const {
  for (std::size_t done = 0; done < count; done += kMessageDoubles) {
    const int piece = static_cast<int>(std::min(kMessageDoubles, count - done));
    MPI_Bcast(values + done, piece, MPI_DOUBLE, root, comm_);
  }
}

void RankChannel::broadcastBytes(void* bytes, std::size_t count, int root) const {
  auto* data = static_cast<char*>(bytes);
  for (std::size_t done = 0; done < count; done += kMessageBytes) {
    const int piece = static_cast<int>(std::min(kMessageBytes, count - done));
    MPI_Bcast(data + done, piece, MPI_BYTE, root, comm_);
  }
}

void RankChannel::broadcastString(std::string& text, int root) const {
  std::uint64_t length = text.size();
  MPI_Bcast(&length, 1, MPI_UINT64_T, root, comm_);
  // The other ranks need the length before they can make room; on the root this resize changes
  // nothing.
  text.resize(static_cast<std::size_t>(length));
  broadcastBytes(text.data(), text.size(), root);
}

void RankChannel::allGather(const std::uint64_t* values, std::size_t countPerRank,
                            std::uint64_t* gathered) const {
  // This count is not cut into pieces, so countPerRank must fit an int; `gathered` needs room for
  // size() times as many values.
  MPI_Allgather(values, static_cast<int>(countPerRank), MPI_UINT64_T, gathered,
                static_cast<int>(countPerRank), MPI_UINT64_T, comm_);
}

}  // namespace mixfit::mpi
