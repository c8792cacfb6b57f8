# Test packages that create system users and groups, as services do, for
# the ids a layer keeps from one build to the next. Sourced by
# make-fixture.sh with $stage, write_control and write_script at hand; each
# package is staged in "$stage/<name>".
# shellcheck shell=bash

# Its postinst creates a user with a group of its own with adduser (ids
# counted up from 100), a group alone with addgroup, and a user with
# useradd (ids counted down from 999), each only where it is missing, as
# packages do.
dir="$stage/morvelle-test-ids"
write_control "$dir" morvelle-test-ids "creates system users and groups in its postinst"
mkdir -p "$dir/usr/share/doc/morvelle-test-ids"
echo "creates morvelle-ids-svc, morvelle-ids-grp and morvelle-ids-use" \
  >"$dir/usr/share/doc/morvelle-test-ids/README"
write_script "$dir/DEBIAN/postinst" <<'EOS'
#!/bin/sh
set -e
[ "$1" = configure ] || exit 0
adduser --quiet --system --group --no-create-home --home /nonexistent morvelle-ids-svc
addgroup --quiet --system morvelle-ids-grp
getent passwd morvelle-ids-use >/dev/null ||
  useradd --system --no-create-home --shell /usr/sbin/nologin morvelle-ids-use
EOS

# Its preinst creates a user and its group with each tool. The package
# manager unpacks every package before it configures any, so these come
# before those of morvelle-test-ids and take the ids that package's got
# when it was built alone.
dir="$stage/morvelle-test-ids-early"
write_control "$dir" morvelle-test-ids-early "creates system users in its preinst"
mkdir -p "$dir/usr/share/doc/morvelle-test-ids-early"
echo "creates morvelle-ids-early and morvelle-ids-early-use" \
  >"$dir/usr/share/doc/morvelle-test-ids-early/README"
write_script "$dir/DEBIAN/preinst" <<'EOS'
#!/bin/sh
set -e
adduser --quiet --system --group --no-create-home --home /nonexistent morvelle-ids-early
getent passwd morvelle-ids-early-use >/dev/null ||
  useradd --system --no-create-home --shell /usr/sbin/nologin morvelle-ids-early-use
EOS
