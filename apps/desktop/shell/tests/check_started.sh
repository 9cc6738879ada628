#!/bin/sh
# Starts a built program as a desktop session does and checks it from outside. Run under a
# display: xvfb-run -a check_started.sh <program>
#   - it comes up: its window is shown (xwininfo) and its page has loaded ("halvorium: page
#     loaded" on standard error), without a load failure or a missing asset;
#   - it runs hardened: not dumpable (its /proc/<pid>/status belongs to root, not to the user who
#     started it) and with a core file limit of 0 (/proc/<pid>/limits);
#   - SIGTERM ends it through its exit handler with exit code 0 (no crash).
# Run as root, the program runs as the user nobody (a root process's /proc files are root's
# whether it can be dumped or not), from a copy that user can reach: the program holds its
# interface and needs no file beside it.
set -u
prog=$1
limit=${HV_START_CHECK_SECS:-90}
work=$(mktemp -d)
log=$work/stderr.log
pid=
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $prog: $1"
  if [ -s "$log" ]; then
    echo "--- its standard error:"
    tail -n 40 "$log"
  fi
  exit 1
}

home=$work/home
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
user_id=$(id -u)
as_user=
run=$prog
if [ "$user_id" -eq 0 ]; then
  user_id=$(id -u nobody) || fail "no user nobody to run the program as"
  as_user="setpriv --reuid=$user_id --regid=$(id -g nobody) --clear-groups"
  if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
    cp "$XAUTHORITY" "$home/.Xauthority"
    XAUTHORITY=$home/.Xauthority
    export XAUTHORITY
  fi
  chmod 755 "$work"
  chown -R "$user_id:$(id -g nobody)" "$home"
  cp "$prog" "$work/program" || fail "cannot copy the program"
  chmod 755 "$work/program"
  run=$work/program
fi

HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/runtime $as_user "$run" 2>"$log" &
pid=$!

# Up: the window is shown and its page has loaded.
waited=0
until xwininfo -name Halvorium >/dev/null 2>&1 && grep -q '^halvorium: page loaded$' "$log"; do
  kill -0 "$pid" 2>/dev/null || { wait "$pid"; fail "ended during start-up with exit code $?"; }
  [ "$waited" -lt $((limit * 5)) ] || fail "no window with a loaded page after $limit s"
  sleep 0.2
  waited=$((waited + 1))
done
grep -q '^halvorium: page failed to load' "$log" && fail "its page failed to load"
grep -q '^halvorium: no asset at ' "$log" && fail "its page asked for a file it does not hold"

# Hardened.
owner=$(stat -c %u "/proc/$pid/status") || fail "no /proc/$pid/status"
[ "$owner" -eq 0 ] || fail "dumpable: /proc/$pid/status belongs to user $owner, not to root"
core=$(awk '/^Max core file size/ { print $5 " " $6 }' "/proc/$pid/limits")
[ "$core" = "0 0" ] || fail "core file limit (soft, hard) is $core, not 0 0"

kill -TERM "$pid"
waited=0
while kill -0 "$pid" 2>/dev/null; do
  [ "$waited" -lt 100 ] || fail "still running 20 s after SIGTERM"
  sleep 0.2
  waited=$((waited + 1))
done
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "exit code $rc after SIGTERM"
grep -q '^halvorium: no asset at ' "$log" && fail "its page asked for a file it does not hold"
echo "ok: $prog came up (window, page loaded), ran not dumpable without core files, and ended with exit code 0"
