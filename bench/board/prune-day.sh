#!/usr/bin/env bash
# A whole day of the report log dropped under load, at the size of a large board: one day's
# partition filled straight by SQL with LINES report lines (default 50,000,000, the log of
# about 35,000 sites at one report a minute), then venkoip-board started on the database
# (it prunes at start) while a client sends reports, each on a new connection as the
# service does, and times every answer. Prints how long the drop took (the board's own log
# line), how the reports fared around it, and the size of the day. Not part of the test
# command: it needs several gigabytes and minutes (the test command's store tests keep a
# day of 300,000 lines).
#
# Runs in a private network namespace, on a durable PostgreSQL cluster of its own
# (scripts/pg-test-cluster: fsync and synchronous_commit on), removed when it ends.
#
# usage: bench/board/prune-day.sh [LINES]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
lines=${1:-50000000}

if [ -z "${VENKOIP_IN_NETNS:-}" ]; then
  source scripts/lib.sh
  venkoip_install_packages python3
  VENKOIP_PG_CONF=$'fsync = on\nsynchronous_commit = on\nfull_page_writes = on\nmax_wal_size = 8GB' \
    VENKOIP_IN_NETNS=1 exec unshare --net --mount scripts/pg-test-cluster "$0" "$@"
fi
[ -n "${VENKOIP_TEST_PG_URI:-}" ] ||
  { echo "prune-day.sh: no PostgreSQL cluster (scripts/pg-test-cluster starts it)" >&2; exit 1; }
ip link set lo up

build=build/bench-board
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENKOIP_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS= >/dev/null
cmake --build "$build" -j2 --target venkoip-board >"$build/prune-build.log" 2>&1 ||
  { cat "$build/prune-build.log" >&2; exit 1; }

work=$(mktemp -d)
board_pid=
client_pid=
cleanup() {
  [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null || true
  [ -z "$board_pid" ] || kill "$board_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

psql_run() { psql -X -q -v ON_ERROR_STOP=1 -d "$VENKOIP_TEST_PG_URI" -At -c "$1"; }

# The board makes its schema and stops; the old day is filled behind its back.
board() {
  "$build/board/venkoip-board" --db "$VENKOIP_TEST_PG_URI" --reports 127.0.0.1:18080 \
    --board 127.0.0.1:18081 --keep-days 3 --sender-rate 0 --new-sites-per-hour 100000000 \
    2>>"$work/board.err" &
  board_pid=$!
  for _ in $(seq 600); do grep -qs "reports on" "$work/board.err" && return 0; sleep 0.1; done
  echo "the board did not start:" >&2
  cat "$work/board.err" >&2
  exit 1
}
board
kill "$board_pid"; wait "$board_pid" 2>/dev/null || true; board_pid=

day=$(psql_run "SELECT floor(extract(epoch FROM now()) / 86400)::bigint - 10")
from=$((day * 86400000))
echo "== filling the day $(date -u -d "@$((day * 86400))" +%F) with $lines lines"
fill_start=$(date +%s)
psql_run "CREATE TABLE reports_day_$day PARTITION OF reports FOR VALUES FROM ($from) TO ($((from + 86400000)))"
# 35,000 sites' reports spread over the day, straight into the partition.
psql_run "INSERT INTO reports(site_id, time, address, interval_min)
          SELECT convert_to('site-' || (i % 35000), 'UTF8'), $from + (i * 86399999::bigint / $lines),
                 '198.51.100.' || (i % 250), 1
          FROM generate_series(0, $lines - 1) AS i"
psql_run "ANALYZE reports_day_$day"
size=$(psql_run "SELECT pg_size_pretty(pg_total_relation_size('reports_day_$day'))")
echo "   filled in $(( $(date +%s) - fill_start )) s: $size"

# The client: reports for 50 sites, one after another, each on a new connection, timed.
python3 - "$work/answers" >"$work/client.err" 2>&1 <<'CLIENT' &
import socket, sys, time
out = open(sys.argv[1], "w", buffering=1)
i = 0
while True:
    site = "live-%d" % (i % 50)
    request = ("GET /ip/auto.php?siteID=%s&interval=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Accept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
               "Connection: close\r\n\r\n" % site).encode()
    start = time.monotonic()
    status = 0
    try:
        with socket.create_connection(("127.0.0.1", 18080), timeout=10) as s:
            s.sendall(request)
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        pass
    out.write("%.6f %.3f %d\n" % (start, (time.monotonic() - start) * 1000, status))
    i += 1
    if status == 0:
        time.sleep(0.05)  # the board is not listening yet
CLIENT
client_pid=$!

echo "== the board starts and prunes while reports come"
board
for _ in $(seq 1200); do grep -qs "dropped the report log" "$work/board.err" && break; sleep 0.1; done
# A few more seconds of reports after the drop.
sleep 5
kill "$client_pid"; wait "$client_pid" 2>/dev/null || true; client_pid=
gone=$(psql_run "SELECT (to_regclass('reports_day_$day') IS NULL)::int")

grep "dropped the report log" "$work/board.err" || echo "   (the board logged no drop)"
echo "   the day's partition gone: $([ "$gone" = 1 ] && echo yes || echo no)"
python3 - "$work/answers" <<'SUMMARY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
answered = [(float(s), float(ms)) for s, ms, status in rows if status == "200"]
if not answered:
    print("   no report answered 200"); sys.exit(0)
lat = sorted(ms for _, ms in answered)
def pct(p): return lat[min(len(lat) - 1, int(p * len(lat)))]
print("   reports answered 200 while the board started, pruned and ran on: %d; "
      "median %.1f ms, p99 %.1f ms, slowest %.1f ms; over 100 ms: %d"
      % (len(lat), pct(0.5), pct(0.99), lat[-1], sum(1 for ms in lat if ms > 100)))
SUMMARY
