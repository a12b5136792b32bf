#!/usr/bin/env bash
# The README's two set-up lines on a machine that has nothing: a new minimal Debian 12 root, the
# first as root and the second as a user with sudo (tools/fresh-root-setup). Its base root is
# cached between runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
tools/fresh-root-setup
echo "10-fresh-root: $((SECONDS - start)) s on $(nproc) processors"
