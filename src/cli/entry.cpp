#include "cli/entry.h"

#include <unistd.h>

#include "cli/flags.h"
#include "cli/open_file_limit.h"
#include "log/logger.h"
#include "log/output.h"

namespace morvelle::cli {
namespace {

std::string sysBaseOption;
std::string sysCheckoutOption;

void writeStderr(const std::string& text) { log::writeAll(STDERR_FILENO, text); }

}  // namespace

int run(const std::vector<std::string>& argv, const BuildFn& build) {
  sysBaseOption.clear();
  sysCheckoutOption.clear();
  FlagSet flags(argv.empty() ? std::string() : argv[0]);
  flags.stringVar(&sysBaseOption, "sys-base", "system base directory");
  flags.stringVar(&sysCheckoutOption, "sys-checkout", "system checkout directory");

  std::vector<std::string> words;
  if (!argv.empty()) words.assign(argv.begin() + 1, argv.end());
  ParseResult parsed = flags.parse(words);
  switch (parsed.outcome) {
    case ParseOutcome::help:
      writeStderr(flags.usage());
      return 0;
    case ParseOutcome::error:
      writeStderr(parsed.message + "\n" + flags.usage());
      return 2;
    case ParseOutcome::ok:
      break;
  }

  log::logger.level = log::levelDebug;
  if (sysBaseOption.empty() || sysCheckoutOption.empty()) {
    writeStderr(flags.usage());
    return 1;
  }

  std::vector<std::string> packageCommand = {"apt-get", "install", "-y"};
  packageCommand.insert(packageCommand.end(), parsed.rest.begin(), parsed.rest.end());
  builder::buildConfig config{
      .CmdArgs = parsed.rest,
      .PersistentDir = "/persistent",
      .SysBase = sysBaseOption,
      .SysCheckoutDir = sysCheckoutOption,
  };
  if (auto r = raiseOpenFileLimit(); !r) log::Warning("Open file limit not raised:", r.error());
  if (auto built = build(config, packageCommand); !built) {
    log::Warningf("failed to build: {}", built.error());
    return 1;
  }
  return 0;
}

}  // namespace morvelle::cli
