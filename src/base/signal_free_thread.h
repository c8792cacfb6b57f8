#pragma once

// Threads besides the main one take no signal: SIGINT, SIGTERM and SIGHUP
// must reach the thread that runs the programs, whose blocking calls they
// interrupt, and a thread that only removes files has nothing to do with
// them.

#include <functional>
#include <optional>
#include <thread>

namespace morvelle::base {

// Starts `body` on a thread with every signal blocked; nothing when the
// system has no thread to give.
std::optional<std::thread> startSignalFreeThread(std::function<void()> body);

}  // namespace morvelle::base
