#include <string>
#include <vector>

#include "builder/builder.h"
#include "cli/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return morvelle::cli::run(args, [](const morvelle::builder::buildConfig& config,
                                     const std::vector<std::string>& packageCommand) {
    return morvelle::builder::newBuilder()->build(config, packageCommand);
  });
}
