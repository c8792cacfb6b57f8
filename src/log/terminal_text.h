#pragma once

// Text from programs and packages we do not trust, made safe to show on a
// terminal. One classification serves both forms: what a terminal would
// act on rather than show is an escape sequence (CSI, OSC and the other
// strings, two-byte escapes), a C0 control, DEL, or a C1 control U+0080 to
// U+009F (a terminal in UTF-8 mode takes U+009B for CSI); a byte that is not
// part of valid UTF-8 is neither text nor control. Everything else,
// multi-byte characters included, is text and passes unchanged.

#include <string>
#include <string_view>

namespace morvelle::log {

// `text` without the controls: escape sequences and C1 controls go, the C0
// controls but tab, line feed and carriage return go, DEL goes. A string
// sequence (OSC, DCS, SOS, PM, APC) that is not terminated ends at the next
// line feed, which stays. Bytes that are not valid UTF-8 become '?'. For
// output relayed a line at a time, where line feeds are the lines' own.
std::string withoutTerminalControls(std::string_view text);

// `text` with every control shown as a visible escape, so that the reader
// sees what is there and the terminal acts on nothing: line feed and
// carriage return as \n and \r, ESC and the other C0 controls but tab, and
// DEL, as \x1b, \x07, \x7f; a C1 control as \u009b; a byte that is not
// valid UTF-8 as \xff. What follows an ESC is text and is shown as it is
// ("\x1b[2J"). For names and values from a package inside one line of the
// tool's own.
std::string withVisibleControls(std::string_view text);

}  // namespace morvelle::log
