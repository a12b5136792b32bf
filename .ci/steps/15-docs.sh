#!/usr/bin/env bash
# The command lines of the README and docs/*.md, as written there, in a clean clone of the
# committed tree: the first set-up line (install, build, the example), then every marked shell,
# Python and R block but the MPI ones (60-mpi.sh runs those). None may fail, and none may leave
# a tracked file changed or an untracked file outside build/. HOME is a scratch folder, so that
# what the blocks install for the user (the Python module in ~/.local) goes there and the Python
# blocks import that installed copy, never the build tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
clone="$(mktemp -d "${TMPDIR:-/tmp}/mixfit-docs.XXXXXX")"
trap 'rm -rf "$clone"' EXIT
git clone -q . "$clone/mixfit"
mkdir "$clone/home"
export HOME="$clone/home"
cd "$clone/mixfit"
bash -c "set -o pipefail; $(tools/doc-commands --kind setup README.md | sed -n 2p)"
for kind in sh python3 R; do
  tools/run-doc-commands "$kind"
done
/usr/bin/python3 -c 'import mixfit, os, sys; sys.exit(0 if mixfit.__file__.startswith(os.path.expanduser("~/.local/")) else "mixfit imported from " + mixfit.__file__)'
changed="$(git status --porcelain --untracked-files=all | grep -v ' build/' || true)"
[ -z "$changed" ] || { echo "the documented commands changed the tree:"; echo "$changed"; exit 1; }
echo "the documented command lines work as written"
