/*
 * Checks that a bubblewrap binary understands every option of a command line. Its --help text is
 * parsed into a map from option name to argument count. The command's words are then walked using
 * that map, skipping each option's arguments, until an unknown option or "--" turns up.
 */
#include "bwrap/option_check.h"

#include "executil/run.h"

namespace morvelle::bwrap {
namespace {

// "    --bind SRC DEST              Bind mount ...": the synopsis ends where
// two blanks start the description.
void addHelpLine(std::string_view line, std::map<std::string, int, std::less<>>& offered) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos || line.substr(start, 2) != "--") return;
  line.remove_prefix(start);
  // Example: "    --bind SRC DEST    Bind mount" gives the synopsis "--bind SRC DEST". The loop
  // takes "--bind" as the name and raises arguments from -1 to 2 over the three words.
  std::string_view synopsis = line.substr(0, line.find("  "));
  int arguments = -1;
  std::string name;
  for (size_t at = 0; at < synopsis.size();) {
    size_t end = synopsis.find(' ', at);
    if (end == std::string_view::npos) end = synopsis.size();
    if (arguments < 0) name = std::string(synopsis.substr(at, end - at));
    ++arguments;
    at = end + 1;
  }
  // emplace keeps the first count when a name appears in two lines.
  if (!name.empty() && name != "--") offered.emplace(std::move(name), arguments);
}

std::string bwrapOf(const executil::Command& cmd) {
  if (cmd.pivotRoot.empty()) return cmd.path;
  return cmd.path + " of " + cmd.pivotRoot;
}

}  // namespace

std::map<std::string, int, std::less<>> optionsOfHelp(std::string_view help) {
  std::map<std::string, int, std::less<>> offered;
  while (!help.empty()) {
    size_t end = help.find('\n');
    addHelpLine(help.substr(0, end), offered);
    help.remove_prefix(end == std::string_view::npos ? help.size() : end + 1);
  }
  return offered;
}

std::string firstMissingOption(const executil::Command& cmd,
                               const std::map<std::string, int, std::less<>>& offered) {
  // Position 0 is the program path. Jumping over an option's arguments keeps a value such as a
  // path from being looked up as an option.
  for (size_t at = 1; at < cmd.args.size(); ++at) {
    const std::string& word = cmd.args[at];
    if (word == "--") break;
    auto option = offered.find(word);
    if (option == offered.end()) return word;
    at += static_cast<size_t>(option->second);
  }
  return {};
}

base::Status CheckBwrapOptions(const executil::Command& cmd) {
  executil::Command probe = executil::makeCommand(cmd.path, {"--help"});
  probe.pivotRoot = cmd.pivotRoot;
  // Inside a root it is a program of the tree, which never gets the lock.
  probe.sandbox = true;
  executil::CmdOutput help = executil::GetCmdOutput(probe);
  if (!help.status) return base::fail(help.status.error());
  std::string missing = firstMissingOption(cmd, optionsOfHelp(help.output));
  if (!missing.empty())
    return base::fail(base::errorf("{} lacks option {}", bwrapOf(cmd), missing));
  return {};
}

}  // namespace morvelle::bwrap
