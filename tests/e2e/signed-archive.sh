#!/usr/bin/env bash
# Makes, below the directory DIR given, an apt archive whose key only the
# build host has: DIR/repo, a flat repository of one package,
# morvelle-test-signed, whose Release is signed (InRelease) with a key made
# for it; DIR/keyring.gpg and DIR/key.asc, the key's public half, binary and
# armoured. The key's secret half stays in DIR/gnupg, and the gpg-agent the
# signing started is ended before the script ends.
set -euo pipefail
export LC_ALL=C

readonly dir="$1"
readonly gnupg="$dir/gnupg"
readonly repo="$dir/repo"
readonly stage="$dir/stage/morvelle-test-signed"

mkdir -p "$repo" "$stage/DEBIAN" "$stage/usr/share/morvelle-test-signed"
mkdir -m 0700 "$gnupg"
trap 'gpgconf --homedir "$gnupg" --kill gpg-agent' EXIT

echo "from the signed archive" >"$stage/usr/share/morvelle-test-signed/origin"
cat >"$stage/DEBIAN/control" <<CONTROL
Package: morvelle-test-signed
Version: 1.0
Architecture: all
Maintainer: morvelle tests <root@localhost>
Section: misc
Priority: optional
Description: comes from an archive signed with a key of the build host's
 Test package for the morvelle whole-program tests.
CONTROL
readonly deb="$repo/morvelle-test-signed_1.0_all.deb"
dpkg-deb --root-owner-group -Zgzip --build "$stage" "$deb" >/dev/null
{
  dpkg-deb -f "$deb"
  echo "Filename: ./$(basename "$deb")"
  echo "Size: $(stat -c %s "$deb")"
  echo "SHA256: $(sha256sum <"$deb" | cut -d' ' -f1)"
  echo
} >"$repo/Packages"
cat >"$repo/Release" <<RELEASE
Origin: morvelle-test-signed
Suite: morvelle-test-signed
Codename: morvelle-test-signed
Date: Sat, 01 Jan 2000 00:00:00 UTC
SHA256:
 $(sha256sum <"$repo/Packages" | cut -d' ' -f1) $(stat -c %s "$repo/Packages") Packages
RELEASE

gpg_batch=(gpg --homedir "$gnupg" --batch --quiet --pinentry-mode loopback --passphrase '')
"${gpg_batch[@]}" --quick-gen-key 'morvelle e2e archive <archive@localhost>' ed25519 sign never \
  2>/dev/null
"${gpg_batch[@]}" --export >"$dir/keyring.gpg"
"${gpg_batch[@]}" --export --armor >"$dir/key.asc"
"${gpg_batch[@]}" --clearsign -o "$repo/InRelease" "$repo/Release"
