#!/bin/sh
# Where the time of a folder run goes: perf (software clock; this machine's
# virtual CPUs expose no hardware counters) over vexaconv converting a fleet
# with the large template, on a Release build with frame pointers and
# symbols. Run bench/run.sh first (it makes the template and fleets).
#
#   sh bench/profile.sh [example|large] [DESIGNS]
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
CASE=${1:-large}
N=${2:-20}
BUILD=${VEXA_BENCH_PROFILE_BUILD:-$ROOT/build-bench-profile}
OUT=$ROOT/bench/out
[ -f "$OUT/$CASE/M-Vexa403.xls" ] || { echo "run bench/run.sh first" >&2; exit 1; }

cmake -S bench -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target vexaconv >"$OUT/profile-build.log" 2>&1 || { tail -30 "$OUT/profile-build.log"; exit 1; }

WORK=$OUT/profile-$CASE
rm -rf "$WORK"
mkdir -p "$WORK"
/usr/bin/python3 bench/make_fleet.py "$WORK/fleet" "$N" "$OUT/$CASE"/fleet/*.xls
perf record -F 2000 -e cpu-clock --call-graph fp -o "$WORK/perf.data" -- \
  "$BUILD/vexa/vexaconv" --template "$OUT/$CASE/M-Vexa403.xls" "$WORK/fleet" >"$WORK/run.log" 2>&1
echo "== self time by function"
perf report -i "$WORK/perf.data" --stdio --no-children --sort symbol --percent-limit 1 -g none 2>/dev/null \
  | grep -v '^#' | grep -v '^$' | head -40
echo "== inclusive time by function"
perf report -i "$WORK/perf.data" --stdio --children --sort symbol --percent-limit 3 -g none 2>/dev/null \
  | grep -v '^#' | grep -v '^$' | head -40
