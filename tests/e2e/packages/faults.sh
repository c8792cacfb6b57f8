# Test packages for the fault tests: a failing maintainer script, a payload
# big enough to fill a small disk, a preinst that waits for the test's word,
# a postinst that makes a large upper layer and one that makes a very deep
# one. Sourced by make-fixture.sh with $stage, write_control and
# write_script at hand.
# shellcheck shell=bash

# Its postinst fails, so the package manager fails the package step.
dir="$stage/morvelle-test-postinst-fails"
write_control "$dir" morvelle-test-postinst-fails "fails in its postinst"
mkdir -p "$dir/usr/share/morvelle-test-postinst-fails"
echo "unpacked" >"$dir/usr/share/morvelle-test-postinst-fails/unpacked"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
echo "morvelle-test-postinst-fails: failing on purpose" >&2
exit 1
EOF

# 64 MiB of zeros: a few kilobytes in the archive, 64 MiB on the disk when
# unpacked and again in the repository when committed. No Installed-Size,
# so nothing refuses it before the disk runs full.
dir="$stage/morvelle-test-big"
write_control "$dir" morvelle-test-big "unpacks a 64 MiB file"
mkdir -p "$dir/usr/share/morvelle-test-big"
head -c 64M /dev/zero >"$dir/usr/share/morvelle-test-big/payload"

# Its preinst waits until the test creates /var/tmp/morvelle-test-wait.go in
# the tree (300 seconds at most), so the test can act while the overlay is
# mounted and the package manager runs. /var/tmp/morvelle-test-wait.started
# tells that the wait has begun.
dir="$stage/morvelle-test-wait"
write_control "$dir" morvelle-test-wait "waits in its preinst for the test"
mkdir -p "$dir/usr/share/morvelle-test-wait"
echo "installed" >"$dir/usr/share/morvelle-test-wait/done"
write_script "$dir/DEBIAN/preinst" <<'EOF'
#!/bin/sh
set -e
echo $$ >/var/tmp/morvelle-test-wait.started
waited=0
while [ ! -e /var/tmp/morvelle-test-wait.go ]; do
waited=$((waited + 1))
[ "$waited" -lt 6000 ] || exit 1
sleep 0.05
done
EOF

# Its postinst makes 100000 empty files in 1000 directories, an upper layer
# large enough that walking it takes a noticeable while.
dir="$stage/morvelle-test-many"
write_control "$dir" morvelle-test-many "makes a large upper layer"
mkdir -p "$dir/usr/share/doc/morvelle-test-many"
echo "makes /var/lib/morvelle-test-many" >"$dir/usr/share/doc/morvelle-test-many/README"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
mkdir -p /var/lib/morvelle-test-many
cd /var/lib/morvelle-test-many
seq -w 1 1000 | xargs mkdir
seq -w 1 1000 | awk '{ for (i = 1; i <= 100; i++) printf "%s/%03d\n", $1, i }' | xargs touch
fi
EOF

# Its postinst makes a chain of 1500 directories below
# /usr/share/morvelle-test-deep, more levels than a build may hold
# descriptors under a service manager's usual limit, with a file at the
# bottom; open-files holds the soft limit on open files the postinst ran
# with.
dir="$stage/morvelle-test-deep"
write_control "$dir" morvelle-test-deep "makes a tree 1500 levels deep"
mkdir -p "$dir/usr/share/morvelle-test-deep"
echo "top" >"$dir/usr/share/morvelle-test-deep/top"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
cd /usr/share/morvelle-test-deep
ulimit -Sn >open-files
level=0
while [ "$level" -lt 1500 ]; do
mkdir d
cd d
level=$((level + 1))
done
echo bottom >bottom
fi
EOF

# Its postinst writes 50000 small files, each with content of its own, in
# 500 directories: a commit that adopts the layer's files takes a while to
# rename them all, so a test can stop the build in the middle of it.
dir="$stage/morvelle-test-adopt"
write_control "$dir" morvelle-test-adopt "makes many small files to adopt"
mkdir -p "$dir/usr/share/doc/morvelle-test-adopt"
echo "makes /var/lib/morvelle-test-adopt" >"$dir/usr/share/doc/morvelle-test-adopt/README"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
mkdir -p /var/lib/morvelle-test-adopt
cd /var/lib/morvelle-test-adopt
seq -w 1 500 | xargs mkdir
seq 1 50000 | awk '{ f = sprintf("%03d/%05d", ($1 % 500) + 1, $1); print "file " $1 > f; close(f) }'
fi
EOF
