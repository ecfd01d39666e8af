#!/bin/sh
# Shows the window under a virtual X server and saves its picture as PNG.
# Usage: sh app/screenshot.sh [build folder] [picture] [font] [scale]
#   font: the only one of "Liberation Sans", "DejaVu Sans", "Noto Sans" the
#         window may find, as on a desktop that lacks the others (default:
#         whatever the machine has);
#   scale: the desktop's scale factor (QT_SCALE_FACTOR), default 1.
# The README's pictures:
#   sh app/screenshot.sh build app/window.png
#   sh app/screenshot.sh build app/window-dejavu.png "DejaVu Sans"
#   sh app/screenshot.sh build app/window-dejavu-x2.png "DejaVu Sans" 2
# Needs xvfb-run and ImageMagick (tests/packages/window.txt).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$root/app/window.png}
font=${3:-}
scale=${4:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

if [ -n "$font" ]; then
  hidden=""
  for other in "Liberation Sans" "DejaVu Sans" "Noto Sans" "MS Sans Serif" "Microsoft Sans Serif" "Arial"; do
    [ "$other" = "$font" ] || hidden="$hidden<pattern><patelt name=\"family\"><string>$other</string></patelt></pattern>"
  done
  cat > "$work/fonts.conf" <<CONF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
<include ignore_missing="yes">/etc/fonts/fonts.conf</include>
<selectfont><rejectfont>$hidden</rejectfont></selectfont>
</fontconfig>
CONF
  export FONTCONFIG_FILE="$work/fonts.conf"
fi
export QT_SCALE_FACTOR="$scale"

# The start-up check wants the template beside the executable.
cp "$build/vexaconv-gui" "$work/"
if [ -f "$root/examples/M-Vexa403.xls" ]; then
  cp "$root/examples/M-Vexa403.xls" "$work/"
else
  : > "$work/M-Vexa403.xls"
fi

xvfb-run -a -s "-screen 0 1280x480x24 -dpi 96" sh -c '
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
