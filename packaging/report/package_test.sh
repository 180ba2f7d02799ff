#!/usr/bin/env bash
# The reporter's Debian packages (amd64, arm64, armhf), from the built files to a purge:
#   1. builds them (scripts/package-report) unless a folder holding them is given, and checks
#      each: lintian with no error, files owned by root, the program stripped and of the
#      package's architecture, Depends on libc6 alone (for amd64 the same as Debian's own
#      dpkg-shlibdeps finds), the stripped amd64 program at most 256 KB, and the unit's
#      sandbox rated at most 2.0 by systemd-analyze security (offline: no systemd runs here);
#   2. runs each architecture's program with --once against one recording server on port 80
#      of its own loopback address (arm64 and armhf under qemu-user) and compares the bytes
#      each sent with the amd64 program's;
#   3. installs the amd64 package here and starts the program as its unit starts it: the
#      unit's command line, systemd's environment with NOTIFY_SOCKET on a socket this test
#      listens on, a user of the dynamic range, no capability, no new privileges, a read-only
#      system, private /tmp, the unit's seccomp filters (packaging/board/unit_seccomp.py) and
#      umask. Unconfigured, it ends with status 1 and an error; during an exchange with a
#      server that never answers, SIGTERM ends it within a second. Then it reports to the real
#      board (build/native/board/venkoip-board) on 127.0.0.1:80: READY=1 from the main process
#      once the site is on the board; between two reports the program makes no system call
#      (context switches and CPU time flat, then strace sees no call); the interval changed
#      in the settings file shows in the next report; SIGTERM ends it within a second with
#      STOPPING=1 and status 0, and the site turns late;
#   4. reinstalls, upgrades (to itself repacked as a later version with another template),
#      removes and purges it: the operator's settings survive the reinstallation, the upgrade
#      and the removal, and the purge leaves nothing, not even the template dpkg set aside.
# Root only, inside a private network namespace (scripts/test runs it as a tier): it binds
# port 80 and installs a package.
#
#   packaging/report/package_test.sh [FOLDER_WITH_THE_DEBS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
source scripts/lib.sh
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
# until_true SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds or the (scaled)
# deadline passes; the status says which.
until_true() {
  local deadline=$((SECONDS + $1 * scale))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.02
  done
}
started=$SECONDS

version=$(sed -n 's/^project(VenkoIP VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
debs=${1:-}
if [ -z "$debs" ]; then
  scripts/package-report
  debs=build/release
fi
declare -A deb
for arch in amd64 arm64 armhf; do
  deb[$arch]=$debs/venkoip-report_${version}_${arch}.deb
  [ -f "${deb[$arch]}" ] || { echo "no package ${deb[$arch]}" >&2; exit 1; }
done
board_program=build/native/board/venkoip-board
if [ ! -x "$board_program" ]; then
  cmake --preset native >/dev/null && cmake --build --preset native -j 2 --target venkoip-board
fi

installed() { dpkg-query -W -f='${Status}' venkoip-report 2>/dev/null | grep -q 'ok installed'; }
if dpkg-query -W venkoip-report >/dev/null 2>&1; then
  echo "== venkoip-report is on this machine already (an earlier run?): purging it first"
  dpkg --purge venkoip-report
fi

work=$(mktemp -d)
# The notification socket lives below /run, as systemd's does: the unit's private /tmp would
# hide one below /tmp from the program.
notify_dir=$(mktemp -d /run/venkoip-report-test.XXXXXX)
chmod 0755 "$notify_dir"
recorder_pid=
board_pid=
notify_pid=
reporter_pid=
silent_pid=
cleanup() {
  local pid
  for pid in "$reporter_pid" "$recorder_pid" "$board_pid" "$notify_pid" "$silent_pid"; do
    [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work" "$notify_dir"
  if dpkg-query -W venkoip-report >/dev/null 2>&1; then dpkg --purge venkoip-report >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

# --- 1. the packages as files --------------------------------------------------------------
declare -A gnu=([amd64]=x86_64-linux-gnu [arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
# readelf's class, machine and flags (a pattern): armhf is the hard-float ABI.
declare -A machine=([amd64]='ELF64|Advanced Micro Devices X86-64|0x0'
                    [arm64]='ELF64|AArch64|0x0'
                    [armhf]='ELF32|ARM|*hard-float ABI*')
for arch in amd64 arm64 armhf; do
  echo "== ${deb[$arch]}"
  # Its tags on stdout; on stderr only its own remarks (that it runs as root).
  if lintian_out=$(lintian --fail-on error "${deb[$arch]}" 2>"$work/lintian.err"); then
    ok "lintian: no error${lintian_out:+ (its tags below)}${lintian_out:-, no warning}"
  else
    fail "lintian found an error in the $arch package:"
    cat "$work/lintian.err"
  fi
  [ -z "$lintian_out" ] || printf '%s\n' "$lintian_out" | sed 's/^/   /'

  owners=$(dpkg-deb --fsys-tarfile "${deb[$arch]}" | tar -tvf - | awk '{print $2}' | sort -u)
  check "every file and folder is root's" [ "$owners" = root/root ]
  check "the package is $arch" [ "$(dpkg-deb -f "${deb[$arch]}" Architecture)" = "$arch" ]
  depends=$(dpkg-deb -f "${deb[$arch]}" Depends)
  check "it depends on the C library alone: $depends" \
    bash -c '[[ $1 =~ ^libc6\ \(\>=\ 2\.[0-9]+\)$ ]]' _ "$depends"
  check "/etc/venkoip/report.conf is its one conffile" \
    [ "$(dpkg-deb --ctrl-tarfile "${deb[$arch]}" | tar -xOf - ./conffiles)" = /etc/venkoip/report.conf ]

  dpkg-deb -x "${deb[$arch]}" "$work/$arch"
  program="$work/$arch/usr/sbin/venkoip-report"
  elf=$(readelf -h "$program" | sed -n 's/^ *\(Class\|Machine\|Flags\): *//p' | tr -s ' ' | paste -sd '|')
  check "the program is built for $arch ($elf)" bash -c '[[ $1 == $2 ]]' _ "$elf" "${machine[$arch]}"
  check "the program is stripped" \
    bash -c '! "$1-objdump" -h "$2" | grep -q "\.symtab\|\.debug"' _ "${gnu[$arch]}" "$program"
done

size=$(stat -c %s "$work/amd64/usr/sbin/venkoip-report")
echo "   venkoip-report, stripped: amd64 $size bytes ($((size / 1024)) KB), arm64 $(stat -c %s "$work/arm64/usr/sbin/venkoip-report") bytes, armhf $(stat -c %s "$work/armhf/usr/sbin/venkoip-report") bytes"
check "the stripped amd64 program is at most 256 KB ($size bytes)" [ "$size" -le 262144 ]

# The arm packages' Depends is read from the program's own symbol versions (Debian's tool
# knows no symbols of a cross C library); for amd64 it must be what Debian's tool finds.
mkdir -p "$work/shlibs/debian"
printf 'Source: venkoip\n\nPackage: venkoip-report\nArchitecture: any\n' > "$work/shlibs/debian/control"
shlibdeps=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$work/amd64/usr/sbin/venkoip-report" 2>/dev/null |
            sed -n 's/^shlibs:Depends=//p')
check "the amd64 Depends is dpkg-shlibdeps' own ($shlibdeps)" \
  [ "$shlibdeps" = "$(dpkg-deb -f "${deb[amd64]}" Depends)" ]

# systemd-analyze security rates the sandbox from 0 (all closed) to 10; 2.0 is the most this
# test accepts (the threshold is in tenths).
unit_file="$work/amd64/lib/systemd/system/venkoip-report.service"
security=$(systemd-analyze security --offline=true --threshold=20 "$unit_file" 2>&1) &&
  security_status=0 || security_status=$?
exposure=$(printf '%s\n' "$security" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
check "systemd-analyze security: exposure ${exposure:-unknown}, at most 2.0" \
  [ "$security_status:${exposure:+rated}" = 0:rated ]

# --- 2. the same bytes from every architecture ---------------------------------------------
# One recording server on 127.0.0.11:80: it answers each connection's request head (200 with
# a short body), and once the client has closed, writes every byte the connection brought to
# a file of its own.
recorded="$work/recorded"
mkdir "$recorded"
/usr/bin/python3 -c '
import os, socket, sys
server = socket.create_server(("127.0.0.11", 80))
print("ready", flush=True)
count = 0
while True:
    connection, _ = server.accept()
    connection.settimeout(10)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = connection.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    try:
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    connection.close()
    count += 1
    with open("%s/%d.part" % (sys.argv[1], count), "wb") as out:
        out.write(data)
    os.rename("%s/%d.part" % (sys.argv[1], count), "%s/%d" % (sys.argv[1], count))' \
  "$recorded" > "$work/recorder.out" &
recorder_pid=$!
until_true 10 grep -qs ready "$work/recorder.out" || fail "the recording server did not start"

# A site identifier with a blank and a byte above 0x7F, which the request carries
# percent-encoded: char is signed on amd64 and unsigned on arm, so this is where the builds
# could part ways.
printf 'siteID=arch check\xe9\nhost=127.0.0.11\ninterval=7\n' > "$work/once.conf"
declare -A emulator=([amd64]="" [arm64]="qemu-aarch64 -L /usr/aarch64-linux-gnu"
                     [armhf]="qemu-arm -L /usr/arm-linux-gnueabihf")
n=0
for arch in amd64 arm64 armhf; do
  once_status=0
  # shellcheck disable=SC2086  # the emulator's words
  once_out=$(timeout $((60 * scale)) ${emulator[$arch]} "$work/$arch/usr/sbin/venkoip-report" \
             --once --config "$work/once.conf" 2>"$work/once-$arch.err") || once_status=$?
  n=$((n + 1))
  check "$arch --once: status 0, printed \"$once_out\"" \
    bash -c '[ "$1" = 0 ] && [[ $2 == *"200 OK"* ]]' _ "$once_status" "$once_out"
  if until_true 15 test -e "$recorded/$n" && [ -s "$recorded/$n" ]; then
    cp "$recorded/$n" "$work/request-$arch"
  else
    fail "$arch sent no request"
  fi
done
request_line=$(head -c 200 "$work/request-amd64" | head -1 | tr -d '\r')
echo "   amd64 sent $(stat -c %s "$work/request-amd64" 2>/dev/null || echo 0) bytes: $request_line ..."
check "the amd64 request is a report of this site" \
  [ "$request_line" = 'GET /ip/auto.php?siteID=arch%20check%E9&interval=7 HTTP/1.1' ]
for arch in arm64 armhf; do
  check "$arch sent exactly the amd64 program's bytes" cmp "$work/request-amd64" "$work/request-$arch"
done
kill "$recorder_pid" 2>/dev/null || true
wait "$recorder_pid" 2>/dev/null || true
recorder_pid=

# --- 3. installed, and run as its unit runs it ---------------------------------------------
echo "== installing ${deb[amd64]}"
dpkg -i "${deb[amd64]}"
check "package installed" installed
unit=/lib/systemd/system/venkoip-report.service
conf=/etc/venkoip/report.conf
man_page=/usr/share/man/man8/venkoip-report.8.gz
expected_files="/etc/venkoip/report.conf
/lib/systemd/system/venkoip-report.service
/usr/sbin/venkoip-report
/usr/share/doc/venkoip-report/changelog.gz
/usr/share/doc/venkoip-report/copyright
/usr/share/man/man8/venkoip-report.8.gz"
files=$(dpkg -L venkoip-report | while read -r f; do [ -d "$f" ] || echo "$f"; done | sort)
check "the package holds exactly its six files" [ "$files" = "$expected_files" ]
check "the settings file is a conffile" \
  bash -c "dpkg-query -W -f='\${Conffiles}' venkoip-report | grep -q '^ $conf '"
check "the settings file is readable by the service's made-up user, and sets nothing yet" \
  bash -c '[ "$(stat -c %U:%a "$1")" = root:644 ] && ! grep -q "^[^#]" "$1"' _ "$conf"
check "the installation enables nothing: the operator fills in the settings first" \
  bash -c '! ls /etc/systemd/system/*.wants/venkoip-report.service >/dev/null 2>&1'
check "the program needs no library that is missing" \
  bash -c '! ldd /usr/sbin/venkoip-report | grep -q "not found"'
check "--version names version $version" bash -c '/usr/sbin/venkoip-report --version | grep -qF "$1"' _ "$version"

# The man page renders without warnings and names every option that --help names.
help=$(/usr/sbin/venkoip-report --help)
check "the man page renders without warnings" \
  bash -c "zcat $man_page | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1 | { ! grep .; }"
page=$(zcat "$man_page" | sed 's/\\-/-/g')
options=$(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || fail "--help names no option"
for option in $options; do
  printf '%s\n' "$page" | grep -q -- "$option" || fail "the man page does not document $option"
done
echo "ok: the man page documents the $(echo $options | wc -w) options of --help"

# systemd-analyze verify loads the unit as systemd would (syntax, the program, the man page).
if verify=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$verify" ]; then
  ok "systemd-analyze verify: no complaint"
else
  fail "systemd-analyze verify: $verify"
fi
check "systemd-analyze security on the installed unit: at most 2.0" \
  systemd-analyze security --offline=true --threshold=20 "$unit" >/dev/null 2>&1

# The directives that the start below reproduces must be the unit's.
for line in Type=notify NotifyAccess=main ExecStart=/usr/sbin/venkoip-report DynamicUser=yes \
            CapabilityBoundingSet= NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
            PrivateTmp=yes PrivateDevices=yes ProtectProc=invisible ProcSubset=pid UMask=0077 \
            SystemCallFilter=@system-service MemoryDenyWriteExecute=yes \
            'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' Restart=on-failure; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line, which this test reproduces"
done
check "the unit has no writable path" \
  bash -c '! grep -q "^\(ReadWritePaths\|StateDirectory\|CacheDirectory\|LogsDirectory\|RuntimeDirectory\|ConfigurationDirectory\)=" "$1"' _ "$unit"

# The board, as its own tests start it: reports on 127.0.0.1:80, its API on 127.0.0.1:8081.
# A second of grace, and every site judged at one minute (--max-interval), so the reporter's
# silence shows within a minute of its last report whatever interval that report announced.
"$board_program" --reports 127.0.0.1:80 --board 127.0.0.1:8081 --db "$work/board.sqlite" \
  --grace 1 --max-interval 1 2>"$work/board.log" &
board_pid=$!
until_true 30 grep -qs 'venkoip-board: reports on' "$work/board.log" ||
  { cat "$work/board.log"; fail "the board did not start"; exit 1; }
site_json() {  # the board's record of the site, one JSON object, or nothing
  curl -s --max-time $((5 * scale)) http://127.0.0.1:8081/api/sites |
    /usr/bin/python3 -c 'import json, sys
for site in json.load(sys.stdin)["sites"]:
    if site["site"] == "linux-package-check":
        print(json.dumps(site, sort_keys=True))' 2>/dev/null || true
}
site_field() { site_json | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1" 2>/dev/null || true; }

# systemd's notification socket: a datagram socket that learns each sender's process and
# user from the kernel (SO_PASSCRED), as systemd does to apply NotifyAccess=main.
notify_socket="$notify_dir/notify"
notify_log="$work/notify.log"
/usr/bin/python3 -c '
import os, socket, struct, sys, time
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
sock.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
print("ready", flush=True)
with open(sys.argv[2], "a") as log:
    while True:
        data, ancillary, _, _ = sock.recvmsg(4096, socket.CMSG_SPACE(12))
        pid = uid = -1
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid, uid, _ = struct.unpack("iII", value[:12])
        for line in data.decode(errors="replace").splitlines():
            log.write("%.3f %d %d %s\n" % (time.monotonic(), pid, uid, line))
        log.flush()' "$notify_socket" "$notify_log" > "$work/notify.out" &
notify_pid=$!
until_true 10 grep -qs ready "$work/notify.out" || fail "the notification socket is not there"

# DynamicUser: a user id of systemd's dynamic range that no account uses.
uid=61184
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
mkdir "$work/dev-view"
sandbox='
  set -e
  dev=$1; uid=$2; unit=$3; shift 3
  mount -t tmpfs -o mode=0755,nosuid,noexec tmpfs "$dev"     # PrivateDevices
  for node in null zero full random urandom; do
    touch "$dev/$node"
    mount --bind "/dev/$node" "$dev/$node"
  done
  mkdir -m 1777 "$dev/shm"
  mount --move "$dev" /dev
  mount -t proc -o nosuid,nodev,noexec,hidepid=invisible,subset=pid proc /proc  # ProtectProc, ProcSubset
  mount -t tmpfs -o mode=1777 tmpfs /tmp           # PrivateTmp
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp
  for home in /home /root /run/user; do            # ProtectHome
    [ ! -d "$home" ] || mount -t tmpfs -o ro,mode=0 tmpfs "$home"
  done
  mount -o remount,bind,ro /                       # ProtectSystem=strict: no writable path
  umask 0077                                       # UMask
  exec setpriv --reuid="$uid" --regid="$uid" --clear-groups --no-new-privs \
    --inh-caps=-all --ambient-caps=-all --bounding-set=-all \
    /usr/bin/python3 -c "$unit_seccomp" "$unit" "$@"'
# ExecStart's words as systemd runs them (the unit uses no variable), in systemd's
# environment for a service with a dynamic user.
read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin HOME=/ USER=venkoip-report
             LOGNAME=venkoip-report SHELL=/usr/sbin/nologin "NOTIFY_SOCKET=$notify_socket")
start_as_unit() {  # start_as_unit STDERR_FILE: starts the program; its pid in reporter_pid
  echo "== starting as user $uid: ${exec_start[*]}"
  cd /
  # unit_seccomp.py goes as text: the checkout may be under /tmp, which PrivateTmp hides.
  unshare --mount --propagation private \
    env unit_seccomp="$(cat "$root/packaging/board/unit_seccomp.py")" bash -c "$sandbox" sandbox \
    "$work/dev-view" "$uid" "$unit" env -i "${environment[@]}" "${exec_start[@]}" 2>"$1" &
  reporter_pid=$!
  cd "$root"
}
# Polled, not tail --pid (which looks once a second); until this shell waits for it, the
# ended program is a zombie.
ended() { [ "$(awk '{print $3}' "/proc/$reporter_pid/stat" 2>/dev/null || echo Z)" = Z ]; }

# Started as installed, with the settings still to be filled in: the start fails with status 1
# (so Restart=on-failure tries again) and says why as an error for the journal.
start_as_unit "$work/unconfigured.log"
until_true 30 ended || true
unconfigured_status=0
wait "$reporter_pid" || unconfigured_status=$?
reporter_pid=
check "unconfigured, the start fails with status 1 ($unconfigured_status) and an error: $(head -1 "$work/unconfigured.log")" \
  bash -c '[ "$1" = 1 ] && grep -q "^<3>." "$2"' _ "$unconfigured_status" "$work/unconfigured.log"
# What it told systemd meanwhile is shown, then set aside: what follows judges the next start.
echo "   its notifications: $(cut -d' ' -f4- "$notify_log" | tr '\n' ' ')"
: > "$notify_log"

# The operator's settings, written as the README shows: the settings file edited in place.
# First with a report server that takes the request and never answers (127.0.0.12:80): a stop
# in the middle of that exchange, under the unit's sandbox and system-call filter, still
# ends the program within a second, with status 0.
sed -i -e 's/^#siteID=.*/siteID=linux-package-check/' -e 's/^#host=.*/host=127.0.0.12/' \
       -e 's/^#interval=.*/interval=1/' "$conf"
/usr/bin/python3 -c '
import socket, sys
server = socket.create_server(("127.0.0.12", 80))
print("ready", flush=True)
held = []
while True:
    connection, _ = server.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            break
        data += chunk
    print("request", flush=True)
    held.append(connection)' > "$work/silent.out" &
silent_pid=$!
until_true 10 grep -qs ready "$work/silent.out" || fail "the silent server did not start"
start_as_unit "$work/silent.log"
if until_true 30 grep -qs request "$work/silent.out"; then
  stop_sent=$(date +%s.%N)
  kill -TERM "$reporter_pid"
  until_true 10 ended || true
  stop_took=$(awk -v from="$stop_sent" -v to="$(date +%s.%N)" 'BEGIN {printf "%.2f", to - from}')
  silent_status=0
  wait "$reporter_pid" || silent_status=$?
  check "SIGTERM while the server keeps silent ended it with status 0 ($silent_status) in $stop_took s (at most $scale)" \
    bash -c '[ "$1" = 0 ] && awk -v took="$2" -v limit="$3" "BEGIN {exit !(took <= limit)}"' _ "$silent_status" "$stop_took" "$scale"
else
  fail "no request reached the silent server"
  kill -KILL "$reporter_pid" 2>/dev/null || true
  wait "$reporter_pid" 2>/dev/null || true
fi
reporter_pid=
kill "$silent_pid" 2>/dev/null || true
wait "$silent_pid" 2>/dev/null || true
silent_pid=
echo "   its notifications: $(cut -d' ' -f4- "$notify_log" | tr '\n' ' ')"
: > "$notify_log"

# Then with the board.
sed -i 's/^host=127\.0\.0\.12$/host=127.0.0.1/' "$conf"
reporter_log="$work/reporter.log"
start_as_unit "$reporter_log"

if until_true 30 grep -q ' READY=1$' "$notify_log"; then
  ok "READY=1 came ($(awk '/ READY=1$/ {print "from process " $2 ", user " $3; exit}' "$notify_log"))"
else
  fail "no READY=1 within $((30 * scale)) s"
  cat "$reporter_log"
  exit 1
fi
check "READY=1 came from the main process, as NotifyAccess=main requires, as user $uid" \
  bash -c 'awk "/ READY=1\$/ {print \$2, \$3; exit}" "$1" | grep -qx "$2 $3"' _ "$notify_log" "$reporter_pid" "$uid"
# The first report is answered before READY=1, and the board answers a report only once
# it is stored: the site is on the board now (the board's API may publish its snapshot a
# moment after the answer, so it is given a few seconds, not a minute).
first_is_up() {
  first=$(site_json)
  [[ $first == *'"state": "up"'* && $first == *'"interval": 1,'* && $first == *'"address": "127.0.0.1"'* ]]
}
check "at READY=1 the site is on the board, up, interval 1, from 127.0.0.1" until_true 5 first_is_up
echo "   on the board: $first"

status=/proc/$reporter_pid/status
check "it runs as user $uid" [ "$(awk '/^Uid:/ {print $2}' "$status")" = "$uid" ]
check "it holds no capability, not even in its bounding set" \
  bash -c 'awk "/^Cap(Inh|Prm|Eff|Bnd|Amb):/ && \$2 != \"0000000000000000\" {held = 1} END {exit held}" "$1"' _ "$status"
check "it runs under the unit's seccomp filters, unable to gain privileges" \
  [ "$(awk '/^Seccomp:/ {filter = $2} /^NoNewPrivs:/ {no_new = $2} END {print filter, no_new}' "$status")" = "2 1" ]

# Idle between two reports: no thread is scheduled and no CPU time is spent (counters read
# from outside, before anything attaches), then strace sees no system call.
snapshot() {  # per thread: id, voluntary and involuntary switches, user and system time
  local task
  for task in /proc/"$reporter_pid"/task/*; do
    echo "${task##*/} $(awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {printf "%s ", $2}' "$task/status")$(awk '{print $14, $15}' "$task/stat")"
  done
}
idle_seconds=20
before=$(snapshot)
sleep "$idle_seconds"  # the window observed, not a wait for an event
after=$(snapshot)
check "idle for $idle_seconds s after the first report: $(echo "$before" | wc -l) thread(s), no switch, no CPU time" \
  [ "$before" = "$after" ]
[ "$before" = "$after" ] || printf '   before: %s\n   after:  %s\n' "$before" "$after"
# Attaching interrupts each thread's blocking call once; those show as unfinished or
# detached. Any other line is a call the program made.
timeout -s INT 10 strace -f -qq -p "$reporter_pid" -o "$work/strace.out" 2>"$work/strace.err" || true
calls=$(grep -v -E '<(unfinished|detached) \.\.\.>$' "$work/strace.out" || true)
# No line at all would mean strace never attached (and so saw nothing): each thread's
# interrupted wait is the proof that it watched.
waits=$(grep -c -E '<(unfinished|detached) \.\.\.>$' "$work/strace.out" || true)
check "strace attached to every thread ($waits interrupted waits)" \
  [ "$waits" -ge "$(echo "$before" | wc -l)" ]
[ "$waits" -gt 0 ] || sed 's/^/   /' "$work/strace.err"
check "strace for 10 s sees no system call but those interrupted waits" [ -z "$calls" ]
[ -z "$calls" ] || printf '%s\n' "$calls" | head -20 | sed 's/^/   /'
reports=$(site_field reports)
check "both idle windows fell between the first and the second report (reports: $reports)" \
  [ "$reports" = 1 ]

# The interval changed in the settings file: the next report, a minute after the first,
# already carries it, without a restart.
sed -i 's/^interval=1$/interval=2/' "$conf"
interval_is_2() { [ "$(site_field interval)" = 2 ]; }
if until_true 90 interval_is_2; then
  ok "the next report carried the new interval: $(site_json)"
else
  fail "the board never saw interval 2: $(site_json)"
fi
reports=$(site_field reports)
check "two reports ($reports), one READY=1" \
  bash -c '[ "$1" = 2 ] && [ "$(grep -c " READY=1$" "$2")" = 1 ]' _ "$reports" "$notify_log"

# SIGTERM: the program says STOPPING=1 and ends with status 0 within a second.
main_pid=$reporter_pid
stop_sent=$(date +%s.%N)
kill -TERM "$reporter_pid"
reporter_status=0
until_true 10 ended || true
stop_took=$(awk -v from="$stop_sent" -v to="$(date +%s.%N)" 'BEGIN {printf "%.2f", to - from}')
wait "$reporter_pid" || reporter_status=$?
reporter_pid=
check "SIGTERM ended it with status 0 in $stop_took s (at most $scale)" \
  bash -c '[ "$1" = 0 ] && awk -v took="$2" -v limit="$3" "BEGIN {exit !(took <= limit)}"' _ "$reporter_status" "$stop_took" "$scale"
check "it said STOPPING=1 from the main process" \
  bash -c 'awk "/ STOPPING=1\$/ {print \$2, \$3}" "$1" | grep -qx "$2 $3"' _ "$notify_log" "$main_pid" "$uid"
is_late() { [ "$(site_field state)" = late ]; }
if until_true 90 is_late; then
  ok "the board turned the site late: $(site_json)"
else
  fail "the site did not turn late: $(site_json)"
fi
echo "   the reporter's messages:"
sed 's/^/     /' "$reporter_log"
kill "$board_pid" 2>/dev/null || true
wait "$board_pid" 2>/dev/null || true
board_pid=
kill "$notify_pid" 2>/dev/null || true
wait "$notify_pid" 2>/dev/null || true
notify_pid=

# --- 4. reinstall, remove, purge -----------------------------------------------------------
settings=$(cat "$conf")
dpkg -i "${deb[amd64]}" >/dev/null
check "a reinstallation keeps the operator's settings" [ "$(cat "$conf")" = "$settings" ]
# An upgrade to a later version whose settings template changed: the same package repacked
# with a later version and one more comment line in the template. dpkg keeps the operator's
# file and puts the new template beside it (as --force-confold answers its question).
dpkg-deb -R "${deb[amd64]}" "$work/upgrade"
sed -i "s/^Version: .*/Version: $version+upgrade-check/" "$work/upgrade/DEBIAN/control"
echo "# A later version's template." >> "$work/upgrade/etc/venkoip/report.conf"
(cd "$work/upgrade" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z |
  xargs -0 md5sum > DEBIAN/md5sums)
dpkg-deb --root-owner-group --build "$work/upgrade" "$work/upgrade.deb" >/dev/null
dpkg -i --force-confold "$work/upgrade.deb" >/dev/null
check "an upgrade ($(dpkg-query -W -f='${Version}' venkoip-report)) keeps the operator's settings, the new template beside them" \
  bash -c '[ "$(cat "$1")" = "$2" ] && grep -q "later version" "$1.dpkg-dist"' _ "$conf" "$settings"
dpkg --remove venkoip-report >/dev/null
check "removal takes the program and keeps the operator's settings" \
  bash -c '[ ! -e /usr/sbin/venkoip-report ] && [ "$(cat "$1")" = "$2" ]' _ "$conf" "$settings"
dpkg --purge venkoip-report >/dev/null
check "the package is gone" bash -c '! dpkg-query -W venkoip-report >/dev/null 2>&1'
# man-db keeps the page that systemd-analyze verify formatted in its cache; that copy is
# man-db's, made by this test: remove it.
rm -f /var/cache/man/cat8/venkoip-report.8.gz
left=$(find /etc /lib /usr /var -name '*venkoip-report*' -o -path /etc/venkoip 2>/dev/null || true)
check "the purge removed the settings and left nothing${left:+: $left}" \
  bash -c '[ ! -e "$1" ] && [ -z "$2" ]' _ "$conf" "$left"

echo "reporter packages: $failures failure(s), $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
