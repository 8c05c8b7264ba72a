#!/usr/bin/env bash
# Builds the project and runs the whole test suite (C++ and Python).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
# The official Cedar engine for the differential tests (they skip when it is missing).
if command -v npm >/dev/null 2>&1 && [ -f tools/cedar_oracle/package-lock.json ]; then
  npm ci --prefix tools/cedar_oracle --no-audit --no-fund --loglevel=error
fi
# The example upstream and the official MCP client: the interop test needs them and fails
# without them.
npm ci --prefix examples/upstream --no-audit --no-fund --loglevel=error
# The official MCP conformance suite and its Node.js 22 (skipped when already installed).
tests/conformance/install.sh
ctest --test-dir "${QV_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
