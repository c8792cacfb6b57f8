// The deb822 form of apt's sources (the *.sources parts): stanzas of
// "Name: value" fields separated by blank lines, a value going on in lines
// that start with a blank, "#" lines being comments.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.h"
#include "builder/apt_sources.h"
#include "builder/fetch_files.h"

namespace morvelle::builder {
namespace {

// One "Name: value" field. Its value is trimmed, and continuation lines are joined to it with
// newlines.
struct Field {
  std::string name;  // in lower case
  std::string value;
};

struct Stanza {
  size_t line;  // where it starts, for messages
  std::vector<Field> fields;

  // Returns the first field with this exact lower-case name, or null. A repeated field is seen
  // only by code that walks all fields, such as optionsOf.
  const Field* find(std::string_view name) const {
    auto it = std::ranges::find(fields, name, &Field::name);
    return it == fields.end() ? nullptr : &*it;
  }
};

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Error malformed(std::string_view origin, size_t line, std::string_view what) {
  return base::errorf("malformed stanza in {} line {}: {}", origin, line, what);
}

// Only a line of nothing but blanks ends a stanza. A "#" line is skipped without ending one. A
// continuation line is appended to the last field of the current stanza, so "URIs: a" followed by
// " b" gives the value "a\nb". Line numbers count from 1 and go into the errors.
base::Result<std::vector<Stanza>> stanzasOf(std::string_view text, std::string_view origin) {
  std::vector<Stanza> stanzas;
  bool inStanza = false;
  size_t number = 0;
  for (std::string_view line : base::split(text, '\n')) {
    ++number;
    // Tested before the continuation case, so a line of only spaces or tabs is a separator and
    // never a continuation.
    if (base::fields(line).empty()) {
      inStanza = false;
      continue;
    }
    if (line.starts_with('#')) continue;
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (!inStanza || stanzas.back().fields.empty()) {
        return base::fail(malformed(origin, number, "a continued value without its field"));
      }
      Field& field = stanzas.back().fields.back();
      // A field whose own line is empty, as "Signed-By:" before a key block, gets no leading
      // newline.
      if (!field.value.empty()) field.value += '\n';
      field.value += base::trimSpace(line, base::WhiteSpace::kAll);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return base::fail(malformed(origin, number, "a line that is no field"));
    }
    // The first field after a separator, or at the start of the text, opens a new stanza.
    if (!inStanza) stanzas.push_back({number, {}});
    inStanza = true;
    stanzas.back().fields.push_back(
        {lowerCase(base::trimSpace(line.substr(0, colon), base::WhiteSpace::kAll)),
         std::string(base::trimSpace(line.substr(colon + 1), base::WhiteSpace::kAll))});
  }
  return stanzas;
}

// An absent field gives an empty list, which the caller treats as missing.
std::vector<std::string> wordsOf(const Field* field) {
  std::vector<std::string> words;
  if (field != nullptr) {
    for (std::string_view word : base::fields(field->value)) words.emplace_back(word);
  }
  return words;
}

// The one-line name of a deb822 option field.
std::string optionName(const std::string& field) {
  struct Renamed {
    std::string_view field;
    std::string_view option;
  };
  static constexpr Renamed kRenamed[] = {
      {"architectures", "arch"}, {"languages", "lang"}, {"targets", "target"}};
  for (const Renamed& r : kRenamed) {
    for (std::string_view suffix : {"", "-add", "-remove"}) {
      if (field != std::string(r.field) + std::string(suffix)) continue;
      return std::string(r.option) + (suffix == "-add" ? "+" : suffix == "-remove" ? "-" : "");
    }
  }
  return field;
}

// A key block as gpg wrote it: deb822 keeps its empty lines as ".".
std::string keyBlockOf(std::string_view value) {
  // Each line ends with a newline and "." lines become empty, so "A\n.\nB" becomes "A\n\nB\n".
  std::string key;
  for (std::string_view line : base::split(value, '\n')) {
    if (line != ".") key += line;
    key += '\n';
  }
  return key;
}

bool isKeyBlock(std::string_view value) { return value.find("-----BEGIN PGP") != value.npos; }

constexpr std::string_view kStructural[] = {"types", "uris", "suites", "components", "enabled"};

base::Result<std::vector<std::string>> optionsOf(const Stanza& stanza, std::string_view origin,
                                                 ParsedSources& into) {
  std::vector<std::string> options;
  for (const Field& field : stanza.fields) {
    // These fields are read by parseDeb822Sources and never become options.
    if (std::ranges::find(kStructural, field.name) != std::end(kStructural)) continue;
    std::string value;
    if (field.name == "signed-by" && isKeyBlock(field.value)) {
      // The path is taken from the index before the push, so it matches the block's position in
      // inlineKeys.
      value = inlineKeyPath(into.inlineKeys.size());
      into.inlineKeys.push_back(keyBlockOf(field.value));
    } else {
      // Words and comma parts are joined by single commas, so "amd64  i386,,arm64" becomes
      // "amd64,i386,arm64".
      for (std::string_view word : base::fields(field.value)) {
        for (std::string_view part : base::split(word, ',')) {
          if (part.empty()) continue;
          if (!value.empty()) value += ',';
          value += part;
        }
      }
    }
    if (value.empty()) continue;
    // The one-line form wraps its options in brackets, so a bracket inside a value would end them
    // early.
    if (value.find_first_of("[]") != std::string::npos) {
      return base::fail(malformed(
          origin, stanza.line,
          "a bracket in the value of " + field.name + ", which the one-line form cannot hold"));
    }
    options.push_back(optionName(field.name) + "=" + value);
  }
  return options;
}

}  // namespace

base::Status parseDeb822Sources(std::string_view text, std::string_view origin,
                                ParsedSources& into) {
  // Each enabled stanza becomes one entry per type, URI and suite. For example, types deb and
  // deb-src with one URI and two suites give four entries that share the same options and
  // components.
  for (const Stanza& stanza : TRY(stanzasOf(text, origin))) {
    if (const Field* enabled = stanza.find("enabled");
        enabled != nullptr && lowerCase(enabled->value) == "no") {
      continue;
    }
    const std::vector<std::string> types = wordsOf(stanza.find("types"));
    const std::vector<std::string> uris = wordsOf(stanza.find("uris"));
    const std::vector<std::string> suites = wordsOf(stanza.find("suites"));
    const std::vector<std::string> components = wordsOf(stanza.find("components"));
    if (types.empty() || uris.empty() || suites.empty()) {
      return base::fail(malformed(origin, stanza.line, "it needs Types, URIs and Suites"));
    }
    for (const std::string& type : types) {
      if (type != "deb" && type != "deb-src") {
        return base::fail(malformed(origin, stanza.line, "type " + type + " is not known"));
      }
    }
    for (const std::string& suite : suites) {
      // A suite ending in "/" is an exact path and takes no Components. Every other suite needs
      // them.
      const bool exactPath = suite.ends_with('/');
      if (exactPath != components.empty()) {
        return base::fail(malformed(
            origin, stanza.line, exactPath ? "components beside an exact path" : "no Components"));
      }
    }
    const std::vector<std::string> options = TRY(optionsOf(stanza, origin, into));
    std::vector<std::string> plainUris;
    for (const std::string& uri : uris) {
      // Each entry gets the URI that takeCredentials returns, and what it takes out goes into
      // into.credentials. On an error, into keeps what earlier stanzas added.
      plainUris.push_back(TRY(takeCredentials(uri, origin, into.credentials)));
    }
    for (const std::string& type : types) {
      for (const std::string& uri : plainUris) {
        for (const std::string& suite : suites) {
          into.entries.push_back({type, options, uri, suite, components});
        }
      }
    }
  }
  return {};
}

}  // namespace morvelle::builder
