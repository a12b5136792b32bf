#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer, UndefinedBehaviorSanitizer and the library
# assertions, leak checking on, from a fresh build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
rm -rf build/asan
cmake --workflow --preset asan
