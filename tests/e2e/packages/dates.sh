# A test package for the date maintainer scripts take for "now". Sourced by
# make-fixture.sh with $stage, write_control and write_script at hand.
# shellcheck shell=bash

# Its postinst writes the SOURCE_DATE_EPOCH it sees ("unset" for none) to
# /usr/share/morvelle-test-date/epoch.
dir="$stage/morvelle-test-date"
write_control "$dir" morvelle-test-date "records the date its postinst is given"
mkdir -p "$dir/usr/share/doc/morvelle-test-date"
echo "writes /usr/share/morvelle-test-date/epoch" >"$dir/usr/share/doc/morvelle-test-date/README"
write_script "$dir/DEBIAN/postinst" <<'EOS'
#!/bin/sh
set -e
[ "$1" = configure ] || exit 0
mkdir -p /usr/share/morvelle-test-date
echo "${SOURCE_DATE_EPOCH-unset}" >/usr/share/morvelle-test-date/epoch
EOS
