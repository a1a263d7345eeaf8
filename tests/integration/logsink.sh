# Shared by the tests that read the daemon's log: a /dev of the namespace's own
# (so that whether a syslog socket exists is the test's choice, not the
# host's) and stand-ins for the journal's and syslog's sockets.
#
#   source "$(dirname "$0")/logsink.sh"    # after qn_enter_namespace, qn_setup

QN_LOGSINK="$QN_LIB_DIR/logsink.py"
QN_JOURNAL_SOCKET=/run/systemd/journal/socket
QN_SYSLOG_SOCKET=/dev/log

# qn_private_dev: a fresh /dev with the ordinary device nodes and no /dev/log.
# Mounted in this namespace only; the host's /dev stays as it is.
qn_private_dev() {
  local host=/run/qn-host-dev node
  mkdir -p "$host"
  mount --bind /dev "$host"
  mount -t tmpfs -o mode=0755 qn-dev /dev
  for node in null zero full random urandom tty; do
    touch "/dev/$node"
    mount --bind "$host/$node" "/dev/$node"
  done
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  mkdir -m 1777 /dev/shm
}

# qn_start_logsink journal|syslog SOCKET OUT: a stand-in receiving at SOCKET,
# one JSON entry per line of OUT; returns once it receives. Sets QN_LOGSINK_PID.
qn_start_logsink() {
  local ready="$QN_WORK/logsink-$1.ready"
  rm -f "$ready"
  "$QN_PYTHON" "$QN_LOGSINK" "$1" "$2" "$3" "$ready" 2>>"$QN_WORK/logsink.log" &
  QN_LOGSINK_PID=$!
  qn_track "$QN_LOGSINK_PID"
  qn_wait_until 10 test -e "$ready" || qn_fail "the $1 stand-in did not start"
}

# qn_stop_logsink SOCKET: ends the stand-in and removes its socket.
qn_stop_logsink() {
  kill -KILL "$QN_LOGSINK_PID" 2>/dev/null || true
  wait "$QN_LOGSINK_PID" 2>/dev/null || true
  rm -f "$1"
}

# qn_entries OUT CONDITION...: the number of entries meeting every condition.
qn_entries() { "$QN_PYTHON" "$QN_LOGSINK" count "$@"; }
# qn_has_entry OUT CONDITION...: at least one entry meets every condition.
qn_has_entry() { (($("$QN_PYTHON" "$QN_LOGSINK" count "$@") > 0)); }

# qn_start_daemon_apart NAME [VAR=VALUE...]: the daemon with its standard
# output in NAME.out and its standard error in NAME.log.
qn_start_daemon_apart() {
  local name=$1
  shift
  QN_DAEMON_LOG="$QN_WORK/$name.log"
  env "$@" "$QN_BIN_DIR/kelvane-vpn-service" >"$QN_WORK/$name.out" 2>>"$QN_DAEMON_LOG" &
  QN_DAEMON_PID=$!
  qn_track "$QN_DAEMON_PID"
}
