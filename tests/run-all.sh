#!/bin/sh
# Sets up a fresh Debian 12 machine (as root), builds, and runs every test.
# Further stages (sanitizers, fuzzing, the Windows build) are the scripts in
# tests/stages, run in name order; each area lists its packages in tests/packages.
# Every stage runs even when one before it fails; the end of the log lists
# every skipped test with its reason and one line per stage of what ran,
# passed, failed and was skipped. VEXA_CORPUS names the folder of real
# workbooks when it is not ../shared/corpus beside the source tree.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

if [ "$(id -u)" = 0 ]; then
  packages=$(cat tests/packages/*.txt | grep -v '^#' | sort -u)
  # Any LibreOffice Calc serves the tests; the headless one is installed only
  # when there is none, since it and the desktop one exclude each other.
  calc_installed() {
    for p in libreoffice-calc libreoffice-calc-nogui; do
      dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' && return 0
    done
    command -v soffice >/dev/null 2>&1
  }
  if calc_installed; then
    packages=$(echo "$packages" | grep -vx 'libreoffice-calc-nogui')
  fi
  apt-get update
  # --no-remove: if anything would have to make way, stop rather than take
  # away a package the user installed.
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends --no-remove $packages
else
  echo "run-all: not root, so no packages are installed (tests/packages/*.txt must be there already)"
fi

corpus_option=""
[ -z "${VEXA_CORPUS:-}" ] || corpus_option="-DVEXA_CORPUS=$(cd "$VEXA_CORPUS" && pwd)"
cmake -S . -B build -DVEXA_WERROR=ON ${corpus_option:+"$corpus_option"}
cmake --build build -j"$(nproc)"

logs=$ROOT/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
failed=""
status=0
(cd build && ctest --output-on-failure -j"$(nproc)" --output-junit "$logs/ctest.xml") || status=$?
/usr/bin/python3 tests/summary.py junit ctest "$logs/ctest.xml" >"$logs/00-ctest.summary" || true
[ -s "$logs/00-ctest.summary" ] || echo "summary: ctest: stopped before its report (exit $status)" >"$logs/00-ctest.summary"
[ "$status" -eq 0 ] || failed="$failed ctest"

for stage in tests/stages/*.sh; do
  [ -e "$stage" ] || continue
  name=$(basename "$stage" .sh)
  echo "== $stage"
  # The stage's status through the pipe: POSIX sh has no pipefail.
  { rc=0; sh "$stage" 2>&1 || rc=$?; echo "$rc" >"$logs/$name.status"; } | tee "$logs/$name.log"
  grep -E '^(skipped|summary): ' "$logs/$name.log" >"$logs/$name.summary" || true
  status=$(cat "$logs/$name.status")
  if ! grep -q '^summary: ' "$logs/$name.summary"; then
    echo "summary: $name: stopped before its report (exit $status)" >>"$logs/$name.summary"
  fi
  [ "$status" -eq 0 ] || failed="$failed $name"
done

echo
echo "== what ran, passed and was skipped (logs in build/test-logs)"
cat "$logs"/*.summary | grep '^skipped: ' || echo "no test was skipped"
cat "$logs"/*.summary | grep '^summary: '
# The last line: every stage in one, for whoever reads only that.
line=$(cat "$logs"/*.summary | sed -n 's/^summary: \([^:]*\): ran \([0-9]*\), passed \([0-9]*\), failed \([0-9]*\), skipped \([0-9]*\).*/\1 \2 ran, \3 passed, \5 skipped, \4 failed/p; s/^summary: \([^:]*\): stopped before.*/\1 stopped/p' |
  sed 's/, 0 failed$//' | paste -sd';' - | sed 's/;/; /g')
if [ -n "$failed" ]; then
  echo "FAILED ($(echo $failed)): $line"
  exit 1
fi
echo "passed: $line"
