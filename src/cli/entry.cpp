/*
 * Turns one command line into one build. Options are parsed into file-scope strings, and help,
 * version and parse errors return at once. Every input is then checked, the log level set and the
 * open-file limit raised before the build function is called; with -result, the outcome is also
 * written to a file.
 */
#include "cli/entry.h"

#include <unistd.h>

#include "cli/flags.h"
#include "cli/help.h"
#include "cli/inputs.h"
#include "cli/open_file_limit.h"
#include "cli/result_file.h"
#include "cli/version.h"
#include "log/level.h"
#include "log/logger.h"
#include "log/output.h"

namespace morvelle::cli {
namespace {

// File scope lets writeResult read resultOption; run resets all four at entry, so a repeated call
// keeps nothing from the previous one.
std::string sysBaseOption;
std::string sysCheckoutOption;
std::string logLevelOption;
std::string resultOption;

void writeStderr(const std::string& text) { log::writeAll(STDERR_FILENO, text); }

// The result of a build that ran. A file that cannot be written fails the
// run, and whatever an earlier run left at the path goes: a script must
// never read an earlier build's result for this one's.
int writeResult(const builder::BuildReport& report, const base::Status& built, int status) {
  if (auto r = writeResultFile(resultOption, resultText(report, built)); !r) {
    log::Warningf("failed to write the result {}: {}", resultOption, r.error());
    ::unlink(resultOption.c_str());
    // Status 1 is returned even when the build itself succeeded.
    return 1;
  }
  return status;
}

}  // namespace

int run(const std::vector<std::string>& argv, const BuildFn& build) {
  sysBaseOption.clear();
  sysCheckoutOption.clear();
  // debug is the level used when -log-level is absent.
  logLevelOption = "debug";
  resultOption.clear();
  FlagSet flags(argv.empty() ? std::string() : argv[0]);
  flags.stringVar(&sysBaseOption, "sys-base", "system base directory");
  flags.stringVar(&sysCheckoutOption, "sys-checkout", "system checkout directory");
  flags.stringVar(&logLevelOption, "log-level",
                  "debug (every log line, the default) or warning (warnings, the failure line "
                  "and the progress lines)");
  flags.stringVar(&resultOption, "result", "write the build's result to this file, as JSON");

  std::vector<std::string> words;
  // argv[0] is the program name and is used only in the usage text.
  if (!argv.empty()) words.assign(argv.begin() + 1, argv.end());
  ParseResult parsed = flags.parse(words);
  switch (parsed.outcome) {
    case ParseOutcome::help:
      writeStderr(flags.usage() + std::string(helpText()));
      return 0;
    case ParseOutcome::version:
      log::writeAll(STDOUT_FILENO, "morvelle " + std::string(version()) + "\n");
      return 0;
    case ParseOutcome::error:
      writeStderr(parsed.message + "\n" + flags.usage());
      return 2;
    case ParseOutcome::ok:
      break;
  }

  log::logger.level = log::levelDebug;
  // An empty value counts as missing, and this gives status 1, not the 2 of bad input.
  if (sysBaseOption.empty() || sysCheckoutOption.empty()) {
    writeStderr(flags.usage());
    return 1;
  }
  const Inputs inputs{sysBaseOption, sysCheckoutOption, logLevelOption, resultOption, parsed.rest};
  if (auto problems = inputProblems(inputs); !problems.empty()) {
    for (const std::string& problem : problems) writeStderr(problem + "\n");
    return 2;
  }
  // Logging stays at debug until the name has been checked; inputProblems has already rejected
  // unknown names, so the optional is set here.
  log::logger.level = *log::levelNamed(logLevelOption);

  // Package arguments follow apt-get install -y, so "vim" becomes apt-get install -y vim.
  std::vector<std::string> packageCommand = {"apt-get", "install", "-y"};
  packageCommand.insert(packageCommand.end(), parsed.rest.begin(), parsed.rest.end());
  builder::buildConfig config{
      .CmdArgs = parsed.rest,
      .PersistentDir = "/persistent",
      .SysBase = sysBaseOption,
      .SysCheckoutDir = sysCheckoutOption,
  };
  if (auto r = raiseOpenFileLimit(); !r) log::Warning("Open file limit not raised:", r.error());
  builder::BuildReport report;
  auto built = build(config, packageCommand, report);
  if (!built) log::Warningf("failed to build: {}", built.error());
  const int status = built ? 0 : 1;
  // Without -result the status comes from the build alone; with it, a result file that cannot be
  // written turns 0 into 1.
  return resultOption.empty() ? status : writeResult(report, built, status);
}

}  // namespace morvelle::cli
