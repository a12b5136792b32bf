#!/usr/bin/env bash
# Inputs of extreme size and shape against the release build, under time and memory limits.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/check-extremes build/release/src/mixfit
