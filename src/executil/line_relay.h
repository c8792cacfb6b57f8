#pragma once

// Passes what a program we do not trust writes on to one of the tool's own
// streams, a line at a time as the lines come, without the terminal
// controls in them (log/terminal_text.h). The program never holds the
// tool's stream itself: it writes into a pipe (Stream::to) that the runner
// drains into the relay.

#include <string>
#include <string_view>

#include "executil/command.h"

namespace morvelle::executil {

class LineRelay : public ByteSink {
 public:
  explicit LineRelay(int fd) : fd_(fd) {}
  ~LineRelay() override { finish(); }
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  // Each complete line goes out in one write. A line longer than
  // kLongestLine goes out in pieces of that size, so a program that never
  // ends its line cannot make the relay hold more.
  void append(std::string_view bytes) override;
  // Writes what is left of an unfinished last line, with a line feed.
  void finish();

  static constexpr size_t kLongestLine = 64 * 1024;

 private:
  void emit(std::string_view line);

  int fd_;
  std::string partial_;
};

}  // namespace morvelle::executil
