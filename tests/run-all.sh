#!/bin/sh
# Sets up a fresh Debian 12 machine (as root), builds, and runs every test.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(grep -v '^#' tests/packages.txt)
fi
cmake -S . -B build -DVEXA_WERROR=ON
cmake --build build -j"$(nproc)"
cd build && ctest --output-on-failure -j"$(nproc)"
