#!/bin/sh
# One command for the whole comparison: builds what it measures (Release),
# makes the templates and fleets, and prints the tables (also written to
# bench/out/results.md).
#
#   sh bench/run.sh [--quick]     (--quick: 20 designs per fleet, fewer repeats)
#
# VEXA_BENCH_BEFORE=/path/to/an/older/vexaconv-slowdisk adds that build to
# the slow-disk table, for a before-and-after.
#
# Needs the packages of tests/packages and bench/packages.txt; as root it
# installs them when the Java side is missing.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${VEXA_BENCH_BUILD:-$ROOT/build-bench}
OUT=$ROOT/bench/out
DESIGNS=100   # a folder run lists at most 100 workbooks
QUICK=
if [ "${1:-}" = "--quick" ]; then QUICK=--quick; DESIGNS=20; fi
PY=/usr/bin/python3

if [ "$(id -u)" = 0 ] && ! { command -v javac && [ -f /usr/share/java/poi.jar ] && [ -x /usr/bin/time ]; } >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    $(cat tests/packages/*.txt bench/packages.txt | grep -v '^#')
fi

echo "== build ($BUILD, Release)"
mkdir -p "$OUT"
if ! { cmake -S bench -B "$BUILD" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$BUILD" -j"$(nproc)" --target vexaconv vexaconv-xls vexaconv-slowdisk engine_bench disk_floor; } >"$OUT/build.log" 2>&1; then
  tail -30 "$OUT/build.log"
  exit 1
fi

echo "== POI peer"
mkdir -p "$OUT/poi-classes"
CP=/usr/share/java/poi.jar:/usr/share/java/commons-collections4.jar:/usr/share/java/commons-math3.jar
javac -nowarn -encoding UTF-8 -d "$OUT/poi-classes" -cp "$CP" bench/poi/PoiConvert.java 2>/dev/null

echo "== large template and its old designs (LibreOffice)"
if [ ! -f "$OUT/large/M-Vexa403.xls" ] || [ bench/make_large_template.py -nt "$OUT/large/M-Vexa403.xls" ]; then
  rm -rf "$OUT/large"
  $PY bench/make_large_template.py "$OUT/large" --designs 6
fi

echo "== example template and fleet"
mkdir -p "$OUT/example"
if [ -f examples/M-Vexa403.xls ] && ls examples/fleet/*.xls >/dev/null 2>&1; then
  cp examples/M-Vexa403.xls "$OUT/example/M-Vexa403.xls"
  EXAMPLE_DESIGNS="examples/fleet/*.xls"
else
  # Until the project's example lands: a small workbook of the same shape.
  echo "   (examples/ has no template and fleet yet: using a small generated one)"
  if [ ! -f "$OUT/example-own/M-Vexa403.xls" ]; then
    $PY bench/make_large_template.py "$OUT/example-own" --designs 6 --small
  fi
  cp "$OUT/example-own/M-Vexa403.xls" "$OUT/example/M-Vexa403.xls"
  EXAMPLE_DESIGNS="$OUT/example-own/designs/*.xls"
fi

rm -rf "$OUT/example/fleet" "$OUT/large/fleet"
# shellcheck disable=SC2086
$PY bench/make_fleet.py "$OUT/example/fleet" $DESIGNS $EXAMPLE_DESIGNS
$PY bench/make_fleet.py "$OUT/large/fleet" $DESIGNS "$OUT"/large/designs/*.xls

echo "== measuring"
$PY bench/bench.py --build "$BUILD" --out "$OUT" --poi-classes "$OUT/poi-classes" $QUICK \
  ${VEXA_BENCH_BEFORE:+--before "$VEXA_BENCH_BEFORE"}

echo
echo "Disk floor: durable replacements of 100 example-sized designs on the disk, with no workbook work (\`disk_floor\`, 8 threads)"
echo
"$BUILD/disk_floor" "$OUT/fs/disk-floor" 100 "$(stat -c %s "$OUT/example/M-Vexa403.xls" 2>/dev/null || echo 24064)" 8 | sed 's/^/- /'
