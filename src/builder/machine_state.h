#pragma once

// One layer is deployed to many machines, so it carries nothing that one
// machine must make for itself: no machine id, no SSH host keys, no TLS or
// rndc key, no NVMe host identity, no random seed, no credential key. Each
// machine makes its own on its first start.

#include <span>
#include <string_view>

#include "base/error.h"

namespace morvelle::file {
class Tree;
}

namespace morvelle::builder {

// Where the drop-in for the ssh service goes when the layer holds sshd.
inline constexpr std::string_view kHostKeysDropIn =
    "usr/lib/systemd/system/ssh.service.d/host-keys.conf";

// What a machine makes on its first start when the layer holds `program`:
// `unit`, a drop-in that extends a service of the package, or a oneshot
// service of the tool's own that `wantedBy` starts (through a link in the
// target's ".wants" directory beside the unit). The services run early,
// before sysinit.target, and only while what they make is missing.
struct MachineMadeState {
  std::string_view program;
  std::string_view unit;
  std::string_view wantedBy;  // "" for a drop-in
  std::string_view text;
};

// Every row, in the order the pass writes them.
std::span<const MachineMadeState> machineMadeState();

// In the upper layer (after the unmount):
//   - etc/machine-id, a regular file with content, is cut to empty (its mode
//     and owner kept): systemd then makes the id at boot (machine-id(5));
//   - var/lib/dbus/machine-id, a regular file, becomes a link to
//     /etc/machine-id, so that D-Bus reads the machine's own id;
//   - etc/ssh/ssh_host_*, etc/ssl/private/ssl-cert-snakeoil.key,
//     etc/ssl/certs/ssl-cert-snakeoil.pem with every link to it in
//     etc/ssl/certs (its hash links), etc/bind/rndc.key, etc/nvme/hostnqn,
//     etc/nvme/hostid, var/lib/systemd/random-seed and
//     var/lib/systemd/credential.secret are removed;
//   - for each row of machineMadeState() whose program the layer holds (a
//     regular file), the unit is written, and its wants link made: the ssh
//     service runs `ssh-keygen -A` before sshd checks its configuration,
//     and the tool's services run `make-ssl-cert generate-default-snakeoil`,
//     `rndc-confgen -a` (the key then given to bind, mode 0640, as the
//     package does), `nvme gen-hostnqn` and `uuidgen`.
// Links are never followed: a link at a removed path is removed itself, a
// link or a whiteout at either machine id is left as it is, and what a
// package left at a unit's or a wants link's name is replaced.
base::Status dropMachineState(const file::Tree& upper);

}  // namespace morvelle::builder
