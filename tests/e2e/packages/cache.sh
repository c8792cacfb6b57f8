# A test package for the package cache. Sourced by make-fixture.sh with
# $stage, write_control and write_script at hand; each package is staged in
# "$stage/<name>".
# shellcheck shell=bash

# Its postinst tries to change the package cache the install run reads:
# plant a file in, and remove the archives and lists from, both of its
# directories. It records one line per try in
# /var/lib/morvelle-test-cache/results, the try's name and "refused",
# "allowed" or "missing" (nothing there to remove), and never fails on a try.
dir="$stage/morvelle-test-cache"
write_control "$dir" morvelle-test-cache "tries to change the package cache in its postinst"
mkdir -p "$dir/usr/share/doc/morvelle-test-cache"
echo "records what its postinst was refused" >"$dir/usr/share/doc/morvelle-test-cache/README"
write_script "$dir/DEBIAN/postinst" <<'EOF2'
#!/bin/sh
[ "$1" = configure ] || exit 0
out=/var/lib/morvelle-test-cache
mkdir -p "$out"
: >"$out/results"
try() {
  name=$1
  shift
  "$@" 2>/dev/null
  case $? in
    0) outcome=allowed ;;
    3) outcome=missing ;;
    *) outcome=refused ;;
  esac
  echo "$name $outcome" >>"$out/results"
}
remove_all() {
  found=no
  for f in "$1"/*; do
    [ -f "$f" ] || continue
    found=yes
    rm -f "$f" || return 1
  done
  [ "$found" = yes ] || return 3
}
try plant-archive sh -c 'echo planted >/var/cache/apt/archives/planted.deb'
try remove-archives remove_all /var/cache/apt/archives
try plant-list sh -c 'echo planted >/var/lib/apt/lists/planted_Packages'
try remove-lists remove_all /var/lib/apt/lists
exit 0
EOF2

# Its version has an epoch. apt names its cached archive
# morvelle-test-epoch_1%3a1.0_all.deb: the ':' escaped.
dir="$stage/morvelle-test-epoch"
write_control "$dir" morvelle-test-epoch "has an epoch in its version"
sed -i 's/^Version: 1\.0$/Version: 1:1.0/' "$dir/DEBIAN/control"
mkdir -p "$dir/usr/share/morvelle-test-epoch"
echo "version 1:1.0" >"$dir/usr/share/morvelle-test-epoch/version.txt"
