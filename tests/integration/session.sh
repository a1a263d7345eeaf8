# A console user's desktop session, faked inside a test's private namespaces
# (source after lib.sh, once qn_enter_namespace has run, so that /run is the
# test's own tmpfs):
#
# - logind's records under /run/systemd, which sd-login reads: seat0 with an
#   active session of the user, of a given type and display;
# - the user's runtime folder /run/user/UID;
# - the user's bus: Debian's dbus-daemon, run as the user on
#   /run/user/UID/bus, and on it, when asked, the stand-in service manager of
#   the tests (qn-standin-user-manager) owning org.freedesktop.systemd1.
#
# The user is nobody (65534:65534): an account every Debian system has, with
# ids that are not 0, as the service requires of a console user.

QN_USER=nobody
QN_UID=65534
QN_GID=65534
QN_RUNTIME=/run/user/$QN_UID
QN_BUS=$QN_RUNTIME/bus

# qn_as_user COMMAND...: runs COMMAND as the console user, with no other group.
# In the background use "${QN_AS_USER[@]}" COMMAND... & instead, so that $! is
# the program itself and not a shell around it.
QN_AS_USER=(setpriv --reuid="$QN_UID" --regid="$QN_GID" --clear-groups --)
qn_as_user() { "${QN_AS_USER[@]}" "$@"; }

# qn_fake_console_user TYPE [DISPLAY]: the user holds seat0 in session c1 of
# TYPE (x11, wayland, tty) with the X11 DISPLAY given (none for "").
qn_fake_console_user() {
  local type=$1 display=${2:-}
  mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users "$QN_RUNTIME"
  chown "$QN_UID:$QN_GID" "$QN_RUNTIME"
  chmod 0700 "$QN_RUNTIME"
  cat >/run/systemd/seats/seat0 <<EOF
IS_SEAT0=1
CAN_MULTI_SESSION=1
CAN_TTY=1
CAN_GRAPHICAL=1
ACTIVE=c1
ACTIVE_UID=$QN_UID
SESSIONS=c1
UIDS=$QN_UID
EOF
  cat >/run/systemd/sessions/c1 <<EOF
UID=$QN_UID
USER=$QN_USER
ACTIVE=1
IS_DISPLAY=1
STATE=active
REMOTE=0
TYPE=$type
ORIGINAL_TYPE=$type
CLASS=user
SEAT=seat0
VTNR=2
DISPLAY=$display
EOF
  cat >"/run/systemd/users/$QN_UID" <<EOF
NAME=$QN_USER
STATE=active
STOPPING=0
RUNTIME=$QN_RUNTIME
DISPLAY=c1
SESSIONS=c1
SEATS=seat0
ACTIVE_SESSIONS=c1
ONLINE_SESSIONS=c1
ACTIVE_SEATS=seat0
ONLINE_SEATS=seat0
EOF
}

# qn_bus_call METHOD ARGS...: a call to the bus itself, as the user.
qn_bus_call() {
  qn_as_user busctl --address="unix:path=$QN_BUS" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus "$@"
}

qn_manager_on_bus() {
  [[ $(qn_bus_call NameHasOwner s org.freedesktop.systemd1 2>/dev/null) == "b true" ]]
}

# qn_start_user_bus: the user's bus on $QN_BUS; returns once it answers.
qn_start_user_bus() {
  cat >"$QN_WORK/user-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$QN_BUS</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  "${QN_AS_USER[@]}" dbus-daemon --config-file="$QN_WORK/user-bus.conf" --nofork --nopidfile \
    >"$QN_WORK/user-bus.log" 2>&1 &
  QN_USER_BUS_PID=$!
  qn_track "$QN_USER_BUS_PID"
  qn_wait_until 20 qn_bus_call GetId || qn_fail "the user bus does not answer"
}

# qn_stop_user_bus: ends the bus (and so whatever manager was on it).
qn_stop_user_bus() {
  kill -TERM "$QN_USER_BUS_PID" 2>/dev/null || true
  wait "$QN_USER_BUS_PID" 2>/dev/null || true
  rm -f "$QN_BUS"
}

# qn_start_user_manager ARGS...: the stand-in manager on the user's bus, its
# record in user-manager.log; returns once it owns its name.
qn_start_user_manager() {
  "${QN_AS_USER[@]}" "$QN_BIN_DIR/qn-standin-user-manager" --bus "$QN_BUS" "$@" \
    >"$QN_WORK/user-manager.log" 2>&1 &
  QN_USER_MANAGER_PID=$!
  qn_track "$QN_USER_MANAGER_PID"
  qn_wait_until 20 qn_manager_on_bus || qn_fail "the stand-in manager did not take its name"
}

qn_manager_gone() { ! qn_manager_on_bus; }

# qn_stop_user_manager: ends the stand-in manager; returns once its name is free.
qn_stop_user_manager() {
  kill -TERM "$QN_USER_MANAGER_PID" 2>/dev/null || true
  wait "$QN_USER_MANAGER_PID" 2>/dev/null || true
  qn_wait_until 20 qn_manager_gone || qn_fail "the stand-in manager's name stays taken"
}

# qn_ancestors PID: PID and every parent up to the namespace's first process.
qn_ancestors() {
  local pid=$1
  while [[ -n $pid && $pid != 0 ]]; do
    echo "$pid"
    pid=$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
  done
}
