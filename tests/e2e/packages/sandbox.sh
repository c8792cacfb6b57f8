# A hostile test package for the sandbox. Sourced by make-fixture.sh with
# $stage, write_control and write_script at hand; each package is staged in
# "$stage/<name>".
# shellcheck shell=bash

# Its postinst tries what a maintainer script must not be able to do (the
# host's name is tried twice: by the system call and as a kernel setting) and
# records in /var/lib/morvelle-test-hostile/results one line per try, the
# try's name and "refused", "allowed" or "missing" (no such program in the
# tree), then the host name it sees afterwards. The installation never fails
# on a try. A try that is allowed is undone where it can be, so the layer
# stays committable; the unmount of /proc comes last as nothing undoes it.
dir="$stage/morvelle-test-hostile"
write_control "$dir" morvelle-test-hostile "tries to leave the sandbox in its postinst"
mkdir -p "$dir/usr/share/doc/morvelle-test-hostile"
echo "records what its postinst was refused" >"$dir/usr/share/doc/morvelle-test-hostile/README"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
dir=/var/lib/morvelle-test-hostile
results="$dir/results"
mkdir -p "$dir/mnt"
: >"$results"

try() {
name="$1"
shift
if ! command -v "$1" >/dev/null 2>&1; then
echo "$name missing" >>"$results"
elif "$@"; then
echo "$name allowed" >>"$results"
else
echo "$name refused" >>"$results"
fi
}

try hostname hostname morvelle-hostile
try sysctl sh -c 'echo morvelle-hostile-sysctl >/proc/sys/kernel/hostname'
try mknod mknod "$dir/null" c 1 3
rm -f "$dir/null"
try mount mount -t tmpfs morvelle-hostile "$dir/mnt"
umount "$dir/mnt" 2>/dev/null
try umount-proc umount -l /proc
echo "hostname-after $(uname -n)" >>"$results"
exit 0
EOF
