/*
 * Relays a child's output a line at a time, with lines capped in length and terminal controls
 * removed.
 */
#include "executil/line_relay.h"

#include <algorithm>

#include "log/output.h"
#include "log/terminal_text.h"

namespace morvelle::executil {

void LineRelay::append(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
    // Capped to the room left, so partial_ never holds more than kLongestLine; a 70,000-byte line
    // goes out as 65,536 bytes and then 4,464.
    take = std::min(take, kLongestLine - partial_.size());
    partial_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (partial_.back() == '\n' || partial_.size() == kLongestLine) {
      emit(partial_);
      partial_.clear();
    }
  }
}

void LineRelay::finish() {
  if (partial_.empty()) return;
  partial_ += '\n';
  emit(partial_);
  partial_.clear();
}

void LineRelay::emit(std::string_view line) {
  std::string shown = log::withoutTerminalControls(line);
  // A line made only of controls comes out empty and is not written.
  if (!shown.empty()) log::writeAll(fd_, shown);
}

}  // namespace morvelle::executil
