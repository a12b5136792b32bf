#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace mixfit::mpi {

// The ranks of one run and the messages between them. Every transfer of doubles is cut into
// messages of at most kMessageDoubles values, so that counts never exceed the int of MPI, however
// large a rank's share is. Every call here is collective or paired, and none can fail on its own:
// MPI's default handler ends the whole job on a transport fault, so no rank is left waiting.
class RankChannel {
public:
  explicit RankChannel(MPI_Comm comm);

  int rank() const noexcept { return rank_; }
  int size() const noexcept { return size_; }
  bool isFirst() const noexcept { return rank_ == 0; }
  bool isLast() const noexcept { return rank_ == size_ - 1; }
  MPI_Comm comm() const noexcept { return comm_; }

  // Point to point, in pieces; a count of 0 sends nothing and receives nothing.
  void sendDoubles(int to, const double* values, std::size_t count, int tag) const;
  void receiveDoubles(int from, double* values, std::size_t count, int tag) const;

  // `values` of `count` doubles from rank `root` to every rank.
  void broadcastDoubles(double* values, std::size_t count, int root) const;
  void broadcastBytes(void* bytes, std::size_t count, int root) const;
  void broadcastString(std::string& text, int root) const;

  // One running sum set passed along the ranks in order: rank r receives `carry` from r - 1,
  // calls continueSums(carry), which continues every sum with the rank's own terms in row
  // order, and sends the result to r + 1; the last rank's totals are then broadcast, so that
  // every rank ends with exactly the sums that one process forms over all rows.
  template <typename ContinueSums>
  void chainSums(double* carry, std::size_t count, int tag, ContinueSums&& continueSums) const {
    if (rank_ > 0) receiveDoubles(rank_ - 1, carry, count, tag);
    continueSums(carry);
    if (rank_ + 1 < size_) sendDoubles(rank_ + 1, carry, count, tag);
    broadcastDoubles(carry, count, size_ - 1);
  }

  // Every rank's `value`, in rank order, on every rank.
  void allGather(const std::uint64_t* values, std::size_t countPerRank,
                 std::uint64_t* gathered) const;

private:
  MPI_Comm comm_;
  int rank_ = 0;
  int size_ = 1;
};

// Message tags of the stages, so that a stray message can never be taken by another stage.
enum : int {
  kTagRows = 11,
  kTagOverallMean = 21,
  kTagSpread = 22,
  kTagMeanRound = 31,
  kTagVarianceRound = 32,
  kTagModelRound = 33,
  kTagTestRows = 41,
  kTagTestPosteriors = 42,
};

}  // namespace mixfit::mpi
