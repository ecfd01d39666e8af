#!/bin/sh
# The whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc): out-of-bounds access, use after free,
# leaks and undefined behaviour fail the test that causes them.
set -eu
cd "$(dirname "$0")/../.."
jobs=$(nproc)

# Warnings are held to the main build; the sanitizers make gcc report false
# overflows in inlined library code, so -Werror stays off here.
corpus_option=""
[ -z "${VEXA_CORPUS:-}" ] || corpus_option="-DVEXA_CORPUS=$(cd "$VEXA_CORPUS" && pwd)"
cmake -S . -B build-asan -DVEXA_SANITIZE=ON -DVEXA_WERROR=OFF ${corpus_option:+"$corpus_option"}
cmake --build build-asan -j"$jobs"

# Leaks inside the system's own libraries (fonts, the display) are theirs.
cat > build-asan/lsan.supp <<'SUPP'
leak:libfontconfig
leak:libQt6Gui
leak:libQt6Widgets
leak:libQt6Core
leak:libdbus
leak:libglib
leak:libxcb
leak:libX11
leak:libEGL
leak:libGLX
SUPP
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
LSAN_OPTIONS=suppressions=$PWD/build-asan/lsan.supp
export ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
cd build-asan
status=0
rm -f junit.xml
timeout 2400 ctest --output-on-failure -j"$jobs" --timeout 1200 --output-junit "$PWD/junit.xml" || status=$?
[ ! -f junit.xml ] || /usr/bin/python3 ../tests/summary.py junit 20-sanitizers junit.xml
exit $status
