#!/usr/bin/env bash
# CI's attack stage: short, bounded attacks (loopback only) on the enforcement point of a build
# that is already there, each against a fresh server, judged rather than only measured. It fails,
# with a FAIL line naming what failed, when the server dies or innocent calls made beside an
# attack fall below their share:
#   slow-bodies       400 HTTP/1.1 and 40 h2c connections x 10 streams sending request bodies at
#                     about 14 KiB/s a connection, opened again when ended, so that the budget
#                     judges and ends bodies while others grow: the server lives, small calls all
#                     answered;
#   just-above        the same at 70 KiB in 5 s each, beside innocent 200 KB and 1.5 MB governed
#                     calls and 1.5 MB uploads at 300 KB/s: each relayed at least its share;
#   replies           h2 connections that ask for 300 KiB replies and never read
#                     (pep_bounds_stress --attack replies): small calls all answered, 300 KiB
#                     replies read by others at least their share;
#   unfinished-heads  HTTP/1.1 request heads of 65,000 bytes never finished: the resident size
#                     grows by at most its bound, small and 200 KB calls answered;
#   waiting-heads     300 h2c connections x 128 streams whose whole heads, about 51 KB decoded
#                     from 17 bytes each, wait for bodies never sent: the same checks;
#   sent-ahead        3,000 HTTP/1.1 connections, each a governed call the upstream holds with
#                     150 KB of a next call pipelined behind it: innocent 200 KB and 1.5 MB calls
#                     and h2c 100 KB bodies that wait for their second piece are all relayed, 6
#                     and 10 s in and 2 s after the attackers close, and the resident size grows
#                     by at most its bound;
#   h2-sent-ahead     the same over h2c: 3,000 connections, each a held call on stream 1 and
#                     150 KB of a next call offered on stream 3 within the server's windows, never
#                     ended: the same innocents relayed, and the resident size grows by at most
#                     its own bound;
#   nested-calls      10 keep-alive clients sending 1.99 MB governed calls of 100-deep nested
#                     arrays one after another: the server lives, small calls' median under
#                     50 ms and none over 2 s, the innocent 200 KB calls and uploads keep their
#                     shares (the 200 KB calls a median under 1 s), and the resident size grows
#                     by at most its bound;
#   lone              one client's 40 calls of 2 MB nested arrays one after another, on one
#                     connection and on new ones: every one relayed (bench/large_calls.py);
#   at-once           30 clients each send a 1.8 MB call of 900,000 integers at the same moment,
#                     twice: every one relayed, none refused without its id;
#   beside-nested     1.5 MB calls of 750,000 integers beside 10 clients of 2 MB nested arrays:
#                     at least 80 % relayed;
#   heavy-line        200 clients of 60 KB nested-array calls: small governed calls' median
#                     under 50 ms;
#   many-streams      2 h2c connections x 128 streams of 100 KB nested-array calls: innocent
#                     200 KB calls and uploads keep their shares, growth within its bound;
#   many-clients      200 keep-alive HTTP/1.1 clients of 2 MB nested-array calls: the same.
# All attacks run, whatever the first ones gave; the stage's exit status is 1 if any failed.
#   bench/ci_attacks.sh
# Environment (every count and threshold can be tuned):
#   QV_BUILD_DIR (build), QV_CI_ATTACKS ("slow-bodies just-above replies unfinished-heads
#   waiting-heads sent-ahead h2-sent-ahead nested-calls lone at-once beside-nested heavy-line
#   many-streams many-clients"),
#   QV_CI_SLOW_SECONDS (20), QV_CI_JUST_ABOVE_SECONDS (30), QV_CI_HEAD_START (250000: bytes of
#   each body sent at once, so that the budget is spent within seconds), QV_CI_REPLIES_SECONDS
#   (10), QV_CI_REPLIES_CONNS (400), QV_CI_HEADS (12000), QV_CI_HEADS_SECONDS (25),
#   QV_CI_WAITING_HEADS (300), QV_CI_WAITING_HEADS_SECONDS (10), QV_CI_SENT_AHEAD (3000),
#   QV_CI_SENT_AHEAD_SECONDS (11: at least 11, the innocents come 6 and 10 s in),
#   QV_CI_H2_SENT_AHEAD (3000), QV_CI_H2_SENT_AHEAD_SECONDS (11),
#   QV_CI_NESTED_CLIENTS (10), QV_CI_NESTED_SECONDS (15), QV_CI_MAX_NESTED_RSS_MB (600);
#   QV_CI_MIN_SMALL (1.0), QV_CI_MIN_200K (0.85), QV_CI_MIN_1500K (0.80), QV_CI_MIN_UPLOAD
#   (0.60), QV_CI_MIN_READERS (0.95), QV_CI_MAX_HEADS_RSS_MB (600), QV_CI_MAX_SENT_AHEAD_RSS_MB
#   (400), QV_CI_MAX_H2_SENT_AHEAD_RSS_MB (400).
set -uo pipefail
cd "$(dirname "$0")/.."
build="${QV_BUILD_DIR:-build}"
attacks="${QV_CI_ATTACKS:-slow-bodies just-above replies unfinished-heads waiting-heads sent-ahead h2-sent-ahead nested-calls lone at-once beside-nested heavy-line many-streams many-clients}"
min_small="${QV_CI_MIN_SMALL:-1.0}"
# Below the 60 s benchmark's shares (95 %, 90 %, 80 %, which it meets in full): a short run has
# 12 to 50 innocent calls of a kind, so one refusal moves a share by 2 to 8 points, and its head
# start spends the budget at once with bodies too young to be judged. A rule that lets a fixed
# pace keep others out gives 0 to 19 % here, far below these.
min_200k="${QV_CI_MIN_200K:-0.85}"
min_1500k="${QV_CI_MIN_1500K:-0.80}"
min_upload="${QV_CI_MIN_UPLOAD:-0.60}"
min_readers="${QV_CI_MIN_READERS:-0.95}"
head_start="${QV_CI_HEAD_START:-250000}"
for f in "$build/pep/pep_bench_server" "$build/pep/pep_bounds_stress"; do
  if [ ! -x "$f" ]; then
    echo "FAIL attacks: $f is missing (build it first)"
    exit 1
  fi
done
started=$SECONDS
log="$(mktemp -d)"
trap 'rm -rf "$log"' EXIT
touch "$log/failed"  # the attacks that failed, one a line

# Runs one judged case of bench/large_calls.py, as stress() does.
calls() {
  local name="$1"
  shift
  echo "=== $name"
  local t0=$SECONDS
  python3 bench/large_calls.py --build "$build" --check "$@" | tee "$log/$name.out"
  local rc=${PIPESTATUS[0]}
  echo "($name: $((SECONDS - t0)) s)"
  if [ "$rc" -ne 0 ]; then
    echo "$name" >>"$log/failed"
    grep -q '^FAIL' "$log/$name.out" || echo "FAIL $name: the stress tool exited with $rc"
  fi
}

# Runs one judged attack of bench/large_body_stress.py; its output is printed as it comes.
stress() {
  local name="$1"
  shift
  echo "=== $name"
  local t0=$SECONDS
  python3 bench/large_body_stress.py --build "$build" --check --min-small "$min_small" "$@" \
    | tee "$log/$name.out"
  local rc=${PIPESTATUS[0]}
  echo "($name: $((SECONDS - t0)) s)"
  if [ "$rc" -ne 0 ]; then
    echo "$name" >>"$log/failed"
    grep -q '^FAIL' "$log/$name.out" || echo "FAIL $name: the stress tool exited with $rc"
  fi
}

# Runs stress() in a subshell whose descriptor limit is at least $1: the attacking connections
# and the server's ends of them need them (the tool raises its soft limit to this hard one).
with_descriptors() {
  local need="$1"
  shift
  (
    if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$need" ]; then
      ulimit -n "$need" 2>/dev/null || true
    fi
    stress "$@"
  )
}

for attack in $attacks; do
  case "$attack" in
    slow-bodies)
      # Judged on the server's life and the small calls only; the large innocent calls'
      # shares are printed.
      stress slow-bodies --attack slow-bodies --seconds "${QV_CI_SLOW_SECONDS:-20}" \
        --sent "$head_start" --innocent-delay 5 --after 3 \
        --min-200k 0 --min-1500k 0 --min-upload 0
      ;;
    just-above)
      stress just-above --attack just-above --seconds "${QV_CI_JUST_ABOVE_SECONDS:-30}" \
        --sent "$head_start" --innocent-delay 5 --innocent-threads 2 --after 3 \
        --min-200k "$min_200k" --min-1500k "$min_1500k" --min-upload "$min_upload"
      ;;
    unfinished-heads)
      heads="${QV_CI_HEADS:-12000}"
      with_descriptors $((heads + 1000)) unfinished-heads --attack unfinished-heads \
        --connections "$heads" --seconds "${QV_CI_HEADS_SECONDS:-25}" --after 3 \
        --min-200k "$min_200k" --max-rss-growth-mb "${QV_CI_MAX_HEADS_RSS_MB:-600}"
      ;;
    waiting-heads)
      # Whole h2 heads of about 51 KB decoded from 17 bytes each: unbounded, 300 connections
      # took 2 GB and half the 200 KB calls failed.
      stress waiting-heads --attack waiting-heads --connections "${QV_CI_WAITING_HEADS:-300}" \
        --seconds "${QV_CI_WAITING_HEADS_SECONDS:-10}" --after 3 --min-200k "$min_200k" \
        --max-rss-growth-mb "${QV_CI_MAX_HEADS_RSS_MB:-600}"
      ;;
    sent-ahead)
      # Counted in the request budget, what these connections sent ahead spent it with nothing
      # that could give way: no innocent call relayed, even 2 s after they had closed.
      ahead="${QV_CI_SENT_AHEAD:-3000}"
      with_descriptors $((2 * ahead + 1000)) sent-ahead --attack sent-ahead \
        --connections "$ahead" --seconds "${QV_CI_SENT_AHEAD_SECONDS:-11}" \
        --max-rss-growth-mb "${QV_CI_MAX_SENT_AHEAD_RSS_MB:-400}"
      ;;
    h2-sent-ahead)
      # With a 64 KiB connection window kept shut while a call is in hand, 3,000 connections
      # grew it by +285 to +288 MB (95 KiB a connection, 65,336 bytes taken each); while the
      # window was given back, the windows took up to all 150 KB a connection: +417 to +425 MB.
      ahead="${QV_CI_H2_SENT_AHEAD:-3000}"
      with_descriptors $((2 * ahead + 1000)) h2-sent-ahead --attack h2-sent-ahead \
        --connections "$ahead" --seconds "${QV_CI_H2_SENT_AHEAD_SECONDS:-11}" \
        --max-rss-growth-mb "${QV_CI_MAX_H2_SENT_AHEAD_RSS_MB:-400}"
      ;;
    nested-calls)
      # Before the whole requests' share, the engine's turns and trees cut short while they are
      # built: the process grew by over 1,000 MB, small governed calls took a median of 175 ms
      # and up to 1.7 s, and most innocent 200 KB calls and every upload failed closed. Now the
      # innocent calls are judged as in the other stages, with the 200 KB calls' median.
      stress nested-calls --attack nested-calls --clients "${QV_CI_NESTED_CLIENTS:-10}" \
        --seconds "${QV_CI_NESTED_SECONDS:-15}" --after 3 \
        --min-200k "$min_200k" --min-upload "$min_upload" --max-200k-p50-ms 1000 \
        --max-small-p50-ms 50 --max-small-ms 2000 \
        --max-rss-growth-mb "${QV_CI_MAX_NESTED_RSS_MB:-600}"
      ;;
    replies)
      echo "=== replies"
      t0=$SECONDS
      "$build/pep/pep_bounds_stress" --attack replies --conns "${QV_CI_REPLIES_CONNS:-400}" \
        --seconds "${QV_CI_REPLIES_SECONDS:-10}" | tee "$log/replies.out"
      rc=${PIPESTATUS[0]}
      echo "(replies: $((SECONDS - t0)) s)"
      # "<what> N calls: A answered 200, ...": the share answered 200, judged against a bound.
      verdict="$(awk -v small="$min_small" -v readers="$min_readers" -v rc="$rc" '
        function judge(what, line, bound,   f, n, ok) {
          if (!match(line, /[0-9]+ calls: [0-9]+ answered 200/)) {
            print "FAIL replies: no figures for " what
            return
          }
          split(substr(line, RSTART, RLENGTH), f, " ")
          n = f[1]; ok = f[3]
          if (n == 0 || ok < bound * n) {
            printf "FAIL replies: %s: %d of %d answered 200 (at least %g%% wanted)\n",
                   what, ok, n, 100 * bound
          } else {
            printf "check passed: %s: %d of %d answered 200\n", what, ok, n
          }
        }
        /small calls meanwhile/ { s = $0 }
        /300 KiB answers read meanwhile/ { r = $0 }
        /ended abnormally/ { died = $0 }
        END {
          if (rc != 0) print "FAIL replies: pep_bounds_stress exited with " rc
          if (died != "") print "FAIL replies: " died
          judge("small calls", s, small)
          judge("300 KiB replies read by other clients", r, readers)
        }' "$log/replies.out")"
      echo "$verdict"
      if grep -q '^FAIL' <<<"$verdict"; then echo replies >>"$log/failed"; fi
      ;;
    lone)
      # Before calls waited for room, 16 of the 40 were relayed on an idle server.
      calls lone --case lone
      ;;
    at-once)
      # Before: 1 of 30 relayed in each round, the others refused without their id.
      calls at-once --case at-once --clients 30
      ;;
    beside-nested)
      # Before: none of the 1.5 MB calls relayed.
      calls beside-nested --case beside-nested --seconds 15
      ;;
    heavy-line)
      # Weighed by their bodies, these calls were light: small governed calls took a median of
      # 187 ms.
      calls heavy-line --case heavy-line
      ;;
    many-streams)
      calls many-streams --case many-clients --h2
      ;;
    many-clients)
      # Before bodies were weighed by what they build: no upload of the three relayed.
      calls many-clients --case many-clients
      ;;
    *)
      echo "FAIL attacks: unknown attack $attack (slow-bodies, just-above, replies," \
        "unfinished-heads, waiting-heads, sent-ahead, h2-sent-ahead, nested-calls, lone," \
        "at-once, beside-nested, heavy-line, many-streams, many-clients)"
      echo "$attack" >>"$log/failed"
      ;;
  esac
done

echo "attack stage: $((SECONDS - started)) s"
if [ -s "$log/failed" ]; then
  echo "FAIL attack stage: $(tr '\n' ' ' <"$log/failed")"
  exit 1
fi
echo "attack stage passed: $attacks"
