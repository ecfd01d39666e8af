#!/bin/sh
# Makes the icon's pictures from vexaconv.svg: the PNGs of the sizes that
# desktops and Windows ask for, and vexaconv.ico with all of them for the
# Windows programs. The results are committed; run this after changing the
# drawing. Needs rsvg-convert (librsvg2-bin) and ImageMagick's convert.
set -eu
cd "$(dirname "$0")"
sizes="16 24 32 48 64 128 256"
pngs=""
for size in $sizes; do
  rsvg-convert -w "$size" -h "$size" vexaconv.svg -o "vexaconv-$size.png"
  pngs="$pngs vexaconv-$size.png"
done
# shellcheck disable=SC2086  # one name per size
convert $pngs vexaconv.ico
echo "made$pngs vexaconv.ico"
