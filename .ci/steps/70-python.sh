#!/usr/bin/env bash
# The Python module from the clean checkout: its build (build/python, preset python, which the
# second set-up line has made; configured and built here when it is missing), installed into a
# scratch prefix, and the pytest suite run against the installed copy (not the build tree), with
# the built program to compare with. Then the python3-mixfit package is built and checked by
# lintian, beside the program's package.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/mixfit-python.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

build="$root/build/python"
[ -f "$build/CMakeCache.txt" ] || cmake --preset python
cmake --build --preset python
cmake --install "$build" --prefix "$scratch/prefix" | tee "$scratch/install.log"

# A prefix of no interpreter's: Debian's python3 imports from P/lib/python3.X/dist-packages there,
# and the install says that PYTHONPATH must name it.
site="$scratch/prefix/lib/$(/usr/bin/python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')/dist-packages"
[ -f "$site/mixfit/__init__.py" ] || { echo "70-python: nothing installed in $site" >&2; exit 1; }
grep -q "export PYTHONPATH=$site" "$scratch/install.log" ||
  { echo "70-python: the install did not say to set PYTHONPATH" >&2; exit 1; }
# From a folder of its own, so that nothing of the checkout or the build is importable.
cd "$scratch"
PYTHONPATH="$site" /usr/bin/python3 -c \
  'import mixfit, sys; sys.exit(0 if mixfit.__file__.startswith(sys.argv[1]) else 1)' "$site"
PYTHONPATH="$site" MIXFIT_PROGRAM="$scratch/prefix/bin/mixfit" MIXFIT_SOURCE_DIR="$root" \
  timeout 900 /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/python/tests"
# scikit-learn's own GaussianMixture tests against mixfit.GaussianMixture, as a table (the
# suite above asserts it; this lists every test, those left out and why).
if /usr/bin/python3 -c 'import sklearn' 2>/dev/null; then
  PYTHONPATH="$site" timeout 300 /usr/bin/python3 "$root/tools/sklearn-mixture-suite"
fi

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb="$(ls "$scratch"/packages/python3-mixfit_*.deb)"
dpkg-deb --field "$deb" Depends | grep -q python3-numpy ||
  { echo "70-python: python3-mixfit does not depend on python3-numpy" >&2; exit 1; }
status=0
lintian --fail-on error "$deb" >"$scratch/lintian.out" 2>&1 || status=$?
grep -v 'running with root privileges' "$scratch/lintian.out" || true
[ "$status" -eq 0 ] || { echo "70-python: lintian reports errors on $deb" >&2; exit 1; }
echo "70-python: the installed module passes its suite; python3-mixfit is lintian-clean"
