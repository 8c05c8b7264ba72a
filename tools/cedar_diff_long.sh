#!/bin/sh
# A longer differential run of our Cedar engine against the official one, with a random seed:
#   tools/cedar_diff_long.sh [CASES] [BUILD_DIR]
# Needs node and `npm ci --prefix tools/cedar_oracle`, and a build of cedar_diff_test.
# A disagreement prints the case (one JSON line) with both answers and the seed to rerun it:
#   QV_SOURCE_DIR=<repo> CEDAR_DIFF_SEED=<seed> CEDAR_DIFF_CASES=1 \
#     <build>/tools/cedar_diff_test --gtest_filter='*<test name>*'
# Record each one in tools/cedar_diff/regression_test.cpp.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cases=${1:-50000}
build=${2:-$here/build}
seed=${CEDAR_DIFF_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
echo "seed $seed, $cases cases"
QV_SOURCE_DIR=$here CEDAR_DIFF_SEED=$seed CEDAR_DIFF_CASES=$cases \
  exec "$build/tools/cedar_diff_test"
