#!/bin/sh
# release_binary_check.sh OBJDUMP PROGRAM
# Checks ip.exe as it ships, from its PE headers: it imports only DLLs that every Windows
# has (no runtime DLL of the compiler: the program is linked statically), carries no symbol
# table, and stays within 256 KB.
set -eu
objdump=$1
program=$2
status=0

# The system DLLs ip.exe may import. msvcrt.dll is the C runtime of Windows itself (in
# System32 since Windows 2000), not a redistributable one.
allowed="ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL USER32.DLL WS2_32.DLL"
headers=$("$objdump" -p "$program")
imports=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
if [ -z "$imports" ]; then
  echo "FAIL: no import table read from $program"
  exit 1
fi
for dll in $imports; do
  case " $allowed " in
    *" $dll "*) echo "ok: imports $dll" ;;
    *) echo "FAIL: imports $dll, which is not a DLL every Windows has"; status=1 ;;
  esac
done

if "$objdump" -h "$program" | grep -q '\.debug\|\.stab'; then
  echo "FAIL: debugging sections present"; status=1
fi
if "$objdump" -t "$program" | grep -q '^\[ *[0-9]'; then
  echo "FAIL: symbol table present (not stripped)"; status=1
else
  echo "ok: stripped"
fi

size=$(wc -c < "$program")
limit=262144
if [ "$size" -le "$limit" ]; then
  echo "ok: $size bytes (limit $limit)"
else
  echo "FAIL: $size bytes, more than $limit"; status=1
fi
exit $status
