#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmarks need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential g++ clang cmake ninja-build pkg-config git ca-certificates curl \
  python3 python3-dev \
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev libfmt-dev libicu-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  nghttp2-client wrk nodejs npm
