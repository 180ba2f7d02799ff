#!/usr/bin/env bash
# Benchmark of the report exchange: time, user-space instructions (callgrind) and system
# calls (strace) per exchange, for the report client and for a minimal exchange written
# straight on the sockets. Runs in a private network namespace with loopback only.
#
# usage: bench/run.sh [N]     (default N=2000 for time, 200 under the tools)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
n=${1:-2000}
tool_n=200

if [ -z "${VENKOIP_IN_NETNS:-}" ]; then
  source scripts/lib.sh
  # The tools are for the benchmark only, not for the tests.
  venkoip_install_packages valgrind strace
  VENKOIP_IN_NETNS=1 exec unshare --net --mount "$0" "$@"
fi
ip link set lo up

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENKOIP_SANITIZE=OFF >/dev/null
cmake --build "$build" --target http_bench | grep -vE "^\[|^ninja: no work" || true
bench=$build/bench/http_bench
work=$(mktemp -d)

"$bench" serve "$work/port" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

instructions() {  # kind count -> total user-space instructions of the run
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$bench" "$1" "$port" "$2" >/dev/null 2>"$work/cg.err"
  callgrind_annotate "$work/cg.out" 2>/dev/null | awk '/PROGRAM TOTALS/ && !done {gsub(",", "", $1); print $1; done = 1}'
}
syscalls() {  # kind count -> total system calls of the run
  strace -f -c -o "$work/st.out" "$bench" "$1" "$port" "$2" >/dev/null
  awk '$NF == "total" {print $4}' "$work/st.out"
}

echo "exchanges against a local server on 127.0.0.1 ($(uname -m), $(nproc) cores)"
for kind in client raw; do
  "$bench" "$kind" "$port" "$n"
done
printf "%-8s %22s %22s\n" kind "instructions/exchange" "syscalls/exchange"
for kind in client raw; do
  i0=$(instructions "$kind" 0); i1=$(instructions "$kind" "$tool_n")
  s0=$(syscalls "$kind" 0); s1=$(syscalls "$kind" "$tool_n")
  printf "%-8s %22d %22.1f\n" "$kind" $(( (i1 - i0) / tool_n )) "$(awk -v a="$s1" -v b="$s0" -v n="$tool_n" 'BEGIN {print (a - b) / n}')"
done
echo "client system calls in one exchange:"
strace -f -o "$work/one.out" "$bench" client "$port" 1 >/dev/null
awk '/socket\(AF_INET/ {on = 1} on {print} on && /close\(/ {exit}' "$work/one.out" | sed 's/^[0-9]* */  /'
