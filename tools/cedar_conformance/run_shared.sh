#!/bin/sh
# Runs the conformance runner over every test file of $QV_SHARED_DIR/cedar-tests.
# Exits 77 (skipped) when that folder is absent.
runner="$1"
dir="${QV_SHARED_DIR:-}/cedar-tests"
if [ -z "${QV_SHARED_DIR:-}" ] || [ ! -d "$dir/tests" ]; then
  echo "skipped: no Cedar integration tests at '$dir' (set QV_SHARED_DIR)"
  exit 77
fi
cd "$dir" || exit 1
# shellcheck disable=SC2046
exec "$runner" $(find tests -name '*.json' | sort)
