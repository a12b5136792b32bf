#!/usr/bin/env bash
# The command lines of the README and docs/*.md, as written there, in this checkout (CI's clean
# clone, whose build/ the set-up lines have just filled; that they work from nothing at all is
# what 10-fresh-root.sh shows): the first set-up line (install, build, the example; a no-op when
# it has run), then every marked shell, Python and R block but the MPI ones (60-mpi.sh runs
# those). None may fail, and none may change a tracked file or leave an untracked file outside
# build/. HOME is a scratch folder, so that what the blocks install for the user (the Python
# module in ~/.local) goes there and the Python blocks import that installed copy, never the
# build tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
home="$(mktemp -d "${TMPDIR:-/tmp}/mixfit-docs-home.XXXXXX")"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
tree_state() { git status --porcelain --untracked-files=all | grep -v ' build/' || true; }
before="$(tree_state)"
bash -c "set -o pipefail; $(tools/doc-commands --kind setup README.md | sed -n 2p)"
for kind in sh python3 R; do
  tools/run-doc-commands "$kind"
done
/usr/bin/python3 -c 'import mixfit, os, sys; sys.exit(0 if mixfit.__file__.startswith(os.path.expanduser("~/.local/")) else "mixfit imported from " + mixfit.__file__)'
after="$(tree_state)"
[ "$before" = "$after" ] || { echo "the documented commands changed the tree:"; diff <(echo "$before") <(echo "$after"); exit 1; }
echo "the documented command lines work as written"
