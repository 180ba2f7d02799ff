#!/usr/bin/env bash
# Benchmark of venkoip-board beside nginx, in the same run and with the same load generator
# (wrk, one connection per report as the service does): sustained reports per second,
# latency percentiles, CPU time per report, and the board's memory with 100,000 sites
# stored. nginx answers a static 200 from its own configuration on a loopback port. Runs in
# a private network namespace with loopback only.
#
# The rows, all from one run:
#  - board: reports under wrk's load with nobody reading the board.
#  - board+readers: the same load while 4 open pages and a metrics scraper read the board
#    (bench/board/readers.py): each page asks for "/" once, then every second for
#    /api/sites?since=<its version> with If-None-Match (as the page's script does every 5 s),
#    and the scraper asks for /metrics every second. Below the table: the readers' own
#    requests (how many, how many 304, their p99) and p99 of reports with readers / without
#    (goal: within 1.5x; a figure, not a verdict).
#  - board on PostgreSQL: a second board, alone, with its store in a PostgreSQL 15 cluster
#    that this script starts (scripts/pg-test-cluster with durable settings: fsync and
#    synchronous_commit on, as SQLite's synchronous=FULL, so that a 200 still means the report
#    is on disk; a Unix socket in a temporary folder, no TCP), filled with the same 100,000
#    sites and then under the same load. Its CPU time per report is given twice: the board's
#    own, and the cluster's (the postmaster and all its children, those that ended during the
#    load included), since the work of storing moved into the server.
#  - nginx: the same load against nginx's static 200.
#  - reads: with the board idle after the loads, the time (median of 5 curl requests, each
#    on a new connection) and the bytes of the page "/" (HTML), of /api/sites (the first
#    page, default limit) and of an idle live update (/api/sites?since=<current version>
#    with the page's tag: 304 with no body when nothing changed).
#  - since the machine may be shared: its load average at the start (after the build) and at
#    the end, and the share of its CPU that other processes took during each load.
#
#  - before each load on PostgreSQL and after it: VACUUM and CHECKPOINT (autovacuum off),
#    so that no row carries maintenance the loads before it left; their cost is given apart.
#  - board-pg-ha: one board on PostgreSQL behind HAProxy (one server), so that what the
#    balancer's path costs is told apart from what sharing the database costs.
#  - two boards serving the same PostgreSQL database at once behind Debian's HAProxy
#    (round robin, the PROXY protocol to each board), the same 100,000 sites and load
#    (board-pg-2: the CPU of both boards, the cluster's apart, HAProxy's in the notes).
#
# The cluster runs during the whole benchmark (the script runs inside scripts/pg-test-cluster)
# and is idle except for its own row; it is stopped and its folder removed when the script
# ends, however it ends.
#
# usage: bench/board/run.sh [SECONDS] [CONNECTIONS]     (default 10 s, 256 connections)
#        BENCH_PAIRS=N: how many pairs of board-pg-ha and board-pg-2 loads (default 5)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
seconds=${1:-10}
connections=${2:-256}
pair_rounds=${BENCH_PAIRS:-5}
sites=100000
threads=2

if [ -z "${VENKOIP_IN_NETNS:-}" ]; then
  source scripts/lib.sh
  venkoip_install_packages curl python3
  # Durable settings, as the board's users would run it; full_page_writes is the server's
  # default, stated because the tests' cluster turns it off. No autovacuum: the script
  # vacuums and checkpoints after each load itself (see `settle`), so that no row's figures
  # carry maintenance that the loads before it left.
  VENKOIP_PG_CONF=$'fsync = on\nsynchronous_commit = on\nfull_page_writes = on\nautovacuum = off' \
    VENKOIP_IN_NETNS=1 exec unshare --net --mount scripts/pg-test-cluster "$0" "$@"
fi
[ -n "${VENKOIP_TEST_PG_URI:-}" ] && [ -n "${VENKOIP_TEST_PG_DATA:-}" ] ||
  { echo "run.sh: no PostgreSQL cluster (scripts/pg-test-cluster starts it)" >&2; exit 1; }
ip link set lo up

build=build/bench-board
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENKOIP_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS= >/dev/null
# A failed build stops here rather than measuring the program left from an earlier one.
if ! cmake --build "$build" -j2 --target venkoip-board >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log" >&2
  exit 1
fi
work=$(mktemp -d)
board_pid=
nginx_pid=
readers_pid=
second_pid=
haproxy_pid=
loadavg_start=$(cut -d' ' -f1-3 /proc/loadavg)
cleanup() {
  [ -z "$readers_pid" ] || kill "$readers_pid" 2>/dev/null || true
  [ -z "$board_pid" ] || kill "$board_pid" 2>/dev/null || true
  [ -z "$second_pid" ] || kill "$second_pid" 2>/dev/null || true
  [ -z "$haproxy_pid" ] || kill "$haproxy_pid" 2>/dev/null || true
  [ -z "$nginx_pid" ] || kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export BENCH_SITES=$sites BENCH_THREADS=$threads
source bench/board/measure.sh
cluster_ticks() {  # cluster_ticks POSTMASTER: user + system ticks of the postmaster, of its
  # children alive now, and of its children that ended (the postmaster waits for each, which
  # adds its time to the postmaster's own cutime and cstime)
  local total pid ticks
  total=$(awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat")
  for pid in $(cat "/proc/$1/task/"*/children); do
    # A child that ends between the list and this read is counted at the next mark.
    ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || true)
    total=$((total + ${ticks:-0}))
  done
  echo "$total"
}
# What the cluster spends on the writes of a load once it is over: a VACUUM of every table
# and a CHECKPOINT (autovacuum is off). Each load then starts from the same state (no dead
# rows, every page flushed, so each pays the log's first copy of each page it changes), and
# what maintenance costs is given for each load apart. Sets VARIABLE to the cluster's ticks.
settle() {  # settle VARIABLE
  local before
  before=$(cluster_ticks "$pg_server")
  psql -X -q -v ON_ERROR_STOP=1 "$VENKOIP_TEST_PG_URI" -c 'VACUUM' -c 'CHECKPOINT' >/dev/null
  printf -v "$1" '%s' $(( $(cluster_ticks "$pg_server") - before ))
}
metric() { curl -s "http://127.0.0.1:18081/metrics" | awk -v k="$1" '$1 == k {print $2}'; }
sites_stored() {
  curl -s "http://127.0.0.1:18081/metrics" | awk '/^venkoip_board_sites\{/ {n += $2} END {print n + 0}'
}
fill() {  # fill: loads of 5 s for new sites until $sites are stored, at most 40 of them. Each
  # load starts where the last one stopped, so the walk goes round all the sites and a site
  # whose report failed is sent again on the next lap. Sets fill_loads and fill_errors.
  local first=0 result
  fill_loads=0
  fill_errors=0
  for _ in $(seq 40); do
    [ "$(sites_stored)" -ge "$sites" ] && break
    result=$(BENCH_FIRST=$first load 18080 5)
    first=$(( (first + $(field "$result" requests)) % sites ))
    fill_loads=$((fill_loads + 1))
    fill_errors=$((fill_errors + $(errors "$result")))
  done
}

# --- the board ---------------------------------------------------------------------------
"$build/board/venkoip-board" --db "$work/board.sqlite" --reports 127.0.0.1:18080 \
  --board 127.0.0.1:18081 --max-sites 200000 --new-sites-per-hour 100000000 --sender-rate 0 \
  2> "$work/board.err" &
board_pid=$!
for _ in $(seq 100); do grep -qs "reports on" "$work/board.err" && break; sleep 0.1; done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

echo "== filling the board with $sites sites"
fill
board_fill="$fill_loads loads, $fill_errors failed reports"
stored_sites=$(sites_stored)
board_rss=$(awk '/^VmRSS/ {print $2}' "/proc/$board_pid/status")
db_kb=$(( $(cat "$work"/board.sqlite* | wc -c) / 1024 ))

echo "== board: ${seconds} s of reports for known sites, $connections connections"
stored_before=$(metric venkoip_board_reports_total)
commits_before=$(metric venkoip_board_store_commit_seconds_count)
commit_seconds_before=$(metric venkoip_board_store_commit_seconds_sum)
ticks_before=$(cpu_ticks "$board_pid")
machine_mark
board_result=$(load 18080 "$seconds")
ticks_after=$(cpu_ticks "$board_pid")
others_share board_others $((ticks_after - ticks_before))
stored_after=$(metric venkoip_board_reports_total)
commits_after=$(metric venkoip_board_store_commit_seconds_count)
commit_seconds_after=$(metric venkoip_board_store_commit_seconds_sum)
wal_kb=$(( $(cat "$work"/board.sqlite-wal 2>/dev/null | wc -c) / 1024 ))
board_ticks=$((ticks_after - ticks_before))
board_stored=$((stored_after - stored_before))
board_rss_after=$(awk '/^VmRSS/ {print $2}' "/proc/$board_pid/status")

# --- the board with readers ----------------------------------------------------------------
# The same load on the same board while open pages and a scraper read it; the readers stop by
# themselves after the same duration.
echo "== board with readers: ${seconds} s of reports, 4 open pages and a metrics scraper"
ticks_before=$(cpu_ticks "$board_pid")
machine_mark
python3 bench/board/readers.py 127.0.0.1:18081 "$seconds" 4 1 >"$work/readers.out" \
  2>"$work/readers.err" &
readers_pid=$!
readers_board_result=$(load 18080 "$seconds")
ticks_after=$(cpu_ticks "$board_pid")
readers_board_ticks=$((ticks_after - ticks_before))
wait "$readers_pid" || echo "the readers failed (status $?)" >&2
readers_pid=
others_share readers_board_others $(( $(cpu_ticks "$board_pid") - ticks_before ))
cat "$work/readers.err" >&2
readers_result=$(awk '/^READERS/ {sub(/^READERS /, ""); print}' "$work/readers.out")

# --- reads of an idle board ----------------------------------------------------------------
timed_get() {  # timed_get TIMES URL [curl options] -> "status bytes first-byte-s total-s" each
  local i
  for i in $(seq "$1"); do
    curl -s -o /dev/null --max-time 30 -w '%{http_code} %{size_download} %{time_starttransfer} %{time_total}\n' \
      "${@:3}" "$2" || echo "failed 0 0 0"
  done
}
median_row() {  # median_row NAME < timed_get lines
  awk -v name="$1" '
    { status[$1] = 1; bytes[NR] = $2; first[NR] = $3 * 1000; total[NR] = $4 * 1000 }
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      s = ""; for (k in status) s = s (s == "" ? "" : "/") k
      printf "%-26s %8s %10d %14.2f %10.2f\n", name, s, median(bytes, NR), median(first, NR), median(total, NR)
    }'
}
reads=5
echo "== reads of the idle board: $reads times each"
page_reads=$(timed_get "$reads" "http://127.0.0.1:18081/" -H "Accept: text/html" | median_row 'page "/" (HTML)')
api_reads=$(timed_get "$reads" "http://127.0.0.1:18081/api/sites" | median_row "/api/sites (first page)")
curl -s --max-time 30 -D "$work/api.headers" -o "$work/api.json" "http://127.0.0.1:18081/api/sites"
idle_version=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])' <"$work/api.json")
idle_etag=$(awk 'tolower($1) == "etag:" {print $2}' "$work/api.headers" | tr -d '\r')
update_reads=$(timed_get "$reads" "http://127.0.0.1:18081/api/sites?since=$idle_version" \
  -H "If-None-Match: $idle_etag" | median_row "idle live update")
kill "$board_pid"; wait "$board_pid" 2>/dev/null || true; board_pid=

# --- the board on PostgreSQL ----------------------------------------------------------------
pg_server=$(head -n 1 "$VENKOIP_TEST_PG_DATA/postmaster.pid")
"$build/board/venkoip-board" --db "$VENKOIP_TEST_PG_URI" --reports 127.0.0.1:18080 \
  --board 127.0.0.1:18081 --max-sites 200000 --new-sites-per-hour 100000000 --sender-rate 0 \
  2> "$work/pg-board.err" &
board_pid=$!
for _ in $(seq 300); do grep -qs "reports on" "$work/pg-board.err" && break; sleep 0.1; done
if ! grep -q "reports on" "$work/pg-board.err"; then
  echo "the board on PostgreSQL did not start:" >&2
  cat "$work/pg-board.err" >&2
  exit 1
fi
pg_log_start=$(wc -l <"$work/pg-board.err")

echo "== filling the board on PostgreSQL with $sites sites"
fill
pg_fill="$fill_loads loads, $fill_errors failed reports"
pg_stored_sites=$(sites_stored)
pg_board_rss=$(awk '/^VmRSS/ {print $2}' "/proc/$board_pid/status")
settle fill_settle_ticks

echo "== board on PostgreSQL: ${seconds} s of reports for known sites, $connections connections"
pg_stored_before=$(metric venkoip_board_reports_total)
pg_commits_before=$(metric venkoip_board_store_commit_seconds_count)
pg_commit_seconds_before=$(metric venkoip_board_store_commit_seconds_sum)
ticks_before=$(cpu_ticks "$board_pid")
db_ticks_before=$(cluster_ticks "$pg_server")
machine_mark
pg_result=$(load 18080 "$seconds")
ticks_after=$(cpu_ticks "$board_pid")
db_ticks_after=$(cluster_ticks "$pg_server")
pg_ticks=$((ticks_after - ticks_before))
pg_db_ticks=$((db_ticks_after - db_ticks_before))
others_share pg_others $((pg_ticks + pg_db_ticks))
settle pg_settle_ticks
pg_stored=$(( $(metric venkoip_board_reports_total) - pg_stored_before ))
pg_commits=$(( $(metric venkoip_board_store_commit_seconds_count) - pg_commits_before ))
pg_commit_seconds=$(awk -v a="$(metric venkoip_board_store_commit_seconds_sum)" \
  -v b="$pg_commit_seconds_before" 'BEGIN {print a - b}')
pg_board_rss_after=$(awk '/^VmRSS/ {print $2}' "/proc/$board_pid/status")
pg_base_kb=$(du -sk "$VENKOIP_TEST_PG_DATA/base" | cut -f1)
pg_wal_kb=$(du -sk "$VENKOIP_TEST_PG_DATA/pg_wal" | cut -f1)
# What the board wrote after its start, before it is stopped: nothing, from a healthy run.
pg_log=$(tail -n +"$((pg_log_start + 1))" "$work/pg-board.err")
kill "$board_pid"; wait "$board_pid" 2>/dev/null || true; board_pid=

# --- two boards on PostgreSQL behind HAProxy ----------------------------------------------
# The database filled above; each board loads its sites and follows the other's commits.
start_pg_board() {  # start_pg_board REPORTS_PORT BOARD_PORT LOG: sets started_pid
  "$build/board/venkoip-board" --db "$VENKOIP_TEST_PG_URI" --reports "127.0.0.1:$1" \
    --board "127.0.0.1:$2" --max-sites 200000 --new-sites-per-hour 100000000 --sender-rate 0 \
    --trusted-proxy 127.0.0.1 2> "$3" &
  started_pid=$!
  for _ in $(seq 300); do grep -qs "reports on" "$3" && return 0; sleep 0.1; done
  echo "a board on PostgreSQL did not start:" >&2
  cat "$3" >&2
  exit 1
}
start_pg_board 18082 18084 "$work/pg2-a.err"; board_pid=$started_pid
# HAProxy starts a thread per core by default; on a machine of many cores its threads then
# spend several times the CPU per report that a few do and cap the rate below the boards'.
haproxy_threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
haproxy_config() {  # haproxy_config SERVER...: the balancer's configuration, on stdout
  cat <<CONF
global
    maxconn 4096
    nbthread $haproxy_threads
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend reports
    bind 127.0.0.1:18080
    default_backend boards
backend boards
    balance roundrobin
    default-server send-proxy-v2
CONF
  for server in "$@"; do echo "    server $server"; done
}
start_haproxy() {  # start_haproxy SERVER...: sets haproxy_pid once it answers
  haproxy_config "$@" > "$work/haproxy.cfg"
  /usr/sbin/haproxy -db -f "$work/haproxy.cfg" 2> "$work/haproxy.err" &
  haproxy_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:18080/healthz" && break; sleep 0.1; done
}

# The first board alone behind the same balancer: what the balancer's path costs a board and
# the database, apart from what sharing the database costs (board-pg-ha); then both boards
# (board-pg-2), the second one started for it and stopped after. Two boards vary more from
# load to load than one, so the pair is measured $pair_rounds times in turn, each pair's
# ratios given and their medians.
board_a_metric() { curl -s "http://127.0.0.1:18084/metrics" | awk -v k="$1" '$1 == k {print $2}'; }
pg2_metric() {  # pg2_metric NAME: the sum over both boards
  curl -s "http://127.0.0.1:18084/metrics" "http://127.0.0.1:18085/metrics" |
    awk -v k="$1" '$1 == k {n += $2} END {print n + 0}'
}
measure_ha() {  # measure_ha ROUND: sets pgha_* for this round
  start_haproxy "a 127.0.0.1:18082"
  local stored_before commits_before ticks_before db_ticks_before
  stored_before=$(board_a_metric venkoip_board_reports_total)
  commits_before=$(board_a_metric venkoip_board_store_commit_seconds_count)
  echo "== one board on PostgreSQL behind HAProxy ($1 of $pair_rounds): ${seconds} s of reports for known sites, $connections connections"
  ticks_before=$(cpu_ticks "$board_pid")
  db_ticks_before=$(cluster_ticks "$pg_server")
  pgha_result=$(load 18080 "$seconds")
  pgha_ticks=$(( $(cpu_ticks "$board_pid") - ticks_before ))
  pgha_db_ticks=$(( $(cluster_ticks "$pg_server") - db_ticks_before ))
  pgha_stored=$(( $(board_a_metric venkoip_board_reports_total) - stored_before ))
  pgha_commits=$(( $(board_a_metric venkoip_board_store_commit_seconds_count) - commits_before ))
  settle pgha_settle_ticks
  kill "$haproxy_pid"; wait "$haproxy_pid" 2>/dev/null || true; haproxy_pid=
}
measure_two() {  # measure_two ROUND: sets pg2_* for this round
  start_pg_board 18083 18085 "$work/pg2-b.$1.err"; second_pid=$started_pid
  start_haproxy "a 127.0.0.1:18082" "b 127.0.0.1:18083"
  echo "== two boards on PostgreSQL behind HAProxy ($1 of $pair_rounds): ${seconds} s of reports for known sites, $connections connections"
  local stored_before commits_before conflicts_before ticks_before haproxy_ticks_before
  local db_ticks_before ticks_after db_ticks_after
  stored_before=$(pg2_metric venkoip_board_reports_total)
  commits_before=$(pg2_metric venkoip_board_store_commit_seconds_count)
  conflicts_before=$(pg2_metric venkoip_board_store_conflicts_total)
  ticks_before=$(cpu_ticks "$board_pid" "$second_pid")
  haproxy_ticks_before=$(cpu_ticks "$haproxy_pid")
  db_ticks_before=$(cluster_ticks "$pg_server")
  machine_mark
  pg2_result=$(load 18080 "$seconds")
  ticks_after=$(cpu_ticks "$board_pid" "$second_pid")
  db_ticks_after=$(cluster_ticks "$pg_server")
  pg2_haproxy_ticks=$(( $(cpu_ticks "$haproxy_pid") - haproxy_ticks_before ))
  pg2_ticks=$((ticks_after - ticks_before))
  pg2_db_ticks=$((db_ticks_after - db_ticks_before))
  others_share pg2_others $((pg2_ticks + pg2_db_ticks + pg2_haproxy_ticks))
  settle pg2_settle_ticks
  pg2_stored=$(( $(pg2_metric venkoip_board_reports_total) - stored_before ))
  pg2_commits=$(( $(pg2_metric venkoip_board_store_commit_seconds_count) - commits_before ))
  pg2_conflicts=$(( $(pg2_metric venkoip_board_store_conflicts_total) - conflicts_before ))
  pg2_judging=$(pg2_metric venkoip_board_judging)
  kill "$haproxy_pid" "$second_pid"
  wait "$haproxy_pid" "$second_pid" 2>/dev/null || true
  haproxy_pid= second_pid=
}
brief() {  # brief RESULT: reports per second and latency percentiles
  awk -v r="$(field "$1" requests)" -v d="$(field "$1" duration_us)" -v p50="$(field "$1" p50)" \
    -v p90="$(field "$1" p90)" -v p99="$(field "$1" p99)" -v p999="$(field "$1" p999)" \
    'BEGIN {printf "%.0f reports/s, p50 %.1f p90 %.1f p99 %.1f p99.9 %.1f ms", r / (d / 1e6),
      p50 / 1000, p90 / 1000, p99 / 1000, p999 / 1000}'
}
per_request() {  # per_request TICKS RESULT: microseconds of CPU per report
  awk -v t="$1" -v hz="$hz" -v r="$(field "$2" requests)" 'BEGIN {printf "%.1f", t / hz / r * 1e6}'
}
group_size() {  # group_size STORED COMMITS: reports per group commit
  awk -v r="$1" -v c="$2" 'BEGIN {printf "%.1f", c ? r / c : 0}'
}
pair_lines=()
board_ratios=()
db_ratios=()
for round in $(seq "$pair_rounds"); do
  measure_ha "$round"
  measure_two "$round"
  board_ratios+=("$(awk -v a="$(per_request "$pg2_ticks" "$pg2_result")" -v b="$(per_request "$pgha_ticks" "$pgha_result")" 'BEGIN {printf "%.2f", a / b}')")
  db_ratios+=("$(awk -v a="$(per_request "$pg2_db_ticks" "$pg2_result")" -v b="$(per_request "$pgha_db_ticks" "$pgha_result")" 'BEGIN {printf "%.2f", a / b}')")
  pair_lines+=("$round: one board $(brief "$pgha_result"), $(per_request "$pgha_ticks" "$pgha_result") us, db $(per_request "$pgha_db_ticks" "$pgha_result") us, groups of $(group_size "$pgha_stored" "$pgha_commits"); two boards $(brief "$pg2_result"), $(per_request "$pg2_ticks" "$pg2_result") us, db $(per_request "$pg2_db_ticks" "$pg2_result") us, groups of $(group_size "$pg2_stored" "$pg2_commits"), HAProxy $(per_request "$pg2_haproxy_ticks" "$pg2_result") us, overtaken $pg2_conflicts, judging $pg2_judging; ratios: boards ${board_ratios[-1]}, database ${db_ratios[-1]}")
done
median() { tr ' ' '\n' <<<"$*" | sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
pg2_log=$(cat "$work/pg2-a.err" "$work"/pg2-b.*.err | grep -v -e "reports on" -e "^venkoip-board: stopp" | sort | uniq -c || true)
kill "$board_pid"; wait "$board_pid" 2>/dev/null || true; board_pid=

# --- nginx -------------------------------------------------------------------------------
mkdir -p "$work/nginx/temp"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server {
    listen 127.0.0.1:18090 backlog=4096;
    location = /ip/auto.php { default_type text/plain; return 200 "ok\n"; }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:18090/ip/auto.php" && break; sleep 0.1; done
nginx_pids=("$nginx_pid" $(cat "/proc/$nginx_pid/task/"*/children))

echo "== nginx (static 200, $(( ${#nginx_pids[@]} - 1 )) workers): ${seconds} s, $connections connections"
ticks_before=$(cpu_ticks "${nginx_pids[@]}")
machine_mark
nginx_result=$(load 18090 "$seconds")
ticks_after=$(cpu_ticks "${nginx_pids[@]}")
nginx_ticks=$((ticks_after - ticks_before))
others_share nginx_others "$nginx_ticks"

kill -QUIT "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=

# --- the outbox to a command hook ---------------------------------------------------------
# A fresh board with a command hook: 10,000 sites, then each reports a new interval, which is
# an event for each; the hook (/bin/true, one process per event) takes them from the outbox.
hook_sites=10000
"$build/board/venkoip-board" --db "$work/hook.sqlite" --reports 127.0.0.1:18080 \
  --board 127.0.0.1:18081 --new-sites-per-hour 100000000 --sender-rate 0 --on-event /bin/true \
  2> "$work/hook.err" &
board_pid=$!
for _ in $(seq 100); do grep -qs "reports on" "$work/hook.err" && break; sleep 0.1; done
echo "== outbox: $hook_sites interval events to a command hook"
for _ in $(seq 20); do
  [ "$(sites_stored)" -ge "$hook_sites" ] && break
  BENCH_SITES=$hook_sites load 18080 2 >/dev/null
done
hook_metric() { curl -s "http://127.0.0.1:18081/metrics" | awk -v k="$1{sink=\"command\"," 'index($1, k) == 1 {print $2}'; }
for _ in $(seq 600); do [ "$(hook_metric venkoip_board_events_pending)" = 0 ] && break; sleep 0.1; done
delivered_before=$(hook_metric venkoip_board_events_delivered_total)
hook_start=$(date +%s.%N)
BENCH_SITES=$hook_sites BENCH_INTERVAL=6 load 18080 2 >/dev/null
for _ in $(seq 1200); do [ "$(hook_metric venkoip_board_events_pending)" = 0 ] && break; sleep 0.1; done
hook_end=$(date +%s.%N)
hook_delivered=$(( $(hook_metric venkoip_board_events_delivered_total) - delivered_before ))
hook_failed=$(hook_metric venkoip_board_events_failed_total)
kill "$board_pid"; wait "$board_pid" 2>/dev/null || true; board_pid=

# --- figures -----------------------------------------------------------------------------
row() {  # name result ticks [database ticks]
  local requests duration rate
  requests=$(field "$2" requests)
  duration=$(field "$2" duration_us)
  rate=$(awk -v r="$requests" -v d="$duration" 'BEGIN {printf "%.0f", r / (d / 1e6)}')
  printf "%-14s %10s %8s %8s %8s %8s %8s %10s %8s %12s\n" "$1" "$rate" \
    "$(awk -v v="$(field "$2" p50)" 'BEGIN {printf "%.2f", v / 1000}')" \
    "$(awk -v v="$(field "$2" p90)" 'BEGIN {printf "%.2f", v / 1000}')" \
    "$(awk -v v="$(field "$2" p99)" 'BEGIN {printf "%.2f", v / 1000}')" \
    "$(awk -v v="$(field "$2" p999)" 'BEGIN {printf "%.2f", v / 1000}')" \
    "$(awk -v v="$(field "$2" max)" 'BEGIN {printf "%.1f", v / 1000}')" \
    "$(awk -v t="$3" -v hz="$hz" -v r="$requests" 'BEGIN {printf "%.1f", t / hz / r * 1e6}')" \
    "$(errors "$2")" \
    "$([ -z "${4:-}" ] && echo - || awk -v t="$4" -v hz="$hz" -v r="$requests" 'BEGIN {printf "%.1f", t / hz / r * 1e6}')"
}
echo
printf "%-14s %10s %8s %8s %8s %8s %8s %10s %8s %12s\n" "" "reports/s" "p50 ms" "p90 ms" "p99 ms" \
  "p99.9 ms" "max ms" "CPU us/rep" "errors" "db CPU us/rep"
row board "$board_result" "$board_ticks"
row board+readers "$readers_board_result" "$readers_board_ticks"
row board-pg "$pg_result" "$pg_ticks" "$pg_db_ticks"
row board-pg-ha "$pgha_result" "$pgha_ticks" "$pgha_db_ticks"
row board-pg-2 "$pg2_result" "$pg2_ticks" "$pg2_db_ticks"
row nginx "$nginx_result" "$nginx_ticks"
board_rate=$(awk -v r="$(field "$board_result" requests)" -v d="$(field "$board_result" duration_us)" 'BEGIN {print r / (d / 1e6)}')
nginx_rate=$(awk -v r="$(field "$nginx_result" requests)" -v d="$(field "$nginx_result" duration_us)" 'BEGIN {print r / (d / 1e6)}')
echo
echo "board / nginx: $(awk -v b="$board_rate" -v n="$nginx_rate" 'BEGIN {printf "%.2f", b / n}') (target: at least 0.50)"
echo "durable: $(field "$board_result" requests) reports answered, $board_stored committed before their answer (200 only after the commit)"
commits=$((commits_after - commits_before))
echo "group commits: $commits, $(awk -v r="$board_stored" -v c="$commits" 'BEGIN {printf "%.1f", c ? r / c : 0}') reports each on average, $(awk -v s="$commit_seconds_after" -v b="$commit_seconds_before" -v c="$commits" 'BEGIN {printf "%.1f", c ? (s - b) / c * 1000 : 0}') ms each; the writer was committing $(awk -v s="$commit_seconds_after" -v b="$commit_seconds_before" -v d="$seconds" 'BEGIN {printf "%.0f", (s - b) / d * 100}')% of the time; write-ahead log at the end $((wal_kb / 1024)) MB"
echo "memory: board resident $((board_rss / 1024)) MB with $stored_sites sites stored ($((board_rss_after / 1024)) MB after the run); database $((db_kb / 1024)) MB"
echo "filling: board $board_fill; board on PostgreSQL $pg_fill (loads of 5 s)"
echo "outbox: $hook_delivered events delivered to a command hook (/bin/true) in $(awk -v a="$hook_start" -v b="$hook_end" 'BEGIN {printf "%.1f", b - a}') s from the first report: $(awk -v n="$hook_delivered" -v a="$hook_start" -v b="$hook_end" 'BEGIN {printf "%.0f", n / (b - a)}') events/s, $hook_failed failed attempts"
echo
echo "board on PostgreSQL (board-pg): $(field "$pg_result" requests) reports answered, $pg_stored committed before their answer; group commits: $pg_commits, $(awk -v r="$pg_stored" -v c="$pg_commits" 'BEGIN {printf "%.1f", c ? r / c : 0}') reports each on average, $(awk -v s="$pg_commit_seconds" -v c="$pg_commits" 'BEGIN {printf "%.1f", c ? s / c * 1000 : 0}') ms each; the writer was committing $(awk -v s="$pg_commit_seconds" -v d="$seconds" 'BEGIN {printf "%.0f", s / d * 100}')% of the time"
echo "  memory: board resident $((pg_board_rss / 1024)) MB with $pg_stored_sites sites stored ($((pg_board_rss_after / 1024)) MB after the run); database files $((pg_base_kb / 1024)) MB, write-ahead log $((pg_wal_kb / 1024)) MB"
echo "  CPU: the board's (CPU us/rep) and the cluster's, all its processes (db CPU us/rep): $(awk -v b="$pg_ticks" -v d="$pg_db_ticks" -v hz="$hz" -v r="$(field "$pg_result" requests)" 'BEGIN {printf "%.1f", (b + d) / hz / r * 1e6}') us per report together"
echo "  settings: fsync on, synchronous_commit on, full_page_writes on, autovacuum off; the cluster on a Unix socket"
echo "  VACUUM and CHECKPOINT after each load, the cluster's CPU per report of that load (not in db CPU us/rep): board-pg $(per_request "$pg_settle_ticks" "$pg_result") us, board-pg-ha $(per_request "$pgha_settle_ticks" "$pgha_result") us, board-pg-2 $(per_request "$pg2_settle_ticks" "$pg2_result") us"
if [ -n "$pg_log" ]; then
  echo "  the board's log during its fill and load ($(wc -l <<<"$pg_log") lines; the first 5):"
  head -n 5 <<<"$pg_log" | sed 's/^/    /'
fi
echo "one board on PostgreSQL behind HAProxy (board-pg-ha): group commits: $pgha_commits, $(group_size "$pgha_stored" "$pgha_commits") reports each on average"
echo "two boards on PostgreSQL behind HAProxy (board-pg-2, the last pair): $(field "$pg2_result" requests) reports answered, $pg2_stored committed before their answer; HAProxy's CPU ($haproxy_threads threads) $(per_request "$pg2_haproxy_ticks" "$pg2_result") us per report"
echo "  group commits of both boards: $pg2_commits, $(group_size "$pg2_stored" "$pg2_commits") reports each on average; commits overtaken by the other board: $pg2_conflicts; boards judging the deadlines: $pg2_judging"
echo "  each pair in turn, CPU per report (boards; database) and two boards' against one's:"
printf '    %s\n' "${pair_lines[@]}"
echo "  median of the $pair_rounds pairs: boards $(median "${board_ratios[@]}") times one board's CPU per report, database $(median "${db_ratios[@]}") times"
if [ -n "$pg2_log" ]; then
  echo "  the two boards' log ($(wc -l <<<"$pg2_log") distinct lines, with their counts; the first 5):"
  head -n 5 <<<"$pg2_log" | sed 's/^/    /'
fi
echo "(CPU: user + system time of the server's processes, not of wrk; both share the machine's $(nproc) cores with wrk;"
echo " board+readers' CPU includes serving the readers, who share the cores too)"
echo
echo "readers: $(field "$readers_result" requests) requests, $(field "$readers_result" not_modified) answered 304, $(field "$readers_result" errors) errors; p99 $(awk -v v="$(field "$readers_result" p99_us)" 'BEGIN {printf "%.2f", v / 1000}') ms (pages $(awk -v v="$(field "$readers_result" page_p99_us)" 'BEGIN {printf "%.2f", v / 1000}') ms over $(field "$readers_result" page_requests), metrics $(awk -v v="$(field "$readers_result" metrics_p99_us)" 'BEGIN {printf "%.2f", v / 1000}') ms over $(field "$readers_result" metrics_requests)), max $(awk -v v="$(field "$readers_result" max_us)" 'BEGIN {printf "%.1f", v / 1000}') ms"
echo "p99 of reports with readers / without: $(awk -v b="$(field "$readers_board_result" p99)" -v a="$(field "$board_result" p99)" 'BEGIN {printf "%.2f", a ? b / a : 0}') (goal: within 1.50)"
echo
printf "%-26s %8s %10s %14s %10s\n" "reads (median of $reads)" "status" "bytes" "first byte ms" "total ms"
echo "$page_reads"
echo "$api_reads"
echo "$update_reads"
echo "(the idle live update asks since version $idle_version with the tag $idle_etag; 304 and 0 bytes expected)"
echo
echo "load average (1, 5, 15 min): $loadavg_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "other processes' share of the machine's CPU during the loads (not the server, wrk or the readers):"
echo "  board $board_others%, board+readers $readers_board_others%, board-pg $pg_others%, board-pg-2 $pg2_others%, nginx $nginx_others%"
