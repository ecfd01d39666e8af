#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer inside) and runs both, the workbook target and
# the compound-file target, for a fixed number of runs, seeded from the shared
# corpus of real workbooks when present and from the regression files. Fails
# on a crash, a sanitizer report, a hang, memory out of proportion or an
# exception other than SpreadsheetError.
# Findings of the saving checks (a saved copy that does not reopen, a value
# changed by saving) are listed at the end with their inputs kept in the log,
# but do not fail the stage: they are faults of damaged inputs, tracked in
# tests/automation/regressions/pending.
#
# The verdict never depends on how fast or busy the machine is: each target's
# runs are cut into a fixed number of shards, each shard a process of its own
# with its own seed and its own folder of new inputs, and the shards merely
# share the cores, however many there are. There is no time limit on the
# whole; a hang is an input that takes longer than -timeout on its own.
# The default is the CI share; the long run is the same stage with more runs:
#   VEXA_FUZZ_RUNS=500000 VEXA_FUZZ_CFB_RUNS=5000000 sh tests/stages/30-fuzz.sh
set -eu
cd "$(dirname "$0")/../.."
FUZZ_RUNS=${VEXA_FUZZ_RUNS:-20000}          # workbook target, all shards together
FUZZ_CFB_RUNS=${VEXA_FUZZ_CFB_RUNS:-200000} # compound-file target, all shards together
FUZZ_SHARDS=${VEXA_FUZZ_SHARDS:-4}
FUZZ_SEED=${VEXA_FUZZ_SEED:-20261222}
CORPUS=${VEXA_CORPUS:-../shared/corpus}
jobs=$(nproc)

CXX=${CXX_FUZZ:-clang++-14} cmake -S . -B build-fuzz -DVEXA_FUZZ=ON -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_GUI=OFF -DVEXA_WERROR=ON
cmake --build build-fuzz -j"$jobs" --target fuzz_open_workbook fuzz_compound_file

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds" "$work/findings"
# Seeds by link, not by copy. Workbooks over 64 KB stay out, and inputs are
# held to that length: long inputs slow every run down several times over
# for little new coverage (203 of the corpus's 260 files are below it).
skipped=""
if [ -d "$CORPUS" ]; then
  corpus=$(cd "$CORPUS" && pwd)
  find "$corpus" -type f -size -64k | while IFS= read -r f; do
    ln -s "$f" "$work/seeds/corpus$(echo "${f#"$corpus"}" | tr '/ ' '__')"
  done
else
  skipped="seeds of the corpus: no corpus at $CORPUS (set VEXA_CORPUS); seeded from the regression files only"
  echo "30-fuzz: no corpus at $CORPUS, seeding from the regression files only"
fi
for f in tests/automation/regressions/*.xls; do
  [ -f "$f" ] && ln -s "$PWD/$f" "$work/seeds/regression_$(basename "$f")"
done

# Runs one target's shards, at most $jobs at a time; each shard's status goes
# to its folder. -timeout: one input taking longer is a hang; -rss_limit_mb:
# memory out of proportion to the input is a finding too; -reload=0: a shard
# never rereads its folder on a clock.
fuzz() {
  target=$1 runs=$2
  per=$(( (runs + FUZZ_SHARDS - 1) / FUZZ_SHARDS ))
  i=0
  while [ "$i" -lt "$FUZZ_SHARDS" ]; do
    shard="$work/$target.$i"
    mkdir -p "$shard/found"
    (
      rc=0
      VEXA_FUZZ_FINDINGS_DIR="$work/findings" build-fuzz/fuzz/"$target" \
        -seed=$((FUZZ_SEED + i)) -runs="$per" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -print_funcs=0 -reload=0 -max_len=65536 -artifact_prefix="$shard/" "$shard/found" "$work/seeds" \
        >"$shard/log" 2>&1 || rc=$?
      echo "$rc" >"$shard/status"
    ) &
    i=$((i + 1))
    [ $((i % jobs)) -ne 0 ] || wait
  done
  wait
}

started=$(date +%s)
fuzz fuzz_open_workbook "$FUZZ_RUNS"
fuzz fuzz_compound_file "$FUZZ_CFB_RUNS"

if [ -s "$work/findings/findings.txt" ]; then
  echo "30-fuzz: findings of the saving checks (not failing the stage):"
  cut -f2 "$work/findings/findings.txt" | sed 's/: .*//' | sort | uniq -c | sort -rn
  head -10 "$work/findings/findings.txt" | cut -f2
fi

passed=0
failed=0
for target in fuzz_open_workbook fuzz_compound_file; do
  runs=0 bad=0
  for shard in "$work/$target".*; do
    status=$(cat "$shard/status")
    done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$shard/log" | tail -n 1)
    runs=$((runs + ${done_runs:-0}))
    [ "$status" -eq 0 ] && continue
    bad=1
    echo "30-fuzz: $target, shard seed $((FUZZ_SEED + ${shard##*.})), stopped with status $status:"
    tail -n 40 "$shard/log"
    echo "the input that did it:"
    for a in "$shard"/crash-* "$shard"/leak-* "$shard"/timeout-* "$shard"/oom-*; do
      [ -f "$a" ] || continue
      echo "  $(basename "$a")"
      base64 "$a"
      echo
    done
  done
  if [ "$bad" -eq 0 ]; then
    passed=$((passed + 1))
    echo "30-fuzz: $target: no crash in $runs runs ($FUZZ_SHARDS shards, seeds $FUZZ_SEED+)"
  else
    failed=$((failed + 1))
  fi
done
echo "30-fuzz: $(( $(date +%s) - started )) s of fuzzing on $jobs cores"
[ -z "$skipped" ] || echo "skipped: 30-fuzz: $skipped"
echo "summary: 30-fuzz: ran 2, passed $passed, failed $failed, skipped 0 (targets: $FUZZ_RUNS and $FUZZ_CFB_RUNS runs)"
[ "$failed" -eq 0 ]
