#!/usr/bin/env bash
# Load and idle figures of the real daemon, inside private network and mount
# namespaces (its port 986, alias and socket never touch the host):
#   - clientOS over keep-alive connections at 1, 8 and 64 connections;
#   - "state" relayed through the GUI stand-in at 1 and 8 connections;
#   - 10 s without traffic: the daemon's context switches (all threads) and RSS.
# Per case: requests per second, p50 and p99 latency (wrk), the daemon's CPU
# time per request (utime + stime from /proc before and after) and its peak RSS.
#   QN_BIN_DIR=build/bench/bin bench/load.sh [--duration SECONDS] [--out FILE]
# Needs root and wrk. Reports only; nothing here asserts a speed.
set -euo pipefail
source "$(cd "$(dirname "$0")/.." && pwd)/tests/integration/lib.sh"
qn_enter_namespace "$@"

duration=10
out=""
while (($#)); do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "load.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null || { echo "load.sh: wrk is missing (scripts/deps installs it)" >&2; exit 1; }
lua=$(cd "$(dirname "$0")" && pwd)/wrk-xmlrpc.lua
qn_setup

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }          # utime + stime
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
context_switches() {  # every thread's voluntary and involuntary switches
  local total=0 task n
  for task in /proc/"$1"/task/*/status; do
    n=$(awk '/ctxt_switches:/ { s += $2 } END { print s + 0 }' "$task" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "the daemon does not answer on $QN_ALIAS"
pid=$QN_DAEMON_PID

rows=()
run_case() {  # run_case LABEL METHOD CONNECTIONS
  local label=$1 method=$2 connections=$3
  local wrk_threads=$((connections < 4 ? connections : 4))
  local before after line
  # Warm up the path (thread creation, first allocations) outside the figures.
  QN_METHOD=$method wrk -t1 -c1 -d1s -s "$lua" "http://$QN_ALIAS:$QN_PORT/vpn" >/dev/null 2>&1 || true
  before=$(cpu_ticks "$pid")
  line=$(QN_METHOD=$method wrk -t"$wrk_threads" -c"$connections" -d"${duration}s" --timeout 30s \
    -s "$lua" "http://$QN_ALIAS:$QN_PORT/vpn" | grep '^QN_RESULT') || qn_fail "$label: wrk failed"
  after=$(cpu_ticks "$pid")
  local requests duration_us errors p50 p99
  requests=$(sed -E 's/.*requests=([0-9]+).*/\1/' <<<"$line")
  duration_us=$(sed -E 's/.*duration_us=([0-9]+).*/\1/' <<<"$line")
  errors=$(sed -E 's/.*errors=([0-9]+).*/\1/' <<<"$line")
  p50=$(sed -E 's/.*p50_us=([0-9]+).*/\1/' <<<"$line")
  p99=$(sed -E 's/.*p99_us=([0-9]+).*/\1/' <<<"$line")
  local rate cpu_us
  rate=$(awk -v r="$requests" -v d="$duration_us" 'BEGIN { printf "%.0f", r / (d / 1e6) }')
  cpu_us=$(awk -v t=$((after - before)) -v hz="$ticks" -v r="$requests" \
    'BEGIN { if (r > 0) printf "%.1f", t / hz * 1e6 / r; else print "-" }')
  rows+=("| $label | $connections | $rate | $(awk -v v="$p50" 'BEGIN{printf "%.2f", v/1000}') | $(awk -v v="$p99" 'BEGIN{printf "%.2f", v/1000}') | $cpu_us | $errors | $(($(peak_rss_kib "$pid") / 1024)) |")
  echo "${rows[-1]}"
}

echo "| case | connections | requests/s | p50 ms | p99 ms | daemon CPU µs/request | errors | daemon peak RSS MiB |"
echo "|---|---|---|---|---|---|---|---|"
for connections in 1 8 64; do
  run_case "clientOS, keep-alive" clientOS "$connections"
done

qn_start_standin
qn_wait_until 20 bash -c "grep -q 'connected to the service' '$QN_WORK/standin.log'" ||
  qn_fail "the GUI stand-in did not connect"
[[ $(qn_call "$QN_ALIAS" state) == disconnected ]] || qn_fail "state is not relayed to the stand-in"
for connections in 1 8; do
  run_case "state via the GUI stand-in" state "$connections"
done

# Idle: the load's connections have closed; give their threads a moment to end.
sleep 2
switches_before=$(context_switches "$pid")
threads_idle=$(threads "$pid")
sleep 10
switches_after=$(context_switches "$pid")
idle="idle 10 s (GUI stand-in connected): $((switches_after - switches_before)) context switches over $threads_idle threads, RSS $(($(rss_kib "$pid") / 1024)) MiB, peak RSS $(($(peak_rss_kib "$pid") / 1024)) MiB"
echo
echo "$idle"

kill -TERM "$pid"
qn_wait_exit "$pid" 10
status=$QN_STATUS
[[ $status == 0 ]] || qn_fail "daemon exit status after the load: $status"
qn_assert_clean_log "$QN_DAEMON_LOG"

if [[ -n $out ]]; then
  {
    echo "| case | connections | requests/s | p50 ms | p99 ms | daemon CPU µs/request | errors | daemon peak RSS MiB |"
    echo "|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
    echo
    echo "$idle"
  } >"$out"
fi
