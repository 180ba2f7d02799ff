#!/usr/bin/env bash
# The README's operator section, run as written and in order: every block marked
# "```sh operator" there, from building the package to purging it, in one root shell (so
# the variables of one step reach the next, as in an operator's terminal). Only these stand
# in for what a test machine lacks, and are listed here:
#   - systemctl and journalctl: venkoip-board.service through unit_host.sh (the unit's own
#     command line and sandbox, its drop-ins' credentials and environment), and
#     postgresql@15-NAME through Debian's pg_ctlcluster; the package's installation starts
#     the unit and its purge stops it first, as the maintainer scripts do where systemd runs;
#   - board.example.com and db.example.com are this machine (an /etc/hosts of this mount
#     namespace only);
#   - Debian's cluster 15/main is a cluster made for this test with pg_createcluster (the
#     steps' "15/main", "15-main" and the port 5432 of db.example.com are rewritten to it),
#     and the boards' network 192.0.2.0/24 is loopback's;
#   - a site, office-1, reports once the board runs, so that the actions have a site, and a
#     receiver listens on 127.0.0.1:9000 for the web hook;
#   - alice's password is typed on standard input;
#   - the machine has no network here, so the steps' "apt-get install" of a package it has
#     already (PostgreSQL) takes it as installed (--no-upgrade) instead of fetching a newer
#     release that its package lists may know of.
# After every step it checks that no secret of the steps (alice's password, the database's
# password, the tokens, the TLS key) is in a file that anyone but root can read; at the end
# that the hooks got the operator's actions, that the board ran on PostgreSQL with password
# authentication, and that the purge left nothing of the package or of the steps.
# Root only, inside a private network namespace (package_test.sh runs it there).
#
#   packaging/board/readme_test.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
scale=${VENKOIP_TEST_TIME_SCALE:-1}

work=$(mktemp -d)
cluster=venkoip_readme
receiver_pid=
export VENKOIP_UNIT_STATE="$work/unit"
mkdir "$VENKOIP_UNIT_STATE" "$work/bin"
unit_host=$root/packaging/board/unit_host.sh
cleanup() {
  "$unit_host" stop >/dev/null 2>&1 || true
  [ -z "$receiver_pid" ] || kill "$receiver_pid" 2>/dev/null || true
  pg_dropcluster --stop 15 "$cluster" >/dev/null 2>&1 || true
  # The steps' conf.d file keeps the cluster's folder of settings, which is this test's own.
  rm -rf "/etc/postgresql/15/$cluster"
  if dpkg-query -W -f='${Status}' venkoip-board 2>/dev/null | grep -q 'ok installed'; then
    dpkg --purge venkoip-board >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- the stand-ins -------------------------------------------------------------------------
cat > "$work/bin/systemctl" <<EOF
#!/bin/bash
# systemctl where no systemd runs (readme_test.sh): the board's unit and PostgreSQL's clusters.
set -e
action=\$1
[ "\$action" = daemon-reload ] && exit 0
unit=\${2%.service}
case "\$unit" in
  venkoip-board) exec "$unit_host" "\$action" ;;
  postgresql@*) version=\${unit#postgresql@}; exec pg_ctlcluster "\${version%%-*}" "\${version#*-}" "\$action" ;;
esac
echo "systemctl stand-in: \$* is not reproduced" >&2
exit 1
EOF
cat > "$work/bin/journalctl" <<EOF
#!/bin/bash
[ "\$*" = "-u venkoip-board" ] || { echo "journalctl stand-in: \$* is not reproduced" >&2; exit 1; }
exec "$unit_host" log
EOF
chmod 0755 "$work/bin/systemctl" "$work/bin/journalctl"

# Debian's cluster for "15/main": made here, on a port of its own, with Debian's defaults
# (peer for local connections, scram-sha-256 for the network).
pg_dropcluster --stop 15 "$cluster" >/dev/null 2>&1 || true
rm -rf "/etc/postgresql/15/$cluster"
pg_createcluster 15 "$cluster" >/dev/null
port=$(sed -n 's/^port *= *\([0-9]*\).*/\1/p' "/etc/postgresql/15/$cluster/postgresql.conf")
pg_ctlcluster 15 "$cluster" start

# The web hook's receiver: appends every body it is posted.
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
  kill -0 "$receiver_pid" 2>/dev/null && [ $SECONDS -lt $deadline ] ||
    { echo "FAIL: no web hook receiver"; exit 1; }
  sleep 0.1
done

# --- the steps -----------------------------------------------------------------------------
# Each block, then a check; the installation's block is followed by the unit's start and a
# site's report, and the purge's block preceded by the unit's stop.
steps="$work/steps.sh"
{
  cat <<'EOF'
set -eo pipefail
trap 'echo "FAIL: the README step failed at: $BASH_COMMAND" >&2' ERR
# A secret of the steps in a file that others may read, or a secret file open to others.
secrets_closed() {
  local secret found=0 file
  local secrets=()
  for secret in "${PASSWORD:-}" "${DB_PASSWORD:-}" "${TOKEN:-}" "${ADMIN_TOKEN:-}"; do
    [ -z "$secret" ] || secrets+=("$secret")
  done
  if [ -f /etc/venkoip-board/board.key ]; then
    while IFS= read -r line; do
      case "$line" in -----*) ;; *) secrets+=("$line") ;; esac
    done < /etc/venkoip-board/board.key
  fi
  while IFS= read -r file; do
    for secret in "${secrets[@]}"; do
      if grep -qF -- "$secret" "$file"; then
        echo "FAIL: step $1: $file, readable by others ($(stat -c %a "$file")), holds a secret"
        found=1
      fi
    done
  done < <(find /etc/venkoip-board /etc/systemd/system/venkoip-board.service.d \
             /var/lib/private/venkoip-board "/etc/postgresql/15/$VENKOIP_CLUSTER" \
             -type f -perm /044 2>/dev/null)
  for file in /etc/venkoip-board/board.key /etc/venkoip-board/web.yml /etc/venkoip-board/pgpass; do
    if [ -e "$file" ] && [ "$(stat -c %U:%a "$file")" != root:600 ]; then
      echo "FAIL: step $1: $file is $(stat -c %U:%a "$file"), not root's alone"
      found=1
    fi
  done
  [ "$found" = 0 ] && echo "ok: step $1: no secret in a file that others can read"
}
EOF
  awk -v q="'" '
    /^```sh operator$/ { inside = 1; n++; text = ""; next }
    inside && /^```$/ {
      inside = 0
      if (text ~ /apt-get purge/) {
        print "cp /var/lib/venkoip-board/events.log \"$VENKOIP_README_WORK/hook-events.log\"   # kept for the checks"
        print "systemctl stop venkoip-board   # prerm, where systemd runs"
      }
      printf "echo \"== README step %d\"\n%s", n, text
      if (text ~ /apt-get install -y \.\/build/) {
        print "systemctl start venkoip-board   # postinst, where systemd runs"
        print "curl -sS --fail -o /dev/null " q "http://127.0.0.1/ip/auto.php?siteID=office-1&interval=60" q "   # a site reports"
      }
      print "secrets_closed " n
      next
    }
    inside { text = text $0 "\n" }
  ' README.md
} | sed -e "s|15/main|15/$cluster|g" -e "s|15-main|15-$cluster|g" \
        -e "s|^apt-get install -y \([a-z]\)|apt-get install -y --no-upgrade \1|" \
        -e "s|db\.example\.com:5432|db.example.com:$port|g" -e "s|192\.0\.2\.0/24|127.0.0.0/8|g" \
  > "$steps"
count=$(grep -c '^echo "== README step' "$steps" || true)
echo "== the README's operator section: $count steps"
[ "$count" -ge 10 ] || { echo "FAIL: the README's operator steps were not found"; exit 1; }

status=0
printf 'correct horse battery staple\n' > "$work/typed"
# shellcheck disable=SC2016  # expanded by the inner shell
unshare --mount --propagation private bash -c '
  set -e
  { cat /etc/hosts; echo "127.0.0.1 board.example.com db.example.com"; } > "$1/hosts"
  mount --bind "$1/hosts" /etc/hosts
  PATH="$1/bin:$PATH" VENKOIP_CLUSTER="$2" VENKOIP_README_WORK="$1" exec bash "$1/steps.sh"' \
  readme "$work" "$cluster" < "$work/typed" > "$work/steps.out" 2>&1 || status=$?
cat "$work/steps.out"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
[ "$status" = 0 ] || fail "the README's steps stopped (status $status)"
! grep -q '^FAIL' "$work/steps.out" || fail "a step's check failed (above)"
grep -q 'reports on .*board on 0.0.0.0:8443 (TLS, 1 user and the tokens)' "$VENKOIP_UNIT_STATE/log" &&
  ok "the board served TLS on 0.0.0.0:8443 with alice" || fail "the board never served TLS with one user"
grep -q 'forget of office-1 by ops-script: 1 site' "$VENKOIP_UNIT_STATE/log" &&
  ok "the board logged the forget with its actor" || fail "no log line of the forget with its actor"
grep -q 'reports on .*in postgresql://venkoip@db.example.com' "$VENKOIP_UNIT_STATE/log" &&
  ok "the board ran on PostgreSQL, its password from the credential" ||
  fail "the board never ran on the PostgreSQL database"
hba=$(grep -v '^#' "/etc/postgresql/15/$cluster/pg_hba.conf" 2>/dev/null | grep -c 'trust' || true)
[ "$hba" = 0 ] && ok "the cluster trusts no connection: the board used its password" ||
  fail "the cluster's pg_hba.conf trusts some connections"
for line in 'silence office-1' 'unsilence office-1' 'forget office-1'; do
  grep -q "^$line " "$work/hook-events.log" 2>/dev/null &&
    ok "the README's hook recorded \"$line\"" || fail "the README's hook did not record \"$line\""
done
# posted FIELD...: some event posted to the web hook has every one of these fields.
posted() {
  local line field
  while IFS= read -r line; do
    for field in "$@"; do [[ $line == *"$field"* ]] || continue 2; done
    return 0
  done < "$posted"
  return 1
}
posted '"event":"forget"' '"actor":"ops-script"' '"site_key":"office-1"' &&
  ok "the web hook got the forget with its actor" || fail "the web hook got no forget with its actor"
posted '"event":"silence"' '"reason":"router swap"' '"actor":"ops-script"' &&
  ok "the web hook got the silence with its reason" || fail "the web hook got no silence with its reason"
! posted '"event":"forget"' '"selection":"pattern=junk-*"' &&
  ok "the forget that took no site was no event" || fail "a forget of no site was an event"

rm -f /var/cache/man/cat1/venkoip-board.1.gz
left=$(find /etc /lib /usr /var /run/credentials -name '*venkoip-board*' 2>/dev/null || true)
[ -z "$left" ] && ok "the purge left nothing of the package or of the steps" ||
  fail "the purge left: $left"

echo "README test: $failures failure(s)"
[ "$failures" -eq 0 ]
