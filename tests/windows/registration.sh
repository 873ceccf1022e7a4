#!/usr/bin/env bash
# Registers the DLL with Wine's regsvr32, checks the registry layout with reg query, creates the
# transform through CoCreateInstance, unregisters, and checks that the class is gone.
#   registration.sh WINE_RUN DLL CHECK_EXE
set -uo pipefail
run=$1 dll=$2 check=$3
fail() { echo "FAIL: $*"; exit 1; }

windll=$("$run" winepath -w "$dll" 2>/dev/null | tr -d '\r')
clsid=$("$run" "$check" clsid | tr -d '\r')
key="HKLM\\Software\\Classes\\CLSID\\$clsid"

"$run" regsvr32 /s "$windll"; rc=$?
[ $rc -eq 0 ] || fail "regsvr32 exit code $rc"
out=$("$run" reg query "$key" /s | tr -d '\r')
echo "$out"
grep -q "REG_SZ[[:space:]]*Multiple MFTs" <<<"$out" || fail "class key default value"
grep -qi "InProcServer32" <<<"$out" || fail "InProcServer32 subkey"
grep -q "ThreadingModel[[:space:]]*REG_SZ[[:space:]]*Both" <<<"$out" || fail "ThreadingModel"
grep -qiF "$windll" <<<"$out" || fail "module path $windll"

"$run" "$check" registered || fail "CoCreateInstance after registration"

"$run" regsvr32 /s /u "$windll"; rc=$?
[ $rc -eq 0 ] || fail "regsvr32 /u exit code $rc"
if "$run" reg query "$key" >/dev/null 2>&1; then fail "class key still present after unregistration"; fi
"$run" "$check" unregistered || fail "CoCreateInstance after unregistration"
echo "registration under Wine: OK"
