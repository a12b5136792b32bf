# Installs the build into a scratch prefix and runs the installed program.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
cmake="$1" build="$2" source="$3"

"$cmake" --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }
expected=(bin/mixfit share/man/man1/mixfit.1 share/doc/mixfit/LICENSE)
[ -f "$source/README.md" ] && expected+=(share/doc/mixfit/README.md)
for path in "${expected[@]}"; do
  [ -f "$scratch/prefix/$path" ] || fail "$path is not installed"
  echo "installed: $path"
done
cmp -s "$source/docs/mixfit.1" "$scratch/prefix/share/man/man1/mixfit.1" ||
  fail "the installed man page differs from docs/mixfit.1"

write_usage_block "$scratch/usage.expected"
status=0
(cd "$scratch" && "$scratch/prefix/bin/mixfit" >"$scratch/usage.out" 2>"$scratch/usage.err") ||
  status=$?
[ "$status" -eq 0 ] || fail "the installed mixfit exits $status without arguments"
cmp -s "$scratch/usage.expected" "$scratch/usage.out" ||
  { cat "$scratch/usage.out"; fail "the installed mixfit does not print the usage block"; }
[ ! -s "$scratch/usage.err" ] || fail "the installed mixfit writes to standard error"
echo "the installed mixfit prints the usage block and exits 0"
