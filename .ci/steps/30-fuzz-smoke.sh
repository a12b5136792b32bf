#!/usr/bin/env bash
# Every fuzz target built from scratch with clang, its seeds and regression cases replayed, then
# fuzzed briefly (15 seconds each).
set -euo pipefail
cd "$(dirname "$0")/../.."
rm -rf build/fuzz-smoke
fuzz/run-fuzzers --build-dir build/fuzz-smoke 15
