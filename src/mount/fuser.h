#pragma once

// Asking /usr/bin/fuser which processes use a mounted file system, and
// reading its answer.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvelle::mount {

// The combined standard output and error of `/usr/bin/fuser -m dir`.
// Exit status 1 with nothing said but complaints about processes fuser could
// not look into is its way of saying that no process uses the file system:
// its output is returned as from a run that found some. A run that cannot
// start, or ends otherwise unsuccessfully (exit status 1 after any other
// complaint, "Cannot stat <dir>: ..." about the mount point itself,
// included), is "failed to execute <command line>", with no cause.
base::Result<std::string> runFuser(const std::string& dir);

// One white-space separated word of fuser's process list.
struct FuserField {
  std::string text;
  pid_t pid = 0;       // the process id, 0 when the word names none
  std::string reason;  // why it names none
};

// The words of fuser's answer about `mountPoint`: the rest of the first line
// that begins with `mountPoint` and ":". fuser writes the name and a ":" to
// its standard error and each process id to its standard output, with the
// letters of its kind of use after it on standard error again ("1234c" for a
// working directory, "1234rce", ...), so in the combined output they make
// one line. Other lines are its complaints about processes it cannot inspect
// ("Cannot stat file /proc/1/fd/0: Permission denied") and are passed over.
// A word is a process id when it is decimal digits, greater than zero,
// followed by nothing but such letters.
std::vector<FuserField> fuserFields(std::string_view output, std::string_view mountPoint);

}  // namespace morvelle::mount
