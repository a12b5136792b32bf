#!/usr/bin/env bash
# The whole test suite built with ThreadSanitizer, from a fresh build folder: every stage that
# runs on the thread pool, at several thread counts, without a data race.
set -euo pipefail
cd "$(dirname "$0")/../.."
rm -rf build/tsan
cmake --workflow --preset tsan
