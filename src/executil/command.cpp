/*
 * Builds Command values and their display form, keeping the program path also as args[0].
 */
#include "executil/command.h"

namespace morvelle::executil {

Command makeCommand(std::string path, std::vector<std::string> arguments) {
  Command cmd;
  cmd.args.reserve(arguments.size() + 1);
  // Copied before path is moved below, because args[0] must equal path.
  cmd.args.push_back(path);
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(arguments.begin()),
                  std::make_move_iterator(arguments.end()));
  cmd.path = std::move(path);
  return cmd;
}

std::string printable(const Command& cmd) {
  std::string text = cmd.path;
  // Starts at 1 because args[0] repeats path.
  for (size_t i = 1; i < cmd.args.size(); ++i) {
    text += ' ';
    text += cmd.args[i];
  }
  return text;
}

}  // namespace morvelle::executil
