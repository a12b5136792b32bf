# Renders the bundled example with tools/plot-clusters and checks that the SVG parses as XML
# and holds one mark per result line, and that a PNG is written beside it. The committed
# picture docs/example-clusters.svg is held to the same count.
# Usage: plot_test.sh SOURCE_DIR
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
source_dir="$1"
python=/usr/bin/python3  # the interpreter that tools/plot-clusters names
[ -x "$python" ] || skip "$python is missing"
"$python" -c 'import matplotlib' 2>/dev/null || skip "matplotlib is missing (python3-matplotlib)"

cp "$source_dir/examples/test.txt.out" "$scratch/"
"$source_dir/tools/plot-clusters" "$scratch/test.txt.out" "$scratch/clusters.svg" ||
  fail "plot-clusters failed"
[ -f "$scratch/clusters.png" ] || fail "no PNG beside the SVG"
[ "$(head -c 8 "$scratch/clusters.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "clusters.png is not a PNG"

count_marks() {
  "$python" - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
root = ET.parse(sys.argv[1]).getroot()
if root.tag != SVG + "svg":
    sys.exit(f"{sys.argv[1]}: the root element is {root.tag}, not svg")
groups = [g for g in root.iter(SVG + "g") if g.get("id") == "points"]
if len(groups) != 1:
    sys.exit(f"{sys.argv[1]}: {len(groups)} groups with id points")
# A mark is a <use> of the marker shape, or a <path> drawn outside the shape's <defs>.
defined = {id(p) for d in groups[0].iter(SVG + "defs") for p in d.iter(SVG + "path")}
marks = [e for e in groups[0].iter()
         if e.tag == SVG + "use" or (e.tag == SVG + "path" and id(e) not in defined)]
print(len(marks))
PY
}
lines="$(wc -l <"$scratch/test.txt.out")"
marks="$(count_marks "$scratch/clusters.svg")" || fail "clusters.svg is not a valid picture"
[ "$marks" -eq "$lines" ] || fail "clusters.svg has $marks marks for $lines result lines"
echo "clusters.svg: valid SVG, $marks marks for $lines result lines"

committed="$(count_marks "$source_dir/docs/example-clusters.svg")" ||
  fail "docs/example-clusters.svg is not a valid picture"
[ "$committed" -eq "$lines" ] ||
  fail "docs/example-clusters.svg has $committed marks for $lines result lines"
echo "docs/example-clusters.svg: valid SVG, $committed marks"
