#!/usr/bin/env bash
# Builds the Debian package from build/release (already built by the test workflow) and checks
# it with tools/check-package: control fields, contents, the packed program and mixfit-plot run
# on the packed example, lintian.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 600 tools/check-package build/release
