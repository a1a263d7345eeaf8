#!/usr/bin/env bash
# bench/report.py on raw figures made up so that every table cell has a known
# value: each figure the benchmark section promises is printed, computed from
# the right lines, and the targets table judges them.
set -euo pipefail
: "${QN_SOURCE_DIR:=$(cd "$(dirname "$0")/../.." && pwd)}"
report=$QN_SOURCE_DIR/bench/report.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect_line() {  # expect_line FILE LINE: the report holds LINE exactly
  if ! grep -qxF -- "$2" "$1"; then
    echo "missing from $(basename "$1"): $2" >&2
    failures=$((failures + 1))
  fi
}

# load CASE SERVER CONNECTIONS REQUESTS CPU_TICKS P50 [EXTRA]; P99 and ERRORS
# in the environment set those figures (900 µs and none by default).
load() {
  echo "load case=$1 server=$2 connections=$3 round=1 requests=$4 duration_us=5000000" \
    "errors=${ERRORS:-0} p50_us=$6 p99_us=${P99:-900} max_us=2000 cpu_ticks=$5 hz=100 seconds=5" \
    "overflows=0${7:+ $7}"
}
{
  echo "run start=1"
  echo "head daemon HTTP/1.1 200 OK"
  echo "start server=daemon rss_kib=4096"
  load clientOS daemon 1 100000 200 40
  load clientOS ref 1 125000 200 35
  load clientOS nginx 1 80000 160 45
  load state daemon 1 50000 250 70 "standin_ticks=100 standin_busiest_ticks=250 daemon_lasting_busiest_ticks=100"
  load clientOS daemon 8 300000 450 80
  load clientOS ref 8 300000 450 70
  load clientOS nginx 8 150000 300 120
  load state daemon 8 240000 500 120 "standin_ticks=100 standin_busiest_ticks=250 daemon_lasting_busiest_ticks=100"
  load clientOS daemon 64 900000 900 150
  load clientOS ref 64 1000000 1000 120
  load clientOS nginx 64 200000 400 1100
  ERRORS=12 P99=9000 load state daemon 64 90000 500 3000 "standin_ticks=100 standin_busiest_ticks=475 daemon_lasting_busiest_ticks=100 standin_busiest_wait_us=250000 daemon_lasting_busiest_wait_us=2000000"
  load state floor 1 62500 250 60 "echo_ticks=25"
  load state floor 8 240000 400 100 "echo_ticks=100"
  P99=3000 load state floor 64 300000 600 1000 "echo_ticks=60"
  for connections in 128 256 1024; do
    load clientOS ref "$connections" 1000000 1000 120
    load clientOS nginx "$connections" 200000 400 1100
  done
  load clientOS daemon 128 900000 900 150
  ERRORS=7 load clientOS daemon 256 810000 900 150
  load clientOS daemon 1024 450000 900 150
  echo "syscalls case=clientOS server=daemon process=daemon calls=30100 requests=10000"
  echo "syscall case=clientOS process=daemon name=recvfrom calls=20000"
  echo "syscall case=clientOS process=daemon name=sendto calls=10000"
  echo "syscall case=clientOS process=daemon name=futex calls=100"
  echo "syscalls case=clientOS server=ref process=ref calls=20000 requests=10000"
  echo "syscalls case=state server=floor process=floor calls=40000 requests=10000"
  echo "syscall case=state process=floor name=recvfrom calls=20000"
  echo "syscall case=state process=floor name=sendto calls=15000"
  echo "syscall case=state process=floor name=futex calls=5000"
  echo "syscalls case=state server=floor process=echo calls=20000 requests=10000"
  echo "burst server=daemon round=1 count=64 connected=64 answered=64 failed=0 connect_p50_us=1000" \
    "connect_max_us=2000 answer_p50_us=5000 answer_max_us=8000 overflows=0"
  echo "burst server=daemon round=1 silent=1000 count=64 connected=64 answered=63 failed=1" \
    "connect_p50_us=1500 connect_max_us=3000 answer_p50_us=20000 answer_max_us=150000 overflows=4"
  echo "idle server=daemon seconds=20 switches=0 threads=3 rss_kib=5120 peak_kib=6144 anon_kib=1536"
  echo "idle server=ref seconds=20 switches=2 threads_ended=2 threads=1 rss_kib=3072 peak_kib=4096 anon_kib=512"
  echo "held server=daemon connections=64 answered=64 rss_before_kib=5120 rss_kib=5632 threads=67 switches_2s=0"
} >"$work/full.raw"
python3 "$report" "$work/full.raw" >"$work/full.md"

expect_line "$work/full.md" "| daemon requests/s | 20,000 | 60,000 | 180,000 |"
expect_line "$work/full.md" "| **daemon ÷ reference** | 0.80 | 1.00 | 0.90 |"
expect_line "$work/full.md" "| **daemon ÷ nginx-1w** | 1.25 | 2.00 | 4.50 |"
expect_line "$work/full.md" "| daemon CPU µs/request | 20.0 | 15.0 | 10.0 |"
expect_line "$work/full.md" "| **daemon CPU ÷ reference CPU** | 1.25 | 1.00 | 1.00 |"
expect_line "$work/full.md" "| p50 µs daemon / reference / nginx-1w | 40 / 35 / 45 | 80 / 70 / 120 | 150 / 120 / 1,100 |"
expect_line "$work/full.md" "| **state ÷ clientOS (daemon)** | 0.50 | 0.80 | 0.10 |"
expect_line "$work/full.md" "| stand-in's busiest thread busy | 50 % | 50 % | 95 % |"
# Waiting for a CPU, where the raw figures have it (time runnable ÷ the run's length).
expect_line "$work/full.md" "| stand-in's busiest thread waiting for a CPU | – % | – % | 5 % |"
expect_line "$work/full.md" "| daemon's busiest lasting thread waiting for a CPU | – % | – % | 40 % |"
# Relayed state beside the relay floor of the same round, and the stand-in
# beside the floor's echo peer.
for line in \
  "| relay floor requests/s | 12,500 | 48,000 | 60,000 |" \
  "| **state ÷ relay floor** | 0.80 | 1.00 | 0.30 |" \
  "| relay floor CPU µs/request | 40.0 | 16.7 | 20.0 |" \
  "| **daemon CPU ÷ relay floor CPU** | 1.25 | 1.25 | 2.78 |" \
  "| echo peer CPU µs/request | 4.0 | 4.2 | 2.0 |" \
  "| stand-in CPU ÷ echo peer CPU | 5.00 | 1.00 | 5.56 |" \
  "| p50 µs state / relay floor / clientOS | 70 / 60 / 40 | 120 / 100 / 80 | 3,000 / 1,000 / 150 |" \
  "| **p50 state ÷ relay floor** | 1.17 | 1.20 | 3.00 |" \
  "| p99 µs state / relay floor | 900 / 900 | 900 / 900 | 9,000 / 3,000 |" \
  "| **p99 state ÷ relay floor** | 1.00 | 1.00 | 3.00 |" \
  "| failed requests state / relay floor | 0 / 0 | 0 / 0 | 12 / 0 |"; do
  expect_line "$work/full.md" "$line"
done
# At 128 connections and more: what is left of the throughput at 64, and the
# failed requests of each shape.
expect_line "$work/full.md" "| **daemon at this shape ÷ daemon at 64** | 1.00 | 0.90 | 0.50 |"
expect_line "$work/full.md" "| **failed requests daemon / reference / nginx-1w** | 0 / 0 / 0 | 7 / 0 / 0 | 0 / 0 / 0 |"
# Calls per request and the most frequent of them, rare ones left out; a
# process whose calls were not broken down says so.
expect_line "$work/full.md" "| daemon, clientOS | 3.0 | recvfrom 2.0, sendto 1.0 |"
expect_line "$work/full.md" "| reference, clientOS | 2.0 | – (no per-call counts in the raw figures) |"
expect_line "$work/full.md" "| relay floor, state | 4.0 | recvfrom 2.0, sendto 1.5, futex 0.5 |"
expect_line "$work/full.md" "| relay floor's echo peer, state | 2.0 | – (no per-call counts in the raw figures) |"
# A burst beside silent connections has a table of its own, and one that
# left a connection unanswered fails its target whatever its times.
expect_line "$work/full.md" "| daemon | 64 / 64 of 64 (0 closed unanswered) | 1.00 / 2.00 (2.00) | 5.00 / 8.00 (8.00) | 0 |"
expect_line "$work/full.md" "| daemon | 1,000 | 64 / 63 of 64 (1 closed unanswered) | 1.50 / 3.00 (3.00) | 20.00 / 150.00 (150.00) | 4 |"
expect_line "$work/full.md" "| daemon | 0 in 20 s (3 threads) | 5.0 / 6.0 / 4.0 | 1.5 | 8.0 KiB (64 connections, 0 switches in 2 s) |"
# Threads that ended during the idle window are said, not hidden in the count.
expect_line "$work/full.md" "| reference | 2 in 20 s (1 threads, 2 ended meanwhile) | 3.0 / 4.0 / – | 0.5 | – |"
# Each target names its yardstick and, where this run counted them, that
# yardstick's system calls per request.
ref="reference server (2.0 system calls/request)"
floor="relay floor (4.0 + echo peer 2.0 system calls/request)"
for line in \
  "| clientOS throughput ÷ reference at 1 | $ref | ≥ 0.95 | 0.80 | FAIL |" \
  "| clientOS CPU/request ÷ reference at 1 | $ref | ≤ 1.1 | 1.25 | FAIL |" \
  "| clientOS throughput ÷ reference at 8 | $ref | ≥ 0.95 | 1.00 | pass |" \
  "| clientOS CPU/request ÷ reference at 8 | $ref | ≤ 1.1 | 1.00 | pass |" \
  "| clientOS throughput ÷ reference at 64 | $ref | ≥ 0.95 | 0.90 | FAIL |" \
  "| clientOS CPU/request ÷ reference at 64 | $ref | ≤ 1.1 | 1.00 | pass |" \
  "| clientOS throughput ÷ nginx-1w at 1 | nginx, 1 worker | ≥ 1.0 | 1.25 | pass |" \
  "| clientOS throughput ÷ nginx-1w at 64 | nginx, 1 worker | ≥ 1.0 | 4.50 | pass |" \
  "| clientOS failed requests at 128 connections | – | 0 | 0 | pass |" \
  "| clientOS failed requests at 256 connections | – | 0 | 7 | FAIL |" \
  "| clientOS failed requests at 1024 connections | – | 0 | 0 | pass |" \
  "| clientOS throughput at 256 ÷ at 64 | the daemon at 64 | ≥ 0.9 | 0.90 | pass |" \
  "| clientOS throughput at 1024 ÷ at 64 | the daemon at 64 | ≥ 0.9 | 0.50 | FAIL |" \
  "| relayed state throughput ÷ relay floor at 1 | $floor | ≥ 0.9 | 0.80 | FAIL |" \
  "| relayed state throughput ÷ relay floor at 8 | $floor | ≥ 0.9 | 1.00 | pass |" \
  "| relayed state throughput ÷ relay floor at 64 | $floor | ≥ 0.9 | 0.30 | FAIL |" \
  "| relayed state p50 − relay floor p50 at 1 | $floor | ≤ 20 µs | 10 µs | pass |" \
  "| burst of 64: all connected, max | – | ≤ 50 ms | 2.00 ms | pass |" \
  "| burst of 64: all answered, max | – | ≤ 100 ms | 8.00 ms | pass |" \
  "| burst of 64 beside 1,000 silent connections: all answered, max | – | ≤ 100 ms | not all answered | FAIL |" \
  "| idle context switches in 20 s | – | 0 | 0 | pass |" \
  "| idle RSS | – | ≤ 6 MiB | 5.0 MiB | pass |" \
  "| RSS per idle keep-alive connection | – | ≤ 8 KiB | 8.0 KiB | pass |" \
  "15 of 23 targets met."; do
  expect_line "$work/full.md" "$line"
done

# A run of the system calls alone: their table and no load figures, not even
# an empty heading for them.
grep '^syscall' "$work/full.raw" >"$work/syscalls.raw"
python3 "$report" "$work/syscalls.raw" >"$work/syscalls.md"
expect_line "$work/syscalls.md" "| daemon, clientOS | 3.0 | recvfrom 2.0, sendto 1.0 |"
if grep -q "requests/s\|round(s)" "$work/syscalls.md"; then
  echo "a report without load figures shows a load heading or table" >&2
  failures=$((failures + 1))
fi

if ((failures)); then
  echo "--- full report:" >&2
  cat "$work/full.md" >&2
  exit 1
fi
echo "report.py prints every promised figure"
