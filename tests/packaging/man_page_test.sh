# Renders a man page with every groff warning on: it must render without one, show the sections
# named, and carry the project's version in a title line named after the page's file.
# Usage: man_page_test.sh MAN_PAGE VERSION SECTION...
set -euo pipefail
source "${BASH_SOURCE[0]%/*}/common.sh"
page="$1" version="$2"
shift 2
command -v groff >/dev/null || skip "groff is missing (groff-base)"

groff -man -Tutf8 -ww "$page" >"$scratch/page.txt" 2>"$scratch/warnings" ||
  { cat "$scratch/warnings"; fail "groff failed"; }
[ ! -s "$scratch/warnings" ] || { cat "$scratch/warnings"; fail "groff warns"; }
sed 's/.\x08//g' "$scratch/page.txt" >"$scratch/plain.txt"
for section in "$@"; do
  grep -q -x "$section" "$scratch/plain.txt" || fail "no $section section"
done
title="$(basename "$page" .1 | tr '[:lower:]' '[:upper:]')"
grep -q "^\.TH $title 1 [0-9-]* \"mixfit $version\"" "$page" ||
  fail "the page's title line does not read .TH $title 1 DATE \"mixfit $version\""
echo "$(basename "$page") renders without warnings, has its $# sections and names version $version"
