#include "builder/host_apt.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "base/fields.h"
#include "builder/apt_sources.h"
#include "builder/fetch_files.h"
#include "executil/command.h"
#include "executil/run.h"
#include "file/predicates.h"
#include "file/read_file.h"
#include "file/tree.h"

namespace morvelle::builder {
namespace {

constexpr std::string_view kSourcesList = "/etc/apt/sources.list";
constexpr std::string_view kSourceParts = "/etc/apt/sources.list.d";
constexpr std::string_view kAuthConf = "/etc/apt/auth.conf";
constexpr std::string_view kAuthParts = "/etc/apt/auth.conf.d";
constexpr const char* kAptConfig = "/usr/bin/apt-config";

// apt reads a part only when its name is of these characters and ends in
// one of its extensions; it skips anything but regular files silently.
bool aptReadsPart(std::string_view name, std::initializer_list<std::string_view> extensions) {
  const bool plainName = std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
  });
  return plainName && std::ranges::any_of(extensions, [&](std::string_view extension) {
           return name.ends_with(extension);
         });
}

struct PartFile {
  std::string path;
  struct stat st;
};

// The parts of `dir` that apt reads, in its order (by name, byte-wise);
// none when the directory is missing.
base::Result<std::vector<PartFile>> partsOf(std::string_view dir,
                                            std::initializer_list<std::string_view> extensions) {
  auto tree = file::Tree::OpenRoot(std::string(dir));
  if (!tree) {
    if (base::isAbsent(tree.error())) return std::vector<PartFile>{};
    return base::fail(std::move(tree).error());
  }
  std::vector<PartFile> parts;
  for (const file::DirEntry& entry : TRY(tree->list(""))) {
    if (!aptReadsPart(entry.name, extensions)) continue;
    std::string path = std::string(dir) + "/" + entry.name;
    struct stat st = TRY(file::Stat(file::kHost, path));
    if (S_ISREG(st.st_mode)) parts.push_back({std::move(path), st});
  }
  return parts;
}

// The file's status, or nothing when it is missing.
base::Result<std::optional<struct stat>> statIfThere(std::string_view path) {
  auto st = file::Stat(file::kHost, path);
  if (st) return std::optional<struct stat>(*st);
  if (base::isAbsent(st.error())) return std::optional<struct stat>();
  return base::fail(std::move(st).error());
}

void takeNewer(struct timespec& newest, const struct stat& st) {
  if (st.st_mtim.tv_sec > newest.tv_sec ||
      (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
    newest = st.st_mtim;
  }
}

base::Status readSources(ParsedSources& parsed, struct timespec& newest) {
  if (auto list = TRY(statIfThere(kSourcesList))) {
    takeNewer(newest, *list);
    TRY(parseOneLineSources(TRY(file::ReadFile(file::kHost, kSourcesList)), kSourcesList, parsed));
  }
  if (auto dir = TRY(statIfThere(kSourceParts))) takeNewer(newest, *dir);
  for (const PartFile& part : TRY(partsOf(kSourceParts, {".list", ".sources"}))) {
    takeNewer(newest, part.st);
    std::string text = TRY(file::ReadFile(file::kHost, part.path));
    if (part.path.ends_with(".sources")) {
      TRY(parseDeb822Sources(text, part.path, parsed));
    } else {
      TRY(parseOneLineSources(text, part.path, parsed));
    }
  }
  return {};
}

bool startsWithFolded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// `Acquire::<method>::Proxy "<value>";`, or with a host after Proxy, as
// apt-config dump writes it; names are read in any case, as apt reads them.
bool isProxySetting(std::string_view line) {
  if (!startsWithFolded(line, "acquire::")) return false;
  line.remove_prefix(9);
  const size_t methodEnd = line.find("::");
  if (methodEnd == 0 || methodEnd == std::string_view::npos ||
      line.substr(0, methodEnd).find_first_of(" \"") != std::string_view::npos) {
    return false;
  }
  line.remove_prefix(methodEnd + 2);
  if (!startsWithFolded(line, "proxy")) return false;
  line.remove_prefix(5);
  return (line.starts_with(' ') || line.starts_with("::")) && line.ends_with("\";");
}

// The host's own apt-config, with nothing of the tool's environment that
// would point it at another configuration (APT_CONFIG).
base::Result<std::string> hostProxySettings() {
  executil::Command cmd = executil::makeCommand(kAptConfig, {"dump"});
  cmd.environment = std::vector<std::string>{"LANG=C.UTF-8", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  executil::CmdOutput out = executil::GetCmdOutput(std::move(cmd));
  if (!out.status) return base::fail(std::move(out.status).error());
  std::string settings;
  for (std::string_view line : base::split(out.output, '\n')) {
    if (isProxySetting(line)) {
      settings += line;
      settings += '\n';
    }
  }
  return settings;
}

std::string endingInNewline(std::string text) {
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  return text;
}

// apt takes the first entry that matches: the sources' own credentials come
// first, as apt prefers a URI's own to those of its auth files, then the
// auth files in the order apt reads them.
base::Result<std::string> authConfigOf(const std::vector<SourceCredential>& credentials) {
  std::string text;
  for (const SourceCredential& c : credentials) {
    text += "machine " + c.machine + " login " + c.login;
    if (!c.password.empty()) text += " password " + c.password;
    text += '\n';
  }
  if (auto auth = TRY(statIfThere(kAuthConf)); auth && S_ISREG(auth->st_mode)) {
    text += endingInNewline(TRY(file::ReadFile(file::kHost, kAuthConf)));
  }
  for (const PartFile& part : TRY(partsOf(kAuthParts, {".conf"}))) {
    text += endingInNewline(TRY(file::ReadFile(file::kHost, part.path)));
  }
  return text;
}

}  // namespace

base::Result<HostApt> readHostApt() {
  HostApt apt;
  ParsedSources parsed;
  if (auto r = readSources(parsed, apt.sourcesTime); !r) {
    return base::fail(base::wrap(r.error(), "failed to read the host's apt sources"));
  }
  if (!namesAnArchive(parsed.entries)) {
    return base::fail(base::errorf(
        "no apt archive on this host: name one in {}, or in a .list or .sources file in {}",
        kSourcesList, kSourceParts));
  }
  apt.sourcesList = renderOneLine(parsed.entries);
  apt.inlineKeys = std::move(parsed.inlineKeys);
  // The keys held inline are no files of the host's.
  std::vector<std::string> inlinePaths;
  for (size_t i = 0; i < apt.inlineKeys.size(); ++i) inlinePaths.push_back(inlineKeyPath(i));
  for (std::string& path : signedByPaths(parsed.entries)) {
    if (std::ranges::find(inlinePaths, path) == inlinePaths.end())
      apt.keyrings.push_back(std::move(path));
  }

  auto proxies = hostProxySettings();
  if (!proxies) {
    return base::fail(base::wrap(proxies.error(), "failed to read the host's apt proxy settings"));
  }
  apt.proxySettings = std::move(*proxies);
  auto auth = authConfigOf(parsed.credentials);
  if (!auth) {
    return base::fail(base::wrap(auth.error(), "failed to read the host's apt credentials"));
  }
  apt.authConfig = std::move(*auth);
  return apt;
}

}  // namespace morvelle::builder
