#!/usr/bin/env bash
# Runs venkoip-board.service where no systemd runs, as systemd would run it: the command line
# built from the unit's ExecStart and its EnvironmentFile, the Environment= and
# LoadCredential= lines of its drop-ins (/etc/systemd/system/venkoip-board.service.d/*.conf),
# as a user of the dynamic range with its state directory where systemd puts it, in a mount
# namespace of its own with the root file system read-only, private /tmp and /var/tmp, no
# home directories, a /dev of the harmless devices, a /proc of its own processes only, the
# credentials in /run/credentials/venkoip-board.service (the service user's, mode 0400, in a
# folder closed to others), umask 0077, no new privileges, CAP_NET_BIND_SERVICE as its only
# capability and the unit's seccomp filters (unit_seccomp.py).
#
#   unit_host.sh prepare|start|stop|restart|status|log
#
# State (the user id, the pid, the log) is kept in VENKOIP_UNIT_STATE, a folder the caller
# made. start returns once the board says it listens (0) or has exited (1). Root only.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state=${VENKOIP_UNIT_STATE:?VENKOIP_UNIT_STATE names the folder of the unit host\'s state}
scale=${VENKOIP_TEST_TIME_SCALE:-1}
unit=/lib/systemd/system/venkoip-board.service
dropins=/etc/systemd/system/venkoip-board.service.d
credentials=/run/credentials/venkoip-board.service

running() { [ -s "$state/pid" ] && [ ! -e "$state/status" ]; }

# The user id: one of systemd's dynamic range that no account or file uses, kept across
# restarts as systemd keeps the state directory's owner.
user_id() {
  if [ ! -s "$state/uid" ]; then
    local uid=61184
    while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null ||
          [ -n "$(find /var/lib/private -maxdepth 1 -uid "$uid" -print -quit 2>/dev/null)" ]; do
      uid=$((uid + 1))
    done
    echo "$uid" > "$state/uid"
  fi
  cat "$state/uid"
}

# StateDirectory= with DynamicUser=: /var/lib/private (closed to other users) holds the
# folder, the service user's, and /var/lib/venkoip-board links to it. Prints the user id.
prepare() {
  local uid
  uid=$(user_id)
  install -d -m 0700 /var/lib/private
  [ -d /var/lib/private/venkoip-board ] ||
    install -d -m 0750 -o "$uid" -g "$uid" /var/lib/private/venkoip-board
  chown "$uid:$uid" /var/lib/private/venkoip-board
  ln -sfn private/venkoip-board /var/lib/venkoip-board
  echo "$uid"
}

start() {
  running && return 0
  local uid conf line name word
  uid=$(prepare)

  conf=$(sed -n 's/^EnvironmentFile=//p' "$unit")
  # The EnvironmentFile as systemd reads plain NAME=value lines, then the drop-ins'
  # Environment= (%d is the credentials' folder) and LoadCredential= lines.
  declare -A setting
  while IFS= read -r line; do
    case "$line" in ''|'#'*) continue ;; esac
    setting[${line%%=*}]=${line#*=}
  done < "$conf"
  local loaded=()
  for dropin in "$dropins"/*.conf; do
    [ -f "$dropin" ] || continue
    while IFS= read -r line; do
      case "$line" in
        Environment=*)
          line=${line#Environment=}
          line=${line//%d/$credentials}
          setting[${line%%=*}]=${line#*=} ;;
        LoadCredential=*) loaded+=("${line#LoadCredential=}") ;;
        '['*|''|'#'*) ;;
        *) echo "unit_host: $dropin: $line is not reproduced here" >&2; return 1 ;;
      esac
    done < "$dropin"
  done

  # ExecStart as systemd expands it: ${NAME} is one argument, $NAME is split at blanks.
  local args=()
  for word in $(sed -n 's/^ExecStart=//p' "$unit"); do
    if [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
      name=${BASH_REMATCH[1]}
      [ -n "${setting[$name]+set}" ] || { echo "unit_host: ExecStart uses $name, which $conf does not set" >&2; return 1; }
      args+=("${setting[$name]:-}")
    elif [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      name=${BASH_REMATCH[1]}
      [ -n "${setting[$name]+set}" ] || { echo "unit_host: ExecStart uses $name, which $conf does not set" >&2; return 1; }
      # shellcheck disable=SC2206  # split at blanks, as systemd does
      args+=(${setting[$name]:-})
    elif [[ $word == *'$'* ]]; then
      echo "unit_host: ExecStart word $word is expanded in a way this host does not reproduce" >&2
      return 1
    else
      args+=("$word")
    fi
  done
  printf '%s\n' "${args[*]}" > "$state/command"

  local environment=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/
                     USER=venkoip-board LOGNAME=venkoip-board STATE_DIRECTORY=/var/lib/venkoip-board)
  [ ${#loaded[@]} -eq 0 ] || environment+=("CREDENTIALS_DIRECTORY=$credentials")
  for name in "${!setting[@]}"; do environment+=("$name=${setting[$name]}"); done

  local work
  work=$(mktemp -d)
  mkdir "$work/private-view" "$work/dev-view"
  # systemd keeps /run/credentials; where none ran, the folder is made here (and left, empty).
  install -d -m 0755 /run/credentials
  local sandbox='
  set -e
  view=$1; dev=$2; uid=$3; unit=$4; credentials=$5; count=$6; shift 6
  mount -t tmpfs -o mode=0755 tmpfs "$view"
  mkdir "$view/venkoip-board"
  mount --bind /var/lib/private/venkoip-board "$view/venkoip-board"
  mount --move "$view" /var/lib/private
  mount -t tmpfs -o mode=0755,nosuid,nodev,noexec tmpfs /run/credentials   # LoadCredential
  install -d -m 0500 -o "$uid" -g "$uid" "$credentials"
  for _ in $(seq "$count"); do
    install -m 0400 -o "$uid" -g "$uid" "${1#*:}" "$credentials/${1%%:*}"
    shift
  done
  mount -o remount,ro /run/credentials
  mount -t tmpfs -o mode=0755,nosuid,noexec tmpfs "$dev"     # PrivateDevices
  for node in null zero full random urandom; do
    touch "$dev/$node"
    mount --bind "/dev/$node" "$dev/$node"
  done
  mkdir -m 1777 "$dev/shm"
  mount --move "$dev" /dev
  mount -t proc -o nosuid,nodev,noexec,hidepid=invisible,subset=pid proc /proc  # ProtectProc, ProcSubset
  mount -o remount,bind,ro /                       # ProtectSystem=strict (the root file system)
  mount -t tmpfs -o mode=1777 tmpfs /tmp           # PrivateTmp
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp
  for home in /home /root /run/user; do            # ProtectHome
    [ ! -d "$home" ] || mount -t tmpfs -o ro,mode=0 tmpfs "$home"
  done
  umask 0077                                       # UMask
  exec setpriv --reuid="$uid" --regid="$uid" --clear-groups --no-new-privs \
    --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
    --bounding-set=-all,+net_bind_service /usr/bin/python3 -c "$unit_seccomp" "$unit" "$@"'
  # The log goes on across restarts, as the journal does; this start's lines follow these.
  touch "$state/log"
  local before
  before=$(wc -l < "$state/log")
  rm -f "$state/status" "$state/pid"
  # The board's process is unshare's, which becomes the sandbox's shell, setpriv, the filter
  # and at last the board: its pid is the board's. A watcher keeps its exit status, as
  # systemd does, for stop. unit_seccomp.py goes as text: the checkout may be under /tmp,
  # which PrivateTmp hides.
  (
    cd /
    unshare --mount --propagation private \
      env unit_seccomp="$(cat "$here/unit_seccomp.py")" bash -c "$sandbox" sandbox \
      "$work/private-view" "$work/dev-view" "$uid" "$unit" "$credentials" \
      "${#loaded[@]}" "${loaded[@]}" env -i "${environment[@]}" "${args[@]}" &
    echo $! > "$state/pid"
    status=0
    wait $! || status=$?
    rm -rf "$work"
    echo "$status" > "$state/status"
  ) </dev/null >>"$state/log" 2>&1 &
  local deadline=$((SECONDS + 30 * scale))
  until [ -s "$state/pid" ] || [ $SECONDS -ge $deadline ]; do sleep 0.05; done
  until tail -n +$((before + 1)) "$state/log" | grep -q 'venkoip-board: reports on'; do
    if [ -e "$state/status" ] || [ $SECONDS -ge $deadline ]; then
      tail -n +$((before + 1)) "$state/log" >&2
      echo "unit_host: the board did not start" >&2
      return 1
    fi
    sleep 0.1
  done
}

# SIGTERM, as systemd stops it; its exit status is stop's (0 for a clean stop), and a board
# still there after 30 s is killed, as systemd's TimeoutStopSec would.
stop() {
  running || return 0
  local pid deadline=$((SECONDS + 30 * scale))
  pid=$(cat "$state/pid")
  kill -TERM "$pid" 2>/dev/null || true
  until [ -s "$state/status" ]; do
    if [ $SECONDS -ge $deadline ]; then
      kill -KILL "$pid" 2>/dev/null || true
      deadline=$((SECONDS + 30 * scale))
    fi
    sleep 0.1
  done
  return "$(cat "$state/status")"
}

case "${1:-}" in
  prepare) prepare ;;
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  status)
    if running; then
      echo "venkoip-board.service: active (running), pid $(cat "$state/pid")"
    else
      echo "venkoip-board.service: inactive"
      exit 3
    fi ;;
  log) cat "$state/log" ;;
  *) echo "usage: unit_host.sh start|stop|restart|status|log" >&2; exit 2 ;;
esac
