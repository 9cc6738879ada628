#!/bin/sh
# Checks the hardening of a built program with readelf:
#   check_hardening.sh <readelf> <program> <fortified: 1|0>
# full RELRO (a GNU_RELRO segment and BIND_NOW), a stack that is not executable, the stack
# protector (__stack_chk_fail imported) and, when the build is optimised, fortified libc calls
# (at least one __*_chk import).
set -u
readelf=$1
program=$2
fortified=$3
status=0
fail() {
  echo "FAIL: $program: $1"
  status=1
}
dynamic=$("$readelf" -dW "$program") || { echo "readelf failed on $program"; exit 1; }
segments=$("$readelf" -lW "$program") || exit 1
symbols=$("$readelf" --dyn-syms -W "$program") || exit 1

printf '%s\n' "$dynamic" | grep -Eq '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' ||
  fail "not linked with -z now (no BIND_NOW)"
printf '%s\n' "$segments" | grep -q 'GNU_RELRO' || fail "no GNU_RELRO segment"
stack=$(printf '%s\n' "$segments" | grep 'GNU_STACK')
[ -n "$stack" ] || fail "no GNU_STACK segment"
printf '%s\n' "$stack" | grep -Eq 'RWE|[[:space:]]E[[:space:]]' && fail "executable stack: $stack"
printf '%s\n' "$symbols" | grep -q ' __stack_chk_fail' || fail "no __stack_chk_fail (stack protector)"
if [ "$fortified" = 1 ]; then
  printf '%s\n' "$symbols" | grep -Eq ' __[a-z0-9_]+_chk(@|$| )' ||
    fail "no fortified call (__*_chk)"
fi
[ $status -eq 0 ] && echo "ok: $program has full RELRO, BIND_NOW, a non-executable stack and the stack protector"
exit $status
