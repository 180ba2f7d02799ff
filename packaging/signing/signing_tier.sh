#!/usr/bin/env bash
# The Authenticode tier of scripts/test:
#
#   packaging/signing/signing_tier.sh WINDOWS_TREE WORK_DIR
#
# Makes a throwaway certificate authority and a code-signing certificate under it (openssl,
# in WORK_DIR/cert), has scripts/release build a trial release of WINDOWS_TREE's ip.exe
# signed with it (WORK_DIR/release), and checks from outside, with osslsigncode verify
# against that authority, that ip.exe and the package carry valid signatures, that the
# ip.exe inside the package is the signed one, and that changing one signed byte of either
# is caught. Leaves for the tiers after it, which run the signed files under Wine:
#   WORK_DIR/ip.exe                         the signed ip.exe (from the release's zip)
#   WORK_DIR/release/venkoip-ip-VERSION.msi the signed package
#   WORK_DIR/cert/signer.p12, WORK_DIR/cert/password   the certificate, to sign more
# A release without a certificate is checked too: built unsigned, and said so; and a
# timestamp server that cannot be reached fails the signing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[ $# -eq 2 ] || { echo "usage: signing_tier.sh WINDOWS_TREE WORK_DIR" >&2; exit 2; }
windows=$(realpath "$1")
mkdir -p "$2"
work=$(realpath "$2")
cd "$root"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$windows/CMakeCache.txt")
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The throwaway authority and the signer it certifies for code signing only; the key's
# password is random and stays in a file.
cert="$work/cert"
rm -rf "$cert"
mkdir -p "$cert"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=VenkoIP throwaway test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$cert/ca.key" -out "$cert/ca.pem" 2>"$cert/openssl.log"
openssl req -newkey rsa:2048 -nodes -subj "/CN=VenkoIP throwaway test signer" \
  -keyout "$cert/signer.key" -out "$cert/signer.csr" 2>>"$cert/openssl.log"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$cert/signer.ext"
openssl x509 -req -days 2 -in "$cert/signer.csr" -CA "$cert/ca.pem" -CAkey "$cert/ca.key" -CAcreateserial \
  -extfile "$cert/signer.ext" -out "$cert/signer.pem" 2>>"$cert/openssl.log"
(umask 077 && openssl rand -hex 16 >"$cert/password")
openssl pkcs12 -export -inkey "$cert/signer.key" -in "$cert/signer.pem" -certfile "$cert/ca.pem" \
  -passout "file:$cert/password" -out "$cert/signer.p12"
# A second authority that signed nothing: a verification against it must fail, so a
# passing verification is the throwaway authority's, not the machine's store's.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=VenkoIP unrelated CA" \
  -addext "basicConstraints=critical,CA:TRUE" -keyout "$cert/other.key" -out "$cert/other.pem" 2>>"$cert/openssl.log"

# verify FILE CA: osslsigncode's verdict, its output in FILE.verify
verify() { osslsigncode verify -CAfile "$2" -in "$1" >"$1.verify" 2>&1; }
verified_ok() {  # the verdict and the text agree: one valid signature
  verify "$1" "$cert/ca.pem" && grep -q '^Signature verification: ok' "$1.verify" &&
    grep -q 'Number of verified signatures: 1' "$1.verify"
}

echo "== release signed with the throwaway certificate"
release="$work/release"
rm -rf "$release"
VENKOIP_SIGN_PKCS12="$cert/signer.p12" VENKOIP_SIGN_PASSWORD_FILE="$cert/password" \
  scripts/release --build-dir "$windows" --out "$release" >"$work/release.log" 2>&1 ||
  { cat "$work/release.log"; fail "scripts/release with a certificate"; exit 1; }
msi="$release/venkoip-ip-$version.msi"
unzip -p "$release/venkoip-ip-$version.zip" ip.exe >"$work/ip.exe"
if grep -q 'not Authenticode-signed' "$work/release.log"; then fail "a release with a certificate says it is unsigned"; fi

for file in "$work/ip.exe" "$msi"; do
  if verified_ok "$file"; then echo "ok: $(basename "$file") verifies against the throwaway authority"
  else cat "$file.verify"; fail "$(basename "$file") does not verify"; fi
  if verify "$file" "$cert/other.pem"; then fail "$(basename "$file") verifies against an authority that signed nothing"
  else echo "ok: $(basename "$file") does not verify against another authority"; fi
done

# The package holds the signed ip.exe, the same bytes as the zip's.
mkdir -p "$work/extracted"
(cd "$work/extracted" && msiextract "$msi" >/dev/null)
inside=$(find "$work/extracted" -name ip.exe | head -n 1)
if [ -n "$inside" ] && cmp -s "$inside" "$work/ip.exe"; then echo "ok: the package's ip.exe is the zip's signed one"
else fail "the package's ip.exe is not the zip's signed one"; fi
if ! cmp -s "$work/ip.exe" "$windows/service/src/ip.exe"; then echo "ok: the signed ip.exe differs from the build's"
else fail "the zip's ip.exe is the unsigned build"; fi

# One byte changed inside the signed content, not in the signature: a text of the
# program's read-only data, a text of the package's string table (stored as plain bytes
# in its _StringData stream). verify must fail, and say the digest does not match.
tamper() {  # tamper FILE TEXT COPY: COPY is FILE with TEXT's first byte changed
  local offset
  offset=$(grep -obaF -- "$2" "$1" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || { fail "no '$2' in $1"; return 1; }
  cp "$1" "$3"
  printf 'X' | dd of="$3" bs=1 seek="$offset" conv=notrunc status=none
  cmp -s "$1" "$3" && { fail "$3 was not changed"; return 1; }
  return 0
}
tamper "$work/ip.exe" "Venko Apps" "$work/tampered.exe" || true
tamper "$msi" "A newer version of VenkoIP" "$work/tampered.msi" || true
for file in "$work/tampered.exe" "$work/tampered.msi"; do
  [ -f "$file" ] || continue
  if verify "$file" "$cert/ca.pem"; then fail "$(basename "$file") still verifies"
  elif grep -q 'MISMATCH' "$file.verify" && grep -q '^Signature verification: failed' "$file.verify"; then
    echo "ok: $(basename "$file") is refused: the digest does not match"
  else cat "$file.verify"; fail "$(basename "$file") is refused, but not for its digest"; fi
done

echo "== release without a certificate"
if (unset VENKOIP_SIGN_PKCS12 VENKOIP_SIGN_PASSWORD_FILE VENKOIP_SIGN_TIMESTAMP_URL
    scripts/release --build-dir "$windows" --out "$work/plain") >"$work/plain.log" 2>&1; then
  unzip -p "$work/plain/venkoip-ip-$version.zip" ip.exe >"$work/plain/ip.exe"
  [ "$(grep -c 'signed' "$work/plain.log")" -eq 1 ] &&
    grep -q '^== unsigned: .*not Authenticode-signed$' "$work/plain.log" && echo "ok: it says in one line that it is unsigned" ||
    fail "the unsigned release does not say so in one line"
  for file in "$work/plain/venkoip-ip-$version.msi" "$work/plain/ip.exe"; do
    if ! verify "$file" "$cert/ca.pem" && grep -qi 'no signature' "$file.verify"; then
      echo "ok: $(basename "$file") carries no signature"
    else cat "$file.verify"; fail "$(basename "$file") of the unsigned release"; fi
  done
else
  cat "$work/plain.log"
  fail "scripts/release without a certificate"
fi

echo "== timestamp server that cannot be reached"
# Port 9 on loopback refuses at once. A signature that was asked for a timestamp and did
# not get one must fail the signing, and the file must stay as it was.
if [ -f "$work/plain/ip.exe" ]; then
  cp "$work/plain/ip.exe" "$work/timestamp.exe"
  if VENKOIP_SIGN_PKCS12="$cert/signer.p12" VENKOIP_SIGN_PASSWORD_FILE="$cert/password" \
     VENKOIP_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/ scripts/sign-authenticode "$work/timestamp.exe" \
     >"$work/timestamp.log" 2>&1; then
    fail "signing succeeded without its timestamp"
  elif grep -q 'RFC 3161 timestamping failed' "$work/timestamp.log" && cmp -s "$work/plain/ip.exe" "$work/timestamp.exe"; then
    echo "ok: the signing fails and leaves ip.exe as it was"
  else
    cat "$work/timestamp.log"; fail "the failed timestamp was not reported, or ip.exe was changed"
  fi
fi

[ "$failures" -eq 0 ]
