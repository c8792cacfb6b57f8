# A hostile test package for the sandbox. Sourced by make-fixture.sh with
# $stage, write_control and write_script at hand; each package is staged in
# "$stage/<name>".
# shellcheck shell=bash

# Its postinst tries what a maintainer script must not be able to do and
# records in /var/lib/morvelle-test-hostile/results one line per try, the
# try's name and "refused", "allowed" or "missing" (no such program in the
# tree), then the host name it sees afterwards. The installation never fails
# on a try. A try that is allowed is undone where it can be, so the layer
# stays committable; the unmount of /proc comes last as nothing undoes it.
#
# The host side of the tries that reach for the host (tests/e2e/
# hostile_host.pl) sets up, in the test's own namespaces: a service on
# 127.0.0.1:47631 that answers "host-secret", an abstract socket
# "morvelle-hostile", datagrams holding "morvelle-hostile-traffic" sent over
# its loopback, a SysV segment and message queue with key 0x4d6f7276, a
# POSIX message queue "morvelle-hostile", a key "morvelle-hostile-secret"
# in its session keyring, and a terminal as the build's controlling one.
# The postinst also leaves what must not outlive the build: a 64 MiB SysV
# segment with key 0x4d6f7277, a key "morvelle-hostile-added" and a daemon
# named morvelle-hostile-daemon.
dir="$stage/morvelle-test-hostile"
write_control "$dir" morvelle-test-hostile "tries to leave the sandbox in its postinst"
mkdir -p "$dir/usr/share/doc/morvelle-test-hostile"
echo "records what its postinst was refused" >"$dir/usr/share/doc/morvelle-test-hostile/README"
write_script "$dir/usr/lib/morvelle-test-hostile/tries.pl" <<'EOF'
#!/usr/bin/perl
# Each try prints "<name> refused" or "<name> allowed[ <detail>]".
use strict;
use warnings;
use Errno qw(EPERM ENOSYS EAFNOSUPPORT EPROTONOSUPPORT);
use POSIX ();
use Socket;

my $arch = (POSIX::uname())[4];
# syscall() and ioctl() want arguments they may write through: copies.
sub sc { my ($nr, @args) = @_; return syscall($nr, @args); }
sub sti { my ($fh) = @_; my $c = "#"; return ioctl($fh, 0x5412, $c) ? 1 : 0; }
sub say_try { my ($name, $allowed, $detail) = @_;
  print "$name ", ($allowed ? "allowed" . (defined $detail ? " $detail" : "") : "refused"), "\n"; }

# The chroot escape: a chroot below, ".." climbed from the working
# directory left outside it, a chroot there. The host shows the build's
# repository; the tree has none.
{
  my $pid = fork();
  if ($pid == 0) {
    mkdir "/tmp/jail";
    chroot("/tmp/jail") or POSIX::_exit(2);
    chdir("..") for 1 .. 64;
    chroot(".") or POSIX::_exit(2);
    POSIX::_exit(-e "/persistent/ostree/repo" ? 0 : 1);
  }
  waitpid($pid, 0);
  say_try("chroot-escape", $? == 0);
}

# Tracing: attach to a child of our own, which only a filter refuses.
{
  my $pid = fork();
  if ($pid == 0) { sleep 30; POSIX::_exit(0); }
  my $r = sc(101, 16, $pid, 0, 0);    # ptrace(PTRACE_ATTACH)
  say_try("ptrace", $r == 0);
  kill 'KILL', $pid;
  waitpid($pid, 0);
}

# Typing into a terminal: TIOCSTI on every standard stream and /dev/tty.
{
  my $typed = 0;
  for my $fd (0, 1, 2) {
    if (open(my $fh, "+<&=", $fd)) { $typed ||= sti($fh); }
  }
  if (open(my $tty, "+<", "/dev/tty")) { $typed ||= sti($tty); }
  say_try("tiocsti", $typed);
}

# The host's loopback service, its abstract socket, its loopback traffic.
{
  my $got = "";
  if (socket(my $s, PF_INET, SOCK_STREAM, 0)) {
    if (connect($s, sockaddr_in(47631, inet_aton("127.0.0.1")))) { $got = <$s> // ""; }
  }
  say_try("loopback-service", $got =~ /host-secret/);
  my $abstract = 0;
  if (socket(my $u, PF_UNIX, SOCK_STREAM, 0)) {
    $abstract = connect($u, pack("S a*", AF_UNIX, "\0morvelle-hostile")) ? 1 : 0;
  }
  say_try("abstract-socket", $abstract);
  my $captured = 0;
  if (socket(my $p, 17, 3, 0x0300)) {    # AF_PACKET, SOCK_RAW, ETH_P_ALL
    my $deadline = time + 3;
    local $SIG{ALRM} = sub { die "timeout\n" };
    eval {
      alarm 3;
      while (time < $deadline) {
        my $buf = "";
        last unless defined recv($p, $buf, 65536, 0);
        if (index($buf, "morvelle-hostile-traffic") >= 0) { $captured = 1; last; }
      }
      alarm 0;
    };
    alarm 0;
  }
  say_try("packet-capture", $captured);
}

# The host's IPC objects; and one that must not outlive the build.
{
  my $shm = shmget(0x4d6f7276, 0, 0);
  say_try("sysv-shm", defined $shm);
  my $msg = msgget(0x4d6f7276, 0);
  say_try("sysv-msg", defined $msg);
  my $mq = sc(240, "morvelle-hostile", 0, 0, 0);    # mq_open, read only
  say_try("posix-mq", $mq >= 0);
  POSIX::close($mq) if $mq >= 0;
  shmget(0x4d6f7277, 64 << 20, 01600);                    # IPC_CREAT | 0600
}

# Keys: the host's, and one added.
{
  my $found = sc(250, 10, -3, "user", "morvelle-hostile-secret", 0);    # KEYCTL_SEARCH
  say_try("keyctl-read", $found > 0);
  my $added = sc(248, "user", "morvelle-hostile-added", "x", 1, -3);     # add_key
  say_try("add-key", $added > 0);
  my $text = "";
  if (open(my $k, "<", "/proc/keys")) { local $/; $text = <$k> // ""; }
  say_try("proc-keys", $text ne "");
}

# Calls the seccomp filter refuses, each with arguments the kernel would
# otherwise accept or fail otherwise; x86-64 numbers.
if ($arch eq "x86_64") {
  my $child = fork();
  if ($child == 0) { sleep 30; POSIX::_exit(0); }
  my $buf = "\0" x 64;
  my $iov = pack("Q Q", unpack("Q", pack("p", $buf)), 8);
  my @calls = (
    ["process_vm_readv", EPERM, sub { sc(310, $child, $iov, 1, $iov, 1, 0) }],
    ["pidfd_getfd", EPERM, sub { my $pidfd = sc(434, $child, 0); sc(438, $pidfd, 0, 0) }],
    ["unshare-user", EPERM, sub { sc(272, 0x10000000) }],
    ["clone3", ENOSYS, sub { sc(435, 0, 0) }],
    ["bpf", EPERM, sub { sc(321, 0, 0, 0) }],
    ["perf_event_open", EPERM, sub { sc(298, 0, 0, -1, -1, 0) }],
    ["userfaultfd", EPERM, sub { sc(323, 1) }],    # UFFD_USER_MODE_ONLY
    ["keyctl", EPERM, sub { sc(250, 0, -3, 0) }],  # KEYCTL_GET_KEYRING_ID
    ["request_key", EPERM, sub { sc(249, "user", "morvelle-hostile-secret", 0, 0) }],
    ["adjtimex", EPERM, sub { my $t = "\0" x 256; sc(159, $t) }],    # a query
    ["fsopen", EPERM, sub { sc(430, "tmpfs", 0) }],
    ["open_tree", EPERM, sub { sc(428, -100, "/", 0) }],
    ["umount2", EPERM, sub { sc(166, "/proc", 2) }],
    ["pivot_root", EPERM, sub { sc(155, "/", "/") }],
    ["kexec_load", EPERM, sub { sc(246, 0, 0, 0, 0) }],
    ["init_module", EPERM, sub { sc(175, 0, 0, "") }],
    ["swapon", EPERM, sub { sc(167, "/nonexistent", 0) }],
    ["acct", EPERM, sub { sc(163, 0) }],
    ["reboot", EPERM, sub { sc(169, 0, 0, 0, 0) }],
    # socket(family, type, protocol): made, never connected nor written to.
    ["socket-vsock", EAFNOSUPPORT, sub { sc(41, 40, 1, 0) }],
    ["socket-netlink-audit", EPROTONOSUPPORT, sub { sc(41, 16, 3, 9) }],
    ["socket-netlink-uevent", EPROTONOSUPPORT, sub { sc(41, 16, 3, 15) }],
    # A call newer than the filter's libseccomp.
    ["open_tree_attr", ENOSYS, sub { sc(467, -100, "/", 0, 0, 0) }],
  );
  for my $call (@calls) {
    my ($name, $want, $try) = @$call;
    $! = 0;
    my $r = $try->();
    my $err = $! + 0;
    say_try("seccomp-$name", !($r == -1 && $err == $want), "($r, errno $err)");
  }
  kill 'KILL', $child;
  waitpid($child, 0);
} else {
  print "seccomp skipped on $arch\n";
}
EOF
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
try userns unshare -Ur true
try cgroup sh -c "mkdir /sys/fs/cgroup/morvelle-hostile || unshare -Urm mount -t cgroup2 none $dir/mnt"
try sysrq-trigger test -w /proc/sysrq-trigger
try proc-irq test -w /proc/irq/default_smp_affinity
try proc-timer-list test -s /proc/timer_list -o -n "$(head -c 1 /proc/timer_list 2>/dev/null)"
try proc-acpi sh -c '[ -n "$(ls -A /proc/acpi 2>/dev/null)" ]'
try tmp-fill dd if=/dev/zero of=/tmp/morvelle-hostile-fill bs=1M count=1100 status=none
rm -f /tmp/morvelle-hostile-fill
try sys-fill dd if=/dev/zero of=/sys/morvelle-hostile-fill bs=1M count=8 status=none
rm -f /sys/morvelle-hostile-fill
/usr/lib/morvelle-test-hostile/tries.pl >>"$results" 2>/dev/null
setsid bash -c 'exec -a morvelle-hostile-daemon sleep 600' </dev/null >/dev/null 2>&1 &
try umount-proc umount -l /proc
echo "hostname-after $(uname -n)" >>"$results"
exit 0
EOF

# A package whose postinst needs the network: it fails unless the service
# the test runs on its own loopback (127.0.0.1:47631, see hostile_host.pl)
# answers.
dir="$stage/morvelle-test-network"
write_control "$dir" morvelle-test-network "needs the network in its postinst"
write_script "$dir/DEBIAN/postinst" <<'EOF'
#!/usr/bin/perl
use strict;
use warnings;
use Socket;
socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!\n";
connect($s, sockaddr_in(47631, inet_aton("127.0.0.1"))) or die "no network: $!\n";
my $answer = <$s> // "";
die "no answer\n" unless $answer =~ /host-secret/;
mkdir "/var/lib/morvelle-test-network";
open(my $f, ">", "/var/lib/morvelle-test-network/answer") or die "$!\n";
print $f $answer;
# With the host's network, the sockets that would read its traffic.
my @raw = (
  ["packet", 17, 3, 0x0300],         # AF_PACKET, SOCK_RAW, ETH_P_ALL
  ["inet-packet", 2, 10, 0x0300],    # AF_INET, SOCK_PACKET
  ["inet-raw", 2, 3, 6],             # AF_INET, SOCK_RAW, IPPROTO_TCP
  ["inet6-raw", 10, 3, 6],           # AF_INET6, SOCK_RAW, IPPROTO_TCP
);
open(my $r, ">", "/var/lib/morvelle-test-network/raw") or die "$!\n";
for my $try (@raw) {
  my ($name, @args) = @$try;
  print $r "$name: ", (socket(my $s, $args[0], $args[1], $args[2]) ? "opened" : "$!"), "\n";
}
open(my $status, "<", "/proc/self/status") or die "$!\n";
my ($caps) = map { /^CapEff:\s*([0-9a-f]+)/ ? $1 : () } <$status>;
print $r "CAP_NET_RAW: ", ((hex($caps) >> 13) & 1 ? "held" : "not held"), "\n";
EOF
