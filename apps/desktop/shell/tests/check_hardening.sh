#!/bin/sh
# Checks the hardening of a built program with readelf:
#   check_hardening.sh <readelf> <program> <fortified: 1|0> [<CET marks the build claims>]
# full RELRO (a GNU_RELRO segment and BIND_NOW), a stack that is not executable, the stack
# protector (__stack_chk_fail imported), when the build is optimised fortified libc calls (at
# least one __*_chk import), and the control-flow marks (IBT, SHSTK) of the program's GNU property
# note: exactly those the build claims, separated by spaces (none when the toolchain leaves none).
set -u
readelf=$1
program=$2
fortified=$3
claimed=${4:-}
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
notes=$("$readelf" -nW "$program") || exit 1
features=$(printf '%s\n' "$notes" | sed -n 's/.*x86 feature: *//p' | tr ',' ' ')
marks=""
for mark in IBT SHSTK; do
  case " $features " in *" $mark "*) marks="${marks:+$marks }$mark" ;; esac
done
[ "$marks" = "$claimed" ] ||
  fail "the GNU property note marks ${marks:-nothing} (IBT/SHSTK), the build claims ${claimed:-nothing}"
if [ $status -eq 0 ]; then
  echo "ok: $program has full RELRO, BIND_NOW, a non-executable stack and the stack protector"
  if [ -n "$marks" ]; then
    echo "ok: $program is marked for control-flow protection: $marks"
  else
    echo "note: $program is not marked IBT or SHSTK (its start files carry no such property), so CET is not enforced on it"
  fi
fi
exit $status
