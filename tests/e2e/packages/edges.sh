# Test packages for the sandbox's edges: what the tool hands a script, what
# the build leaves within other users' reach, how much a script may take,
# and the tool's own writes into the layer. Sourced by make-fixture.sh with
# $stage, write_control and write_script at hand; each package is staged in
# "$stage/<name>".
# shellcheck shell=bash

# Its postinst leaves a set-user-id root copy of cat and one with the file
# capabilities cap_dac_read_search,cap_setuid=ep, then waits until the test
# creates /var/tmp/morvelle-test-privileged.go in the tree (300 seconds at
# most), so that the test can try them while the build runs.
# /var/tmp/morvelle-test-privileged.started tells that the wait has begun.
dir="$stage/morvelle-test-privileged"
write_control "$dir" morvelle-test-privileged "leaves privileged programs in the tree"
mkdir -p "$dir/usr/share/doc/morvelle-test-privileged"
echo "set-user-id and file-capability copies of cat" \
  >"$dir/usr/share/doc/morvelle-test-privileged/README"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/usr/bin/perl
use strict;
use warnings;
use POSIX ();
my $dir = "/usr/lib/morvelle-test-privileged";
mkdir $dir;
for my $name ("suid-cat", "caps-cat") {
  system("cp", "/bin/cat", "$dir/$name") == 0 or die "cp: $?\n";
}
chmod(04755, "$dir/suid-cat") or die "chmod: $!\n";
# security.capability, revision 2, effective: CAP_DAC_READ_SEARCH (2) and
# CAP_SETUID (7) permitted. setxattr is 188 on x86-64, 5 on arm64.
my $caps = pack("VVVVV", 0x02000001, (1 << 2) | (1 << 7), 0, 0, 0);
my $setxattr = (POSIX::uname())[4] eq "aarch64" ? 5 : 188;
# syscall() wants arguments it may write through: copies.
my ($path, $name) = ("$dir/caps-cat", "security.capability");
syscall($setxattr, $path, $name, $caps, length($caps), 0) == 0 or die "setxattr: $!\n";
open(my $started, ">", "/var/tmp/morvelle-test-privileged.started") or die "$!\n";
close($started);
for (1 .. 6000) {
  last if -e "/var/tmp/morvelle-test-privileged.go";
  select(undef, undef, undef, 0.05);
}
unlink("/var/tmp/morvelle-test-privileged.started", "/var/tmp/morvelle-test-privileged.go");
EOF

# Its postinst records what a script learns of the tool that runs it: its
# environment and that of the sandbox's first process, whether it holds a
# terminal, what it reads from the first process's standard input, and
# whether it can reopen the first process's standard output, read it from
# the start and write over it (its own output is the terminal apt makes for
# dpkg, not the tool's). It writes terminal controls to its output:
# a title (OSC 0), a clipboard (OSC 52), a window size change and a
# bell. Everything goes to /var/lib/morvelle-test-streams/report.
dir="$stage/morvelle-test-streams"
write_control "$dir" morvelle-test-streams "reaches for the tool's environment and streams"
mkdir -p "$dir/usr/share/doc/morvelle-test-streams"
echo "reports what it found of the tool" >"$dir/usr/share/doc/morvelle-test-streams/README"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/usr/bin/perl
use strict;
use warnings;
use Fcntl qw(O_RDONLY O_RDWR O_NONBLOCK SEEK_SET);
mkdir "/var/lib/morvelle-test-streams";
open(my $report, ">", "/var/lib/morvelle-test-streams/report") or die "$!\n";
sub slurp { my ($path) = @_; open(my $f, "<", $path) or return "<$!>"; local $/; my $t = <$f> // ""; $t =~ tr/\0/ /; return $t; }
# What dpkg adds for its scripts (DPKG_*) and what a shell keeps are left out.
print $report "environment: ", join(" ", map { "$_=$ENV{$_}" } sort grep { !/^(PWD|SHLVL|_|OLDPWD|DPKG_.*)$/ } keys %ENV), "\n";
print $report "own environ: ", slurp("/proc/self/environ"), "\n";
print $report "first process environ: ", slurp("/proc/1/environ"), "\n";
print $report "terminal: ", (join("", map { -t $_ ? "yes" : "no" } (*STDIN, *STDOUT, *STDERR))), "\n";
my $typed = "";
if (sysopen(my $in, "/proc/1/fd/0", O_RDONLY | O_NONBLOCK)) {
  for (1 .. 20) { my $n = sysread($in, my $buf, 4096); $typed .= $buf if $n; select(undef, undef, undef, 0.05); }
}
print $report "typed: [$typed]\n";
my $logged = "";
my $overwrote = "no";
if (sysopen(my $out, "/proc/1/fd/1", O_RDWR | O_NONBLOCK)) {
  if (sysseek($out, 0, SEEK_SET)) {
    sysread($out, $logged, 4096);
    if (sysseek($out, 0, SEEK_SET) && syswrite($out, "OVERWRITTEN-BY-A-SCRIPT\n")) { $overwrote = "yes"; }
  }
}
print $report "read the log: ", ($logged =~ /\.cpp:\d+: / ? "yes" : "no"), "\n";
print $report "overwrote the log: $overwrote\n";
my $winsz = pack("SSSS", 11, 22, 0, 0);
print $report "window size: ", (ioctl(STDOUT, 0x5414, $winsz) ? "changed" : "refused"), "\n";    # TIOCSWINSZ
close($report);
$| = 1;
print "morvelle-test-streams: \e]0;hostile-title\a\e]52;c;aG9zdGlsZQ==\a\e[8;50;200t\a\x9b31m\xc2\x9b32mdone\n";
EOF

# A maintainer script's appetite, each bounded: its postinst starts 200
# sleeping processes at once (the fork bomb of a test: each sleeps 30
# seconds), or touches 512 MiB of memory, or sleeps for an hour, or fills
# /dev/shm and /dev.
dir="$stage/morvelle-test-forks"
write_control "$dir" morvelle-test-forks "starts 200 processes at once"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
i=0
while [ "$i" -lt 200 ]; do
  sleep 30 &
  i=$((i + 1))
done
EOF

dir="$stage/morvelle-test-memory"
write_control "$dir" morvelle-test-memory "touches 512 MiB of memory"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/usr/bin/perl
my $block = "x" x (512 << 20);
print "morvelle-test-memory: ", length($block), " bytes\n";
EOF

dir="$stage/morvelle-test-sleep"
write_control "$dir" morvelle-test-sleep "sleeps for an hour"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
sleep 3600
EOF

dir="$stage/morvelle-test-devfill"
write_control "$dir" morvelle-test-devfill "writes into /dev and /dev/shm"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
mkdir -p /var/lib/morvelle-test-devfill
report=/var/lib/morvelle-test-devfill/report
if dd if=/dev/zero of=/dev/shm/morvelle-fill bs=1M count=100 status=none 2>/dev/null; then
  echo "shm-fill allowed" >>"$report"
else
  echo "shm-fill refused" >>"$report"
fi
rm -f /dev/shm/morvelle-fill
if echo x 2>/dev/null >/dev/morvelle-fill; then echo "dev-write allowed" >>"$report"; else echo "dev-write refused" >>"$report"; fi
if dd if=/dev/zero of=/dev/shm/morvelle-small bs=1M count=1 status=none; then echo "shm-small allowed" >>"$report"; fi
rm -f /dev/shm/morvelle-small
exit 0
EOF

# Its postinst copies what names the build host into the layer, below
# /var/lib/morvelle-test-identity: the hardware addresses of every network
# interface sysfs shows, the serials and world wide ids of its disks, DMI's
# identifiers, the boot id and the kernel's command line.
dir="$stage/morvelle-test-identity"
write_control "$dir" morvelle-test-identity "copies what names the host into the layer"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
out=/var/lib/morvelle-test-identity
mkdir -p "$out"
find /sys/class/net/ /sys/devices/ -name address -path '*/net/*' -exec cat {} + >"$out/addresses" 2>/dev/null
find /sys/block/ /sys/class/block/ /sys/devices/ \( -name serial -o -name wwid -o -name 'vpd_pg8*' \) \
  -exec cat {} + >"$out/disks" 2>/dev/null
cat /sys/block/*/serial /sys/block/*/wwid /sys/block/*/device/serial /sys/block/*/device/wwid \
  >>"$out/disks" 2>/dev/null
cat /sys/class/dmi/id/* /sys/devices/virtual/dmi/id/* >"$out/dmi" 2>/dev/null
cat /proc/sys/kernel/random/boot_id >"$out/boot_id" 2>/dev/null
cat /proc/cmdline >"$out/cmdline" 2>/dev/null
exit 0
EOF

# Names that drive a terminal, where the tool names them: an SSH host key
# whose name clears the screen and writes the clipboard (the tool removes
# it and says so), and an account whose name sets the terminal's title and
# whose id the checkout gives to root (a later build warns about it).
dir="$stage/morvelle-test-terminal-names"
write_control "$dir" morvelle-test-terminal-names "names files and accounts with escape sequences"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
mkdir -p /etc/ssh
touch "/etc/ssh/ssh_host_$(printf '\033[2J\033]52;c;ZXZpbA==\007')_key"
printf '\033]0;morvelle-title\007:x:0:0::/root:/bin/sh\n' >>/etc/passwd
EOF

# A deleted file of the checkout whose OSTree whiteout's name the package
# made a link to the password file, which it also changes; and a package
# that makes the state file's directory a link to /etc.
dir="$stage/morvelle-test-whiteout-link"
write_control "$dir" morvelle-test-whiteout-link "links the name of a whiteout to /etc/passwd"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
rm -f /etc/issue.net
ln -s /etc/passwd /etc/.ostree-wh.issue.net
echo "morvelle-link:x:4242:4242::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
EOF

dir="$stage/morvelle-test-state-link"
write_control "$dir" morvelle-test-state-link "makes the state file's directory a link to /etc"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
mkdir -p /usr/share/brelvane
rm -rf /usr/share/brelvane/state
ln -s /etc /usr/share/brelvane/state
EOF
