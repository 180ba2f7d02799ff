#!/usr/bin/env bash
# Benchmark of venkoip-board's DNS publishing (--dns-config) against Debian's knotd, all in
# one run, with the same load generator and reports as bench/board/run.sh (wrk, one
# connection per report). Runs in a private network namespace with loopback only; knotd
# serves the zone sites.example.net on a loopback port, as an unprivileged user, and takes
# updates signed with a TSIG key (hmac-sha256) for A, AAAA and TXT records.
#
# In order, on one SQLite store in a temporary folder:
#  - the store is filled with 100,000 sites (bench-0 .. bench-99999, all host name labels)
#    by a board without --dns-config, as run.sh fills it;
#  - "board, DNS off": that board, started again on the filled store, under a load of
#    reports that change nothing (the same sites again, from the same address);
#  - that board is stopped and started again on the same store with --dns-config (batch 200,
#    the default), which queues every site: the wall time from its start until nothing is
#    queued and 100,000 names are set, the update messages sent (taken and refused, the
#    refusals by what came back), and the CPU time of knotd and of the board over that span.
#    Then every name is checked: the zone's A records (one transfer) against the addresses
#    on the board's /api/sites, a few names with kdig, and the zone's SOA serial;
#  - "board, DNS on": the same load as with DNS off, every name published already (so the
#    reports change no name);
#  - "board, DNS on, 10% moving": the same load through a proxy the board trusts
#    (--trusted-proxy 127.0.0.1/32 on both boards, so that the rows differ only in DNS),
#    every 10th report from an address never used before (bench/board/report-moving.lua),
#    so that names change during the load: the updates sent during it, and how long after it
#    the queue took to empty; then the zone is checked against the board again.
#  - since the machine may be shared: its load average at the start (after the build) and at
#    the end, and the share of its CPU that other processes took during each span.
#
# knotd keeps its journal (journal-content: changes, the default) with room for far more
# than these updates (journal-max-usage 2G), never writes the zone file (zonefile-sync: -1),
# and logs at info, as a primary with dynamic updates is commonly run.
#
# usage: bench/board/dns.sh [SECONDS] [CONNECTIONS]     (default 10 s, 256 connections)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
seconds=${1:-10}
connections=${2:-256}
sites=100000
threads=2
zone=sites.example.net
knot_port=15353
publish_limit=900  # seconds the first publishing may take before the script gives up on it

if [ -z "${VENKOIP_IN_NETNS:-}" ]; then
  source scripts/lib.sh
  venkoip_install_packages curl python3
  VENKOIP_IN_NETNS=1 exec unshare --net --mount "$0" "$@"
fi
ip link set lo up

# The same Release tree as run.sh's.
build=build/bench-board
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENKOIP_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS= >/dev/null
# A failed build stops here rather than measuring the program left from an earlier one.
if ! cmake --build "$build" -j2 --target venkoip-board >"$build/bench-dns-build.log" 2>&1; then
  cat "$build/bench-dns-build.log" >&2
  exit 1
fi
board_bin=$build/board/venkoip-board
work=$(mktemp -d)
chmod 755 "$work"
board_pid=
knot_pid=
loadavg_start=$(cut -d' ' -f1-3 /proc/loadavg)
cleanup() {
  [ -z "$board_pid" ] || kill "$board_pid" 2>/dev/null || true
  [ -z "$knot_pid" ] || kill "$knot_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- knotd -------------------------------------------------------------------------------
# The key in both forms: BIND's for the board, Knot's for knotd.
secret=$(openssl rand -base64 32)
cat >"$work/board.key" <<KEY
key "board-key" {
	algorithm hmac-sha256;
	secret "$secret";
};
KEY
mkdir "$work/knot"
cat >"$work/knot/zone.db" <<ZONE
\$ORIGIN $zone.
\$TTL 60
@ SOA ns hostmaster 1 3600 900 604800 60
@ NS ns
ns A 127.0.0.1
ZONE
cat >"$work/knot/knot.conf" <<CONF
server:
  rundir: $work/knot
  listen: 127.0.0.1@$knot_port
log:
  - target: stderr
    any: info
database:
  storage: $work/knot
key:
  - id: board-key
    algorithm: hmac-sha256
    secret: $secret
acl:
  - id: board
    key: board-key
    action: update
    update-type: [A, AAAA, TXT]
  - id: local-transfer
    address: 127.0.0.1
    action: transfer
template:
  - id: default
    storage: $work/knot
    zonefile-sync: -1
    journal-content: changes
    journal-max-usage: 2G
zone:
  - domain: $zone
    file: zone.db
    acl: [board, local-transfer]
CONF
# Unprivileged: as nobody when this script runs as root.
knot_run=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$work/knot"
  knot_run=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
"${knot_run[@]}" /usr/sbin/knotd -c "$work/knot/knot.conf" >"$work/knot/knotd.log" 2>&1 &
knot_pid=$!
kq() { kdig @127.0.0.1 -p "$knot_port" +tcp +short "$@"; }
soa_serial() { kq "$zone" SOA | awk '{print $3}'; }
for _ in $(seq 200); do [ -n "$(soa_serial 2>/dev/null)" ] && break; sleep 0.1; done
if [ -z "$(soa_serial 2>/dev/null)" ]; then
  echo "knotd did not start:" >&2
  cat "$work/knot/knotd.log" >&2
  exit 1
fi
cat >"$work/dns.yaml" <<YAML
server: 127.0.0.1:$knot_port
zone: $zone.
key_file: board.key
YAML

# --- helpers (as in run.sh) ----------------------------------------------------------------
# The sites announce an interval of an hour, so that none of them turns late during the run:
# a change of state queues the site for DNS too, and would add its own work to the figures.
export BENCH_SITES=$sites BENCH_THREADS=$threads BENCH_INTERVAL=60
source bench/board/measure.sh
metrics() { curl -s --max-time 10 "http://127.0.0.1:18081/metrics"; }
metric() {  # metric NAME: the sum of the samples of NAME, whatever their labels
  metrics | awk -v k="$1" '$1 == k || index($1, k "{") == 1 {n += $2; seen = 1}
    END {if (seen) print n; else print 0}'
}
dns_sent() {  # update messages sent: taken and not taken
  metrics | awk '$1 ~ /^venkoip_board_dns_(updates|failures)_total(\{|$)/ {n += $2} END {print n + 0}'
}
dns_failures() {  # "RCODE=N ..." of the messages not taken, or "none"
  metrics | awk '$1 ~ /^venkoip_board_dns_failures_total\{/ {
      r = $1; sub(/.*rcode="/, "", r); sub(/".*/, "", r); s = s (s == "" ? "" : " ") r "=" $2 }
    END {print s == "" ? "none" : s}'
}
sites_stored() {
  metrics | awk '/^venkoip_board_sites\{/ {n += $2} END {print n + 0}'
}
now() { date +%s.%N; }
start_board() {  # start_board LOG [OPTIONS...]: sets board_pid once it takes reports
  "$board_bin" --db "$work/board.sqlite" --reports 127.0.0.1:18080 --board 127.0.0.1:18081 \
    --max-sites 200000 --new-sites-per-hour 100000000 --sender-rate 0 \
    --trusted-proxy 127.0.0.1/32 "${@:2}" 2>"$1" &
  board_pid=$!
  for _ in $(seq 600); do grep -qs "reports on" "$1" && return 0; sleep 0.1; done
  echo "the board did not start:" >&2
  cat "$1" >&2
  exit 1
}
stop_board() {
  kill "$board_pid"; wait "$board_pid" 2>/dev/null || true; board_pid=
}
# check_zone: compares the zone's A records (one transfer) with every site's address on the
# board's /api/sites; prints "MATCHED WRONG MISSING EXTRA" (names whose only A record is the
# board's address, names with another, sites with no A record, A records of no site).
check_zone() {
  kdig @127.0.0.1 -p "$knot_port" +tcp AXFR "$zone" >"$work/axfr.txt"
  python3 - "$work/axfr.txt" "$zone" <<'PY'
import json, sys, urllib.parse, urllib.request
axfr, zone = sys.argv[1], sys.argv[2] + "."
records = {}
for line in open(axfr):
    f = line.split()
    if len(f) >= 5 and f[3] == "A" and f[0].endswith("." + zone):
        records.setdefault(f[0][: -len(zone) - 1], set()).add(f[4])
board, cursor = {}, None
while True:
    query = {"limit": "1000"}
    if cursor:
        query["cursor"] = cursor
    url = "http://127.0.0.1:18081/api/sites?" + urllib.parse.urlencode(query)
    page = json.load(urllib.request.urlopen(url, timeout=30))
    for site in page["sites"]:
        board[site["site"].lower()] = site["address"]
    cursor = page.get("next")
    if not cursor:
        break
matched = sum(1 for s, a in board.items() if records.get(s) == {a})
missing = sum(1 for s in board if s not in records)
wrong = len(board) - matched - missing
extra = sum(1 for s in records if s not in board and s != "ns")
print(matched, wrong, missing, extra)
PY
}

# --- the store filled, with DNS off ------------------------------------------------------
start_board "$work/board-off.err"
echo "== filling the board with $sites sites (DNS off)"
first=0 fill_loads=0 fill_errors=0
for _ in $(seq 40); do
  [ "$(sites_stored)" -ge "$sites" ] && break
  result=$(BENCH_FIRST=$first load 18080 5)
  first=$(( (first + $(field "$result" requests)) % sites ))
  fill_loads=$((fill_loads + 1))
  fill_errors=$((fill_errors + $(errors "$result")))
done
stored_sites=$(sites_stored)
# Measured on a board started on the filled store, as the board with DNS on is below, not
# on the one that has just written every site.
stop_board
start_board "$work/board-off.err"

echo "== board, DNS off: ${seconds} s of reports for known sites, $connections connections"
ticks_before=$(cpu_ticks "$board_pid")
machine_mark
off_result=$(load 18080 "$seconds")
off_ticks=$(( $(cpu_ticks "$board_pid") - ticks_before ))
others_share off_others "$off_ticks"
stop_board

# --- the first publishing ----------------------------------------------------------------
echo "== board, DNS on: publishing $stored_sites sites from the start (batch 200)"
serial_before=$(soa_serial)
knot_before=$(cpu_ticks "$knot_pid")
machine_mark
publish_start=$(now)
start_board "$work/board-on.err" --dns-config "$work/dns.yaml"
started_in=$(awk -v a="$publish_start" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}')
board_before=$(cpu_ticks "$board_pid")  # the board's ticks from its own start: 0 before it
published=no
peak_pending=0
for _ in $(seq $((publish_limit * 2))); do
  pending=$(metric venkoip_board_dns_pending)
  [ "$pending" -gt "$peak_pending" ] && peak_pending=$pending
  if [ "$pending" -eq 0 ] && [ "$(metric venkoip_board_dns_names_total)" -ge "$sites" ]; then
    published=yes
    break
  fi
  sleep 0.5
done
publish_end=$(now)
publish_board_ticks=$(cpu_ticks "$board_pid")
publish_knot_ticks=$(( $(cpu_ticks "$knot_pid") - knot_before ))
others_share publish_others $((publish_board_ticks + publish_knot_ticks))
publish_seconds=$(awk -v a="$publish_start" -v b="$publish_end" 'BEGIN {printf "%.1f", b - a}')
publish_updates=$(metric venkoip_board_dns_updates_total)
publish_names=$(metric venkoip_board_dns_names_total)
publish_sent=$(dns_sent)
publish_failures=$(dns_failures)
publish_pending=$(metric venkoip_board_dns_pending)
serial_after=$(soa_serial)
read -r zone_matched zone_wrong zone_missing zone_extra < <(check_zone)
samples=""
for n in 0 12345 54321 99999; do
  samples+="bench-$n=$(kq "bench-$n.$zone" A | paste -sd, -) "
done

echo "== board, DNS on: ${seconds} s of reports for known sites, $connections connections"
sent_before=$(dns_sent)
ticks_before=$(cpu_ticks "$board_pid")
knot_before=$(cpu_ticks "$knot_pid")
machine_mark
on_result=$(load 18080 "$seconds")
on_ticks=$(( $(cpu_ticks "$board_pid") - ticks_before ))
on_knot_ticks=$(( $(cpu_ticks "$knot_pid") - knot_before ))
others_share on_others $((on_ticks + on_knot_ticks))
on_sent=$(( $(dns_sent) - sent_before ))

echo "== board, DNS on, 10% moving: ${seconds} s, every 10th report from a new address"
sent_before=$(dns_sent)
names_before=$(metric venkoip_board_dns_names_total)
ticks_before=$(cpu_ticks "$board_pid")
knot_before=$(cpu_ticks "$knot_pid")
machine_mark
move_result=$(BENCH_MOVE_EVERY=10 load 18080 "$seconds" bench/board/report-moving.lua)
move_end=$(now)
move_ticks=$(( $(cpu_ticks "$board_pid") - ticks_before ))
move_knot_ticks=$(( $(cpu_ticks "$knot_pid") - knot_before ))
others_share move_others $((move_ticks + move_knot_ticks))
move_sent=$(( $(dns_sent) - sent_before ))
move_names=$(( $(metric venkoip_board_dns_names_total) - names_before ))
move_pending=$(metric venkoip_board_dns_pending)
# The names still queued when the load ended: how long until they are published.
drain_board_before=$(cpu_ticks "$board_pid")
drain_knot_before=$(cpu_ticks "$knot_pid")
for _ in $(seq $((publish_limit * 2))); do
  [ "$(metric venkoip_board_dns_pending)" -eq 0 ] && break
  sleep 0.5
done
move_drain=$(awk -v a="$move_end" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}')
drain_board_ticks=$(( $(cpu_ticks "$board_pid") - drain_board_before ))
drain_knot_ticks=$(( $(cpu_ticks "$knot_pid") - drain_knot_before ))
move_drain_sent=$(( $(dns_sent) - sent_before - move_sent ))
move_failures=$(dns_failures)
read -r move_matched move_wrong move_missing move_extra < <(check_zone)
board_log=$(grep -v -e "reports on" -e "^venkoip-board: stopp" "$work/board-on.err" || true)
stop_board
knot_refusals=$(grep -ci -e "refused" -e "error" -e "journal.*full" "$work/knot/knotd.log" || true)
knot_warnings=$(grep -i -e "warning" -e "error" -e "refused" "$work/knot/knotd.log" | head -n 5 || true)
knot_ddns=$(grep -c "DDNS" "$work/knot/knotd.log" || true)

# --- figures -----------------------------------------------------------------------------
rate() { awk -v r="$(field "$1" requests)" -v d="$(field "$1" duration_us)" 'BEGIN {printf "%.0f", r / (d / 1e6)}'; }
ms() { awk -v v="$1" 'BEGIN {printf "%.2f", v / 1000}'; }
per_report() { awk -v t="$1" -v hz="$hz" -v r="$(field "$2" requests)" 'BEGIN {printf "%.1f", t / hz / r * 1e6}'; }
row() {  # row NAME RESULT BOARD_TICKS KNOT_TICKS|- UPDATES|- OTHERS
  printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s%% |\n" "$1" "$(rate "$2")" \
    "$(ms "$(field "$2" p50)")" "$(ms "$(field "$2" p90)")" "$(ms "$(field "$2" p99)")" \
    "$(per_report "$3" "$2")" \
    "$([ "$4" = - ] && echo - || per_report "$4" "$2")" "$(errors "$2")" "$5" "$6"
}
secs() { awk -v t="$1" -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}'; }
echo
echo "| | reports/s | p50 ms | p90 ms | p99 ms | board CPU us/report | knotd CPU us/report | errors | DNS updates sent | others' CPU |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
row "board, DNS off" "$off_result" "$off_ticks" - - "$off_others"
row "board, DNS on" "$on_result" "$on_ticks" "$on_knot_ticks" "$on_sent" "$on_others"
row "board, DNS on, 10% moving" "$move_result" "$move_ticks" "$move_knot_ticks" "$move_sent" "$move_others"
echo
echo "DNS on / DNS off, reports/s: $(awk -v a="$(rate "$on_result")" -v b="$(rate "$off_result")" 'BEGIN {printf "%.3f", a / b}') (goal: within 10%); 10% moving / DNS off: $(awk -v a="$(rate "$move_result")" -v b="$(rate "$off_result")" 'BEGIN {printf "%.3f", a / b}')"
echo
echo "| first publishing ($stored_sites sites, batch 200) | |"
echo "|---|---|"
echo "| done | $published (pending $publish_pending, peak seen $peak_pending) |"
echo "| wall time from the board's start | $publish_seconds s (of which $started_in s until it took reports) |"
echo "| names set | $publish_names, $(awk -v n="$publish_names" -v s="$publish_seconds" 'BEGIN {printf "%.0f", s ? n / s : 0}') names/s |"
echo "| update messages sent | $publish_sent ($publish_updates taken) |"
echo "| messages not taken, by rcode | $publish_failures |"
echo "| knotd CPU | $(secs "$publish_knot_ticks") s ($(awk -v t="$publish_knot_ticks" -v hz="$hz" -v n="$publish_names" 'BEGIN {printf "%.1f", n ? t / hz / n * 1e6 : 0}') us/name) |"
echo "| board CPU (from its start) | $(secs "$publish_board_ticks") s ($(awk -v t="$publish_board_ticks" -v hz="$hz" -v n="$publish_names" 'BEGIN {printf "%.1f", n ? t / hz / n * 1e6 : 0}') us/name) |"
echo "| zone SOA serial | $serial_before before, $serial_after after |"
echo "| zone against the board | $zone_matched names hold the board's address, $zone_wrong another, $zone_missing none; $zone_extra names of no site |"
echo "| kdig +tcp +short, A | $samples|"
echo "| others' CPU | $publish_others% |"
echo
echo "10% moving: $(field "$move_result" moves) reports sent from a new address; during the load $move_sent update messages sent, $move_names names set; $move_pending sites still queued at its end, published $move_drain s later in $move_drain_sent more messages (CPU meanwhile: board $(secs "$drain_board_ticks") s, knotd $(secs "$drain_knot_ticks") s)"
echo "  after it: messages not taken in the whole run, by rcode: $move_failures; zone against the board: $move_matched names hold the board's address, $move_wrong another, $move_missing none; $move_extra names of no site; SOA serial $(soa_serial)"
echo "filling: $fill_loads loads of 5 s, $fill_errors failed reports; $stored_sites sites stored"
echo "knotd: $knot_ddns DDNS lines in its log; $knot_refusals lines with refused/error/journal full"
if [ -n "$knot_warnings" ]; then
  echo "  the first of them:"
  sed 's/^/    /' <<<"$knot_warnings"
fi
if [ -n "$board_log" ]; then
  echo "the board's log with DNS on ($(wc -l <<<"$board_log") lines; the first 5):"
  head -n 5 <<<"$board_log" | sed 's/^/    /'
fi
echo "(CPU: user + system time of the board's and knotd's processes, not of wrk; they share the machine's $(nproc) cores with wrk)"
echo
echo "load average (1, 5, 15 min): $loadavg_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "others' CPU: the share of the machine's CPU that other processes took (not the board, knotd, wrk or this script's tools)"
