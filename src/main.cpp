#include <signal.h>

#include <string>
#include <vector>

#include "builder/builder.h"
#include "cli/entry.h"
#include "interrupt/interrupt.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  using namespace morvelle;
  // A reader that goes away (`morvelle ... | head`) must not kill the build
  // half-way: writes to it fail with EPIPE instead, and output gives up on
  // them (log/output.h). Programs we start get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return cli::run(
      args,
      [](const builder::buildConfig& config, const std::vector<std::string>& packageCommand,
         builder::BuildReport& report) -> base::Status {
        // An interrupted build still unmounts and removes its work base.
        if (auto r = interrupt::installHandlers(); !r) {
          log::Warning("Interrupt handlers not installed:", r.error());
        }
        auto builder = builder::newBuilder();
        auto built = builder->build(config, packageCommand);
        report = std::move(builder->report);
        return built;
      });
}
