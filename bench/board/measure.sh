# The board benchmarks' shared measuring: a wrk load of the service's reports, the fields of
# its RESULT line, CPU ticks of processes, and the share of the machine that other processes
# took. Sourced by run.sh and dns.sh once $threads, $connections and $work are set.

load() {  # load PORT SECONDS [WRK SCRIPT] -> wrk's RESULT line
  wrk -t"$threads" -c"$connections" -d"$2"s --timeout 10s -s "${3:-bench/board/report.lua}" \
    "http://127.0.0.1:$1/" | awk '/^RESULT/ {sub(/^RESULT /, ""); print}'
}
field() { tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k {print $2}'; }
errors() {  # errors RESULT: wrk's failed requests, answers other than 2xx included
  echo $(( $(field "$1" non2xx) + $(field "$1" connect) + $(field "$1" read) + $(field "$1" write) + $(field "$1" timeout) ))
}
cpu_ticks() {  # user + system ticks of these processes
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
# The machine is shared: the CPU time that other processes took during a load, as a share of
# the machine's, is the time of the whole machine (/proc/stat) less the server's and less that
# of this script's finished children (wrk, the readers, curl), which `times` gives.
hz=$(getconf CLK_TCK)
machine_mark() {
  times >"$work/times"  # in this shell, not a subshell, to see its children
  mark_children=$(awk -v hz="$hz" 'NR == 2 {split($1, u, /[ms]/); split($2, s, /[ms]/);
    printf "%.0f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * hz}' "$work/times")
  read -r mark_busy mark_all < <(awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat)
}
others_share() {  # others_share VARIABLE SERVER_TICKS: sets VARIABLE to the % of the machine's
  # CPU that others used since the mark (called in this shell, not in $(...), for `times`)
  local children=$mark_children busy=$mark_busy all=$mark_all
  machine_mark
  printf -v "$1" '%s' "$(awk -v b="$((mark_busy - busy))" -v a="$((mark_all - all))" \
    -v o="$(( $2 + mark_children - children ))" \
    'BEGIN {v = a ? (b - o) / a * 100 : 0; printf "%.0f", v < 0 ? 0 : v}')"
}
