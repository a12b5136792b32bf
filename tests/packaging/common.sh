# Shared by the packaging checks: a scratch folder removed on exit, and the usage block.
set -euo pipefail
scratch="$(mktemp -d "${TMPDIR:-/tmp}/mixfit-check.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

write_usage_block() {
  printf '%s\n' "No input data file." \
    "command format is: mixfit inputFileName testFileName clusterCount" \
    "    the inputFileName is required" "    the testFileName is required" \
    "    the clusterCount is required" "" >"$1"
}
