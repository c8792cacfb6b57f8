#include "builder/machine_state.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/path.h"
#include "file/directories.h"
#include "file/new_file.h"
#include "file/glob.h"
#include "file/predicates.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kMachineId = "etc/machine-id";
constexpr std::string_view kDbusMachineId = "var/lib/dbus/machine-id";
constexpr std::string_view kSshd = "usr/sbin/sshd";

// Made again on every machine's first start (host keys by the drop-in,
// the seed and the credential key by systemd).
constexpr std::string_view kPerMachineFiles[] = {
    "etc/ssh/ssh_host_*",
    "var/lib/systemd/random-seed",
    "var/lib/systemd/credential.secret",
};

// Debian's ssh.service checks the configuration (`sshd -t`) before it
// starts the daemon, and that check fails without host keys; a drop-in can
// only add to the end of that list, so it starts the list anew.
constexpr std::string_view kHostKeysDropInText =
    "# The data layer carries no SSH host keys, so that no two machines share\n"
    "# them: each machine makes its own before sshd first starts.\n"
    "[Service]\n"
    "ExecStartPre=\n"
    "ExecStartPre=/usr/bin/ssh-keygen -A\n"
    "ExecStartPre=/usr/sbin/sshd -t\n";

// The status of an entry of the upper layer, or nothing when there is none.
base::Result<std::optional<struct stat>> lstatIfAny(const file::Tree& upper,
                                                    std::string_view path) {
  auto st = file::Lstat(upper, path);
  if (st) return std::optional<struct stat>(*st);
  if (base::isAbsent(st.error())) return std::optional<struct stat>();
  return base::fail(std::move(st).error());
}

base::Status emptyMachineId(const file::Tree& upper) {
  auto st = TRY(lstatIfAny(upper, kMachineId));
  if (!st || !S_ISREG(st->st_mode) || st->st_size == 0) return {};
  // A new empty file, not the old one cut short: a package may have linked
  // that inode to another file of the layer.
  TRY(file::replaceFile(upper, kMachineId, "", st->st_mode & 07777));
  log::Debugf("Emptied {}: each machine makes its own id", kMachineId);
  return {};
}

base::Status linkDbusMachineId(const file::Tree& upper) {
  auto st = TRY(lstatIfAny(upper, kDbusMachineId));
  if (!st || !S_ISREG(st->st_mode)) return {};
  TRY(file::Remove(upper, kDbusMachineId));
  TRY(upper.symlink("/etc/machine-id", kDbusMachineId));
  log::Debugf("Linked {} to /etc/machine-id", kDbusMachineId);
  return {};
}

base::Status removePerMachineFiles(const file::Tree& upper) {
  for (std::string_view pattern : kPerMachineFiles) {
    auto matches = TRY(file::Glob(upper, pattern, file::PathLinks::refuse));
    for (const std::string& match : matches) {
      TRY(file::RemoveAll(upper, match));
      log::Debugf("Removed {}: each machine makes its own", match);
    }
  }
  return {};
}

base::Status addHostKeysDropIn(const file::Tree& upper) {
  auto sshd = TRY(lstatIfAny(upper, kSshd));
  if (!sshd || !S_ISREG(sshd->st_mode)) return {};
  TRY(file::MkdirAll(upper, base::dirName(std::string(kHostKeysDropIn)), 0755));
  TRY(file::replaceFile(upper, kHostKeysDropIn, kHostKeysDropInText, 0644));
  log::Debugf("Added {}: sshd makes its host keys on each machine", kHostKeysDropIn);
  return {};
}

}  // namespace

base::Status dropMachineState(const file::Tree& upper) {
  TRY(emptyMachineId(upper));
  TRY(linkDbusMachineId(upper));
  TRY(removePerMachineFiles(upper));
  return addHostKeysDropIn(upper);
}

}  // namespace morvelle::builder
