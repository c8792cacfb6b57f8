# The basic test packages: files, a deletion of the checkout's files, and a
# slow preinst. Sourced by make-fixture.sh with $stage, write_control and
# write_script at hand; each package is staged in "$stage/<name>".
# shellcheck shell=bash

# Adds files under /usr and a configuration file under /etc.
dir="$stage/morvelle-test-files"
write_control "$dir" morvelle-test-files "adds files under /usr and /etc"
mkdir -p "$dir/usr/share/morvelle-test-files" "$dir/etc/morvelle-test"
echo "hello from morvelle-test-files" >"$dir/usr/share/morvelle-test-files/greeting.txt"
write_script "$dir/usr/bin/morvelle-test-greet" <<'EOF'
#!/bin/sh
cat /usr/share/morvelle-test-files/greeting.txt
EOF
echo "greeting=/usr/share/morvelle-test-files/greeting.txt" >"$dir/etc/morvelle-test/files.conf"
echo /etc/morvelle-test/files.conf >"$dir/DEBIAN/conffiles"

# Its postinst deletes a file and a directory that the system checkout has,
# so the layer must record their deletion.
dir="$stage/morvelle-test-delete"
write_control "$dir" morvelle-test-delete "deletes files of the system checkout"
mkdir -p "$dir/usr/share/doc/morvelle-test-delete"
echo "deletes /usr/share/morvelle-test/doomed.txt and doomed-dir" >"$dir/usr/share/doc/morvelle-test-delete/README"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
rm -f /usr/share/morvelle-test/doomed.txt
rm -rf /usr/share/morvelle-test/doomed-dir
fi
EOF

# Sleeps in its preinst, so that a test can interrupt a build while the
# package manager runs. The length comes from MORVELLE_TEST_SLOW_SECONDS,
# else from /etc/morvelle-test-slow-seconds in the tree, else 300 seconds.
# /var/tmp/morvelle-test-slow.started tells that the sleep has begun.
dir="$stage/morvelle-test-slow"
write_control "$dir" morvelle-test-slow "sleeps in its preinst"
mkdir -p "$dir/usr/share/morvelle-test-slow"
echo "installed" >"$dir/usr/share/morvelle-test-slow/done"
write_script "$dir/DEBIAN/preinst" <<'EOF'
#!/bin/sh
set -e
seconds="${MORVELLE_TEST_SLOW_SECONDS:-}"
if [ -z "$seconds" ] && [ -r /etc/morvelle-test-slow-seconds ]; then
seconds="$(cat /etc/morvelle-test-slow-seconds)"
fi
seconds="${seconds:-300}"
echo $$ >/var/tmp/morvelle-test-slow.started
echo "morvelle-test-slow: sleeping $seconds seconds"
sleep "$seconds"
EOF
