#!/bin/sh
# The Windows build: cross-compiles the programs and the tests with mingw-w64
# and runs the tests under Wine. Installs nothing (tests/packages/windows.txt).
# Bounded: every step has a time limit; the whole stays well under 15 minutes
# on two cores.
set -eu
# The whole stage within 15 minutes (about 3 on two cores), whatever hangs.
if [ -z "${VEXA_WINDOWS_STAGE_BOUNDED:-}" ]; then
  VEXA_WINDOWS_STAGE_BOUNDED=1 exec timeout --kill-after=30 900 sh "$0" "$@"
fi
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
JOBS=$(nproc)
OUT=${VEXA_WINDOWS_BUILD:-$ROOT/build-windows}
GTEST=$OUT-gtest
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake

for tool in x86_64-w64-mingw32-g++-posix; do
  command -v $tool >/dev/null || { echo "40-windows: $tool missing (tests/packages/windows.txt)"; exit 1; }
done
WINE=$(command -v wine64 || true)
[ -n "$WINE" ] || [ ! -x /usr/lib/wine/wine64 ] || WINE=/usr/lib/wine/wine64
[ -n "$WINE" ] || WINE=$(command -v wine || true)
[ -n "$WINE" ] || { echo "40-windows: wine64 missing (tests/packages/windows.txt)"; exit 1; }

# GoogleTest from Debian's sources, built by the same toolchain.
if [ ! -f "$GTEST/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  timeout 600 cmake -S /usr/src/googletest -B "$GTEST" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$GTEST/install" >/dev/null
  timeout 600 cmake --build "$GTEST" -j"$JOBS" >/dev/null
  cmake --install "$GTEST" >/dev/null
fi

corpus_option=""
[ -z "${VEXA_CORPUS:-}" ] || corpus_option="-DVEXA_CORPUS=$(cd "$VEXA_CORPUS" && pwd)"
# The tests are run below, one process per program, so CTest's discovery is
# kept out of the build. Python and LibreOffice live on the Linux side only:
# VEXA_PYTHON is empty here and tests that need them skip or are filtered out.
timeout 300 cmake -S "$ROOT" -B "$OUT" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVEXA_WERROR=ON \
  -DVEXA_WINDOWS_PREFIX="$GTEST/install" -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST -DVEXA_PYTHON= \
  ${corpus_option:+"$corpus_option"} >/dev/null
timeout 1500 cmake --build "$OUT" -j"$JOBS"
for program in vexaconv vexaconv-xls vexaconv-gui; do
  [ -f "$OUT/$program.exe" ] || { echo "40-windows: $program.exe was not built"; exit 1; }
done

export WINEPREFIX="/tmp/vexa-wine-$$"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts in a fresh prefix
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver)
cleanup() {
  $WINESERVER -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
trap 'cleanup; exit 1' INT TERM
timeout 180 "$WINE" wineboot --init >/dev/null 2>&1 || true

# Each line of the exclusion list is a GoogleTest pattern for tests that need
# something that only the Linux side has (Python, LibreOffice, POSIX rights).
EXCLUDE=$(grep -v '^#' "$ROOT/tests/windows/wine-exclude.txt" 2>/dev/null | grep . | tr '\n' ':' | sed 's/:$//')
FILTER="*"
[ -z "$EXCLUDE" ] || FILTER="*-$EXCLUDE"

passed=0
failed=0
status=0
cd "$OUT"
for exe in tests/*/*_tests.exe; do
  [ -f "$exe" ] || continue
  log="$OUT/$(basename "$exe" .exe).wine.log"
  echo "== wine $exe"
  # The native window's tests need a display: a virtual one, on which the
  # prefix's desktop process must start afresh.
  runner=""
  case "$exe" in
    *windows_tests.exe)
      if command -v xvfb-run >/dev/null; then
        $WINESERVER -k 2>/dev/null || true
        runner="xvfb-run -a"
      fi ;;
  esac
  rc=0
  # In full, not brief: a skipped test's reason is in the log only then.
  timeout 600 $runner "$WINE" "$exe" --gtest_filter="$FILTER" >"$log.crlf" 2>&1 || rc=$?
  tr -d '\r' <"$log.crlf" >"$log"  # Windows writes CR LF
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -n 1)
  f=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" || true)
  # Under the virtual display the window's tests must have run, not skipped.
  if [ -n "$runner" ] && grep -q "no display for a window" "$log"; then
    echo "40-windows: the native window could not be made on the virtual display"
    [ "$rc" -ne 0 ] || rc=1
  fi
  if [ "$rc" -ne 0 ]; then
    status=1
    # A program that ended without naming a failed test (a crash, the time limit) counts as one.
    [ "${f:-0}" -gt 0 ] || f=1
    echo "40-windows: $exe failed under Wine (exit $rc):"
    tail -n 60 "$log"
  fi
  grep -E '^\[==========\]' "$log" | tail -n 1 || true
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
done
# The same conversion on both sides: the Windows vexaconv.exe under Wine and
# the Linux vexaconv of the main build convert copies of the example fleet;
# every converted workbook must come out byte for byte the same, and the
# fleet lists must hold the same lines (in each file system's listing order).
LINUX=$ROOT/build/vexaconv
if [ -x "$LINUX" ] && [ -d "$ROOT/examples/fleet" ]; then
  echo "== the example fleet converted by Linux and by Windows"
  CMP=$(mktemp -d /tmp/vexa-windows-compare.XXXXXX)
  mkdir "$CMP/linux" "$CMP/windows"
  cp "$ROOT"/examples/fleet/* "$CMP/linux/"
  cp "$ROOT"/examples/fleet/* "$CMP/windows/"
  timeout 300 "$LINUX" --template "$ROOT/examples/M-Vexa403.xls" "$CMP/linux" >/dev/null 2>&1 || true
  (cd "$CMP" && timeout 300 "$WINE" "$OUT/vexaconv.exe" --template "$ROOT/examples/M-Vexa403.xls" windows \
     >"$CMP/windows.log" 2>&1) || { echo "40-windows: vexaconv.exe failed:"; cat "$CMP/windows.log"; status=1; }
  LIST="Флот.Ini"
  if ! diff -r -x "$LIST" "$CMP/linux" "$CMP/windows" ||
     ! [ "$(LC_ALL=C sort "$CMP/linux/$LIST")" = "$(LC_ALL=C sort "$CMP/windows/$LIST")" ]; then
    echo "40-windows: the Windows conversion differs from the Linux one"
    failed=$((failed + 1))
    status=1
  else
    passed=$((passed + 1))
    echo "the same $(ls "$CMP/windows" | wc -l) files"
  fi
  rm -rf "$CMP"
else
  echo "40-windows: no Linux build at $LINUX; the comparison of the two sides is left out"
fi

# The package: the zip of the three programs and the read-me, from this build.
echo "== the Windows package"
PACKAGE=$(sh "$ROOT/cmake/package-windows.sh" "$OUT/package" "$OUT" | tail -n 1)
if /usr/bin/python3 - "$PACKAGE" <<'PY'
import sys, zipfile
names = sorted(zipfile.ZipFile(sys.argv[1]).namelist())
want = sorted("VexaConv/" + n for n in ["vexaconv-gui.exe", "vexaconv.exe", "vexaconv-xls.exe", "ЧИТАЙМЕНЯ.txt"])
sys.exit(0 if names == want else 1)
PY
then
  passed=$((passed + 1))
  echo "$PACKAGE"
else
  echo "40-windows: the package is not as it should be: $PACKAGE"
  failed=$((failed + 1))
  status=1
fi

echo "wine: $passed passed, $failed failed"
# Skips with their reasons; the counts of the tests above stand, the
# comparison and the package added.
for log in "$OUT"/*.wine.log; do
  [ -f "$log" ] || continue
  /usr/bin/python3 "$ROOT/tests/summary.py" gtest 40-windows "$log" | grep '^skipped: ' || true
done
skipped=$(cat "$OUT"/*.wine.log 2>/dev/null | grep -c '^\[  SKIPPED \] .* ([0-9]* ms)$' || true)
echo "summary: 40-windows: ran $((passed + failed + skipped)), passed $passed, failed $failed, skipped $skipped"
exit $status
