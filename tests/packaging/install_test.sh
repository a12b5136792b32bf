# Installs the build into a scratch prefix and checks the tree: the program, mixfit-plot, both
# man pages, the documents and the bundled example, each the same bytes as in the source tree.
# Runs the installed program, and the installed mixfit-plot when matplotlib is there.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
cmake="$1" build="$2" source="$3"
prefix="$scratch/prefix"

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }
# Each installed file and the source file it must equal.
installed=(
  bin/mixfit-plot tools/plot-clusters
  share/man/man1/mixfit.1 docs/mixfit.1
  share/man/man1/mixfit-plot.1 docs/mixfit-plot.1
  share/doc/mixfit/LICENSE LICENSE
  share/doc/mixfit/examples/train.txt examples/train.txt
  share/doc/mixfit/examples/test.txt examples/test.txt
  share/doc/mixfit/examples/test.txt.out examples/test.txt.out
  share/doc/mixfit/examples/README examples/README
)
# The README with the picture it links (docs/example-clusters.png), at the same relative place.
[ -f "$source/README.md" ] && installed+=(share/doc/mixfit/README.md README.md
  share/doc/mixfit/docs/example-clusters.png docs/example-clusters.png)
[ -f "$prefix/bin/mixfit" ] || fail "bin/mixfit is not installed"
for ((i = 0; i < ${#installed[@]}; i += 2)); do
  path="${installed[i]}" origin="${installed[i + 1]}"
  [ -f "$prefix/$path" ] || fail "$path is not installed"
  cmp -s "$source/$origin" "$prefix/$path" || fail "the installed $path differs from $origin"
  echo "installed: $path ($origin)"
done
for program in mixfit mixfit-plot; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done

write_usage_block "$scratch/usage.expected"
status=0
(cd "$scratch" && "$prefix/bin/mixfit" >"$scratch/usage.out" 2>"$scratch/usage.err") ||
  status=$?
[ "$status" -eq 0 ] || fail "the installed mixfit exits $status without arguments"
cmp -s "$scratch/usage.expected" "$scratch/usage.out" ||
  { cat "$scratch/usage.out"; fail "the installed mixfit does not print the usage block"; }
[ ! -s "$scratch/usage.err" ] || fail "the installed mixfit writes to standard error"
echo "the installed mixfit prints the usage block and exits 0"

# The installed example as the man page tells it: the inputs copied to a folder of one's own.
mkdir "$scratch/run"
cp "$prefix/share/doc/mixfit/examples/train.txt" "$prefix/share/doc/mixfit/examples/test.txt" \
  "$scratch/run/"
(cd "$scratch/run" && "$prefix/bin/mixfit" train.txt test.txt 3 >"$scratch/run.log" 2>&1) ||
  { cat "$scratch/run.log"; fail "the installed mixfit fails on the installed example"; }
cmp -s "$prefix/share/doc/mixfit/examples/test.txt.out" "$scratch/run/test.txt.out" ||
  fail "the installed mixfit does not write the installed example's test.txt.out"
echo "the installed mixfit writes the installed example's result"

if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  (cd "$scratch/run" && "$prefix/bin/mixfit-plot" test.txt.out >"$scratch/plot.log" 2>&1) ||
    { cat "$scratch/plot.log"; fail "the installed mixfit-plot fails on the example's result"; }
  [ ! -s "$scratch/plot.log" ] || { cat "$scratch/plot.log"; fail "mixfit-plot prints something"; }
  [ -s "$scratch/run/test.txt.out.svg" ] && [ -s "$scratch/run/test.txt.out.png" ] ||
    fail "the installed mixfit-plot writes no test.txt.out.svg and .png"
  echo "the installed mixfit-plot draws the example's result"
else
  echo "not run: the installed mixfit-plot (matplotlib is missing: python3-matplotlib)"
fi
