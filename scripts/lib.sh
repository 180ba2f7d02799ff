# Shared by scripts/test and scripts/demo: installs what the project needs and sets up
# the Wine environment. Source it; it defines functions only.

VENKOIP_PACKAGES=(
  cmake ninja-build g++ googletest
  g++-mingw-w64-x86-64-posix wine wine64
  iproute2 util-linux procps
  nginx-light                           # the real peer of the client's peer tests
  xvfb xdotool imagemagick x11-utils    # a screen for the dialogs, and tools to read and shoot it
  libsqlite3-dev libcpp-httplib-dev nlohmann-json3-dev pkgconf   # the report board's libraries
  libpq-dev postgresql                  # the board's PostgreSQL store engine, and the server its tests start
  libyaml-cpp-dev libssl-dev libcrypt-dev openssl   # the board listener's access: web config, TLS, bcrypt; test certificates
  libldns-dev knot knot-dnsutils        # the board's DNS updates, and the authoritative server its tests start
  wrk                                   # the board's benchmark load generator
  haproxy                               # the balancer in front of two boards, in the board's service tests
  clang libclang-rt-14-dev              # libFuzzer and its sanitizers, for scripts/fuzz
  chromium nodejs                       # the board's page in a headless browser, driven from Node
  zip unzip dpkg-dev curl               # the release zip, the board's Debian package and its test
  msitools wixl uuid-runtime            # the release's Windows Installer package (wixl, msibuild, uuidgen)
  osslsigncode                          # Authenticode signatures of ip.exe and the package (release, test)
  systemd man-db groff-base             # checking the package's unit and man page offline
  apache2-utils                         # htpasswd, in the README's steps that the package's test runs
  python3-seccomp                       # reading the unit's seccomp filters in the package's test
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf   # venkoip-report for arm64 and armhf
  qemu-user lintian strace              # the reporter's packages: the arm builds run, the debs checked, idle traced
)

# What building the board's Debian package needs, and nothing more (scripts/package-board on
# an operator's machine): the compiler and CMake, the board's libraries, GoogleTest's sources
# (the tree's configuration asks for them) and dpkg's tools.
VENKOIP_BOARD_BUILD_PACKAGES=(
  cmake ninja-build g++ googletest pkgconf dpkg-dev
  libsqlite3-dev libcpp-httplib-dev nlohmann-json3-dev libpq-dev libyaml-cpp-dev libssl-dev
  libcrypt-dev libldns-dev
)

# Installs the Debian packages named in VENKOIP_PACKAGES (and any given as arguments)
# that are not installed yet.
venkoip_install_packages() {
  venkoip_install_only "${VENKOIP_PACKAGES[@]}" "$@"
}

# Installs those of the Debian packages given as arguments that are not installed yet.
venkoip_install_only() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  # With the recommended packages: Wine draws its dialogs with libraries and fonts that
  # its packages only recommend.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

# The system user that runs the tests' PostgreSQL clusters: the server refuses to run as
# root. Creates it when missing (as root only; a user who is not root runs the cluster as
# themselves). Safe to call again, also from two scripts at once.
VENKOIP_PG_TEST_USER=venkoip-pgtest
venkoip_pg_test_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  id -u "$VENKOIP_PG_TEST_USER" >/dev/null 2>&1 && return 0
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    --user-group "$VENKOIP_PG_TEST_USER" 2>/dev/null || id -u "$VENKOIP_PG_TEST_USER" >/dev/null
}

# Exports the variables every Wine command of the project runs with.
venkoip_wine_env() {
  export WINEPREFIX="$1"
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEDEBUG="${WINEDEBUG:--all}"
  export WINEARCH=win64
}

# Starts a persistent Wine session for WINEPREFIX, creating the prefix if needed. The
# session's first command starts services.exe, which keeps that command's stdout and
# stderr open until the session ends: it must never be a pipe that someone waits on.
venkoip_wine_start() {
  local log="${1:-/dev/null}"
  mkdir -p "$WINEPREFIX"
  wineserver -p
  timeout 300 wineboot >"$log" 2>&1
}

venkoip_wine_stop() {
  timeout 30 wineserver -k 2>/dev/null || true
}
