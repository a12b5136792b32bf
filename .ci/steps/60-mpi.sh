#!/usr/bin/env bash
# mixfit-mpi: the lines of docs/mpi.md as written there: install Open MPI if missing, configure
# with MPI in a build folder of its own, build on every processor, run the example under mpirun
# and the MPI suite (mixfit-mpi against mixfit and under faults) with its tests side by side.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/run-doc-commands mpi docs/mpi.md
