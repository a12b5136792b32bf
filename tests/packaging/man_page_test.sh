# Renders the man page with every groff warning on: it must render without one, show its
# sections, and carry the project's version.
# Usage: man_page_test.sh MAN_PAGE VERSION
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
page="$1" version="$2"
command -v groff >/dev/null || skip "groff is missing (groff-base)"

groff -man -Tutf8 -ww "$page" >"$scratch/page.txt" 2>"$scratch/warnings" ||
  { cat "$scratch/warnings"; fail "groff failed"; }
[ ! -s "$scratch/warnings" ] || { cat "$scratch/warnings"; fail "groff warns"; }
sed 's/.\x08//g' "$scratch/page.txt" >"$scratch/plain.txt"
for section in NAME SYNOPSIS DESCRIPTION MODEL "TRAINING FILE" "TEST FILE" "RESULT FILE" \
               "EXIT STATUS" DIAGNOSTICS EXAMPLES NOTES; do
  grep -q -x "$section" "$scratch/plain.txt" || fail "no $section section"
done
grep -q "^\.TH MIXFIT 1 [0-9-]* \"mixfit $version\"" "$page" ||
  fail "the page's title line does not name version $version"
echo "the man page renders without warnings and names version $version"
