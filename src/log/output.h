#pragma once

// Writing the tool's own output: log lines, progress lines, usage text.
// Output is never a reason to stop: a reader that went away (the process
// ignores SIGPIPE, so the write fails with EPIPE), a full disk or any other
// failure only drops the rest of the text.

#include <string_view>

namespace morvelle::log {

// Writes `text` to `fd`, in one write(2) unless the kernel takes less or a
// signal interrupts it, in which case the rest follows; gives up quietly on
// any other failure.
void writeAll(int fd, std::string_view text);

}  // namespace morvelle::log
