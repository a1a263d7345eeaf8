#!/usr/bin/env bash
# Load, burst and idle figures of the real daemon beside its yardsticks (a
# buffered reference server, nginx with one worker, and the relay floor for
# relayed calls: bench/README.md), all in one run inside private network,
# mount and PID namespaces (port 986, the alias and the socket never touch the
# host; all traffic is on loopback):
#   - clientOS over keep-alive connections (wrk -t/-c 1/1, 2/8, 8/64) against
#     the daemon, the buffered reference server (qn-bench-refserver) and nginx
#     with one worker, both answering with the daemon's own reply bytes; and
#     past the daemon's cap of 128 connections per endpoint (8/128, 8/256,
#     8/1024), with the requests that failed in each shape;
#   - "state" relayed through the GUI stand-in at the same connection counts,
#     with the CPU of the stand-in's busiest thread and how long it waited for
#     a CPU (likewise for the daemon's busiest lasting thread), beside the
#     relay floor (qn-bench-relayfloor: the same hops with no work, answering
#     with the daemon's own state reply) and the CPU of its echo peer;
#   - system calls per request (strace -c -f, 1 connection, a short run) of
#     every server, the stand-in and the echo peer;
#   - a burst of 64 fresh connections: connect and answer times, alone and
#     beside 1,000 open connections that never send a byte;
#   - 20 s without traffic and without browser connections: context switches
#     of all daemon threads, timers armed at its start, RSS;
#   - RSS with 64 idle keep-alive connections open, per connection.
# The load cases run in rounds, each round every server and connection count
# once in turn, so that the ratios compare figures taken moments apart; the
# order of the servers shifts by one each round, so that none is always the
# first after a change of connection count. The report gives the median over
# the rounds and checks the targets.
#   QN_BIN_DIR=build/bench/bin bench/load.sh [--duration SECONDS] [--rounds N]
#       [--idle-seconds N] [--quick] [--only PARTS] [--out FILE] [--raw FILE]
# --only takes a comma-separated choice of clientOS, state, syscalls, burst,
# idle, memory (default all; state brings the relay floor with it), for a quick
# look at one figure while working on it.
# QN_BENCH_BIN_DIR names the folder of qn-bench-refserver, qn-bench-relayfloor
# and qn-bench-client when it is not QN_BIN_DIR (to measure another build's
# daemon with these tools).
# Needs root, wrk, nginx and strace (scripts/deps). Reports only; nothing here
# asserts a speed, and the run ends by itself.
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
source "$bench_dir/../tests/integration/lib.sh"
qn_enter_namespace "$@"

duration=5
rounds=3
idle_seconds=20
out=""
raw=""
only=clientOS,state,syscalls,burst,idle,memory
while (($#)); do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    --quick) duration=2; rounds=1; idle_seconds=5; shift ;;
    --only) only=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    *) echo "load.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in wrk nginx strace pgrep; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
wanted() { [[ ,$only, == *,$1,* ]]; }
for part in ${only//,/ }; do
  case $part in
    clientOS | state | syscalls | burst | idle | memory) ;;
    *) echo "load.sh: --only knows clientOS, state, syscalls, burst, idle, memory, not $part" >&2; exit 2 ;;
  esac
done
tools=${QN_BENCH_BIN_DIR:-$QN_BIN_DIR}
for tool in qn-bench-refserver qn-bench-relayfloor qn-bench-client; do
  [[ -x $tools/$tool ]] || { echo "load.sh: $tools/$tool is missing (build with -DQN_BUILD_BENCH=ON)" >&2; exit 1; }
done
lua=$bench_dir/wrk-xmlrpc.lua
qn_setup
results=$QN_WORK/results.txt
# A raw file may be one of several runs put together: report.py counts runs by this line.
echo "run start=$(date +%s)" >"$results"

ref_address=127.0.0.1
ref_port=8601
nginx_port=8602
floor_port=8603
burst_count=64
silent_count=1000
held_count=64
ticks=$(getconf CLK_TCK)

# /proc/PID/stat with the command name cut off, so that the fields count from
# the state (field 3 of the full record): utime is then $12 and stime $13.
stat_tail() { sed 's/^.*) //' "$1"; }
cpu_ticks() { stat_tail "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# Over every CPU of the machine: the ticks the host gave to others while a
# virtual CPU had work (steal), and all ticks (guest time is in user already).
machine_ticks() { awk '/^cpu / { total = 0; for (i = 2; i <= 9; i++) total += $i; print $9, total }' /proc/stat; }
thread_ticks() {  # "TID TICKS" for every thread of PID alive now
  local task
  for task in /proc/"$1"/task/*; do
    [[ -r $task/stat ]] || continue
    echo "${task##*/} $(stat_tail "$task/stat" 2>/dev/null | awk '{ print $12 + $13 }')"
  done
}
# "TID RUN_NS WAIT_NS" for every thread of PID alive now: time on a CPU and
# time runnable but waiting for one (/proc/PID/task/TID/schedstat).
thread_sched() {
  local task
  for task in /proc/"$1"/task/*; do
    [[ -r $task/schedstat ]] || continue
    echo "${task##*/} $(awk '{ print $1, $2 }' "$task/schedstat" 2>/dev/null)"
  done
}
# How long, in µs, the thread that ran most between two thread_sched listings
# waited for a CPU meanwhile: on a loaded machine a thread that is seldom on a
# CPU may still be runnable all the time.
busiest_thread_wait_us() {
  awk 'NR == FNR { run[$1] = $2; wait[$1] = $3; next }
       ($1 in run) { d = $2 - run[$1]; if (d > m) { m = d; w = $3 - wait[$1] } }
       END { printf "%d\n", w / 1000 }' "$1" "$2"
}
# The largest growth of one thread's CPU between two thread_ticks listings.
busiest_thread_ticks() {
  awk 'NR == FNR { before[$1] = $2; next } ($1 in before) { d = $2 - before[$1]; if (d > m) m = d }
       END { print m + 0 }' "$1" "$2"
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# The part of RSS that is the process's own (heap, stacks); the rest is pages
# of the program and its libraries, which other processes share.
anon_rss_kib() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
thread_switches() {  # "TID SWITCHES" (voluntary and involuntary) for every thread of PID alive now
  local task n
  for task in /proc/"$1"/task/*; do
    n=$(awk '/ctxt_switches:/ { s += $2 } END { print s + 0 }' "$task/status" 2>/dev/null) || continue
    echo "${task##*/} $n"
  done
}
# switches_since FILE PID: "SWITCHES ENDED", the context switches of PID's
# threads since thread_switches wrote FILE, and how many of its threads ended
# meanwhile. A thread's counters go with it, so a thread that ended counts one
# switch (it ran to end), one that began counts all of its own; a sum over the
# threads alive at each moment would fall when a pool lets a thread go.
switches_since() {
  thread_switches "$2" | awk 'NR == FNR { before[$1] = $2; next }
    { total += $2 - (($1 in before) ? before[$1] : 0); seen[$1] = 1 }
    END { for (tid in before) if (!(tid in seen)) { total++; ended++ } print total + 0, ended + 0 }' "$1" -
}
# Accept-queue overflows of this network namespace: connections the kernel
# dropped because a listener's backlog was full.
listen_overflows() {
  awk '$1 == "TcpExt:" { if (!names) { for (i = 2; i <= NF; i++) if ($i == "ListenOverflows") col = i; names = 1 }
                         else print $col }' /proc/net/netstat
}

# The request each case sends: byte for byte what wrk sends with the script.
request_file() {  # request_file METHOD HOST:PORT
  local body='<?xml version="1.0"?><methodCall><methodName>'"$1"'</methodName><params></params></methodCall>'
  printf 'POST /vpn HTTP/1.1\r\nHost: %s\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s' \
    "$2" "${#body}" "$body" >"$QN_WORK/request-$1.http"
}
request_file clientOS "$QN_ALIAS:$QN_PORT"
request_file state "$QN_ALIAS:$QN_PORT"

echo "== starting the daemon, the reference server and nginx (one worker)"
qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "the daemon does not answer on $QN_ALIAS"
daemon_pid=$QN_DAEMON_PID
"$tools/qn-bench-client" capture "$QN_ALIAS" "$QN_PORT" "$QN_WORK/request-clientOS.http" \
  >"$QN_WORK/reply-daemon.http" || qn_fail "no clientOS reply to capture"

"$tools/qn-bench-refserver" "$ref_address" "$ref_port" "$QN_WORK/reply-daemon.http" \
  "$QN_WORK/refserver.ready" >"$QN_WORK/refserver.log" 2>&1 &
ref_pid=$!
qn_track "$ref_pid"
qn_wait_until 10 test -e "$QN_WORK/refserver.ready" || qn_fail "the reference server does not listen"

nginx_dir=$QN_WORK/nginx
mkdir -p "$nginx_dir"
python3 "$bench_dir/nginx_conf.py" "$bench_dir/nginx.conf.in" "$QN_WORK/reply-daemon.http" \
  "$nginx_dir" "$ref_address:$nginx_port" >"$nginx_dir/nginx.conf" || qn_fail "no nginx configuration"
nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" >"$QN_WORK/nginx.log" 2>&1 &
nginx_master=$!
qn_track "$nginx_master"
qn_wait_until 10 "$tools/qn-bench-client" capture "$ref_address" "$nginx_port" \
  "$QN_WORK/request-clientOS.http" || qn_fail "nginx does not answer (see $nginx_dir/error.log)"
nginx_worker=$(pgrep -P "$nginx_master" | head -n 1)
[[ -n $nginx_worker ]] || qn_fail "nginx has no worker process"

"$tools/qn-bench-client" capture "$ref_address" "$ref_port" "$QN_WORK/request-clientOS.http" \
  >"$QN_WORK/reply-ref.http" || qn_fail "no reply from the reference server"
"$tools/qn-bench-client" capture "$ref_address" "$nginx_port" "$QN_WORK/request-clientOS.http" \
  >"$QN_WORK/reply-nginx.http" || qn_fail "no reply from nginx"
cmp -s "$QN_WORK/reply-daemon.http" "$QN_WORK/reply-ref.http" ||
  qn_fail "the reference server's reply differs from the daemon's"
for server in daemon nginx; do
  {
    printf 'reply server=%s bytes=%d\n' "$server" "$(stat -c %s "$QN_WORK/reply-$server.http")"
    sed -n '/^\r$/q; s/\r$//; s/^/head '"$server"' /p' "$QN_WORK/reply-$server.http"
  } >>"$results"
done

qn_start_standin
qn_wait_until 20 bash -c "grep -q 'connected to the service' '$QN_WORK/standin.log'" ||
  qn_fail "the GUI stand-in did not connect"
[[ $(qn_call "$QN_ALIAS" state) == disconnected ]] || qn_fail "state is not relayed to the stand-in"
standin_pid=$QN_STANDIN_PID

# The relay floor answers every call with the daemon's own relayed state reply.
"$tools/qn-bench-client" capture "$QN_ALIAS" "$QN_PORT" "$QN_WORK/request-state.http" \
  >"$QN_WORK/reply-state-daemon.http" || qn_fail "no state reply to capture"
"$tools/qn-bench-relayfloor" "$ref_address" "$floor_port" "$QN_WORK/reply-state-daemon.http" \
  "$QN_WORK/relayfloor.ready" >"$QN_WORK/relayfloor.log" 2>&1 &
floor_pid=$!
qn_track "$floor_pid"
qn_wait_until 10 test -e "$QN_WORK/relayfloor.ready" || qn_fail "the relay floor does not listen"
echo_pid=$(pgrep -P "$floor_pid" | head -n 1)
[[ -n $echo_pid ]] || qn_fail "the relay floor has no echo peer"
"$tools/qn-bench-client" capture "$ref_address" "$floor_port" "$QN_WORK/request-state.http" \
  >"$QN_WORK/reply-state-floor.http" || qn_fail "no reply from the relay floor"
cmp -s "$QN_WORK/reply-state-daemon.http" "$QN_WORK/reply-state-floor.http" ||
  qn_fail "the relay floor's reply differs from the daemon's"
# The daemon's threads with no browser connection open: the count idle
# figures wait for after a load.
daemon_threads_quiet=$(threads "$daemon_pid")

server_endpoint() {  # "ADDRESS PORT"
  case $1 in
    daemon) echo "$QN_ALIAS $QN_PORT" ;;
    ref) echo "$ref_address $ref_port" ;;
    nginx) echo "$ref_address $nginx_port" ;;
    floor) echo "$ref_address $floor_port" ;;
  esac
}
server_url() {
  local endpoint
  endpoint=$(server_endpoint "$1")
  echo "http://${endpoint/ /:}/vpn"
}
server_pid() {
  case $1 in
    daemon) echo "$daemon_pid" ;;
    ref) echo "$ref_pid" ;;
    nginx) echo "$nginx_worker" ;;
    floor) echo "$floor_pid" ;;
  esac
}
# Memory before any load, for comparison with the idle figure after it.
for server in daemon ref nginx; do
  echo "start server=$server rss_kib=$(rss_kib "$(server_pid "$server")")" >>"$results"
done
wrk_threads() {
  case $1 in
    1) echo 1 ;;
    8) echo 2 ;;
    *) echo 8 ;;
  esac
}

run_case() {  # run_case ROUND METHOD SERVER CONNECTIONS
  local round=$1 method=$2 server=$3 connections=$4
  local pid url line before after overflows extra=""
  pid=$(server_pid "$server")
  url=$(server_url "$server")
  if ((round == 1)); then  # warm up: thread creation, first allocations
    QN_METHOD=$method wrk -t1 -c1 -d1s -s "$lua" "$url" >/dev/null 2>&1 || true
  fi
  local echo_before=0
  if [[ $server == floor ]]; then echo_before=$(cpu_ticks "$echo_pid"); fi
  if [[ $method == state && $server == daemon ]]; then
    thread_ticks "$standin_pid" >"$QN_WORK/standin-before"
    thread_ticks "$daemon_pid" >"$QN_WORK/daemon-before"
    thread_sched "$standin_pid" >"$QN_WORK/standin-sched-before"
    thread_sched "$daemon_pid" >"$QN_WORK/daemon-sched-before"
    local standin_before
    standin_before=$(cpu_ticks "$standin_pid")
  fi
  local steal_before machine_before steal_after machine_after
  read -r steal_before machine_before < <(machine_ticks)
  overflows=$(listen_overflows)
  before=$(cpu_ticks "$pid")
  line=$(QN_METHOD=$method wrk -t"$(wrk_threads "$connections")" -c"$connections" -d"${duration}s" \
    --timeout 10s -s "$lua" "$url" | grep '^QN_RESULT') || qn_fail "$method on $server: wrk failed"
  after=$(cpu_ticks "$pid")
  overflows=$(($(listen_overflows) - overflows))
  read -r steal_after machine_after < <(machine_ticks)
  extra+=" steal_ticks=$((steal_after - steal_before)) machine_ticks=$((machine_after - machine_before))"
  if [[ $server == floor ]]; then extra+=" echo_ticks=$(($(cpu_ticks "$echo_pid") - echo_before))"; fi
  if [[ $method == state && $server == daemon ]]; then
    thread_ticks "$standin_pid" >"$QN_WORK/standin-after"
    thread_ticks "$daemon_pid" >"$QN_WORK/daemon-after"
    thread_sched "$standin_pid" >"$QN_WORK/standin-sched-after"
    thread_sched "$daemon_pid" >"$QN_WORK/daemon-sched-after"
    extra+=" standin_ticks=$(($(cpu_ticks "$standin_pid") - standin_before))"
    extra+=" standin_busiest_ticks=$(busiest_thread_ticks "$QN_WORK/standin-before" "$QN_WORK/standin-after")"
    extra+=" daemon_lasting_busiest_ticks=$(busiest_thread_ticks "$QN_WORK/daemon-before" "$QN_WORK/daemon-after")"
    extra+=" standin_busiest_wait_us=$(busiest_thread_wait_us "$QN_WORK/standin-sched-before" "$QN_WORK/standin-sched-after")"
    extra+=" daemon_lasting_busiest_wait_us=$(busiest_thread_wait_us "$QN_WORK/daemon-sched-before" "$QN_WORK/daemon-sched-after")"
  fi
  echo "load case=$method server=$server connections=$connections round=$round ${line#QN_RESULT } cpu_ticks=$((after - before)) hz=$ticks seconds=$duration overflows=$overflows$extra" |
    tee -a "$results"
}

if wanted clientOS || wanted state; then echo "== load: $rounds round(s) of ${duration} s per case"; fi
# wrk holds a descriptor per connection, and so do the reference servers:
# as many as the hard limit allows, which 1,024 connections need far less of.
ulimit -n "$(ulimit -Hn)"
# rotated N ITEM...: the items, starting from the one at N modulo their count.
rotated() {
  local n=$1
  shift
  local items=("$@") i
  for ((i = 0; i < ${#items[@]}; i++)); do echo "${items[(n + i) % ${#items[@]}]}"; done
}
for ((round = 1; round <= rounds; round++)); do
  for connections in 1 8 64 128 256 1024; do
    cases=()
    # Past the cap only clientOS is measured: the shapes are about admission.
    if ((connections > 64)); then
      wanted clientOS && cases+=("clientOS daemon" "clientOS ref" "clientOS nginx")
    else
      # Relayed calls are compared with the daemon's own clientOS of the same
      # round and with the relay floor.
      for server in daemon ref nginx; do
        if wanted clientOS || { [[ $server == daemon ]] && wanted state; }; then
          cases+=("clientOS $server")
        fi
      done
      wanted state && cases+=("state daemon" "state floor")
    fi
    ((${#cases[@]})) || continue
    while read -r method server; do
      run_case "$round" "$method" "$server" "$connections" </dev/null
    done < <(rotated "$((round - 1))" "${cases[@]}")
  done
done

# strace -f attaches to every thread of the process and follows new ones; the
# run starts only once every thread shows the tracer.
all_traced() {
  local task
  for task in /proc/"$1"/task/*/status; do
    awk '/^TracerPid:/ { exit $2 == 0 }' "$task" || return 1
  done
}
syscall_case() {  # syscall_case METHOD SERVER PID LABEL [PID LABEL]...
  local method=$1 server=$2
  shift 2
  local tracers=() labels=() pids=() line
  while (($#)); do
    strace -c -f -q -o "$QN_WORK/strace-$2.txt" -p "$1" 2>>"$QN_WORK/strace.log" &
    tracers+=($!)
    qn_track "$!"
    pids+=("$1")
    labels+=("$2")
    shift 2
  done
  local pid
  for pid in "${pids[@]}"; do
    qn_wait_until 10 all_traced "$pid" || qn_fail "strace did not attach to $pid"
  done
  line=$(QN_METHOD=$method wrk -t1 -c1 -d2s -s "$lua" "$(server_url "$server")" | grep '^QN_RESULT') ||
    qn_fail "$method on $server under strace: wrk failed"
  kill -INT "${tracers[@]}"
  local tracer i
  for tracer in "${tracers[@]}"; do wait "$tracer" || true; done
  for i in "${!labels[@]}"; do
    local calls
    calls=$(awk '$NF == "total" { print $4 }' "$QN_WORK/strace-${labels[$i]}.txt")
    echo "syscalls case=$method server=$server process=${labels[$i]} calls=${calls:-0} $(grep -o 'requests=[0-9]*' <<<"$line")" |
      tee -a "$results"
    awk -v label="${labels[$i]}" -v method="$method" 'NR > 2 && $NF != "total" && $1 ~ /^[0-9.]+$/ {
           printf "syscall case=%s process=%s name=%s calls=%d\n", method, label, $NF, $4 }' \
      "$QN_WORK/strace-${labels[$i]}.txt" >>"$results"
  done
}
if wanted syscalls; then
  echo "== system calls per request (strace -c -f, 1 connection, 2 s)"
  syscall_case clientOS daemon "$daemon_pid" daemon
  syscall_case clientOS ref "$ref_pid" ref
  syscall_case clientOS nginx "$nginx_worker" nginx
  syscall_case state daemon "$daemon_pid" daemon "$standin_pid" standin
  syscall_case state floor "$floor_pid" floor "$echo_pid" echo
fi

# Threads of connections that have ended go before the next figure is taken.
# A pool that lets idle threads go after a linger of a few seconds has gone back
# within 30 s; what is still there then shows in the figures.
daemon_settled() { (($(threads "$daemon_pid") <= daemon_threads_quiet)); }
settle() { qn_wait_until 30 daemon_settled || true; }

if wanted burst; then
  echo "== burst: $burst_count fresh connections at once"
  for ((round = 1; round <= rounds; round++)); do
    for server in daemon ref nginx; do
      settle
      overflows=$(listen_overflows)
      line=$("$tools/qn-bench-client" burst $(server_endpoint "$server") "$burst_count" \
        "$QN_WORK/request-clientOS.http" 15000 || true)
      echo "burst server=$server round=$round ${line#QN_BURST } overflows=$(($(listen_overflows) - overflows))" |
        tee -a "$results"
    done
  done
  echo "== burst: $burst_count fresh connections beside $silent_count that send nothing"
  for ((round = 1; round <= rounds; round++)); do
    while read -r server; do
      settle
      rm -f "$QN_WORK/silent.ready"
      "$tools/qn-bench-client" idle $(server_endpoint "$server") "$silent_count" \
        "$QN_WORK/silent.ready" 120 >"$QN_WORK/silent.log" 2>&1 &
      silent=$!
      qn_track "$silent"
      qn_wait_until 40 test -s "$QN_WORK/silent.ready" ||
        qn_fail "the silent connections to $server did not open"
      overflows=$(listen_overflows)
      line=$("$tools/qn-bench-client" burst $(server_endpoint "$server") "$burst_count" \
        "$QN_WORK/request-clientOS.http" 15000 || true)
      echo "burst server=$server round=$round silent=$(cat "$QN_WORK/silent.ready") ${line#QN_BURST } overflows=$(($(listen_overflows) - overflows))" |
        tee -a "$results"
      kill -TERM "$silent"
      wait "$silent" || true
    done < <(rotated "$((round - 1))" daemon ref nginx)
  done
fi

# The browser connections the daemon holds or has yet to accept: established,
# or closed by the peer only. Those the daemon has closed (FIN-WAIT, TIME-WAIT
# and the like) are the kernel's alone.
daemon_connections() {
  ss -Htn state established state close-wait "( sport = :$QN_PORT )" | wc -l
}
no_daemon_connections() { (($(daemon_connections) == 0)); }
# The timers of PID that the kernel has armed (timerfds with time to go) in a
# readiness set that one of its threads waits on: each is a wake-up to come,
# whether or not it falls inside a window. A set that no thread waits on wakes
# nobody. The waits are epoll_wait, epoll_pwait and epoll_pwait2 by their
# system call numbers on x86-64 and arm64, the set their first argument.
armed_timers() {
  local pid=$1 task call set tfd sets=() armed=0 machine
  machine=$(uname -m)
  for task in /proc/"$pid"/task/*; do
    read -r call set _ 2>/dev/null <"$task/syscall" || continue
    case $machine:$call in
      x86_64:232 | x86_64:281 | x86_64:441 | aarch64:22 | aarch64:441) sets+=($((set))) ;;
    esac
  done
  ((${#sets[@]})) || { echo 0; return; }
  while read -r tfd; do
    grep -q '^clockid:' "/proc/$pid/fdinfo/$tfd" 2>/dev/null || continue
    grep -q '^it_value: (0, 0)$' "/proc/$pid/fdinfo/$tfd" || armed=$((armed + 1))
  done < <(for set in $(printf '%s\n' "${sets[@]}" | sort -u); do
             awk '$1 == "tfd:" { print $2 }' "/proc/$pid/fdinfo/$set" 2>/dev/null
           done | sort -u)
  echo "$armed"
}

if wanted idle; then
  echo "== idle: ${idle_seconds} s without traffic (GUI stand-in connected)"
  settle
  # Some of the burst's silent connections stay open on the daemon's side
  # after their client has gone (established there, the client's close not
  # getting through), until the header limit of 60 s cuts them: an idle daemon
  # is one without browser connections, so the window waits for them to go.
  # Connections a burst left half-open can still reach the accept loop after
  # the client has gone, and a pool thread that served the last request
  # lingers for 2 s before it leaves; the window starts once the daemon has
  # been quiet for 3 s.
  qn_wait_until 75 no_daemon_connections ||
    echo "load.sh: the daemon still holds $(daemon_connections) browser connections before the idle window" >&2
  quiet_for_3_seconds() {
    thread_switches "$daemon_pid" >"$QN_WORK/quiet-before"
    sleep 3
    [[ $(switches_since "$QN_WORK/quiet-before" "$daemon_pid") == "0 0" ]]
  }
  qn_wait_until 40 quiet_for_3_seconds || echo "load.sh: the daemon did not go quiet before the idle window" >&2
  for server in daemon ref nginx; do
    thread_switches "$(server_pid "$server")" >"$QN_WORK/idle-before-$server"
  done
  # With no connection open, a timer armed now where a thread waits is a
  # deadline nothing needs: a wake-up whether it comes inside the window or
  # after it.
  idle_connections=$(daemon_connections)
  idle_timers=$(armed_timers "$daemon_pid")
  sleep "$idle_seconds"
  for server in daemon ref nginx; do
    pid=$(server_pid "$server")
    read -r switches ended < <(switches_since "$QN_WORK/idle-before-$server" "$pid")
    extra=""
    [[ $server != daemon ]] ||
      extra=" threads_before_load=$daemon_threads_quiet connections=$idle_connections timers_armed=$idle_timers"
    echo "idle server=$server seconds=$idle_seconds switches=$switches threads_ended=$ended threads=$(threads "$pid") rss_kib=$(rss_kib "$pid") peak_kib=$(peak_rss_kib "$pid") anon_kib=$(anon_rss_kib "$pid")$extra" |
      tee -a "$results"
  done
fi

if wanted memory; then
  echo "== memory: $held_count idle keep-alive connections"
  for server in daemon ref nginx; do
    pid=$(server_pid "$server")
    [[ $server == daemon ]] && settle
    rss_before=$(rss_kib "$pid")
    rm -f "$QN_WORK/held.ready"
    "$tools/qn-bench-client" hold $(server_endpoint "$server") "$held_count" "$QN_WORK/request-clientOS.http" \
      "$QN_WORK/held.ready" 120 >"$QN_WORK/held.log" 2>&1 &
    holder=$!
    qn_track "$holder"
    qn_wait_until 40 test -s "$QN_WORK/held.ready" || qn_fail "the idle connections to $server did not open"
    thread_switches "$pid" >"$QN_WORK/held-before"
    sleep 2
    read -r switches _ < <(switches_since "$QN_WORK/held-before" "$pid")
    echo "held server=$server connections=$held_count answered=$(cat "$QN_WORK/held.ready") rss_before_kib=$rss_before rss_kib=$(rss_kib "$pid") threads=$(threads "$pid") switches_2s=$switches" |
      tee -a "$results"
    kill -TERM "$holder"
    wait "$holder" || true
  done
fi

kill -TERM "$daemon_pid"
qn_wait_exit "$daemon_pid" 10
status=$QN_STATUS
[[ $status == 0 ]] || qn_fail "daemon exit status after the load: $status"
qn_assert_clean_log "$QN_DAEMON_LOG"

[[ -n $raw ]] && cp "$results" "$raw"
python3 "$bench_dir/report.py" "$results" >"$QN_WORK/report.md"
echo
cat "$QN_WORK/report.md"
[[ -n $out ]] && cp "$QN_WORK/report.md" "$out"
exit 0
