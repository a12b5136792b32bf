# Draws result files with tools/plot-clusters and checks the pictures: the bundled example, whose
# SVG must parse as XML, hold one opaque mark per result line and a legend entry per component,
# with a PNG beside it (the committed docs/example-clusters.svg is held to the same); a crowd of
# 2000 points, drawn as smaller translucent marks; and 20,000 points, held in the SVG as one
# image inside the points group, which keeps the file small.
# Usage: plot_test.sh SOURCE_DIR
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
source_dir="$1"
python=/usr/bin/python3  # the interpreter that tools/plot-clusters names
[ -x "$python" ] || skip "$python is missing"
"$python" -c 'import matplotlib' 2>/dev/null || skip "matplotlib is missing (python3-matplotlib)"
plot="$source_dir/tools/plot-clusters"

cp "$source_dir/examples/test.txt.out" "$scratch/"
"$plot" "$scratch/test.txt.out" "$scratch/clusters.svg" || fail "plot-clusters failed"
[ -f "$scratch/clusters.png" ] || fail "no PNG beside the SVG"
[ "$(head -c 8 "$scratch/clusters.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "clusters.png is not a PNG"

# Prints "MARKS IMAGES OPACITY AREA LEGEND" for an SVG: the marks and images in the points group,
# the smallest fill opacity and the largest path extent (in user units) among the marks, and the
# legend's entry texts joined by "|".
describe() {
  "$python" - "$1" <<'PY'
import re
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
images = list(groups[0].iter(SVG + "image"))
opacity = 1.0
for e in groups[0].iter():
    found = re.search(r"fill-opacity: *([0-9.]+)", e.get("style", ""))
    if found:
        opacity = min(opacity, float(found.group(1)))
extent = 0.0
for d in groups[0].iter(SVG + "path"):
    numbers = [float(t) for t in re.findall(r"-?[0-9.]+", d.get("d", ""))]
    if numbers:
        extent = max(extent, max(numbers[0::2]) - min(numbers[0::2]))
legends = [g for g in root.iter(SVG + "g") if (g.get("id") or "").startswith("legend")]
texts = [t.text for g in legends[:1] for t in g.iter(SVG + "text") if t.text]
print(len(marks), len(images), opacity, f"{extent:.2f}", "|".join(texts).replace(" ", "_"))
PY
}
lines="$(wc -l <"$scratch/test.txt.out")"
read -r marks images opacity extent legend <<<"$(describe "$scratch/clusters.svg")" ||
  fail "clusters.svg is not a valid picture"
[ "$marks" -eq "$lines" ] || fail "clusters.svg has $marks marks for $lines result lines"
[ "$images" -eq 0 ] || fail "clusters.svg holds the $lines points as an image"
[ "$opacity" = 1.0 ] || fail "the example's marks are translucent (fill-opacity $opacity)"
[ "$legend" = "most_probable|component_0|component_1|component_2" ] ||
  fail "clusters.svg's legend reads '$legend'"
echo "clusters.svg: valid SVG, $marks opaque marks of extent $extent for $lines result lines," \
  "legend $legend"
example_extent="$extent"

read -r committed _ <<<"$(describe "$source_dir/docs/example-clusters.svg")" ||
  fail "docs/example-clusters.svg is not a valid picture"
[ "$committed" -eq "$lines" ] ||
  fail "docs/example-clusters.svg has $committed marks for $lines result lines"
echo "docs/example-clusters.svg: valid SVG, $committed marks"

# Result lines of four round clusters in two dimensions, with posteriors that favour the record's
# own cluster, as mixfit writes them (6 significant digits, each field followed by one space).
crowd() {
  "$python" - "$1" "$2" <<'PY'
import random
import sys

count, path = int(sys.argv[1]), sys.argv[2]
draw = random.Random(count)
with open(path, "w") as out:
    for i in range(count):
        c = i % 4
        x, y = 16 * c + draw.gauss(0, 1), draw.gauss(0, 1)
        sure = draw.uniform(0.7, 1.0)
        posteriors = [sure if j == c else (1 - sure) / 3 for j in range(4)]
        fields = [f"{x:.6g}", f"{y:.6g}", f"blob{c}"] + [f"{p:.6g}" for p in posteriors]
        out.write(" ".join(fields) + " \n")
PY
}

crowd 2000 "$scratch/crowd.out"
"$plot" --no-png "$scratch/crowd.out" "$scratch/crowd.svg" ||
  fail "plot-clusters failed on 2000 lines"
[ ! -e "$scratch/crowd.png" ] || fail "--no-png wrote a PNG"
read -r marks images opacity extent legend <<<"$(describe "$scratch/crowd.svg")" ||
  fail "crowd.svg is not a valid picture"
[ "$marks" -eq 2000 ] && [ "$images" -eq 0 ] ||
  fail "crowd.svg has $marks marks and $images images for 2000 lines"
"$python" -c "import sys; sys.exit(not $opacity < 1.0)" ||
  fail "2000 points are drawn opaque"
"$python" -c "import sys; sys.exit(not $extent < $example_extent)" ||
  fail "2000 points are drawn as large as 51 (extent $extent)"
[ "$legend" = "most_probable|component_0|component_1|component_2|component_3" ] ||
  fail "crowd.svg's legend reads '$legend'"
echo "crowd.svg: $marks marks of fill-opacity $opacity and extent $extent"

crowd 20000 "$scratch/large.out"
"$plot" "$scratch/large.out" "$scratch/large.svg" || fail "plot-clusters failed on 20000 lines"
read -r marks images opacity extent legend <<<"$(describe "$scratch/large.svg")" ||
  fail "large.svg is not a valid picture"
[ "$marks" -eq 0 ] && [ "$images" -eq 1 ] ||
  fail "large.svg has $marks marks and $images images in the points group for 20000 lines"
[ "$legend" = "most_probable|component_0|component_1|component_2|component_3" ] ||
  fail "large.svg's legend reads '$legend'"
size="$(wc -c <"$scratch/large.svg")"
[ "$size" -lt 1000000 ] || fail "large.svg takes $size bytes for 20000 points"
echo "large.svg: 20000 points as one image, $size bytes"

# The same result file, the same pictures.
"$plot" "$scratch/large.out" "$scratch/again.svg" || fail "plot-clusters failed on its second run"
cmp -s "$scratch/large.svg" "$scratch/again.svg" &&
  cmp -s "$scratch/large.png" "$scratch/again.png" ||
  fail "two runs on the same result file draw different pictures"
echo "two runs draw the same SVG and PNG"

# With a model file: each component's mean and its 1- and 2-sd ellipses (each over a dark rim),
# in the group "components", from a full model's matrices.
cat >"$scratch/full.json" <<'JSON'
{"dimension": 2, "clusterCount": 3, "covariance": "full",
 "means": [[0.0, 0.0], [6.0, 1.4], [12.2, 0.5]],
 "covariances": [[[0.3, 0.13], [0.13, 0.46]], [[0.24, -0.04], [-0.04, 0.2]],
                 [[0.45, -0.02], [-0.02, 0.35]]]}
JSON
"$plot" --no-png --model "$scratch/full.json" "$scratch/test.txt.out" "$scratch/model.svg" ||
  fail "plot-clusters --model failed"
shapes="$(grep -o 'id="components[^"]*"' "$scratch/model.svg" | wc -l)"
[ "$shapes" -eq 15 ] || fail "model.svg has $shapes component shapes, not 3 x (2 ellipses, 2 rims, 1 mean)"
echo "model.svg: 3 means with their 1- and 2-sd ellipses"
