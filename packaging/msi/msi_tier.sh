#!/usr/bin/env bash
# The Windows Installer package's tier of scripts/test:
#
#   packaging/msi/msi_tier.sh WINDOWS_TREE NATIVE_TREE WORK_DIR
#
# Builds two packages from venkoip-ip.wxs: the project's version around WINDOWS_TREE's
# ip.exe, and the next patch version around an ip.exe built with that version (a Windows
# tree of its own, WORK_DIR/upgrade-build), then runs NATIVE_TREE's msi_tests, which
# installs, repairs, upgrades, downgrades and removes them under Wine's msiexec in a prefix
# and session of their own (WORK_DIR/prefix; the harness ends its session). Run it inside
# the test command's private network namespace: the service reports to 127.0.0.1:80.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[ $# -eq 3 ] || { echo "usage: msi_tier.sh WINDOWS_TREE NATIVE_TREE WORK_DIR" >&2; exit 2; }
windows=$(realpath "$1") native=$(realpath "$2")
mkdir -p "$3"
work=$(realpath "$3")
cd "$root"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$windows/CMakeCache.txt")
IFS=. read -r major minor patch <<<"$version"
next="$major.$minor.$((patch + 1))"

# The project's version is set once, by project() in the root CMakeLists.txt; a file that
# CMake includes at the end of that call gives this tree the next version instead.
cat >"$work/next-version.cmake" <<VERSION
set(PROJECT_VERSION "$next")
set(PROJECT_VERSION_PATCH "$((patch + 1))")
VERSION
echo "building ip.exe $next (for the upgrade package)"
cmake --preset windows -B "$work/upgrade-build" \
  -DCMAKE_PROJECT_VenkoIP_INCLUDE="$work/next-version.cmake" >/dev/null
cmake --build "$work/upgrade-build" -j 2 --target ip >/dev/null

packages="$work/packages"
rm -rf "$packages"
packaging/msi/build-msi "$version" "$windows/service/src/ip.exe" "$packages/venkoip-ip-$version.msi"
packaging/msi/build-msi "$next" "$work/upgrade-build/service/src/ip.exe" "$packages/venkoip-ip-$next.msi"

VENKOIP_MSI="$packages/venkoip-ip-$version.msi" \
VENKOIP_MSI_UPGRADE="$packages/venkoip-ip-$next.msi" \
VENKOIP_IP_EXE="$windows/service/src/ip.exe" \
VENKOIP_UPGRADE_IP_EXE="$work/upgrade-build/service/src/ip.exe" \
VENKOIP_CONTROLLER_EXE="$windows/service/tests/controller.exe" \
VENKOIP_MSI_DIR="$work" \
  "$native/service/tests/msi_tests"
