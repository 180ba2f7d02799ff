#!/usr/bin/env bash
# The dialogs on a real screen: runs ip.exe's four installation dialogs and the fatal message
# box under Xvfb in a Wine session of their own, reads each box back through the window
# (caption, text, buttons, position), keeps a screenshot of it and closes it with a key press.
#   service/tests/install/dialog_tier.sh WINDOWS_BUILD_DIR ARTIFACT_DIR
# Needs Xvfb, xdotool and ImageMagick's import. Everything it starts is stopped on the way out.
set -uo pipefail
build=$(cd "$1" && pwd)
artifacts=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
source "$root/scripts/lib.sh"

ip="$build/service/src/ip.exe"
probe="$build/service/tests/install_probe.exe"
reader="$build/service/tests/dialog_reader.exe"
for f in "$ip" "$probe" "$reader"; do
  [ -f "$f" ] || { echo "dialog tier: $f is not built"; exit 1; }
done
scale=${VENKOIP_TEST_TIME_SCALE:-1}
wait_s=$((30 * scale))

mkdir -p "$artifacts"
rm -f "$artifacts"/*.png
logs="$artifacts/logs"
mkdir -p "$logs"

xvfb_pid=
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  venkoip_wine_stop
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT

# A display number that nobody uses.
for n in $(seq 90 140); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=":$n"; break; }
done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq $((wait_s * 10))); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done
export DISPLAY=$display

# A new prefix each time, so no service is left from an earlier run; DISPLAY is set on the
# session's first command, which fixes it for everything the session starts.
venkoip_wine_env "$root/build/wine-dialogs"
rm -rf "$WINEPREFIX"
venkoip_wine_start "$logs/session.log" || { echo "dialog tier: wineboot failed"; exit 1; }

failures=0
fail() {
  echo "FAIL $1: $2"
  failures=$((failures + 1))
}

# check_dialog NAME CAPTION TEXT_REGEX PROGRAM ARGS...
# TEXT_REGEX is matched against the whole text as dialog_reader prints it: a carriage return
# as the two characters \r, a line feed as \n.
check_dialog() {
  local name=$1 caption=$2 pattern=$3
  shift 3
  wine "$@" >"$logs/$name.out" 2>"$logs/$name.err" &
  program_pid=$!
  local window
  window=$(timeout "$wait_s" xdotool search --sync --onlyvisible --name "^$caption\$" | head -n 1)
  if [ -z "$window" ]; then
    fail "$name" "no window \"$caption\" appeared"
    kill "$program_pid" 2>/dev/null
    wait "$program_pid" 2>/dev/null
    program_pid=
    return
  fi
  local seen text buttons
  seen=$(timeout "$wait_s" wine "$reader" "$caption" $((wait_s * 1000)) 2>>"$logs/$name.err")
  text=$(sed -n 's/^text=//p' <<<"$seen")
  buttons=$(sed -n 's/^buttons=//p' <<<"$seen")
  [[ "$text" =~ ^$pattern$ ]] || fail "$name" "text is \"$text\""
  [ "$buttons" = "OK default" ] || fail "$name" "buttons are \"$buttons\""
  # Centred on the 1024x768 screen (the frame may differ by a few pixels).
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local dx=$((X + WIDTH / 2 - 512)) dy=$((Y + HEIGHT / 2 - 384))
  if [ "${dx#-}" -gt 16 ] || [ "${dy#-}" -gt 16 ]; then
    fail "$name" "not centred: ${WIDTH}x${HEIGHT} at $X,$Y"
  fi
  import -window root "$artifacts/$name.png"
  xdotool key --window "$window" Return
  local code=
  for _ in $(seq $((wait_s * 10))); do
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$program_pid" 2>/dev/null; then
    fail "$name" "the program did not end after the key press"
    kill "$program_pid" 2>/dev/null
  fi
  wait "$program_pid"
  code=$?
  program_pid=
  [ "$code" = 0 ] || fail "$name" "exit code $code"
  [ -z "$(xdotool search --onlyvisible --name "^$caption\$" 2>/dev/null)" ] ||
    fail "$name" "the box is still on the screen"
  echo "dialog $name: \"$caption\" \"$text\" [$buttons] ${WIDTH}x${HEIGHT} at $X,$Y"
}

check_dialog installed Information 'Service installed successfully' "$ip" /INSTALL
check_dialog install-failed Error \
  'Service "VenkoIP" failed to install with error: "System Error\.  Code: 1073\.\\r\\n[^"]*[^ .]"' \
  "$ip" /INSTALL /SILENT
check_dialog uninstalled Information 'Service uninstalled successfully' "$ip" -uninstall
check_dialog uninstall-failed Error \
  'Service "VenkoIP" failed to uninstall with error: "System Error\.  Code: 1060\.\\r\\n[^"]*[^ .]"' \
  "$ip" /UNINSTALL
# ip.exe cannot be made to fail opening the service control manager under Wine, so the probe
# (the same installation and fatal-box code on the Win32 platform) is refused instead.
check_dialog fatal 'Application Error' \
  'Exception EOSError in module install_probe\.exe at [0-9A-F]{8}\.\\r\\nSystem Error\.  Code: 5\.\\r\\n[^.]*[^ .]\.\\r\\n' \
  "$probe" --deny-manager /INSTALL

if [ "$failures" -ne 0 ]; then
  echo "dialog tier: $failures failure(s); screenshots and logs in $artifacts"
  exit 1
fi
echo "dialog tier: 5 passed, 0 failed; screenshots in $artifacts"
