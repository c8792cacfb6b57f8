#pragma once

// Text from programs we do not trust, made safe to show on a terminal.

#include <string>
#include <string_view>

namespace morvelle::log {

// `text` without what a terminal would act on rather than show: escape
// sequences (CSI, OSC and the other strings, two-byte escapes), the C0
// controls but tab, line feed and carriage return, DEL, and the C1 controls
// U+0080 to U+009F (a terminal in UTF-8 mode takes U+009B for CSI). A string
// sequence (OSC, DCS, SOS, PM, APC) that is not terminated ends at the next
// line feed, which stays. Bytes that are not valid UTF-8 become '?'.
// Everything else, multi-byte characters included, passes unchanged.
std::string withoutTerminalControls(std::string_view text);

}  // namespace morvelle::log
