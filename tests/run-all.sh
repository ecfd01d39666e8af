#!/bin/sh
# Sets up a fresh Debian 12 machine (as root), builds, and runs every test.
# Further stages (sanitizers, fuzzing, the Windows build) are the scripts in
# tests/stages, run in name order; each area lists its packages in tests/packages.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(cat tests/packages/*.txt | grep -v '^#')
fi
cmake -S . -B build -DVEXA_WERROR=ON
cmake --build build -j"$(nproc)"
(cd build && ctest --output-on-failure -j"$(nproc)")
for stage in tests/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  sh "$stage"
done
