#!/bin/sh
# The quick start's first command, as the README gives it: builds the
# command-line converter and converts a copy of the example fleet. Its list of
# old and new names must hold every row of the README's table of renames,
# and the example in the repository must stay as it was.
set -eu
cd "$(dirname "$0")/../.."
before=$(cd examples && find . -type f | LC_ALL=C sort | xargs -d '\n' cksum)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
sh examples/run-example.sh >"$log" 2>&1 || status=$?
cat "$log"
copy=$(sed -n 's/^Преобразованная копия примера: //p' "$log")
[ -z "$copy" ] || rm -rf "$(dirname "$copy")"
passed=0
failed=0
check() {
  if [ "$1" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "10-example: $2"; fi
}
[ "$status" -eq 0 ] && check ok || check bad "examples/run-example.sh ended with status $status"
[ "$before" = "$(cd examples && find . -type f | LC_ALL=C sort | xargs -d '\n' cksum)" ] && check ok ||
  check bad "examples/ changed"
# The README's table: "| `old` | `new` | why |", each shown as "  old → new".
rows=$(sed -n 's/^| `\([^`]*\)` | `\([^`]*\)` | .*/\1 → \2/p' README.md)
[ -n "$rows" ] && check ok || check bad "no table of renames in README.md"
missing=$(echo "$rows" | while IFS= read -r row; do
  grep -qxF "  $row" "$log" || echo "$row"
done)
[ -z "$missing" ] && check ok || check bad "README's renames not shown by the example run: $missing"
shown=$(grep -c '^  .* → ' "$log" || true)
[ "$shown" -eq "$(echo "$rows" | wc -l)" ] && check ok ||
  check bad "the example run shows $shown renames, the README's table $(echo "$rows" | wc -l)"
echo "summary: 10-example: ran $((passed + failed)), passed $passed, failed $failed, skipped 0"
[ "$failed" -eq 0 ]
