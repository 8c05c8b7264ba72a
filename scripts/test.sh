#!/usr/bin/env bash
# Builds the project and runs the whole test suite (C++ and Python).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir "${QV_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
