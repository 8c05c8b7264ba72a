#!/usr/bin/env bash
# Installs what is needed, builds the extension module and checks that it imports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
PYTHONPATH="$PWD/build/python" python3 -c \
  'import quorvane_mcp; print("quorvane_mcp", quorvane_mcp.version(), "imported from", quorvane_mcp.__file__)'
