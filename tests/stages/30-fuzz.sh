#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer inside) and runs the workbook target for a
# fixed number of runs, seeded from the shared corpus of real workbooks when present
# and from the regression files. Fails on a crash, a sanitizer report, a hang,
# memory out of proportion or an exception other than SpreadsheetError.
# Findings of the saving checks (a saved copy that does not reopen, a value
# changed by saving) are listed at the end with their inputs kept in the log,
# but do not fail the stage: they are faults of damaged inputs, tracked in
# tests/automation/regressions/pending.
set -eu
cd "$(dirname "$0")/../.."
FUZZ_RUNS=${VEXA_FUZZ_RUNS:-40000}
FUZZ_SEED=${VEXA_FUZZ_SEED:-20261222}
CORPUS=${VEXA_CORPUS:-../shared/corpus}

CXX=${CXX_FUZZ:-clang++-14} cmake -S . -B build-fuzz -DVEXA_FUZZ=ON -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_GUI=OFF -DVEXA_WERROR=ON
cmake --build build-fuzz -j"$(nproc)" --target fuzz_open_workbook fuzz_compound_file

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/found" "$work/seeds" "$work/findings"
# Seeds by link, not by copy. Workbooks over 64 KB stay out, and inputs are
# held to that length: long inputs slow every run down several times over
# for little new coverage (203 of the corpus's 260 files are below it).
if [ -d "$CORPUS" ]; then
  find "$CORPUS" -type f -size -64k | while IFS= read -r f; do
    ln -s "$(cd "$(dirname "$f")" && pwd)/$(basename "$f")" "$work/seeds/$(echo "$f" | tr '/ ' '__')"
  done
else
  echo "30-fuzz: no corpus at $CORPUS, seeding from the regression files only"
fi
for f in tests/automation/regressions/*.xls; do
  [ -f "$f" ] && ln -s "$PWD/$f" "$work/seeds/regression_$(basename "$f")"
done

# -timeout: one input taking longer is a hang; -rss_limit_mb: memory out of
# proportion to the input is a finding too.
status=0
# A fixed seed and a fixed number of runs rather than a time limit: the same
# code and seeds then meet the same inputs on every machine, so the stage's
# verdict does not depend on how fast CI happens to be. Long exploratory runs
# are fuzz/README.md's business.
VEXA_FUZZ_FINDINGS_DIR="$work/findings" timeout 1500 build-fuzz/fuzz/fuzz_open_workbook \
  -seed="$FUZZ_SEED" -runs="$FUZZ_RUNS" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -print_funcs=0 \
  -max_len=65536 -artifact_prefix="$work/" "$work/found" "$work/seeds" || status=$?
if [ -s "$work/findings/findings.txt" ]; then
  echo "30-fuzz: findings of the saving checks (not failing the stage):"
  cut -f2 "$work/findings/findings.txt" | sed 's/: .*//' | sort | uniq -c | sort -rn
  head -10 "$work/findings/findings.txt" | cut -f2
fi
if [ "$status" -ne 0 ]; then
  echo "30-fuzz: the fuzzer stopped with status $status; the input that did it:"
  for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -f "$a" ] || continue
    echo "  $a"
    base64 "$a"
    echo
  done
  exit 1
fi
echo "30-fuzz: no crash in $FUZZ_RUNS runs (seed $FUZZ_SEED)"
