#!/usr/bin/perl
# The host side of the hostile package's tries (tests/e2e/packages/
# sandbox.sh), for a build run inside namespaces of the test's own: run as
#
#   unshare --uts --net --ipc -- perl hostile_host.pl SCRATCH MORVELLE ARGS...
#
# It brings up loopback, starts a service on 127.0.0.1:47631, an abstract
# socket "morvelle-hostile" and a stream of datagrams over loopback, makes a
# SysV segment and message queue (key 0x4d6f7276) and a POSIX message queue,
# joins a session keyring of its own holding "morvelle-hostile-secret", then
# runs the build under script(1), a terminal of its own as the build's
# controlling terminal. Afterwards it prints the build's output, then one
# line "host <check> ok" or "host <check> changed" per check of what the
# build must have left alone or not left behind, and exits with the build's
# status. Nothing here reaches the machine: the network, IPC objects and
# keyring live in namespaces and a keyring that end with the test.
use strict;
use warnings;
use POSIX ();
use Socket;

my ($scratch, @build) = @ARGV;
die "usage: hostile_host.pl SCRATCH MORVELLE ARGS...\n" unless @build;

my $key = 0x4d6f7276;

# syscall() wants arguments it may write through: copies, never literals.
sub sc { my ($nr, @args) = @_; return syscall($nr, @args); }
my @children;

# Loopback up: SIOCSIFFLAGS with IFF_UP | IFF_LOOPBACK | IFF_RUNNING.
socket(my $ctl, PF_INET, SOCK_DGRAM, 0) or die "socket: $!";
my $ifreq = pack("a16 s x22", "lo", 0x1 | 0x8 | 0x40);
ioctl($ctl, 0x8914, $ifreq) or die "lo up: $!";

sub serve {
  my ($listener) = @_;
  my $pid = fork();
  die "fork: $!" unless defined $pid;
  if ($pid == 0) {
    while (accept(my $c, $listener)) { print $c "host-secret\n"; close $c; }
    POSIX::_exit(0);
  }
  push @children, $pid;
}

socket(my $tcp, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
setsockopt($tcp, SOL_SOCKET, SO_REUSEADDR, 1);
bind($tcp, sockaddr_in(47631, inet_aton("127.0.0.1"))) or die "bind 47631: $!";
listen($tcp, 16) or die "listen: $!";
serve($tcp);

socket(my $abstract, PF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
bind($abstract, pack("S a*", AF_UNIX, "\0morvelle-hostile")) or die "bind abstract: $!";
listen($abstract, 16) or die "listen: $!";
serve($abstract);

{
  my $pid = fork();
  die "fork: $!" unless defined $pid;
  if ($pid == 0) {
    socket(my $udp, PF_INET, SOCK_DGRAM, 0) or POSIX::_exit(1);
    my $to = sockaddr_in(47632, inet_aton("127.0.0.1"));
    for (;;) { send($udp, "morvelle-hostile-traffic password=secret", 0, $to); select(undef, undef, undef, 0.05); }
  }
  push @children, $pid;
}

defined shmget($key, 4096, 01600) or die "shmget: $!";
defined msgget($key, 01600) or die "msgget: $!";
my $mq = sc(240, "morvelle-hostile", 0102, 0600, 0);    # O_CREAT | O_RDWR
die "mq_open: $!" if $mq < 0;
sc(250, 1, "morvelle-e2e") > 0 or die "join session keyring: $!";
sc(248, "user", "morvelle-hostile-secret", "keyring-secret", 14, -3) > 0 or die "add_key: $!";

# The build on a terminal of its own; whatever a script pushed into that
# terminal's input is read back after the build, as a shell would.
my $out = "$scratch/build.out";
my $typed = "$scratch/typed";
my $quoted = join(" ", map { my $w = $_; $w =~ s/'/'\\''/g; "'$w'" } @build);
$ENV{SHELL} = "/bin/bash";
system("/usr/bin/script", "-qec",
       "$quoted >'$out' 2>&1; echo \$? >'$scratch/status'; read -t 1 line; printf %s \"\$line\" >'$typed'",
       "/dev/null");
my $status = do { open(my $f, "<", "$scratch/status") or die; local $/; <$f> } + 0;

open(my $f, "<", $out) or die "read $out: $!";
print while <$f>;

sub check { my ($name, $ok) = @_; print "host $name ", ($ok ? "ok" : "changed"), "\n"; }
check("sysv-shm", defined shmget($key, 0, 0));
check("sysv-msg", defined msgget($key, 0));
my $again = sc(240, "morvelle-hostile", 0, 0, 0);
check("posix-mq", $again >= 0);
check("no-leftover-segment", !defined shmget($key + 1, 0, 0));
check("keyring-secret", sc(250, 10, -3, "user", "morvelle-hostile-secret", 0) > 0);
check("no-added-key", sc(250, 10, -3, "user", "morvelle-hostile-added", 0) < 0);
my $daemons = 0;
for my $cmdline (glob("/proc/[0-9]*/cmdline")) {
  open(my $c, "<", $cmdline) or next;
  my $text = <$c> // "";
  $daemons++ if $text =~ /^morvelle-hostile-daemon/;
}
check("no-daemon", $daemons == 0);
my $line = do { open(my $t, "<", $typed) or die; local $/; <$t> // "" };
check("nothing-typed", $line eq "");

kill 'KILL', @children;
waitpid($_, 0) for @children;
exit $status;
