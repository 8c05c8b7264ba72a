#!/usr/bin/env bash
# What hostile h2 clients cost the enforcement point (not a test; figures, no verdict): its
# resident memory and descriptors before, during and after (1) an HPACK flood of header blocks
# that name a 4 KB table entry again and again, and (2) 800 streams whose client never opens
# its flow-control windows while the upstream answers each with 64 MiB. Runs once with each
# upstream client, under a descriptor limit of 1024 (the upstream cap is a quarter of it) and
# of 20000.
#   bench/pep_bounds.sh [extra pep_bounds_stress options]
# Environment: QV_BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${QV_BUILD_DIR:-build}/pep/pep_bounds_stress"
if [ ! -x "$tool" ]; then
  echo "build the pep_bounds_stress target first ($tool)" >&2
  exit 1
fi
for client in "" --libcurl; do
  for nofile in 1024 20000; do
    echo "=== ${client:---plain} --nofile $nofile"
    "$tool" $client --nofile "$nofile" "$@"
  done
done
