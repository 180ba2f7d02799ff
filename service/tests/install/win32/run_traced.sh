#!/bin/sh
# run_traced.sh TRACE_FILE PROGRAM [ARGS...]
# Runs a Windows test program under Wine with its Unix stderr, and so the stderr of every
# program it starts, in TRACE_FILE: Wine's relay trace of MessageBoxA (each call with its
# texts and flags) and its notice of a window that cannot be shown without a display. The
# program finds the file in VENKOIP_TRACE_FILE.
set -e
trace=$1
shift
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d user32.MessageBoxA /f \
  >/dev/null 2>&1
VENKOIP_TRACE_FILE=$trace WINEDEBUG=-all,+pid,+relay,err+winediag exec wine "$@" 2>"$trace"
