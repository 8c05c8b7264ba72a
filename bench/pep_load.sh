#!/usr/bin/env bash
# Load benchmark of the MCP enforcement point (not a test). Starts a trivial upstream and the
# enforcement point in front of it (pep_bench_server: an allow-at-once engine and a file audit),
# then measures with wrk (HTTP/1.1 keep-alive) and h2load (h2c), 64 connections each:
#   (a) straight to the upstream, (b) an ungoverned method relayed, (c) a governed tools/call
#   allowed, audited and relayed; and, as the yardstick for (b), (n) the same ungoverned request
#   through nginx as a reverse proxy (4 workers on the enforcement point's cores, upstream
#   keep-alive, HTTP/1.1 to the upstream). Both protocols' b is compared with nginx's HTTP/1.1
#   row; h2c's b also with nginx speaking h2c to the same h2load, since h2load costs more per
#   request than wrk and may be what limits the h2c rows.
# Prints requests/s, p50 and p99 latency per run, the ratios b/a and c/a, and the CPU each
# process used: the busiest share of its cores, the proxy's CPU time per request (which the
# load generator does not limit) and which process saturated its cores first. A run in which
# any answer, of any system, was not 2xx stops the benchmark with an error: an error page is
# cheap to serve and would pass for a fast proxy.
#
# By default the upstream, the load generator and the enforcement point run on separate cores
# (taskset), so that the enforcement point is measured on its own cores rather than against the
# others for the same ones; the upstream has the same cores in (a), (b) and (c). --unpinned lets
# all three share every core.
#
# --real runs the whole system instead of the allow-at-once engine: quorvane_mcp.serve from
# Python with the engine and 10 policies (the three example policies and seven that match no
# call of the benchmark), the same upstream and audit file, with QV_LOG=warn. Its log goes to
# /dev/null. Beside it, on the same cores and idle while the others are measured, run the
# allow-at-once engine and a second serve with QV_LOG=info (the default level, which logs every
# decision), so that (c) is measured three ways in the same run: real at WARN, real at INFO and
# allow-at-once, with the ratios real / allow-at-once. A fourth, "hand-off only"
# (handoff_floor_server), allows every call without deciding anything but takes it the way the
# real engine does, on the engine's worker runtime and back to the connection's loop: the ceiling
# of the real engine's figure, whatever its decisions cost.
#
# Last, one connection at a time: (b) and (c) (in --real, at WARN and at INFO), their p50 and the
# ratio of a governed call's p50 to the relay's.
#
#   bench/pep_load.sh [--unpinned] [--real] [seconds per run, default 10]
# ROUNDS (default 3) sets how many interleaved nginx / relay rounds run before the scenarios.
# Environment: QV_BUILD_DIR (default build), PEP_PORT (18080), UPSTREAM_PORT (18081), and for
# the pinned mode UPSTREAM_CPUS (0-1), LOAD_CPUS (2-3), PEP_CPUS (4-7), as taskset lists;
# NGINX_PORT (18082) and NGINX_H2C_PORT (18083); with --real also ALLOW_PORT (18084, the
# allow-at-once engine), INFO_PORT (18085, serve at INFO) and FLOOR_PORT (18086, hand-off only). Without nginx (Debian's nginx-light) the nginx
# rows are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/load_policies.sh
. bench/load_policies.sh
pinned=1
real=0
while [ $# -gt 0 ]; do
  case "$1" in
    --unpinned) pinned=0 ;;
    --real) real=1 ;;
    *) break ;;
  esac
  shift
done
build="${QV_BUILD_DIR:-build}"
secs="${1:-10}"
rounds="${ROUNDS:-3}"
pep_port="${PEP_PORT:-18080}"
up_port="${UPSTREAM_PORT:-18081}"
nginx_port="${NGINX_PORT:-18082}"
nginx_h2c_port="${NGINX_H2C_PORT:-18083}"
allow_port="${ALLOW_PORT:-18084}"
info_port="${INFO_PORT:-18085}"
floor_port="${FLOOR_PORT:-18086}"
up_cpus="${UPSTREAM_CPUS:-0-1}"
load_cpus="${LOAD_CPUS:-2-3}"
pep_cpus="${PEP_CPUS:-4-7}"
conns=64
server="$build/pep/pep_bench_server"
floor_server="$build/runtime/handoff_floor_server"
needed=(wrk h2load curl)
[ "$pinned" = 1 ] && needed+=(taskset)
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done
[ -x "$server" ] || cmake --build "$build" --target pep_bench_server
if [ "$real" = 1 ]; then
  ls "$build"/python/quorvane_mcp*.so >/dev/null 2>&1 || cmake --build "$build" --target quorvane_mcp
  [ -x "$floor_server" ] || cmake --build "$build" --target handoff_floor_server
fi

# Number of CPUs in a taskset list such as "0-1,4".
cpu_count() {
  awk -v l="$1" 'BEGIN { n = split(l, p, ","); c = 0
    for (i = 1; i <= n; i++) { if (split(p[i], r, "-") == 2) c += r[2] - r[1] + 1; else c++ }
    print c }'
}
ncpu="$(nproc)"
if [ "$pinned" = 1 ]; then
  pin_up=(taskset -c "$up_cpus")
  pin_load=(taskset -c "$load_cpus")
  pin_pep=(taskset -c "$pep_cpus")
  up_n="$(cpu_count "$up_cpus")" load_n="$(cpu_count "$load_cpus")" pep_n="$(cpu_count "$pep_cpus")"
  mode="pinned: upstream cpus $up_cpus, load generator cpus $load_cpus, pep cpus $pep_cpus"
else
  pin_up=() pin_load=() pin_pep=()
  up_n="$ncpu" load_n="$ncpu" pep_n="$ncpu"
  mode="unpinned: upstream, load generator and pep share all $ncpu cpus"
fi
threads=4
[ "$pinned" = 1 ] && threads="$load_n"  # one load-generator thread per core it may use

work="$(mktemp -d)"
"${pin_up[@]}" "$server" --upstream-only "127.0.0.1:$up_port" &
up_pid=$!
if [ "$real" = 1 ]; then
  load_policies "$work"
  serve() {  # log-level port audit-file
    "${pin_pep[@]}" env QV_LOG="$1" PYTHONPATH="$build/python" python3 -c \
      'import sys, quorvane_mcp; quorvane_mcp.serve(sys.argv[1], sys.argv[2], "bench", policy_files=sys.argv[4:], audit_path=sys.argv[3])' \
      "127.0.0.1:$2" "http://127.0.0.1:$up_port/mcp" "$3" "${policies[@]}" >/dev/null &
  }
  serve info "$info_port" "$work/audit-info.jsonl"
  info_pid=$!
  "${pin_pep[@]}" "$server" --pep-only "127.0.0.1:$allow_port" "127.0.0.1:$up_port" \
    "$work/audit-allow.jsonl" &
  allow_pid=$!
  "${pin_pep[@]}" "$floor_server" "127.0.0.1:$floor_port" "127.0.0.1:$up_port" \
    "$work/audit-floor.jsonl" &
  floor_pid=$!
  serve warn "$pep_port" "$work/audit.jsonl"
  mode_engine="engine: quorvane_mcp.serve with ${#policies[@]} policies, QV_LOG=warn (INFO, allow-at-once and hand-off only beside it)"
else
  "${pin_pep[@]}" "$server" --pep-only "127.0.0.1:$pep_port" "127.0.0.1:$up_port" \
    "$work/audit.jsonl" &
  mode_engine="engine: allow-at-once test double"
fi
pep_pid=$!
# pep_pid names the process whose CPU the runs sample, nginx's among them; this one is stopped.
pep_server_pid="$pep_pid"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
have_nginx=0
if [ -x "$nginx_bin" ]; then
  have_nginx=1
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  # nginx closes a connection after 1000 requests by default, which h2load does not survive
  # (it does not reconnect) and which would cost nginx reconnections the relay does not make.
  keepalive_requests 1000000000;
  upstream mcp_upstream { server 127.0.0.1:$up_port; keepalive 64; keepalive_requests 1000000000; }
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_h2c_port http2;
    location / {
      proxy_pass http://mcp_upstream;
      proxy_http_version 1.1;
      # The upstream refuses a Host that is not a loopback address (403), as the relay's
      # listener does; nginx would otherwise send the upstream block's name.
      proxy_set_header Host 127.0.0.1:$up_port;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
  "${pin_pep[@]}" "$nginx_bin" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
fi
cleanup() {
  kill -INT "$pep_server_pid" "$up_pid" 2>/dev/null || true
  [ "$real" = 1 ] && kill -INT "$info_pid" "$allow_pid" "$floor_pid" 2>/dev/null || true
  [ "$have_nginx" = 1 ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait "$pep_server_pid" "$up_pid" 2>/dev/null || true
  [ "$real" = 1 ] && wait "$info_pid" "$allow_pid" "$floor_pid" 2>/dev/null || true
  [ "$have_nginx" = 1 ] && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ports=("$up_port" "$pep_port")
[ "$real" = 1 ] && ports+=("$info_port" "$allow_port" "$floor_port")
[ "$have_nginx" = 1 ] && ports+=("$nginx_port")
for port in "${ports[@]}"; do
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
done
if [ "$have_nginx" = 1 ]; then
  for _ in $(seq 50); do
    curl -s --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$nginx_h2c_port/" && break
    sleep 0.1
  done
fi
pids=("$up_pid" "$pep_pid")
[ "$real" = 1 ] && pids+=("$info_pid" "$allow_pid" "$floor_pid")
for pid in "${pids[@]}"; do
  kill -0 "$pid" 2>/dev/null || { echo "a server did not start" >&2; exit 1; }
done

list_body='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
call_body='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}}'
printf '%s' "$list_body" >"$work/list.json"
printf '%s' "$call_body" >"$work/call.json"

# ---- CPU sampling: user+system ticks of each process every half second ----------------------
clk="$(getconf CLK_TCK)"
ticks() {  # pid -> utime+stime of all its threads and child processes, or nothing once it has gone
  local s total=0 c
  s="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  s="${s##*) }"
  total="$(awk '{ print $12 + $13 }' <<<"$s")"
  for c in $(pgrep -P "$1" 2>/dev/null); do
    s="$(cat "/proc/$c/stat" 2>/dev/null)" || continue
    s="${s##*) }"
    total=$((total + $(awk '{ print $12 + $13 }' <<<"$s")))
  done
  echo "$total"
}
# Samples until `load_pid` exits; one line per interval: seconds up pep load.
sample_cpu() {  # load_pid out-file
  local load="$1" out="$2" prev_t prev_u prev_p prev_l
  prev_t="$(date +%s.%N)" prev_u="$(ticks "$up_pid")" prev_p="$(ticks "$pep_pid")"
  prev_l="$(ticks "$load")"
  : >"$out"
  while kill -0 "$load" 2>/dev/null; do
    sleep 0.5
    local t u p l
    t="$(date +%s.%N)" u="$(ticks "$up_pid")" p="$(ticks "$pep_pid")" l="$(ticks "$load")"
    [ -n "$l" ] || break
    echo "$t $prev_t $((u - prev_u)) $((p - prev_p)) $((l - prev_l))" >>"$out"
    prev_t="$t" prev_u="$u" prev_p="$p" prev_l="$l"
  done
}
# Summary of one run's samples: "up% pep% load% first", each the mean share of the process's
# own cores over the middle of the run, `first` the process that first held >= 90% of its
# cores for two samples running (or "none").
cpu_summary() {  # samples-file
  awk -v clk="$clk" -v nu="$up_n" -v np="$pep_n" -v nl="$load_n" -v pinned="$pinned" '
    { dt = $1 - $2; if (dt <= 0) next; n++
      u[n] = $3 / clk / dt / nu * 100; p[n] = $4 / clk / dt / np * 100; l[n] = $5 / clk / dt / nl * 100 }
    END {
      first = "none"; split("upstream pep load-generator", name, " ")
      for (i = 2; i <= n - 1 && first == "none"; i++) {
        v[1] = u[i]; v[2] = p[i]; v[3] = l[i]; w[1] = u[i + 1]; w[2] = p[i + 1]; w[3] = l[i + 1]
        best = 0
        for (k = 1; k <= 3; k++) if (v[k] >= 90 && w[k] >= 90 && (best == 0 || v[k] > v[best])) best = k
        if (best) first = name[best]
      }
      if (!pinned && first == "none") {
        for (i = 2; i <= n - 1; i++) if ((u[i] * nu + p[i] * np + l[i] * nl) / nu >= 90) { first = "machine (shared cores)"; break }
      }
      su = sp = sl = 0; m = 0
      for (i = 2; i <= n - 1; i++) { su += u[i]; sp += p[i]; sl += l[i]; m++ }
      if (m == 0) { m = 1 }
      printf "%.0f %.0f %.0f %s\n", su / m, sp / m, sl / m, first }' "$1"
}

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

# Stops the benchmark when a run saw an answer that was not 2xx (or no answer at all).
refuse_run() {  # tool url what-went-wrong
  echo "$1 run against $2: $3; the figures would not measure a working relay" >&2
  exit 1
}

# Prints "rps p50_ms p99_ms up% pep% load% first".
run_wrk() {  # url body-file headers...
  local url="$1"
  shift
  wrk_script "$@"
  "${pin_load[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$work/wrk.lua" "$url" \
    >"$work/wrk.out" &
  local load=$!
  sample_cpu "$load" "$work/cpu.samples"
  wait "$load"
  # wrk counts answers outside 2xx and 3xx on a line of their own; nothing here redirects, so
  # any such line is a failed run.
  local bad
  bad="$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$work/wrk.out")"
  [ -z "$bad" ] || refuse_run wrk "$url" "$bad answers were not 2xx"
  grep -q 'Requests/sec:' "$work/wrk.out" || refuse_run wrk "$url" "no summary: $(cat "$work/wrk.out")"
  local lat
  lat="$(awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50.000%" || $1 == "50%" { p50 = ms($2) }
    $1 == "99.000%" || $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }' "$work/wrk.out")"
  echo "$lat $(cpu_summary "$work/cpu.samples")"
}

run_h2load() {  # url body-file headers...
  local url="$1" body="$2"
  shift 2
  local hargs=(-H "content-type: application/json")
  for h in "$@"; do hargs+=(-H "$h"); done
  rm -f "$work/h2.log"
  # The per-request log gives the percentiles but costs h2load time of its own; throughput-only
  # runs (h2_nolog=1) go without it.
  local logarg=(--log-file="$work/h2.log")
  [ "${h2_nolog:-0}" = 1 ] && logarg=()
  "${pin_load[@]}" h2load -c"$conns" -t"$threads" -m1 -D "$secs" -d "$body" "${hargs[@]}" \
    "${logarg[@]}" "$url" >"$work/h2.out" &
  local load=$!
  sample_cpu "$load" "$work/cpu.samples"
  wait "$load"
  # "status codes: N 2xx, N 3xx, N 4xx, N 5xx"
  local codes
  codes="$(awk '/^status codes:/ { print $3, $5 + $7 + $9 }' "$work/h2.out")"
  [ -n "$codes" ] || refuse_run h2load "$url" "no status counts: $(cat "$work/h2.out")"
  [ "${codes#* }" = 0 ] || refuse_run h2load "$url" "${codes#* } answers were not 2xx"
  [ "${codes% *}" -gt 0 ] || refuse_run h2load "$url" "no answer was 2xx"
  local rps
  rps="$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^req\/s/) print $i }' "$work/h2.out" | head -1)"
  if [ "${h2_nolog:-0}" = 1 ]; then
    echo "$rps - - $(cpu_summary "$work/cpu.samples")"
    return
  fi
  # The log holds one line per request: start, status, elapsed microseconds.
  cut -f3 "$work/h2.log" | sort -n >"$work/h2.lat"
  local lat
  lat="$(awk -v rps="$rps" '{ v[NR] = $1 } END {
      p50 = v[int(NR * 0.50) > 0 ? int(NR * 0.50) : 1]; p99 = v[int(NR * 0.99) > 0 ? int(NR * 0.99) : 1]
      printf "%.0f %.3f %.3f\n", rps, p50 / 1000, p99 / 1000 }' "$work/h2.lat")"
  echo "$lat $(cpu_summary "$work/cpu.samples")"
}

governed_headers=("mcp-protocol-version: 2026-07-28" "mcp-method: tools/call" "mcp-name: echo")
echo "mode: $mode; $mode_engine"
echo "cpu columns: mean share of each process's own cores ($up_n upstream, $pep_n pep, $load_n load generator)"
echo "pep us/req: the proxy's CPU time (user + system, all its cores) per request, in microseconds"
printf '%-6s %-24s %10s %8s %8s %6s %6s %6s %10s  %s\n' protocol scenario "requests/s" "p50 ms" \
  "p99 ms" "up%" "pep%" "load%" "pep us/req" "saturated first"
# The proxy's CPU microseconds per request: its mean share of its cores over the run's middle.
us_per_req() {  # rps pep%
  awk -v r="$1" -v p="$2" -v n="$pep_n" 'BEGIN { if (r > 0) printf "%.1f\n", p / 100 * n * 1e6 / r; else print "-" }'
}
row() {  # proto label rps p50 p99 up pep load first...
  local proto="$1" label="$2" rps="$3" p50="$4" p99="$5" u="$6" p="$7" l="$8"
  shift 8
  printf '%-6s %-24s %10s %8s %8s %6s %6s %6s %10s  %s\n' "$proto" "$label" "$rps" "$p50" "$p99" \
    "$u" "$p" "$l" "$(us_per_req "$rps" "$p")" "$*"
}
n1_rps="" n2_rps=""
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
if [ "$have_nginx" = 1 ]; then
  # nginx against the ungoverned relay, interleaved over several rounds so that a slow moment
  # of the machine weighs on both alike; the ratios use the medians. h2load costs more per
  # request than wrk: the h2c rows run without its per-request log, and where the load
  # generator saturates first they measure h2load rather than the proxy (the us/req columns
  # still compare the proxies).
  declare -A all=() cpu=()
  measure() {  # key proto label runner url
    local key="$1" proto="$2" label="$3" runner="$4" url="$5"
    h2_nolog=1 "$runner" "$url" "$work/list.json" >"$work/row"
    read -r rps p50 p99 u p l f <"$work/row"
    row "$proto" "$label" "$rps" "$p50" "$p99" "$u" "$p" "$l" "$f"
    all[$key]+=" $rps"
    cpu[$key]+=" $(us_per_req "$rps" "$p")"
  }
  for round in $(seq "$rounds"); do
    # nginx's CPU is sampled in the pep column (its master and worker processes together).
    pep_saved="$pep_pid"
    pep_pid="$nginx_pid"
    measure n1 http1 "n: nginx relayed #$round" run_wrk "http://127.0.0.1:$nginx_port/mcp"
    pep_pid="$pep_saved"
    measure b1 http1 "b: ungoverned #$round" run_wrk "http://127.0.0.1:$pep_port/mcp"
    pep_pid="$nginx_pid"
    measure n2 h2c "n: nginx relayed #$round" run_h2load "http://127.0.0.1:$nginx_h2c_port/mcp"
    pep_pid="$pep_saved"
    measure b2 h2c "b: ungoverned #$round" run_h2load "http://127.0.0.1:$pep_port/mcp"
  done
  declare -A med=() medcpu=()
  for key in n1 b1 n2 b2; do
    med[$key]="$(median <<<"${all[$key]}")"
    medcpu[$key]="$(median <<<"${cpu[$key]}")"
  done
  n1_rps="${med[n1]}" n2_rps="${med[n2]}"
  awk -v n1="${med[n1]}" -v b1="${med[b1]}" -v n2="${med[n2]}" -v b2="${med[b2]}" -v r="$rounds" 'BEGIN {
    printf "medians of %d rounds: nginx http1 %.0f, b http1 %.0f (b/n = %.2f); nginx h2c %.0f, b h2c %.0f (b/n http1 = %.2f, b/n h2c = %.2f) (target >= 1.0)\n",
      r, n1, b1, b1 / n1, n2, b2, b2 / n1, b2 / n2 }'
  echo "median proxy CPU per request: nginx http1 ${medcpu[n1]} us, b http1 ${medcpu[b1]} us; nginx h2c ${medcpu[n2]} us, b h2c ${medcpu[b2]} us"
fi
for proto in http1 h2c; do
  runner=run_wrk
  [ "$proto" = h2c ] && runner=run_h2load
  $runner "http://127.0.0.1:$up_port/mcp" "$work/list.json" >"$work/row"
  read -r a_rps a50 a99 au ap al af <"$work/row"
  row "$proto" "a: direct to upstream" "$a_rps" "$a50" "$a99" "$au" "$ap" "$al" "$af"
  $runner "http://127.0.0.1:$pep_port/mcp" "$work/list.json" >"$work/row"
  read -r b_rps b50 b99 bu bp bl bf <"$work/row"
  row "$proto" "b: ungoverned relayed" "$b_rps" "$b50" "$b99" "$bu" "$bp" "$bl" "$bf"
  $runner "http://127.0.0.1:$pep_port/mcp" "$work/call.json" \
    "${governed_headers[@]}" >"$work/row"
  read -r c_rps c50 c99 cu cp cl cf <"$work/row"
  c_label="c: tools/call allowed"
  [ "$real" = 1 ] && c_label="c: allowed, real WARN"
  row "$proto" "$c_label" "$c_rps" "$c50" "$c99" "$cu" "$cp" "$cl" "$cf"
  if [ "$real" = 1 ]; then
    pep_saved="$pep_pid"
    pep_pid="$info_pid"
    $runner "http://127.0.0.1:$info_port/mcp" \
      "$work/call.json" "${governed_headers[@]}" >"$work/row"
    read -r i_rps i50 i99 iu ip il if_ <"$work/row"
    row "$proto" "c: allowed, real INFO" "$i_rps" "$i50" "$i99" "$iu" "$ip" "$il" "$if_"
    pep_pid="$allow_pid"
    $runner "http://127.0.0.1:$allow_port/mcp" \
      "$work/call.json" "${governed_headers[@]}" >"$work/row"
    read -r o_rps o50 o99 ou op ol of <"$work/row"
    row "$proto" "c: allowed, allow-at-once" "$o_rps" "$o50" "$o99" "$ou" "$op" "$ol" "$of"
    pep_pid="$floor_pid"
    $runner "http://127.0.0.1:$floor_port/mcp" \
      "$work/call.json" "${governed_headers[@]}" >"$work/row"
    read -r h_rps h50 h99 hu hp hl hf <"$work/row"
    row "$proto" "c: allowed, hand-off only" "$h_rps" "$h50" "$h99" "$hu" "$hp" "$hl" "$hf"
    pep_pid="$pep_saved"
    awk -v w="$c_rps" -v i="$i_rps" -v o="$o_rps" -v h="$h_rps" -v p="$proto" 'BEGIN { if (o > 0)
      printf "%-6s calls/s real / allow-at-once: WARN %.2f, INFO %.2f (target >= 0.7); hand-off only / allow-at-once %.2f\n", p, w / o, i / o, h / o }'
  fi
  awk -v a="$a_rps" -v b="$b_rps" -v c="$c_rps" -v p="$proto" \
    'BEGIN { printf "%-6s ratios: b/a = %.2f (target >= 0.6), c/a = %.2f (target >= 0.5)\n", p, b / a, c / a }'
  n_rps="$n1_rps"
  [ "$proto" = h2c ] && n_rps="$n2_rps"
  if [ -n "$n_rps" ]; then
    awk -v a="$a_rps" -v n="$n_rps" -v p="$proto" \
      'BEGIN { printf "%-6s nginx (median above): n/a = %.2f\n", p, n / a }'
  fi
  awk -v b="$b50" -v c="$c50" -v p="$proto" \
    'BEGIN { if (b > 0) printf "%-6s p50 latency: c/b = %.2f (target <= 1.5)\n", p, c / b }'
done

# One connection: a governed call's latency beside the relay's, with no queue in front of either.
echo "one connection, one request at a time:"
for proto in http1 h2c; do
  runner=run_wrk
  [ "$proto" = h2c ] && runner=run_h2load
  conns=1 threads=1 $runner "http://127.0.0.1:$pep_port/mcp" \
    "$work/list.json" >"$work/row"
  read -r b_rps b50 b99 bu bp bl bf <"$work/row"
  row "$proto" "b: ungoverned, 1 conn" "$b_rps" "$b50" "$b99" "$bu" "$bp" "$bl" "$bf"
  c_label="c: allowed, 1 conn"
  [ "$real" = 1 ] && c_label="c: real WARN, 1 conn"
  conns=1 threads=1 $runner "http://127.0.0.1:$pep_port/mcp" \
    "$work/call.json" "${governed_headers[@]}" >"$work/row"
  read -r c_rps c50 c99 cu cp cl cf <"$work/row"
  row "$proto" "$c_label" "$c_rps" "$c50" "$c99" "$cu" "$cp" "$cl" "$cf"
  i50=""
  if [ "$real" = 1 ]; then
    pep_saved="$pep_pid"
    pep_pid="$info_pid"
    conns=1 threads=1 $runner \
      "http://127.0.0.1:$info_port/mcp" "$work/call.json" "${governed_headers[@]}" >"$work/row"
    read -r i_rps i50 i99 iu ip il if_ <"$work/row"
    row "$proto" "c: real INFO, 1 conn" "$i_rps" "$i50" "$i99" "$iu" "$ip" "$il" "$if_"
    pep_pid="$pep_saved"
  fi
  awk -v b="$b50" -v c="$c50" -v i="$i50" -v p="$proto" -v real="$real" 'BEGIN { if (b > 0) {
      printf "%-6s p50 at one connection: governed / relay = %.2f", p, c / b
      if (real == 1 && i > 0) printf " (WARN), %.2f (INFO)", i / b
      printf " (target <= 2)\n" } }'
done
echo "audit records written: $(wc -l <"$work/audit.jsonl")"
