#!/usr/bin/env bash
# Builds the benchmarks and runs them once on tiny sizes: checks that each one starts and that
# the naive comparison code still agrees with the program. No timing is judged here.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash bench/run --smoke
