// The cost of handing on the running sums between ranks, measured with plain MPI calls in the
// pattern of one round of the fit: a ping-pong between ranks 0 and 1 (half the round trip is
// the latency of one hand-on), and over all ranks the chain 0 -> 1 -> ... -> P-1 followed by the
// broadcast of the totals from the last rank. Messages of 1 double and of the two rounds' sizes
// for 8 coordinates and 3 components in both orders (37 and 74 doubles). Run under mpirun with
// the transport to measure, e.g. `mpirun --mca btl tcp,self -np 2 mixfit-rank-latency`.
//
// Prints one line per message size: size, one-way latency (us), chain + broadcast per round (us).

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWarmUp = 200;
constexpr int kRepeats = 5000;

double pingPong(int rank, std::vector<double>& message) {
  const int count = static_cast<int>(message.size());
  double best = 1e30;
  for (int trial = 0; trial < 3; ++trial) {
    MPI_Barrier(MPI_COMM_WORLD);
    double start = 0.0;
    for (int i = 0; i < kWarmUp + kRepeats; ++i) {
      if (i == kWarmUp) start = MPI_Wtime();
      if (rank == 0) {
        MPI_Send(message.data(), count, MPI_DOUBLE, 1, 1, MPI_COMM_WORLD);
        MPI_Recv(message.data(), count, MPI_DOUBLE, 1, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      } else if (rank == 1) {
        MPI_Recv(message.data(), count, MPI_DOUBLE, 0, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Send(message.data(), count, MPI_DOUBLE, 0, 1, MPI_COMM_WORLD);
      }
    }
    best = std::min(best, (MPI_Wtime() - start) / kRepeats / 2.0);
  }
  return best;
}

double chainAndBroadcast(int rank, int size, std::vector<double>& message) {
  const int count = static_cast<int>(message.size());
  double best = 1e30;
  for (int trial = 0; trial < 3; ++trial) {
    MPI_Barrier(MPI_COMM_WORLD);
    double start = 0.0;
    for (int i = 0; i < kWarmUp + kRepeats; ++i) {
      if (i == kWarmUp) start = MPI_Wtime();
      if (rank > 0) {
        MPI_Recv(message.data(), count, MPI_DOUBLE, rank - 1, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      }
      message[0] += 1.0;
      if (rank + 1 < size) MPI_Send(message.data(), count, MPI_DOUBLE, rank + 1, 2, MPI_COMM_WORLD);
      MPI_Bcast(message.data(), count, MPI_DOUBLE, size - 1, MPI_COMM_WORLD);
    }
    double elapsed = (MPI_Wtime() - start) / kRepeats;
    MPI_Allreduce(MPI_IN_PLACE, &elapsed, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    best = std::min(best, elapsed);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (rank == 0) std::printf("%8s %14s %26s\n", "doubles", "one-way (us)", "chain + broadcast (us)");
  for (const int count : {1, 37, 74}) {
    std::vector<double> message(static_cast<std::size_t>(count), 0.0);
    const double oneWay = size >= 2 ? pingPong(rank, message) : 0.0;
    const double round = chainAndBroadcast(rank, size, message);
    if (rank == 0) std::printf("%8d %14.2f %26.2f\n", count, oneWay * 1e6, round * 1e6);
  }
  MPI_Finalize();
  return 0;
}
