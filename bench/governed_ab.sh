#!/usr/bin/env bash
# Governed calls/s of two builds, interleaved (not a test). The whole system as
# `pep_load.sh --real` runs it: quorvane_mcp.serve with the engine and the same policies (the
# example policies and seven that match no call) at QV_LOG=warn, in front of the bench upstream,
# and an allowed, audited and relayed tools/call from wrk (HTTP/1.1 keep-alive, 64 connections).
# Each run starts a fresh serve of one build, warms it for 1 s and measures it, in pairs
# A B, B A, A B, ..., so that a busy moment of a shared machine, or the place in a pair, weighs
# on both builds alike. Prints each run's calls/s,
# p50 and the serve process's CPU time per call (user + system, all its threads), then each
# build's median and the median of the pairs' ratios B/A with their lowest and highest.
# A run in which any answer was not 2xx stops it with an error.
#
#   bench/governed_ab.sh BUILD_A BUILD_B [pairs, default 3] [seconds per run, default 5]
# BUILD_A and BUILD_B are build directories (python/quorvane_mcp*.so in each); the upstream is
# BUILD_A's pep_bench_server, the policies this checkout's. Environment: PEP_PORT (18090),
# UPSTREAM_PORT (18091), and the cores as in pep_load.sh: UPSTREAM_CPUS (0-1), LOAD_CPUS (2-3),
# PEP_CPUS (4-7).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/load_policies.sh
. bench/load_policies.sh
[ $# -ge 2 ] || { sed -n '2,16p' "$0" >&2; exit 2; }
builds=("$1" "$2")
pairs="${3:-3}"
secs="${4:-5}"
[ "$pairs" -ge 1 ] && [ "$pairs" -le 50 ] || { echo "pairs: 1 to 50" >&2; exit 2; }
[ "$secs" -ge 1 ] && [ "$secs" -le 60 ] || { echo "seconds: 1 to 60" >&2; exit 2; }
pep_port="${PEP_PORT:-18090}"
up_port="${UPSTREAM_PORT:-18091}"
up_cpus="${UPSTREAM_CPUS:-0-1}"
load_cpus="${LOAD_CPUS:-2-3}"
pep_cpus="${PEP_CPUS:-4-7}"
for tool in wrk curl taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done
for b in "${builds[@]}"; do
  ls "$b"/python/quorvane_mcp*.so >/dev/null 2>&1 || { echo "$b: no python module" >&2; exit 1; }
done
[ -x "${builds[0]}/pep/pep_bench_server" ] || { echo "${builds[0]}: no pep_bench_server" >&2; exit 1; }

work="$(mktemp -d)"
serve_pid=""
taskset -c "$up_cpus" "${builds[0]}/pep/pep_bench_server" --upstream-only "127.0.0.1:$up_port" &
up_pid=$!
cleanup() {
  [ -n "$serve_pid" ] && kill -INT "$serve_pid" 2>/dev/null || true
  kill -INT "$up_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
load_policies "$work"
cat >"$work/call.lua" <<'LUA'
wrk.method = "POST"
wrk.body = [[{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}}]]
wrk.headers["content-type"] = "application/json"
wrk.headers["mcp-protocol-version"] = "2026-07-28"
wrk.headers["mcp-method"] = "tools/call"
wrk.headers["mcp-name"] = "echo"
LUA
listening() {  # port
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  return 1
}
listening "$up_port" || { echo "the upstream did not start" >&2; exit 1; }
cpu_ticks() {  # pid -> utime + stime of all its threads
  local s
  s="$(cat "/proc/$1/stat")"
  s="${s##*) }"
  awk '{ print $12 + $13 }' <<<"$s"
}
clk="$(getconf CLK_TCK)"

printf '%-5s %-40s %10s %8s %10s\n' pair build "calls/s" "p50" "us/call"
: >"$work/runs"
for pair in $(seq "$pairs"); do
  for k in 0 1; do
    side=$(( (k + pair + 1) % 2 ))
    b="${builds[$side]}"
    taskset -c "$pep_cpus" env QV_LOG=warn PYTHONPATH="$b/python" python3 -c \
      'import sys, quorvane_mcp; quorvane_mcp.serve(sys.argv[1], sys.argv[2], "bench", policy_files=sys.argv[4:], audit_path=sys.argv[3])' \
      "127.0.0.1:$pep_port" "http://127.0.0.1:$up_port/mcp" "$work/audit.jsonl" "${policies[@]}" \
      >/dev/null &
    serve_pid=$!
    listening "$pep_port" || { echo "$b: serve did not start" >&2; exit 1; }
    taskset -c "$load_cpus" wrk -t2 -c64 -d1s -s "$work/call.lua" "http://127.0.0.1:$pep_port/mcp" >/dev/null
    t0="$(cpu_ticks "$serve_pid")"
    taskset -c "$load_cpus" wrk -t2 -c64 -d"${secs}s" --latency -s "$work/call.lua" \
      "http://127.0.0.1:$pep_port/mcp" >"$work/wrk.out"
    t1="$(cpu_ticks "$serve_pid")"
    kill -INT "$serve_pid"
    wait "$serve_pid" 2>/dev/null || true
    serve_pid=""
    rm -f "$work/audit.jsonl"
    ! grep -q 'Non-2xx or 3xx responses:' "$work/wrk.out" || {
      echo "$b: answers other than 2xx; the figures would not measure a working relay" >&2
      exit 1
    }
    read -r rps calls p50 <<<"$(awk '
      /Requests\/sec:/ { rps = $2 } / requests in / { calls = $1 }
      $1 == "50.000%" || $1 == "50%" { p50 = $2 } END { print rps, calls, p50 }' "$work/wrk.out")"
    [ -n "$rps" ] && [ "${calls:-0}" -gt 0 ] || { echo "$b: no summary from wrk" >&2; exit 1; }
    us="$(awk -v t=$((t1 - t0)) -v c="$clk" -v n="$calls" 'BEGIN { printf "%.1f", t / c * 1e6 / n }')"
    printf '%-5s %-40s %10.0f %8s %10s\n' "$pair" "$b" "$rps" "$p50" "$us"
    echo "$pair $side $rps" >>"$work/runs"
  done
done
awk -v a="${builds[0]}" -v b="${builds[1]}" '
  function median(v, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { r[$1, $2] = $3; if ($1 > n) n = $1 }
  END {
    for (i = 1; i <= n; i++) { x[i] = r[i, 0]; y[i] = r[i, 1]; q[i] = r[i, 1] / r[i, 0] }
    lo = hi = q[1]; for (i = 2; i <= n; i++) { if (q[i] < lo) lo = q[i]; if (q[i] > hi) hi = q[i] }
    printf "median calls/s: A %.0f, B %.0f; B/A: median %.3f of %d pairs (%.3f to %.3f)\n",
      median(x, n), median(y, n), median(q, n), n, lo, hi }' "$work/runs"
