// The entry of mixfit-mpi: the run of mixfit (app/run.hpp) spread over the ranks of an MPI job
// (mpi/rank_processes.hpp). The output, the exit status and the result file are those of
// mixfit, byte for byte, for any number of ranks; rank 0 alone prints, and every rank ends with
// its status.

#include <mpi.h>

#include "app/run.hpp"
#include "mpi/rank_channel.hpp"
#include "mpi/rank_processes.hpp"

int main(int argc, char** argv) {
  mixfit::prepareProcess();
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int status = 0;
  {
    const mixfit::mpi::RankChannel channel(MPI_COMM_WORLD);
    mixfit::mpi::RankProcesses ranks(channel);
    status = mixfit::runProgram(ranks, argc, argv);
    // Every rank leaves with rank 0's status, once rank 0's messages are out.
    MPI_Bcast(&status, 1, MPI_INT, 0, channel.comm());
  }
  MPI_Finalize();
  return status;
}
