#pragma once

// apt's package sources in the two forms apt reads them: one-line entries
// (sources.list and the *.list parts) and deb822 stanzas (the *.sources
// parts), and the one-line form that apt in the build reads all of them in.
//
// A source's URI may carry a user name and password. They are taken out of
// the entry and kept apart, for apt's auth file, which only the fetch run
// gets: the sources the build writes into its tree carry none. apt names a
// source's package lists after its URI without them, so both runs of the
// package step find the same lists.
//
// A deb822 Signed-By may hold the key itself, which the one-line form cannot:
// the key is kept apart too, and the entry's signed-by names the file the
// fetch run reads it from (fetch_files.h).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvelle::builder {

struct SourceEntry {
  std::string type;                  // "deb" or "deb-src"
  std::vector<std::string> options;  // "name=value", as the one-line form writes them
  std::string uri;                   // without user name or password
  std::string suite;
  std::vector<std::string> components;
};

// A user name and password a source's URI carried, as apt's auth file has
// them: "machine <machine> login <login> password <password>".
struct SourceCredential {
  std::string machine;  // "scheme://host[:port]/path": auth.conf names the scheme or means https
  std::string login;
  std::string password;
};

struct ParsedSources {
  std::vector<SourceEntry> entries;
  std::vector<SourceCredential> credentials;
  // Armoured key blocks of deb822 Signed-By fields, the n-th (from 0) read
  // by the fetch run at inlineKeyPath(n).
  std::vector<std::string> inlineKeys;
};

// Adds the entries of a file in the one-line form to `into`. `origin` names
// the file in messages: "malformed entry in <origin> line 3: ...".
base::Status parseOneLineSources(std::string_view text, std::string_view origin,
                                 ParsedSources& into);

// Adds the entries of a file of deb822 stanzas to `into`: one entry for each
// type, URI and suite of a stanza; a stanza with "Enabled: no" adds none.
// Field names are read in any case; every field but Types, URIs, Suites,
// Components and Enabled becomes an option of the same name in lower case
// (Architectures, Languages and Targets, with their -Add and -Remove forms,
// become arch, lang and target), its values joined by commas.
base::Status parseDeb822Sources(std::string_view text, std::string_view origin,
                                ParsedSources& into);

// `uri` without a user name and password; a credential for them, when it
// has any, goes to `credentials`. Fails for credentials that apt's auth file
// cannot hold (a blank in them).
base::Result<std::string> takeCredentials(std::string_view uri, std::string_view origin,
                                          std::vector<SourceCredential>& credentials);

// The entries in the one-line form, one line each.
std::string renderOneLine(const std::vector<SourceEntry>& entries);

// True when an entry of type "deb" is among them: an archive of binary
// packages.
bool namesAnArchive(const std::vector<SourceEntry>& entries);

// The absolute paths that the entries' signed-by options name (fingerprints
// left out), each once, in the order met.
std::vector<std::string> signedByPaths(const std::vector<SourceEntry>& entries);

}  // namespace morvelle::builder
