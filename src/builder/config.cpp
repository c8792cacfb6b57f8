/*
 * Turns a buildConfig into one line of text: an ampersand, then a record of its four fields, with
 * the package names as a list.
 */
#include "builder/config.h"

#include "base/gotext.h"

namespace morvelle::builder {

std::string describe(const buildConfig& config) {
  return "&" + base::recordV({
                   {"CmdArgs", base::listV(config.CmdArgs)},
                   {"PersistentDir", config.PersistentDir},
                   {"SysBase", config.SysBase},
                   {"SysCheckoutDir", config.SysCheckoutDir},
               });
}

}  // namespace morvelle::builder
