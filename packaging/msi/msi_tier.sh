#!/usr/bin/env bash
# The Windows Installer package's tier of scripts/test:
#
#   packaging/msi/msi_tier.sh WINDOWS_TREE NATIVE_TREE WORK_DIR [SIGNED_DIR]
#
# Builds two packages from venkoip-ip.wxs: the project's version around WINDOWS_TREE's
# ip.exe, and the next patch version around an ip.exe built with that version (a Windows
# tree of its own, WORK_DIR/upgrade-build), then runs NATIVE_TREE's msi_tests, which
# installs, repairs, upgrades, downgrades and removes them under Wine's msiexec in a prefix
# and session of their own (WORK_DIR/prefix; the harness ends its session). Run it inside
# the test command's private network namespace: the service reports to 127.0.0.1:80.
#
# With SIGNED_DIR, the folder that packaging/signing/signing_tier.sh left, the packages are
# Authenticode-signed as a release's are: the project's version is that tier's signed
# release (its package and the signed ip.exe in it), and the next version's ip.exe and
# package are signed with the same throwaway certificate by scripts/sign-authenticode.
#
# The tier also fails when README.md gives administrators another product code than the
# package's (packaging/msi/readme-product-code).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[ $# -eq 3 ] || [ $# -eq 4 ] || { echo "usage: msi_tier.sh WINDOWS_TREE NATIVE_TREE WORK_DIR [SIGNED_DIR]" >&2; exit 2; }
windows=$(realpath "$1") native=$(realpath "$2")
mkdir -p "$3"
work=$(realpath "$3")
signed=
[ $# -eq 3 ] || signed=$(realpath "$4")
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

status=0
packaging/msi/readme-product-code --check "$version" || status=1

packages="$work/packages"
rm -rf "$packages"
mkdir -p "$packages"
if [ -z "$signed" ]; then
  program="$windows/service/src/ip.exe"
  packaging/msi/build-msi "$version" "$program" "$packages/venkoip-ip-$version.msi"
  upgrade_program="$work/upgrade-build/service/src/ip.exe"
  packaging/msi/build-msi "$next" "$upgrade_program" "$packages/venkoip-ip-$next.msi"
else
  program="$signed/ip.exe"
  cp "$signed/release/venkoip-ip-$version.msi" "$packages/"
  upgrade_program="$packages/ip-$next.exe"
  cp "$work/upgrade-build/service/src/ip.exe" "$upgrade_program"
  export VENKOIP_SIGN_PKCS12="$signed/cert/signer.p12" VENKOIP_SIGN_PASSWORD_FILE="$signed/cert/password"
  scripts/sign-authenticode "$upgrade_program"
  packaging/msi/build-msi "$next" "$upgrade_program" "$packages/venkoip-ip-$next.msi"
  scripts/sign-authenticode "$packages/venkoip-ip-$next.msi"
  for file in "$program" "$packages/venkoip-ip-$version.msi" "$upgrade_program" "$packages/venkoip-ip-$next.msi"; do
    osslsigncode verify -CAfile "$signed/cert/ca.pem" -in "$file" >"$file.verify" 2>&1 ||
      { cat "$file.verify"; echo "FAIL: $file is not signed"; status=1; }
  done
fi

VENKOIP_MSI="$packages/venkoip-ip-$version.msi" \
VENKOIP_MSI_UPGRADE="$packages/venkoip-ip-$next.msi" \
VENKOIP_IP_EXE="$program" \
VENKOIP_UPGRADE_IP_EXE="$upgrade_program" \
VENKOIP_CONTROLLER_EXE="$windows/service/tests/controller.exe" \
VENKOIP_MSI_DIR="$work" \
  "$native/service/tests/msi_tests" || status=1
exit "$status"
