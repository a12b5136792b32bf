#!/usr/bin/env bash
# mixfit-mpi: configures with MPI in a build folder of its own, builds the two programs and the
# MPI suite, and runs it (mixfit-mpi against mixfit under mpirun, 1 to 7 ranks).
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="$(nproc)"
cmake -S . -B build/ci-mpi -DCMAKE_BUILD_TYPE=Release -DMIXFIT_BUILD_TESTS=ON \
  -DMIXFIT_BUILD_MPI=ON -DMIXFIT_WARNINGS_AS_ERRORS=ON
cmake --build build/ci-mpi -j"$jobs" --target mixfit mixfit-mpi mixfit_mpi_tests
(cd build/ci-mpi && ctest -L mpi -j"$jobs" --output-on-failure)
