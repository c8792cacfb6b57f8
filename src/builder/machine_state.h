#pragma once

// One layer is deployed to many machines, so it carries nothing that one
// machine must make for itself: no machine id, no SSH host keys, no random
// seed, no credential key. Each machine makes its own on its first start.

#include <string_view>

#include "base/error.h"

namespace morvelle::file {
class Tree;
}

namespace morvelle::builder {

// Where the drop-in for the ssh service goes when the layer holds sshd.
inline constexpr std::string_view kHostKeysDropIn =
    "usr/lib/systemd/system/ssh.service.d/host-keys.conf";

// In the upper layer (after the unmount):
//   - etc/machine-id, a regular file with content, is cut to empty (its mode
//     and owner kept): systemd then makes the id at boot (machine-id(5));
//   - var/lib/dbus/machine-id, a regular file, becomes a link to
//     /etc/machine-id, so that D-Bus reads the machine's own id;
//   - etc/ssh/ssh_host_*, var/lib/systemd/random-seed and
//     var/lib/systemd/credential.secret are removed;
//   - when the layer holds usr/sbin/sshd, kHostKeysDropIn makes the ssh
//     service run `ssh-keygen -A` before sshd checks its configuration.
// Links are never followed; a link or a whiteout at any of these paths is
// left as it is.
base::Status dropMachineState(const file::Tree& upper);

}  // namespace morvelle::builder
