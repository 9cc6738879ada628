#!/bin/sh
# The program ends through its exit handler, with exit code 0, on SIGTERM, SIGINT and SIGHUP (how
# a desktop session ends a program). Run under a display: xvfb-run -a exit_on_signal.sh <program>
prog=$1
for sig in TERM INT HUP; do
  home=$(mktemp -d)
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config "$prog" &
  pid=$!
  # The local data folder is made by the set-up, after the signal handlers are in place.
  i=0
  until [ -d "$home/data/com.quorvel.halvorium" ]; do
    sleep 0.2; i=$((i + 1))
    if [ $i -gt 300 ]; then echo "no set-up after 60 s"; kill -KILL $pid; exit 1; fi
  done
  kill -$sig $pid
  i=0
  while kill -0 $pid 2>/dev/null; do
    sleep 0.2; i=$((i + 1))
    if [ $i -gt 100 ]; then echo "still running 20 s after SIG$sig"; kill -KILL $pid; exit 1; fi
  done
  wait $pid
  rc=$?
  rm -rf "$home"
  if [ $rc -ne 0 ]; then echo "exit code $rc after SIG$sig"; exit 1; fi
  echo "SIG$sig: exit code 0"
done
