#!/bin/sh
# Takes app/win32/window.png: the native window under Wine on a virtual
# screen; given a density, app/win32/window-DPIdpi.png at that density (as
# the display settings of Windows set it). Needs wine, xvfb and imagemagick;
# the programs come from a Windows build (tests/stages/40-windows.sh or
# cmake/package-windows.sh):
#   sh app/win32/screenshot.sh BUILD-FOLDER [DPI]
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?the folder of a Windows build}
DPI=${2:-96}
OUTPUT=$HERE/window.png
[ "$DPI" = 96 ] || OUTPUT=$HERE/window-${DPI}dpi.png
WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
WORK=$(mktemp -d /tmp/vexa-shot.XXXXXX)
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all
# The start-up check wants a template beside the program; any file will do
# here. A Cyrillic folder shows the wide path reaching the field.
APP="$WORK/Конвертер Vexa"
mkdir "$APP"
cp "$BUILD/vexaconv-gui.exe" "$APP/"
: > "$APP/M-Vexa403.xls"
"$WINE" wineboot --init >/dev/null 2>&1 || true
# Without a window manager Wine draws the frame and caption itself.
"$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
# The screen's density, where Wine reads it.
"$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$DPI" /f >/dev/null 2>&1
# The desktop process of the prefix must start on the virtual screen.
wineserver -k 2>/dev/null || true
cat > "$WORK/shot.sh" <<SHOT
#!/bin/sh
cd "$APP"
"$WINE" ./vexaconv-gui.exe &
sleep 8
import -window root "$WORK/screen.png"
wineserver -k || true
SHOT
timeout 120 xvfb-run -a -s "-screen 0 $((640 * DPI / 96))x$((300 * DPI / 96))x24 -dpi $DPI" sh "$WORK/shot.sh"
# The screen is black around the window.
convert "$WORK/screen.png" -bordercolor black -border 1 -trim +repage "$OUTPUT"
rm -rf "$WORK"
echo "$OUTPUT"
