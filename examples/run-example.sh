#!/bin/sh
# Quick start: builds the command-line converter and converts a fresh copy of
# the example fleet with the example template, then shows what came out.
# As root on a fresh Debian 12 machine it installs what the build needs first.
set -eu
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
  apt-get update
  # Only the compiler and CMake: the example files are committed as they are,
  # so neither LibreOffice nor Qt is needed here.
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends --no-remove cmake g++ make
else
  for tool in cmake g++ make; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "Нет программы $tool. Установите: sudo apt-get install cmake g++ make" >&2
      exit 1
    fi
  done
fi

# A folder of its own: build/ belongs to the full build of tests/run-all.sh,
# whose options (window, tests) this one leaves out.
cmake -S . -B build-example -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_GUI=OFF -DVEXA_BUILD_TESTS=OFF
cmake --build build-example --target vexaconv -j"$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/vexa-example.XXXXXX")
cp -R examples/fleet "$work/fleet"
program=build-example/vexaconv
template=examples/M-Vexa403.xls

# The plan first: a dry run names each design's new name while the old
# names are still there, so that the two can be shown side by side.
"$program" --template "$template" --dry-run "$work/fleet" >"$work/plan.txt" 2>/dev/null
renames=$(LC_ALL=C sed -n 's/^«\(.*\)» → «\(.*\)»$/\1 → \2/p' "$work/plan.txt" | LC_ALL=C sort)
rm -f "$work/plan.txt"

echo
echo "== Преобразование копии примера ($work/fleet):"
"$program" --template "$template" "$work/fleet"
echo
echo "== Старое имя → новое имя:"
echo "$renames" | sed 's/^/  /'
# Each new name as planned, now on disk.
echo "$renames" | LC_ALL=C sed 's/^.* → //' | while IFS= read -r name; do
  [ -f "$work/fleet/$name" ] || { echo "Нет файла «$name», хотя он был обещан." >&2; exit 1; }
done
echo
echo "== Флот.Ini:"
# The fleet list is in code page 1251 with CR LF; the terminal gets its own
# encoding, UTF-8 when the locale names none (plain C/POSIX).
charmap=$(locale charmap 2>/dev/null || true)
case "$charmap" in
  "" | ANSI_X3.4-1968 | ASCII | US-ASCII) charmap=UTF-8 ;;
esac
iconv -f CP1251 -t "$charmap" "$work/fleet/Флот.Ini" | tr -d '\r'
echo
echo "Почему имена стали такими, что значит «версия 4» и откуда «водоизмещение 0 т» —"
echo "в README.md, раздел «Как составляется новое имя»."
echo "Преобразованная копия примера: $work/fleet"
