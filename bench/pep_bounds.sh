#!/usr/bin/env bash
# What hostile h2 clients cost the enforcement point (not a test; figures, no verdict), each
# attack against a fresh enforcement point, loopback only, bounded in count and time:
#   memory: resident memory and descriptors before, during and after (1) an HPACK flood of
#     header blocks that name a 4 KB table entry again and again, and (2) 800 streams whose
#     client never opens its flow-control windows while the upstream answers each with 64 MiB;
#     once with each upstream client, under a descriptor limit of 1024 (the upstream cap is a
#     quarter of it) and of 20000.
#   hpack: CPU seconds per MB of header blocks full of one-byte fields, sent by 8 clients, and
#     what small calls on other connections saw meanwhile; the blocks as such, led by a field the
#     HTTP/2 library refuses, and of 30 fields over the header list's bound.
#   slots: one h2 connection that never reads its replies asks for as many as the upstream cap
#     (64, under a descriptor limit of 256) while small calls run on other connections; then
#     for 70 s with an upstream timeout of 600 s, past the 60 s a reply may go unread.
#   field: one header field of 65,500 and of 70,000 bytes on connections with a call in flight.
#   hol: one h2 connection leaves 16, then 100, 4 MiB answers unread and reads a 3 MiB one with
#     a large window, upstream timeout 20 s: what that reader got in 5 s and when it had it all.
#   slow: upstream timeout 5 s; 1.5 MiB answers read after a pause of 8 s over h2 and over
#     HTTP/1.1 (16 KiB receive buffer), and a 12 MiB SSE stream read at 1 MiB/s: cut or whole.
#   trickle: 400 h2 connections x 12 streams of 300 KiB with windows shut, opened by one byte
#     every 4 s, beside 5 small callers and 5 readers of 300 KiB over HTTP/1.1 (descriptor limit
#     raised to 20000 for it).
# Each prints the peak resident size, the size 10 s after, and the CPU seconds used.
#   bench/pep_bounds.sh [extra pep_bounds_stress options]
# Environment: QV_BUILD_DIR (default build); QV_BOUNDS_ATTACKS (default "memory hpack slots
# field hol slow trickle").
set -euo pipefail
cd "$(dirname "$0")/.."
tool="${QV_BUILD_DIR:-build}/pep/pep_bounds_stress"
if [ ! -x "$tool" ]; then
  echo "build the pep_bounds_stress target first ($tool)" >&2
  exit 1
fi
for attack in ${QV_BOUNDS_ATTACKS:-memory hpack slots field hol slow trickle}; do
  case "$attack" in
    memory)
      for client in "" --libcurl; do
        for nofile in 1024 20000; do
          echo "=== memory ${client:---plain} --nofile $nofile"
          "$tool" --attack memory $client --nofile "$nofile" "$@"
        done
      done
      ;;
    hpack)
      for mode in indexed ignored list; do
        echo "=== hpack --mode $mode"
        "$tool" --attack hpack --mode "$mode" "$@"
      done
      ;;
    slots)
      echo "=== slots"
      "$tool" --attack slots "$@"
      # With an upstream timeout past the send limit: the replies nobody reads end at 60 s.
      echo "=== slots --seconds 70 --upstream-timeout-ms 600000"
      "$tool" --attack slots --seconds 70 --upstream-timeout-ms 600000 "$@"
      ;;
    field)
      echo "=== field"
      "$tool" --attack field "$@"
      ;;
    hol)
      for streams in 16 100; do
        echo "=== hol --streams $streams"
        "$tool" --attack hol --streams "$streams" "$@"
      done
      ;;
    slow)
      echo "=== slow"
      "$tool" --attack slow "$@"
      ;;
    trickle)
      echo "=== trickle"
      # 400 connections and their 4,800 upstream requests: more descriptors than 1024.
      (ulimit -n 20000 2>/dev/null || true; "$tool" --attack trickle --probes 5 "$@")
      ;;
    *)
      echo "unknown attack $attack (memory, hpack, slots, field, hol, slow, trickle)" >&2
      exit 2
      ;;
  esac
done
