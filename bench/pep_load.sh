#!/usr/bin/env bash
# Load benchmark of the MCP enforcement point (not a test). Starts pep_bench_server (a trivial
# upstream plus the enforcement point with an allow-at-once engine and a file audit), then
# measures with wrk (HTTP/1.1 keep-alive) and h2load (h2c), 64 connections each:
#   (a) straight to the upstream, (b) an ungoverned method relayed, (c) a governed tools/call
#   allowed, audited and relayed.
# Prints requests/s, p50 and p99 latency per run and the ratios b/a and c/a.
#
#   bench/pep_load.sh [seconds per run, default 10]
# Environment: QV_BUILD_DIR (default build), PEP_PORT (18080), UPSTREAM_PORT (18081).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QV_BUILD_DIR:-build}"
secs="${1:-10}"
pep_port="${PEP_PORT:-18080}"
up_port="${UPSTREAM_PORT:-18081}"
conns=64
threads=4
server="$build/pep/pep_bench_server"
for tool in wrk h2load curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done
[ -x "$server" ] || cmake --build "$build" --target pep_bench_server

work="$(mktemp -d)"
"$server" "127.0.0.1:$pep_port" "127.0.0.1:$up_port" "$work/audit.jsonl" &
server_pid=$!
cleanup() {
  kill -INT "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$pep_port/" && break
  sleep 0.1
done

list_body='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
call_body='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}}'
printf '%s' "$list_body" >"$work/list.json"
printf '%s' "$call_body" >"$work/call.json"

# wrk: POST with the body and headers of one scenario.
wrk_script() {  # body-file extra-headers...
  {
    echo 'wrk.method = "POST"'
    printf 'wrk.body = [[%s]]\n' "$(cat "$1")"
    echo 'wrk.headers["content-type"] = "application/json"'
    shift
    for h in "$@"; do
      printf 'wrk.headers["%s"] = "%s"\n' "${h%%:*}" "${h#*: }"
    done
  } >"$work/wrk.lua"
}

# Prints "rps p50_ms p99_ms".
run_wrk() {  # url body-file headers...
  local url="$1"
  shift
  wrk_script "$@"
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$work/wrk.lua" "$url" >"$work/wrk.out"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50.000%" || $1 == "50%" { p50 = ms($2) }
    $1 == "99.000%" || $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }' "$work/wrk.out"
}

run_h2load() {  # url body-file headers...
  local url="$1" body="$2"
  shift 2
  local hargs=(-H "content-type: application/json")
  for h in "$@"; do hargs+=(-H "$h"); done
  rm -f "$work/h2.log"
  h2load -c"$conns" -t"$threads" -m1 -D "$secs" -d "$body" "${hargs[@]}" \
    --log-file="$work/h2.log" "$url" >"$work/h2.out"
  local rps
  rps="$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^req\/s/) print $i }' "$work/h2.out" | head -1)"
  # The log holds one line per request: start, status, elapsed microseconds.
  cut -f3 "$work/h2.log" | sort -n >"$work/h2.lat"
  awk -v rps="$rps" '{ v[NR] = $1 } END {
      p50 = v[int(NR * 0.50) > 0 ? int(NR * 0.50) : 1]; p99 = v[int(NR * 0.99) > 0 ? int(NR * 0.99) : 1]
      printf "%.0f %.3f %.3f\n", rps, p50 / 1000, p99 / 1000 }' "$work/h2.lat"
}

governed_headers=("mcp-protocol-version: 2026-07-28" "mcp-method: tools/call" "mcp-name: echo")
printf '%-10s %-28s %12s %10s %10s\n' protocol scenario "requests/s" "p50 ms" "p99 ms"
for proto in http1 h2c; do
  runner=run_wrk
  [ "$proto" = h2c ] && runner=run_h2load
  read -r a_rps a50 a99 < <($runner "http://127.0.0.1:$up_port/mcp" "$work/list.json")
  read -r b_rps b50 b99 < <($runner "http://127.0.0.1:$pep_port/mcp" "$work/list.json")
  read -r c_rps c50 c99 < <($runner "http://127.0.0.1:$pep_port/mcp" "$work/call.json" \
    "${governed_headers[@]}")
  printf '%-10s %-28s %12s %10s %10s\n' "$proto" "a: direct to upstream" "$a_rps" "$a50" "$a99"
  printf '%-10s %-28s %12s %10s %10s\n' "$proto" "b: ungoverned relayed" "$b_rps" "$b50" "$b99"
  printf '%-10s %-28s %12s %10s %10s\n' "$proto" "c: tools/call allowed" "$c_rps" "$c50" "$c99"
  awk -v a="$a_rps" -v b="$b_rps" -v c="$c_rps" -v p="$proto" \
    'BEGIN { printf "%-10s ratios: b/a = %.2f (target >= 0.6), c/a = %.2f (target >= 0.5)\n", p, b / a, c / a }'
done
echo "audit records written: $(wc -l <"$work/audit.jsonl")"
