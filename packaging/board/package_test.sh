#!/usr/bin/env bash
# The board's Debian package on this machine, from installation to purge:
#   1. builds it (scripts/package-board) and installs it with dpkg -i;
#   2. checks the files, the conffile, the dependencies, the man page against --help, and
#      the unit with systemd-analyze verify and security (offline: no systemd runs here);
#   3. starts the board as the unit would: the same command line built from the unit's
#      ExecStart and the configuration file, as a user of the dynamic range with its state
#      directory where systemd puts it, in a mount namespace of its own with the root file
#      system read-only, private /tmp and /var/tmp, no home directories, a /dev of the
#      harmless devices, a /proc of its own processes only, umask 0077, no new privileges,
#      CAP_NET_BIND_SERVICE as its only capability and the unit's seccomp filters (system
#      calls, address families, no writable executable memory: unit_seccomp.py); checks
#      that the board gives the capability up once bound, sends one report to port 80,
#      reads it back from /api/sites, has an event run a hook (with no capability) and
#      go to a web hook, and stops it with SIGTERM; adds a token as root, as the README
#      shows, and checks that the store stays the service user's;
#   4. purges the package and checks that nothing of it is left;
#   5. runs the README's operator section as written (readme_test.sh): the build, the
#      installation, TLS, tokens, hooks, actions, the PostgreSQL recipe, the purge.
# Root only, and inside a private network namespace (scripts/test runs it as a tier): it
# binds port 80.
#
#   packaging/board/package_test.sh [PACKAGE.deb]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
source scripts/lib.sh
# Debian's Python binding of libseccomp (for unit_seccomp.py) is in the project's list: the
# test runs in the tests' network namespace, where nothing can be downloaded.
venkoip_install_packages

scale=${VENKOIP_TEST_TIME_SCALE:-1}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
# check DESCRIPTION COMMAND...: runs a check and counts its outcome.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

deb=${1:-}
if [ -z "$deb" ]; then
  scripts/package-board
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/rel-board/CMakeCache.txt)
  deb=build/release/venkoip-board_${version}_$(dpkg --print-architecture).deb
fi
[ -f "$deb" ] || { echo "no package $deb" >&2; exit 1; }

installed() { dpkg-query -W -f='${Status}' venkoip-board 2>/dev/null | grep -q 'ok installed'; }
if dpkg-query -W venkoip-board >/dev/null 2>&1; then
  echo "== venkoip-board is on this machine already (an earlier run?): purging it first"
  dpkg --purge venkoip-board
fi

board_pid=
receiver_pid=
work=$(mktemp -d)
cleanup() {
  [ -z "$receiver_pid" ] || kill "$receiver_pid" 2>/dev/null || true
  if [ -n "${VENKOIP_UNIT_STATE:-}" ]; then "$root/packaging/board/unit_host.sh" stop || true; fi
  rm -rf "$work"
  if installed; then dpkg --purge venkoip-board >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

# --- 1. installation -----------------------------------------------------------------------
echo "== installing $deb"
if ! dpkg -i "$deb"; then
  apt-get -f install -y -q
fi
check "package installed" installed

# --- 2. files ------------------------------------------------------------------------------
unit=/lib/systemd/system/venkoip-board.service
conf=/etc/venkoip-board/venkoip-board.conf
man_page=/usr/share/man/man1/venkoip-board.1.gz
expected_files="/etc/venkoip-board/venkoip-board.conf
/lib/systemd/system/venkoip-board.service
/usr/bin/venkoip-board
/usr/share/doc/venkoip-board/copyright
/usr/share/doc/venkoip-board/examples/haproxy.cfg
/usr/share/man/man1/venkoip-board.1.gz"
files=$(dpkg -L venkoip-board | while read -r f; do [ -d "$f" ] || echo "$f"; done | sort)
check "the package holds exactly its six files" [ "$files" = "$expected_files" ]
check "the configuration file is a conffile" \
  bash -c "dpkg-query -W -f='\${Conffiles}' venkoip-board | grep -q '^ $conf '"
check "the program is executable and owned by root" \
  bash -c '[ -x /usr/bin/venkoip-board ] && [ "$(stat -c %U:%G:%a /usr/bin/venkoip-board)" = root:root:755 ]'
check "every library the program needs is found" \
  bash -c '! ldd /usr/bin/venkoip-board | grep -q "not found"'
check "the program is not the sanitized development build" \
  bash -c '! ldd /usr/bin/venkoip-board | grep -q "libasan\|libubsan\|libtsan"'
check "the package depends on SQLite" \
  bash -c "dpkg-query -W -f='\${Depends}' venkoip-board | grep -q 'libsqlite3-0'"
check "the package depends on libpq (the PostgreSQL store)" \
  bash -c "dpkg-query -W -f='\${Depends}' venkoip-board | grep -q 'libpq5'"
check "the unit is enabled for multi-user.target" \
  [ -L /etc/systemd/system/multi-user.target.wants/venkoip-board.service ]

# The man page: it renders without warnings and names every option that --help names.
help=$(/usr/bin/venkoip-board --help)
check "the man page renders without warnings" \
  bash -c "zcat $man_page | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1 | { ! grep .; }"
page=$(zcat "$man_page" | sed 's/\\-/-/g')
options=$(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || fail "--help names no option"
for option in $options; do
  printf '%s\n' "$page" | grep -q -- "$option" || fail "the man page does not document $option"
done
printf '%s\n' "$page" | grep -q '^\.B venkoip-board forget' || fail "the man page lacks the forget command"
echo "ok: the man page documents $(echo $options | wc -w) options of --help"

# One list of events and hook variables: --help prints the board's own catalogue (which its
# unit tests hold to what a hook really gets); the man page and the README name every one of
# them, and no variable that --help does not.
events=$(printf '%s\n' "$help" | sed -n '/^Events/,/^$/p' | sed -n 's/^  \([a-z_]\+\) .*/\1/p')
variables=$(printf '%s\n' "$help" | grep -o 'VENKOIP_[A-Z_]*' | sort -u)
check "--help lists the events, forget, silence and unsilence among them" \
  bash -c '[[ $(echo $1) == *"forget silence unsilence"* ]]' _ "$events"
check "--help lists VENKOIP_ACTOR, _UNTIL, _REASON and _SELECTION" \
  bash -c 'for v in ACTOR UNTIL REASON SELECTION; do grep -qx "VENKOIP_$v" <<<"$1" || exit 1; done' _ "$variables"
operators=$(sed -n '/^## For server operators/,/^## For developers/p' README.md)
for document in man:"$page" README:"$operators"; do
  name=${document%%:*}
  text=${document#*:}
  for event in $events; do
    grep -qE '(\\fB|\.BR? |`)'"$event"'(\\f[RP]|[ ,)]|`|$)' <<<"$text" ||
      fail "the $name page does not name the event $event"
  done
  for variable in $variables; do
    grep -q "$variable" <<<"$text" || fail "the $name page does not name $variable"
  done
  for variable in $(grep -o 'VENKOIP_[A-Z_]*[A-Z]' <<<"$text" | sort -u); do
    grep -qx "$variable" <<<"$variables" || fail "the $name page names $variable, which --help does not list"
  done
done
echo "ok: the man page and the README name the $(echo $events | wc -w) events and $(echo $variables | wc -w) variables of --help"
check "the man page's FILES name web.yml, the key and the password file" \
  bash -c 'for f in web.yml board.key pgpass; do grep -q "^\.B /etc/venkoip-board/$f" <<<"$1" || exit 1; done' _ "$page"
check "--version prints the package's version" \
  [ "$(/usr/bin/venkoip-board --version)" = "venkoip-board $(dpkg-query -W -f='${Version}' venkoip-board)" ]

# systemd-analyze verify loads the unit the way systemd would (syntax, the program, the man
# page of Documentation=) without a running systemd.
if verify=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$verify" ]; then
  ok "systemd-analyze verify: no complaint"
else
  fail "systemd-analyze verify: $verify"
fi

# systemd-analyze security rates the unit's sandbox from 0 (all closed) to 10. The figure
# the unit reaches, 1.5, is the most this test accepts (the threshold is in tenths).
exposure_limit=15
security=$(systemd-analyze security --offline=yes --threshold=$exposure_limit "$unit" 2>&1) &&
  security_status=0 || security_status=$?
exposure=$(printf '%s\n' "$security" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
check "systemd-analyze security: exposure ${exposure:-unknown}, at most 1.5" \
  [ "$security_status:${exposure:+rated}" = 0:rated ]

# --- 3. the board as the unit starts it ----------------------------------------------------
# The directives the start below reproduces must be the unit's.
for line in DynamicUser=yes StateDirectory=venkoip-board NoNewPrivileges=yes \
            ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
            AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE \
            PrivateDevices=yes ProtectProc=invisible ProcSubset=pid UMask=0077 \
            SystemCallFilter=@system-service MemoryDenyWriteExecute=yes \
            'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' EnvironmentFile=$conf; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line, which this test reproduces"
done

# The unit run as systemd would run it, by unit_host.sh (also the README's systemctl below).
export VENKOIP_UNIT_STATE="$work/unit"
mkdir "$VENKOIP_UNIT_STATE"
unit_host=$root/packaging/board/unit_host.sh
uid=$("$unit_host" prepare)

# The operator's way to connect a hook, as the README shows it: a command in BOARD_OPTIONS
# (two options here, so the splitting is used) that records each event in the state
# directory, and the capabilities it runs with.
hook=/var/lib/venkoip-board/record-event
cat > "/var/lib/private/venkoip-board/record-event" <<'HOOK'
#!/bin/sh
grep '^Cap\|^Seccomp:' /proc/self/status > /var/lib/venkoip-board/hook-status
echo "$1 $2 $VENKOIP_ADDRESS $VENKOIP_TIME" >> /var/lib/venkoip-board/events.log
HOOK
chmod 0755 /var/lib/private/venkoip-board/record-event
# And a web hook, to a receiver on this machine that appends every body it is posted.
sed -i "s|^BOARD_OPTIONS=.*|BOARD_OPTIONS=--grace 120 --on-event $hook --webhook http://127.0.0.1:9000/venkoip|" "$conf"
posted="$work/posted"
/usr/bin/python3 -c '
import http.server, sys
class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(sys.argv[1], "ab") as out:
            out.write(body + b"\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 9000), Receiver)
print("ready", flush=True)
server.serve_forever()' "$posted" > "$work/receiver.out" &
receiver_pid=$!
deadline=$((SECONDS + 10 * scale))
until grep -qs ready "$work/receiver.out"; do
  kill -0 "$receiver_pid" 2>/dev/null && [ $SECONDS -lt $deadline ] || { fail "no web hook receiver"; exit 1; }
  sleep 0.1
done

declare -A setting
while IFS= read -r line; do
  case "$line" in ''|'#'*) continue ;; esac
  setting[${line%%=*}]=${line#*=}
done < "$conf"
check "the default configuration receives on port 80 and serves the board on 127.0.0.1:8080" \
  [ "${setting[REPORTS_ADDRESS]}:${setting[BOARD_ADDRESS]}" = 0.0.0.0:80:127.0.0.1:8080 ]

log="$VENKOIP_UNIT_STATE/log"
if ! "$unit_host" start; then
  fail "the board did not start"
  exit 1
fi
board_pid=$(cat "$VENKOIP_UNIT_STATE/pid")
echo "== started: $(cat "$VENKOIP_UNIT_STATE/command")"
ok "the board started: $(head -1 "$log")"

status=/proc/$board_pid/status
check "it runs as user $uid, not root" [ "$(awk '/^Uid:/ {print $2}' "$status")" = "$uid" ]
# CAP_NET_BIND_SERVICE served to bind port 80; once bound, no thread keeps it.
no_capability() {
  awk '/^Cap(Inh|Prm|Eff|Amb):/ && $2 != "0000000000000000" {held = 1} END {exit held}' "$@"
}
check "it gave up every capability once bound, in every thread" \
  no_capability /proc/"$board_pid"/task/*/status
check "it runs under the unit's seccomp filters" [ "$(awk '/^Seccomp:/ {print $2}' "$status")" = 2 ]
check "its bounding set is CAP_NET_BIND_SERVICE alone" \
  [ "$(awk '/^CapBnd:/ {print $2}' "$status")" = 0000000000000400 ]
check "it cannot gain privileges" [ "$(awk '/^NoNewPrivs:/ {print $2}' "$status")" = 1 ]

# One report as ip.exe sends it, to port 80.
exec 3<>/dev/tcp/127.0.0.1/80
printf 'GET /ip/auto.php?siteID=package-check&interval=7 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n' >&3
answer=
IFS= read -r -t $((10 * scale)) answer <&3 || true
exec 3<&-
check "the report is answered 200 (${answer%$'\r'})" bash -c '[[ $1 == "HTTP/1.1 200"* ]]' _ "$answer"

exec 3<>/dev/tcp/127.0.0.1/8080
printf 'GET /api/sites HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
sites=$(timeout $((10 * scale)) cat <&3 || true)
exec 3<&-
body=${sites#*$'\r\n\r\n'}
echo "   /api/sites: $body"
check "/api/sites shows the site with its interval and address" \
  bash -c '[[ $1 == *"\"site\":\"package-check\""* && $1 == *"\"interval\":7"* && $1 == *"\"address\":\"127.0.0.1\""* ]]' _ "$body"
# The same site from another address: an address event, which runs the hook.
curl -s -o /dev/null --max-time $((10 * scale)) --interface 127.0.0.2 \
  'http://127.0.0.1/ip/auto.php?siteID=package-check&interval=7' || true
deadline=$((SECONDS + 10 * scale))
until grep -q '^address ' /var/lib/private/venkoip-board/events.log 2>/dev/null || [ $SECONDS -ge $deadline ]; do
  sleep 0.1
done
check "the hook ran for the address event, as the service's user" \
  bash -c '[ "$(stat -c %u /var/lib/private/venkoip-board/events.log 2>/dev/null)" = "$1" ] &&
           grep -q "^address package-check 127\.0\.0\.2 ." /var/lib/private/venkoip-board/events.log' _ "$uid"
hook_status=/var/lib/private/venkoip-board/hook-status
check "the hook ran without any capability, under the same seccomp filters" \
  bash -c 'grep -q "^CapEff:" "$1" && grep -q "^Seccomp:[[:space:]]*2$" "$1"' _ "$hook_status"
check "the hook held no capability" no_capability "$hook_status"
until grep -qs '"event":"address"' "$posted" || [ $SECONDS -ge $deadline ]; do
  sleep 0.1
done
check "the web hook was posted the address event" grep -qs '"event":"address"' "$posted"
check "the store is in the state directory, the service user's, closed to others (UMask)" \
  [ "$(stat -c %u:%a /var/lib/private/venkoip-board/board.sqlite 2>/dev/null)" = "$uid:600" ]

board_status=0
"$unit_host" stop || board_status=$?
board_pid=
check "SIGTERM stops it with status 0" [ "$board_status" = 0 ]
check "it says it stopped" grep -q 'venkoip-board: stopped' "$log"

# A token added by root while the service is stopped, as the README shows: the store stays
# the service user's, with nothing of root's left beside it.
db=/var/lib/private/venkoip-board/board.sqlite
token=$(venkoip-board token add package-check --role read --db "$db" 2>/dev/null || true)
check "token add prints a token once stopped" bash -c '[[ $1 =~ ^[0-9a-f]{64}$ ]]' _ "$token"
check "the store is still the service user's after token add" \
  [ "$(stat -c %u:%a "$db" 2>/dev/null)" = "$uid:600" ]
left_by_root=$(find /var/lib/private/venkoip-board -name 'board.sqlite*' -user 0 2>/dev/null || true)
check "token add left no store file of root's (log, shared memory)${left_by_root:+: $left_by_root}" \
  [ -z "$left_by_root" ]

# --- 4. purge ------------------------------------------------------------------------------
echo "== purging"
dpkg --purge venkoip-board
check "the package is gone" bash -c '! dpkg-query -W -f="\${Status}" venkoip-board 2>/dev/null | grep -q installed'
# man-db keeps the page that systemd-analyze verify formatted in its cache until its daily
# clean-up; that copy is man-db's, not the package's, and this test made it: remove it.
rm -f /var/cache/man/cat1/venkoip-board.1.gz
left=$(find /etc /lib /usr /var -name '*venkoip-board*' 2>/dev/null || true)
check "nothing named venkoip-board is left under /etc /lib /usr /var${left:+: $left}" [ -z "$left" ]

# --- 5. the README's operator section, as written ------------------------------------------
echo "== the README's operator section"
# Its steps start a web hook receiver of their own on the same port.
kill "$receiver_pid" 2>/dev/null || true
wait "$receiver_pid" 2>/dev/null || true
receiver_pid=
check "the README's operator steps run as written, from the build to the purge" \
  "$root/packaging/board/readme_test.sh"

echo "package test: $failures failure(s)"
[ "$failures" -eq 0 ]
