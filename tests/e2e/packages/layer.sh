# A test package for what a layer must not carry to a fleet. Sourced by
# make-fixture.sh with $stage, write_control and write_script at hand; each
# package is staged in "$stage/<name>".
# shellcheck shell=bash

# Its postinst does what system packages do on the build machine: it writes
# a machine id (and D-Bus's copy of it), an SSH host key pair and a mail
# name from the host name it sees, adds to dpkg's log, writes a random seed,
# adds a system user where it is missing (shadow records the day of the
# password change), and replaces /etc/resolv.conf with a link, as
# resolvconf does. It ships a source part of its own and a stand-in for
# sshd, so the layer gets the host-keys drop-in.
dir="$stage/morvelle-test-machine"
write_control "$dir" morvelle-test-machine "writes per-machine files and the host name"
mkdir -p "$dir/etc/apt/sources.list.d"
echo "deb [trusted=yes] file:/srv/morvelle-test-vendor ./" \
  >"$dir/etc/apt/sources.list.d/morvelle-test-vendor.list"
write_script "$dir/usr/sbin/sshd" <<'EOF'
#!/bin/sh
echo "morvelle-test-machine: not a real sshd" >&2
exit 1
EOF
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
[ "$1" = configure ] || exit 0
host="$(hostname 2>/dev/null || uname -n)"
echo 0123456789abcdef0123456789abcdef >/etc/machine-id
mkdir -p /var/lib/dbus /etc/ssh /var/lib/systemd
cp /etc/machine-id /var/lib/dbus/machine-id
echo "morvelle-test private key of root@$host" >/etc/ssh/ssh_host_ed25519_key
echo "ssh-ed25519 AAAAmorvelletest root@$host" >/etc/ssh/ssh_host_ed25519_key.pub
echo "$host" >/etc/mailname
echo "$(date '+%F %T') morvelle-test-machine configured on $host" >>/var/log/dpkg.log
head -c 512 /dev/urandom >/var/lib/systemd/random-seed
ln -sf ../run/morvelle-test/resolv.conf /etc/resolv.conf
getent passwd morvelle-test >/dev/null ||
  useradd --system --no-create-home --shell /usr/sbin/nologin morvelle-test
EOF
