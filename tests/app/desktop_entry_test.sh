#!/bin/sh
# The applications menu entry: valid by the freedesktop rules, and
# installed by `cmake --install` with the icon it names and the program it
# starts. Usage: desktop_entry_test.sh SOURCE-FOLDER BUILD-FOLDER
set -eu
source=$1
build=$2
entry=$source/app/vexaconv-gui.desktop
if ! command -v desktop-file-validate >/dev/null; then
  echo "desktop-file-validate is missing (desktop-file-utils, tests/packages/window.txt): skipped"
  exit 77
fi
desktop-file-validate "$entry"
# desktop-file-validate passes warnings with status 0: none are wanted either.
out=$(desktop-file-validate "$entry" 2>&1)
[ -z "$out" ] || { echo "$out"; exit 1; }

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT INT TERM
cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$prefix/share/applications/vexaconv-gui.desktop
[ -f "$installed" ] || { echo "no desktop entry installed"; exit 1; }
program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$installed")
icon=$(sed -n 's/^Icon=//p' "$installed")
[ -x "$prefix/bin/$program" ] || { echo "the entry starts $program, which is not installed in bin"; exit 1; }
for size in 16 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || { echo "no icon $png"; exit 1; }
  # Each file holds the picture of the size its folder says.
  if command -v identify >/dev/null; then
    got=$(identify -format '%wx%h' "$png")
    [ "$got" = "${size}x${size}" ] || { echo "$png is $got"; exit 1; }
  fi
done
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || { echo "no scalable icon"; exit 1; }
echo "desktop entry and icons installed: $program, $icon"
