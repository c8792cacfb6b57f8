/*
 * Holds the help text as one raw string literal returned as a view; the literal has static
 * storage, so the view stays valid for the whole life of the program.
 */
#include "cli/help.h"

namespace morvelle::cli {

std::string_view helpText() {
  // The text opens with a line feed so it stands apart from the usage lines printed before it. Its
  // exit statuses match run in entry.cpp: 1 when -sys-base or -sys-checkout is empty, and 2 when
  // inputProblems finds anything, which is checked before the build is called. The switch values
  // it lists, 1 for on and 0 or empty for off, are the ones checkSwitch accepts, and the package
  // syntax is the one named in the invalid-package message.
  return R"(
morvelle -sys-base VALUE -sys-checkout DIR [-log-level LEVEL] [-result FILE]
         [--] [package...]

Installs the packages with apt-get over the system checkout, commits what
they add, change or remove to /persistent/ostree/repo on deb-ostree/main and
deploys that commit below /persistent/ostree/deploy/tavrin/deploy.

-sys-base and -sys-checkout are required: when either is missing or empty,
the usage is printed and the exit status is 1. Options take one or two
dashes and a value after "=" or as the next word.

  package...          Debian package names, name[:arch][=version|/release];
                      the options end at the first package name, or at "--"
  -h, -help, --help   print this help
  -version, --version print the version

Environment:
  USE_CHROOT_BWRAP            1: start the sandbox with the checkout's own
                              bwrap; 0 or empty: the host's (the default)
  MORVELLE_SCRIPTS_NETWORK    1: maintainer scripts have the host's network;
                              0 or empty: loopback alone (the default)
  MORVELLE_SCRIPT_TASKS       processes and threads one sandbox run may hold
                              (4096)
  MORVELLE_SCRIPT_MEMORY      memory one sandbox run may take: bytes, or with
                              K, M or G (half the machine's memory)
  MORVELLE_PACKAGE_TIMEOUT    seconds the package step may take (3600; 0: no
                              limit)
  MORVELLE_DISK_RESERVE       free space the package step leaves on the file
                              system of /persistent: bytes, or with K, M or G
                              (1G)
  SOURCE_DATE_EPOCH           seconds since the epoch: the date maintainer
                              scripts see and the commit's date
  http_proxy, https_proxy, no_proxy (and in upper case)
                              the proxy of apt's downloads where the host's
                              apt configuration sets none

Exit status: 0 the build succeeded (or help or version); 1 a required option
is missing or empty, or the build failed; 2 the command line or the
environment holds what the build cannot take: one line names each such
argument or variable, and nothing has been written.
)";
}

}  // namespace morvelle::cli
