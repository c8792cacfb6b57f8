/*
 * Parses apt's one-line sources format into SourceEntry records and writes them back. Each
 * non-blank line is cut at its first "#", split on white space and read as type, optional
 * bracketed options, URI, suite and components. takeCredentials moves any user name and password
 * out of the URI into the caller's credential list, so the stored URI carries none. renderOneLine
 * rebuilds lines from entries, and namesAnArchive and signedByPaths query a parsed list.
 */
#include "builder/apt_sources.h"

#include <algorithm>
#include <string_view>

#include "base/fields.h"

namespace morvelle::builder {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a URI's user name or password means: apt decodes "%40" and the like
// before it sends them.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it is, so "%4" at the end or "%zz" pass
    // through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      // Two hex digits give one byte: "%40" becomes 4*16+0 = 64, the "@" character.
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool holdsBlank(std::string_view text) {
  return text.find_first_of(" \t\n\r\v\f") != std::string_view::npos;
}

// "malformed entry in <origin> line <n>: <what>".
base::Error malformed(std::string_view origin, size_t line, std::string_view what) {
  return base::errorf("malformed entry in {} line {}: {}", origin, line, what);
}

// An exact path (a flat repository's "./") stands for the suite and its
// components both.
bool isExactPath(std::string_view suite) { return suite.ends_with('/'); }

}  // namespace

base::Result<std::string> takeCredentials(std::string_view uri, std::string_view origin,
                                          std::vector<SourceCredential>& credentials) {
  const size_t schemeEnd = uri.find("://");
  // A URI with no "://", or with no "@" in its authority, is returned unchanged and adds no
  // credential.
  if (schemeEnd == std::string_view::npos) return std::string(uri);
  const size_t authorityStart = schemeEnd + 3;
  // The authority ends at the first "/" after the scheme, or at the end of the URI when it has no
  // path.
  const size_t pathStart = std::min(uri.find('/', authorityStart), uri.size());
  const std::string_view authority = uri.substr(authorityStart, pathStart - authorityStart);
  // rfind takes the last "@", so an unencoded "@" inside the password stays in the user
  // information.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);

  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  SourceCredential credential;
  // Without a ":" the whole user information is the login and no password is set.
  credential.login = percentDecoded(userinfo.substr(0, colon));
  if (colon != std::string_view::npos)
    credential.password = percentDecoded(userinfo.substr(colon + 1));
  if (holdsBlank(credential.login) || holdsBlank(credential.password)) {
    return base::fail(base::errorf(
        "the user name or password in a URI of {} holds a blank, which apt's auth.conf cannot "
        "hold",
        origin));
  }
  // The scheme stays in the machine's name: without one, apt's auth file
  // applies to https alone.
  const std::string schemeAndHost =
      std::string(uri.substr(0, authorityStart)) + std::string(authority.substr(at + 1));
  const std::string_view path = uri.substr(pathStart);
  credential.machine = schemeAndHost + (path.empty() ? std::string("/") : std::string(path));
  credentials.push_back(std::move(credential));
  return schemeAndHost + std::string(path);
}

base::Status parseOneLineSources(std::string_view text, std::string_view origin,
                                 ParsedSources& into) {
  size_t number = 0;
  for (std::string_view line : base::split(text, '\n')) {
    ++number;
    // apt ends an entry at its first "#".
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words = base::fields(line);
    if (words.empty()) continue;

    SourceEntry entry;
    entry.type = std::string(words.front());
    if (entry.type != "deb" && entry.type != "deb-src") {
      return base::fail(malformed(origin, number, "type " + entry.type + " is not known"));
    }
    // The options, "[a=b c=d]", may be one word or many.
    size_t next = 1;
    // Options are looked for only right after the type; the loop glues words back with single
    // spaces until one ends in "]".
    if (next < words.size() && words[next].starts_with('[')) {
      std::string bracketed;
      for (; next < words.size(); ++next) {
        if (!bracketed.empty()) bracketed += ' ';
        bracketed += words[next];
        if (words[next].ends_with(']')) break;
      }
      if (next == words.size()) return base::fail(malformed(origin, number, "no ] after ["));
      ++next;
      for (std::string_view option :
           base::fields(std::string_view(bracketed).substr(1, bracketed.size() - 2))) {
        if (option.find('=') == std::string_view::npos) {
          return base::fail(
              malformed(origin, number, "option " + std::string(option) + " has no value"));
        }
        entry.options.emplace_back(option);
      }
    }
    if (words.size() < next + 2) return base::fail(malformed(origin, number, "no URI or suite"));
    entry.uri = TRY(takeCredentials(words[next], origin, into.credentials));
    entry.suite = std::string(words[next + 1]);
    for (size_t i = next + 2; i < words.size(); ++i) entry.components.emplace_back(words[i]);
    // A suite ending in "/" must have no components, and any other suite at least one.
    if (isExactPath(entry.suite) != entry.components.empty()) {
      return base::fail(
          malformed(origin, number,
                    isExactPath(entry.suite) ? "components after an exact path" : "no component"));
    }
    into.entries.push_back(std::move(entry));
  }
  return {};
}

std::string renderOneLine(const std::vector<SourceEntry>& entries) {
  std::string text;
  for (const SourceEntry& entry : entries) {
    text += entry.type;
    if (!entry.options.empty()) {
      text += " [";
      for (size_t i = 0; i < entry.options.size(); ++i) {
        if (i > 0) text += ' ';
        text += entry.options[i];
      }
      text += ']';
    }
    // Fields are rejoined with single spaces, so the original spacing, comments and blank lines
    // are not kept.
    text += ' ' + entry.uri + ' ' + entry.suite;
    for (const std::string& component : entry.components) text += ' ' + component;
    text += '\n';
  }
  return text;
}

bool namesAnArchive(const std::vector<SourceEntry>& entries) {
  return std::ranges::any_of(entries, [](const SourceEntry& e) { return e.type == "deb"; });
}

std::vector<std::string> signedByPaths(const std::vector<SourceEntry>& entries) {
  constexpr std::string_view kSignedBy = "signed-by=";
  std::vector<std::string> paths;
  for (const SourceEntry& entry : entries) {
    for (std::string_view option : entry.options) {
      if (!option.starts_with(kSignedBy)) continue;
      option.remove_prefix(kSignedBy.size());
      for (std::string_view value : base::split(option, ',')) {
        // Only absolute paths are collected; each appears once, in order of first appearance
        // across all entries.
        if (!value.starts_with('/')) continue;  // a fingerprint
        if (std::ranges::find(paths, value) == paths.end()) paths.emplace_back(value);
      }
    }
  }
  return paths;
}

}  // namespace morvelle::builder
