#!/usr/bin/env bash
# Builds the Debian package of morvelle from this source tree (unsigned,
# binary only) and moves what the build made into build/deb/: the package,
# its debug symbols, the .buildinfo and the .changes file. dpkg-buildpackage
# itself writes them into the directory above the source tree, which belongs
# to whoever made the checkout. Needs the packages of
# `scripts/install-deps.sh package`; root is not needed.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly out=build/deb
version="$(dpkg-parsechangelog -S Version)"
arch="$(dpkg-architecture -q DEB_HOST_ARCH)"
readonly changes="morvelle_${version}_${arch}.changes"

# --post-clean leaves the source tree as it was (no obj-*/, no debian/morvelle/).
dpkg-buildpackage -us -uc -b --post-clean

# The .changes file names every other file the build made beside it.
mapfile -t made < <(awk '/^Files:/ { listed = 1; next } listed && /^ / { print $NF; next } { listed = 0 }' "../$changes")
rm -rf "$out"
mkdir -p "$out"
for file in "${made[@]}" "$changes"; do
  mv "../$file" "$out/"
done
echo "build-deb: $out/morvelle_${version}_${arch}.deb"
