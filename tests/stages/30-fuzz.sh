#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer inside) and runs the workbook target for a
# bounded time, seeded from the shared corpus of real workbooks when present
# and from the regression files. Fails on a crash, a leak, a hang or a finding.
set -eu
cd "$(dirname "$0")/../.."
FUZZ_SECONDS=${VEXA_FUZZ_SECONDS:-180}
CORPUS=${VEXA_CORPUS:-../shared/corpus}

CXX=${CXX_FUZZ:-clang++-14} cmake -S . -B build-fuzz -DVEXA_FUZZ=ON -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_GUI=OFF -DVEXA_WERROR=ON
cmake --build build-fuzz -j"$(nproc)" --target fuzz_open_workbook fuzz_compound_file

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/found" "$work/seeds"
# Seeds by link, not by copy. The few multi-megabyte workbooks stay out: the
# largest seed sets the input length the fuzzer mutates, and that would slow
# every run down for little new coverage.
if [ -d "$CORPUS" ]; then
  find "$CORPUS" -type f -size -300k | while IFS= read -r f; do
    ln -s "$(cd "$(dirname "$f")" && pwd)/$(basename "$f")" "$work/seeds/$(echo "$f" | tr '/ ' '__')"
  done
else
  echo "30-fuzz: no corpus at $CORPUS, seeding from the regression files only"
fi
for f in tests/automation/regressions/*; do
  [ -f "$f" ] && ln -s "$PWD/$f" "$work/seeds/regression_$(basename "$f")"
done

# -timeout: one input taking longer is a hang; -rss_limit_mb: memory out of
# proportion to the input is a finding too.
status=0
timeout $((FUZZ_SECONDS + 300)) build-fuzz/fuzz/fuzz_open_workbook \
  -max_total_time="$FUZZ_SECONDS" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/found" "$work/seeds" || status=$?
if [ "$status" -ne 0 ]; then
  echo "30-fuzz: the fuzzer stopped with status $status; the input that did it:"
  for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -f "$a" ] || continue
    echo "  $a"
    base64 "$a" | head -c 20000
    echo
  done
  exit 1
fi
echo "30-fuzz: no crash in $FUZZ_SECONDS s"
