/*
 * Finds the morvelle and publish programs for whole-program tests, preferring environment
 * variables over the build-time paths, and pulls the commit id out of captured output.
 */
#include "support/whole_program.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "support/testutil.h"

namespace morvelle::testutil {

std::string morvelleBinary() {
  const char* chosen = std::getenv("MORVELLE_BIN");
  // An empty variable counts as unset.
  return chosen != nullptr && *chosen != '\0' ? chosen : MORVELLE_BINARY;
}

std::string publishProgram() {
  const char* chosen = std::getenv("MORVELLE_PUBLISH_BIN");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  const char* morvelle = std::getenv("MORVELLE_BIN");
  if (morvelle != nullptr && *morvelle != '\0') {
    // parent_path of $MORVELLE_BIN gives its directory; morvelle-publish is looked for there.
    return std::filesystem::path(morvelle).parent_path() / "morvelle-publish";
  }
  return MORVELLE_SOURCE_DIR "/publish/morvelle-publish";
}

std::string commitIdOf(const std::string& out) {
  static const std::regex idLine("New commit ID: ([0-9a-f]{64})");
  std::smatch m;
  for (const std::string& line : splitLines(out)) {
    auto message = logMessageOf(line);
    // regex_match needs the whole message to match, so the id is exactly 64 lowercase hex digits;
    // the first such line wins.
    if (message && std::regex_match(*message, m, idLine)) return m[1].str();
  }
  return {};
}

}  // namespace morvelle::testutil
