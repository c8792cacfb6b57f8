# Test packages for what the install run sees of the build host and for the
# room on the disk. Sourced by make-fixture.sh with $stage, write_control and
# write_script at hand.
# shellcheck shell=bash

# Its postinst copies into the layer, below /var/lib/morvelle-test-netfiles,
# whatever names the build host's network or archives in the install run:
# apt's sources, settings, credentials and keyrings, hosts and resolv.conf,
# the files in /tmp, apt's view of its configuration and the environment.
dir="$stage/morvelle-test-netfiles"
write_control "$dir" morvelle-test-netfiles "copies the host's network and apt files"
write_script "$dir/DEBIAN/postinst" <<'EOF2'
#!/bin/sh
out=/var/lib/morvelle-test-netfiles
mkdir -p "$out"
for path in /etc/apt/sources.list /etc/apt/sources.list.d /etc/apt/apt.conf /etc/apt/apt.conf.d \
  /etc/apt/auth.conf /etc/apt/auth.conf.d /etc/apt/keyrings /etc/hosts /etc/resolv.conf /tmp; do
  [ -e "$path" ] && cp -a "$path" "$out/$(echo "$path" | tr / _)" 2>/dev/null
done
apt-config dump >"$out/apt-config" 2>&1
env >"$out/env"
exit 0
EOF2

# Its postinst writes into /var/tmp, 1 MiB each 20 ms, until the disk is
# full, and says so when it is: a build that keeps its reserve stops it
# before.
dir="$stage/morvelle-test-fill"
write_control "$dir" morvelle-test-fill "fills the disk"
write_script "$dir/DEBIAN/postinst" <<'EOF2'
#!/bin/sh
while dd if=/dev/zero of=/var/tmp/morvelle-test-fill bs=1M count=1 oflag=append conv=notrunc \
  status=none 2>/dev/null; do
  sleep 0.02
done
echo "morvelle-test-fill: the disk is full"
exit 0
EOF2
