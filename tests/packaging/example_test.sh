# Runs the program on copies of the bundled example and compares its result file, byte for
# byte, with examples/test.txt.out.
# Usage: example_test.sh MIXFIT EXAMPLES_DIR
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
mixfit="$1" examples="$2"

cp "$examples/train.txt" "$examples/test.txt" "$scratch/"
status=0
(cd "$scratch" && "$mixfit" train.txt test.txt 3 >"$scratch/stdout" 2>"$scratch/stderr") ||
  status=$?
[ "$status" -eq 0 ] || { cat "$scratch/stdout"; fail "mixfit exits $status on the example"; }
[ ! -s "$scratch/stdout" ] && [ ! -s "$scratch/stderr" ] ||
  { cat "$scratch/stdout" "$scratch/stderr"; fail "mixfit prints something on the example"; }
if ! cmp "$examples/test.txt.out" "$scratch/test.txt.out"; then
  diff "$examples/test.txt.out" "$scratch/test.txt.out" | head -20 || true
  fail "examples/test.txt.out is not what the program writes"
fi
echo "examples/test.txt.out is what the program writes ($(wc -l <"$scratch/test.txt.out") lines)"
