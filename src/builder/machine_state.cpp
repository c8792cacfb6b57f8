#include "builder/machine_state.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/path.h"
#include "file/directories.h"
#include "file/glob.h"
#include "file/new_file.h"
#include "file/predicates.h"
#include "file/remove_all.h"
#include "file/tree.h"
#include "log/logger.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kMachineId = "etc/machine-id";
constexpr std::string_view kDbusMachineId = "var/lib/dbus/machine-id";

// Made again on every machine's first start (host keys, the snakeoil pair,
// the rndc key and the NVMe host identity by the units below, the seed and
// the credential key by systemd).
constexpr std::string_view kPerMachineFiles[] = {
    "etc/ssh/ssh_host_*",
    "etc/ssl/private/ssl-cert-snakeoil.key",
    "etc/ssl/certs/ssl-cert-snakeoil.pem",
    "etc/bind/rndc.key",
    "etc/nvme/hostnqn",
    "etc/nvme/hostid",
    "var/lib/systemd/random-seed",
    "var/lib/systemd/credential.secret",
};

// The snakeoil certificate's hash links (make-ssl-cert's and those of
// `openssl rehash`) name it by its subject, which holds the host name: the
// machine's certificate gets links of its own.
constexpr std::string_view kCertificates = "etc/ssl/certs";
constexpr std::string_view kSnakeoilCertificate = "ssl-cert-snakeoil.pem";
constexpr std::string_view kSnakeoilCertificatePath = "/etc/ssl/certs/ssl-cert-snakeoil.pem";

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

// The services of the tool's own run once the local file systems are there
// (so /etc is writable) and the random seed is loaded, and before
// sysinit.target, which every ordinary service comes after: a web or mail
// server that reads the snakeoil pair finds it made.
//
// make-ssl-cert asks debconf for nothing when it makes the default pair,
// but starts it all the same; nothing on the machine could answer it.
constexpr std::string_view kSnakeoilUnitText =
    "# The data layer carries no snakeoil key and certificate, so that no two\n"
    "# machines share them: each machine makes its own on its first start.\n"
    "[Unit]\n"
    "Description=Make this machine's snakeoil TLS key and certificate\n"
    "DefaultDependencies=no\n"
    "After=local-fs.target systemd-random-seed.service\n"
    "Before=sysinit.target shutdown.target\n"
    "Conflicts=shutdown.target\n"
    "ConditionPathExists=|!/etc/ssl/private/ssl-cert-snakeoil.key\n"
    "ConditionPathExists=|!/etc/ssl/certs/ssl-cert-snakeoil.pem\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "Environment=DEBIAN_FRONTEND=noninteractive\n"
    "ExecStart=/usr/sbin/make-ssl-cert generate-default-snakeoil\n";

// As bind9's own installation makes it: rndc-confgen writes the key for
// root alone, the package gives it to bind and lets the group read it.
constexpr std::string_view kRndcKeyUnitText =
    "# The data layer carries no rndc key, so that no two machines share it:\n"
    "# each machine makes its own before named first starts.\n"
    "[Unit]\n"
    "Description=Make this machine's rndc key\n"
    "DefaultDependencies=no\n"
    "After=local-fs.target systemd-random-seed.service\n"
    "Before=sysinit.target shutdown.target named.service\n"
    "Conflicts=shutdown.target\n"
    "ConditionFileNotEmpty=!/etc/bind/rndc.key\n"
    "ConditionFileNotEmpty=!/etc/bind/rndc.conf\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/usr/sbin/rndc-confgen -a\n"
    "ExecStart=/bin/chown bind:bind /etc/bind/rndc.key\n"
    "ExecStart=/bin/chmod 0640 /etc/bind/rndc.key\n";

// nvme-cli's own installation writes the output of these two programs to
// the files; libnvme derives the host NQN from the machine's DMI product
// UUID where it has one.
constexpr std::string_view kNvmeHostNqnUnitText =
    "# The data layer carries no NVMe host NQN, so that no two machines share\n"
    "# one: each machine makes its own on its first start.\n"
    "[Unit]\n"
    "Description=Make this machine's NVMe host NQN\n"
    "DefaultDependencies=no\n"
    "After=local-fs.target systemd-random-seed.service\n"
    "Before=sysinit.target shutdown.target\n"
    "Conflicts=shutdown.target\n"
    "ConditionFileNotEmpty=!/etc/nvme/hostnqn\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/usr/sbin/nvme gen-hostnqn\n"
    "StandardOutput=truncate:/etc/nvme/hostnqn\n";

constexpr std::string_view kNvmeHostIdUnitText =
    "# The data layer carries no NVMe host id, so that no two machines share\n"
    "# one: each machine makes its own on its first start.\n"
    "[Unit]\n"
    "Description=Make this machine's NVMe host id\n"
    "DefaultDependencies=no\n"
    "After=local-fs.target systemd-random-seed.service\n"
    "Before=sysinit.target shutdown.target\n"
    "Conflicts=shutdown.target\n"
    "ConditionFileNotEmpty=!/etc/nvme/hostid\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/usr/bin/uuidgen\n"
    "StandardOutput=truncate:/etc/nvme/hostid\n";

constexpr MachineMadeState kMachineMadeState[] = {
    {"usr/sbin/sshd", kHostKeysDropIn, "", kHostKeysDropInText},
    {"usr/sbin/make-ssl-cert", "usr/lib/systemd/system/morvelle-snakeoil-cert.service",
     "sysinit.target", kSnakeoilUnitText},
    {"usr/sbin/named", "usr/lib/systemd/system/morvelle-rndc-key.service", "sysinit.target",
     kRndcKeyUnitText},
    {"usr/sbin/nvme", "usr/lib/systemd/system/morvelle-nvme-hostnqn.service", "sysinit.target",
     kNvmeHostNqnUnitText},
    {"usr/sbin/nvme", "usr/lib/systemd/system/morvelle-nvme-hostid.service", "sysinit.target",
     kNvmeHostIdUnitText},
};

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

base::Status removeSnakeoilHashLinks(const file::Tree& upper) {
  std::string pattern = std::string(kCertificates) + "/*";
  auto matches = TRY(file::Glob(upper, pattern, file::PathLinks::refuse));
  for (const std::string& match : matches) {
    auto isLink = TRY(file::IsSymbolicLink(upper, match));
    if (!isLink) continue;
    std::string content = TRY(upper.readLink(match));
    if (content != kSnakeoilCertificate && content != kSnakeoilCertificatePath) continue;
    TRY(file::Remove(upper, match));
    log::Debugf("Removed {}: each machine links its own certificate", match);
  }
  return {};
}

base::Result<bool> holdsProgram(const file::Tree& upper, std::string_view program) {
  auto st = TRY(lstatIfAny(upper, program));
  return st && S_ISREG(st->st_mode);
}

base::Status addUnit(const file::Tree& upper, const MachineMadeState& row) {
  const std::string unit(row.unit);
  const std::string unitDir = base::dirName(unit);
  TRY(file::MkdirAll(upper, unitDir, 0755));
  TRY(file::replaceFile(upper, unit, row.text, 0644));
  if (!row.wantedBy.empty()) {
    const std::string wants = base::joinPath({unitDir, std::string(row.wantedBy) + ".wants"});
    TRY(file::MkdirAll(upper, wants, 0755));
    const std::string name = base::baseName(unit);
    TRY(file::replaceSymlink(upper, base::joinPath({wants, name}), "../" + name));
  }
  log::Debugf("Added {}: each machine makes its own state from {}", row.unit, row.program);
  return {};
}

base::Status addUnits(const file::Tree& upper) {
  for (const MachineMadeState& row : kMachineMadeState) {
    bool holds = TRY(holdsProgram(upper, row.program));
    if (holds) TRY(addUnit(upper, row));
  }
  return {};
}

}  // namespace

std::span<const MachineMadeState> machineMadeState() { return kMachineMadeState; }

base::Status dropMachineState(const file::Tree& upper) {
  TRY(emptyMachineId(upper));
  TRY(linkDbusMachineId(upper));
  TRY(removePerMachineFiles(upper));
  TRY(removeSnakeoilHashLinks(upper));
  return addUnits(upper);
}

}  // namespace morvelle::builder
