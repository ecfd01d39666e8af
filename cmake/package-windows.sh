#!/bin/sh
# Makes the Windows package in one command:
#   sh cmake/package-windows.sh [OUTPUT-FOLDER [BUILD-FOLDER]]
# Cross-builds the three programs with mingw-w64 (as the tests run them, at
# -O2: GCC 12 at -O3 warns falsely inside std::string; stripped) and zips
# them with the Russian read-me into VexaConv-<version>-windows-x64.zip.
# Given a BUILD-FOLDER of an earlier Windows build, packs its programs as
# they are.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$ROOT/build-windows-package}
BUILD=${2:-}
STAGE=$OUT/VexaConv
VERSION=$(sed -n 's/^project(VexaConv VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
ZIP=$OUT/VexaConv-$VERSION-windows-x64.zip

if [ -z "$BUILD" ]; then
  BUILD=$OUT/build
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_BUILD_TESTS=OFF -DVEXA_WERROR=ON >/dev/null
  cmake --build "$BUILD" -j"$(nproc)"
fi

rm -rf "$STAGE"
mkdir -p "$STAGE"
for program in vexaconv-gui vexaconv vexaconv-xls; do
  [ -f "$BUILD/$program.exe" ] || { echo "package-windows: $program.exe was not built" >&2; exit 1; }
  x86_64-w64-mingw32-strip -o "$STAGE/$program.exe" "$BUILD/$program.exe"
done

# The read-me in the users' code page with Windows line ends, so that every
# Notepad shows it; the zip's names are marked as UTF-8.
/usr/bin/python3 - "$ROOT/cmake/ЧИТАЙМЕНЯ.txt" "$STAGE" "$ZIP" <<'PY'
import os, sys, zipfile
readme, stage, target = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(readme, encoding="utf-8").read().replace("\r\n", "\n").replace("\n", "\r\n")
with open(os.path.join(stage, "ЧИТАЙМЕНЯ.txt"), "wb") as f:
    f.write(text.encode("cp1251"))
if os.path.exists(target):
    os.remove(target)
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
    for name in ["vexaconv-gui.exe", "vexaconv.exe", "vexaconv-xls.exe", "ЧИТАЙМЕНЯ.txt"]:
        z.write(os.path.join(stage, name), "VexaConv/" + name)
PY
echo "$ZIP"
