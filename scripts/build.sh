#!/usr/bin/env bash
# Configures and builds the project into build/ (or $QV_BUILD_DIR) with the machine's python3.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${QV_BUILD_DIR:-build}"
python="$(python3 -c 'import sys; print(sys.executable)')"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE="$python" "$@"
cmake --build "$build_dir" -j "$(nproc)"
