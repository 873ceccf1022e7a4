#!/usr/bin/env bash
# --clsid is COM activation only: with the class unregistered dmft-host refuses it, saying so,
# and never falls back to the DLL beside it; registered, its first line names the activation.
#   clsid_only.sh WINE_RUN DLL HOST_EXE CHECK_EXE
set -uo pipefail
run=$1 dll=$2 host=$3 check=$4
fail() { echo "FAIL: $*"; "$run" regsvr32 /s /u "$windll" >/dev/null 2>&1; exit 1; }

windll=$("$run" winepath -w "$dll" 2>/dev/null | tr -d '\r')
clsid=$("$run" "$check" clsid | tr -d '\r')

"$run" regsvr32 /s /u "$windll" >/dev/null 2>&1
out=$("$run" "$host" --clsid "$clsid" check --scenario types --frames 4 2>&1 | tr -d '\r'); rc=${PIPESTATUS[0]}
echo "$out"
[ "$rc" -eq 3 ] || fail "unregistered: exit code $rc, expected 3"
grep -q "class $clsid is not registered" <<<"$out" || fail "unregistered: no \"not registered\" message"
grep -q "types:" <<<"$out" && fail "unregistered: a scenario ran"

"$run" regsvr32 /s "$windll"; rc=$?
[ $rc -eq 0 ] || fail "regsvr32 exit code $rc"
out=$("$run" "$host" --clsid "$clsid" check --scenario types --frames 4 2>&1 | tr -d '\r'); rc=${PIPESTATUS[0]}
echo "$out"
[ "$rc" -eq 0 ] || fail "registered: exit code $rc, expected 0"
head -n1 <<<"$out" | grep -q "^module: CoCreateInstance $clsid (registered class" || fail "registered: module line"
"$run" regsvr32 /s /u "$windll"
echo "--clsid is COM activation only: OK"
