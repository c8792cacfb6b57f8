#include "bwrap/options.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

#include "base/gotext.h"
#include "base/path.h"
#include "log/logger.h"

namespace morvelle::bwrap {
namespace {

constexpr std::string_view kSysViews[] = {
    "block", "bus", "class", "dev", "devices", "module", "kernel/security/quistan"};

// bubblewrap started by root hands every capability on to the sandboxed
// command; maintainer scripts get what installing files needs, as a
// container would, and never mounts, device nodes, the host's name, clock or
// kernel settings. Nor raw sockets, which a container keeps: on the host's
// network (MORVELLE_SCRIPTS_NETWORK=1) they read the host's own traffic;
// ping does without, through an ICMP datagram socket. bubblewrap reads one
// capability per --cap-add.
constexpr std::string_view kKeptCapabilities[] = {
    "CAP_CHOWN",   "CAP_DAC_OVERRIDE",     "CAP_FOWNER",     "CAP_FSETID",
    "CAP_KILL",    "CAP_SETGID",           "CAP_SETUID",     "CAP_SETPCAP",
    "CAP_SETFCAP", "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_AUDIT_WRITE"};

// The sandbox's /proc is this kernel's: an entry missing here is missing
// there, and bubblewrap fails on a mask over nothing.
bool procHas(const char* path) { return ::access(path, F_OK) == 0; }

void addProcConfinement(std::vector<std::string>& words) {
  // Root needs no capability to write kernel settings below /proc/sys (the
  // host's name, or a core pattern that hands the host over), and bubblewrap
  // run by root leaves that directory writable.
  words.insert(words.end(), {"--ro-bind", "/proc/sys", "/proc/sys"});
  for (const char* path : kReadOnlyProcEntries) {
    words.insert(words.end(), {"--ro-bind-try", path, path});
  }
  for (const MaskedProcEntry& entry : kMaskedProcEntries) {
    if (!procHas(entry.path)) continue;
    if (entry.directory) {
      words.insert(words.end(), {"--perms", "0555", "--size", "4096", "--tmpfs", entry.path,
                                 "--remount-ro", entry.path});
    } else {
      words.insert(words.end(), {"--ro-bind", "/dev/null", entry.path});
    }
  }
}

// An empty read-only tmpfs over a directory, as over the masked /proc
// directories.
void addEmptyOver(std::vector<std::string>& words, const std::string& path) {
  words.insert(words.end(),
               {"--perms", "0555", "--size", "4096", "--tmpfs", path, "--remount-ro", path});
}

bool chrootLaunch(const std::string& root) {
  const char* flag = std::getenv("USE_CHROOT_BWRAP");
  return flag != nullptr && std::string_view(flag) == "1" && root != "/";
}

bool optionUsable(const bwrapOption& option) {
  if (!option.verify) return true;
  auto usable = option.verify();
  if (!usable) {
    log::Warningf("failed to verify bwrap option {}: {}", base::listV(option.args), usable.error());
    return false;
  }
  if (!*usable) {
    log::Warningf("bwrap option {} is not valid", base::listV(option.args));
    return false;
  }
  return true;
}

// Where the link at `link` leads, when that is a directory below
// /sys/devices.
std::optional<std::string> devicesDir(const std::string& link) {
  char real[PATH_MAX];
  if (::realpath(link.c_str(), real) == nullptr) return std::nullopt;
  std::string dir = real;
  if (!dir.starts_with("/sys/devices/")) return std::nullopt;
  return dir;
}

// The directories below /sys/devices that the entries of a /sys/class
// directory lead to.
std::vector<std::string> classMembers(const char* classDir) {
  std::vector<std::string> members;
  DIR* dir = ::opendir(classDir);
  if (dir == nullptr) return members;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (auto member = devicesDir(std::string(classDir) + "/" + entry->d_name))
      members.push_back(std::move(*member));
  }
  ::closedir(dir);
  return members;
}

// `dirs` without those that lie below another of them: a mask over a
// directory hides what is below it already, and bubblewrap cannot mount on
// a path the mask before it took away. Sorted, a directory comes before
// what lies below it.
std::vector<std::string> outermost(const std::set<std::string>& dirs) {
  std::vector<std::string> kept;
  for (const std::string& dir : dirs) {
    auto holds = [&dir](const std::string& above) { return dir.starts_with(above + "/"); };
    if (std::none_of(kept.begin(), kept.end(), holds)) kept.push_back(dir);
  }
  return kept;
}

}  // namespace

std::vector<std::string> hostIdentitySysDirs() {
  std::set<std::string> dirs;
  auto addIfDirectory = [&](const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.insert(path);
  };
  for (const char* listing :
       {"/sys/class/net", "/sys/block", "/sys/class/block", "/sys/class/dmi"}) {
    addIfDirectory(listing);
  }
  addIfDirectory("/sys/devices/virtual/dmi");
  // An interface's directory lies in a "net" directory of its device's,
  // which holds the host's other interfaces of that device too.
  for (const std::string& interface : classMembers("/sys/class/net")) {
    std::string dir = base::dirName(interface);
    if (base::baseName(dir) == "net") addIfDirectory(dir);
  }
  // A disk's directory (its serial, wwid) lies in a "block" directory of
  // its device's, or right in the device's (an NVMe namespace's); the
  // device it belongs to holds the hardware's own serial (device/serial,
  // an NVMe controller's or a SCSI disk's vpd pages). Partitions lie in
  // their disk's directory.
  for (const std::string& disk : classMembers("/sys/class/block")) {
    std::string dir = base::dirName(disk);
    addIfDirectory(base::baseName(dir) == "block" ? dir : disk);
    if (auto device = devicesDir(disk + "/device")) addIfDirectory(*device);
  }
  return outermost(dirs);
}

executil::Command buildBwrapCmdWithOpts(const std::string& root, const bwrapOpts& opts,
                                        const std::string& command,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) {
  const bool inTree = chrootLaunch(root);
  std::vector<std::string> words = {
      opts.readOnly ? "--ro-bind" : "--bind", inTree ? "/" : root, "/", "--dev", "/dev",
      "--symlink", "/run/systemd/journal/dev-log", "/dev/log",
      // Shared memory is scratch like /tmp; nothing else in /dev is a
      // script's to write.
      "--size", kShmSizeBytes, "--tmpfs", "/dev/shm", "--remount-ro", "/dev", "--proc", "/proc",
      "--perms", "1777", "--size", kTmpSizeBytes, "--tmpfs", "/tmp", "--chdir",
      opts.chdir.empty() ? "/" : opts.chdir, "--die-with-parent", "--size", kSysSizeBytes,
      "--tmpfs", "/sys", "--unshare-pid",
      // The host's IPC objects, name and cgroups stay out
      // of reach, and what a script makes there dies with it.
      "--unshare-ipc", "--unshare-uts", "--hostname", kSandboxHostName, "--unshare-cgroup-try",
      // No controlling terminal to push input into.
      "--new-session"};
  for (std::string_view name : kSysViews) {
    std::string path = base::joinPath({"/sys", name});
    words.insert(words.end(), {"--ro-bind-try", path, path});
  }
  for (const std::string& dir : hostIdentitySysDirs()) addEmptyOver(words, dir);
  addProcConfinement(words);
  for (const bwrapOpts::DataFile& file : opts.dataFiles) {
    if (!file.perms.empty()) words.insert(words.end(), {"--perms", file.perms});
    words.insert(words.end(), {"--ro-bind-data", std::to_string(file.fd), file.path});
  }
  words.insert(words.end(), {"--cap-drop", "ALL"});
  if (opts.capabilities.empty()) {
    for (std::string_view capability : kKeptCapabilities) {
      words.insert(words.end(), {"--cap-add", std::string(capability)});
    }
  } else {
    for (const std::string& capability : opts.capabilities) {
      words.insert(words.end(), {"--cap-add", capability});
    }
  }
  for (const bwrapOption& option : opts.options) {
    if (optionUsable(option)) words.insert(words.end(), option.args.begin(), option.args.end());
  }
  if (opts.seccompFd >= 0) words.insert(words.end(), {"--seccomp", std::to_string(opts.seccompFd)});
  words.push_back("--");
  words.push_back(command);
  words.insert(words.end(), args.begin(), args.end());
  executil::Command cmd = executil::makeCommand(kBwrapPath, std::move(words));
  cmd.sandbox = true;
  // Not the words above: a proxy's password must not show in the logged
  // command line.
  cmd.environment.emplace();
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos && eq != 0) cmd.environment->push_back(entry);
  }
  if (opts.seccompFd >= 0) cmd.keepFds.push_back(opts.seccompFd);
  for (const bwrapOpts::DataFile& file : opts.dataFiles) cmd.keepFds.push_back(file.fd);
  if (inTree) cmd.pivotRoot = root;
  return cmd;
}

}  // namespace morvelle::bwrap
