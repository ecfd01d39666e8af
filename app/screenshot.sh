#!/bin/sh
# Shows the window under a virtual X server and saves its picture as PNG.
# Usage: sh app/screenshot.sh [build folder] [picture]
# Needs xvfb-run and ImageMagick (tests/packages/window.txt).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$root/app/window.png}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The start-up check wants the template beside the executable.
cp "$build/vexaconv-gui" "$work/"
if [ -f "$root/examples/M-Vexa403.xls" ]; then
  cp "$root/examples/M-Vexa403.xls" "$work/"
else
  : > "$work/M-Vexa403.xls"
fi

xvfb-run -a -s "-screen 0 640x360x24 -dpi 96" sh -c '
  work=$1
  QT_QPA_PLATFORM=xcb "$work/vexaconv-gui" 2>"$work/stderr" &
  pid=$!
  # Wait for the window to be mapped, at most ten seconds.
  i=0
  while [ $i -lt 50 ]; do
    if xwininfo -root -tree 2>/dev/null | grep -q "Конвертер Vexa"; then break; fi
    sleep 0.2
    i=$((i + 1))
  done
  sleep 1
  import -window root "$work/screen.png"
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
' sh "$work"

[ -s "$work/screen.png" ] || { cat "$work/stderr" >&2; echo "no screenshot taken" >&2; exit 1; }
# Without a window manager the window sits alone on the black root: cut it out.
convert "$work/screen.png" -trim +repage "$out"
echo "saved $out"
