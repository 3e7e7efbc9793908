#!/bin/sh
# Starts the appliance from a build tree. Until the programs exist, prints
# what has been built.
set -eu
build_dir=${1:-build/release}
echo "trov appliance $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
found=0
for prog in trov_daemon trov_scache trov_syscon; do
  path=$(find "$build_dir" -type f -perm -u+x -name "$prog" | head -n 1)
  if [ -n "$path" ]; then
    "$path" --version
    found=1
  fi
done
[ "$found" -eq 1 ] || echo "no program is built yet: only the shared library exists"
