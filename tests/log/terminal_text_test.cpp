// Text we do not trust, in both forms: relayed output loses its controls,
// a name in the tool's own line shows them; plain text passes as it is.

#include "log/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace morvelle::log {
namespace {

// One input text with what each of the two functions must return for it.
struct Case {
  const char* what;
  std::string text;
  std::string relayed;  // withoutTerminalControls
  std::string shown;    // withVisibleControls
};

const Case kCases[] = {
    {"plain text with a tab and a backslash", "usr/lib/systemd/system/dev-x\\x2d1\tok",
     "usr/lib/systemd/system/dev-x\\x2d1\tok", "usr/lib/systemd/system/dev-x\\x2d1\tok"},
    {"multi-byte characters", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x90\xa7",
     "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x90\xa7", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x90\xa7"},
    {"a screen clear and a clipboard write", "etc/ssh/ssh_host_\x1b[2Jx\x1b]52;c;ZXZpbA==\x07_key",
     "etc/ssh/ssh_host_x_key", "etc/ssh/ssh_host_\\x1b[2Jx\\x1b]52;c;ZXZpbA==\\x07_key"},
    {"a title string ended by ST", "a\x1b]0;owned\x1b\\b", "ab", "a\\x1b]0;owned\\x1b\\b"},
    {"line feed and carriage return", "one\nfake.cpp:1: two\rthree", "one\nfake.cpp:1: two\rthree",
     "one\\nfake.cpp:1: two\\rthree"},
    {"other C0 controls and DEL", std::string("a\0b\x08\x7f", 5) + "c", "abc",
     "a\\x00b\\x08\\x7fc"},
    {"C1 controls: CSI and the end of the C1 range",
     "a\xc2\x9b"
     "2Jb\xc2\x80",
     "a2Jb", "a\\u009b2Jb\\u0080"},
    {"the first character past C1", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
    {"bytes that are not UTF-8: a lone C1 byte, a cut sequence, an overlong slash",
     "a\x9b"
     "b\xe2\x9c"
     "c\xc0\xaf",
     "a?b??c??", "a\\x9bb\\xe2\\x9cc\\xc0\\xaf"},
};

// SCOPED_TRACE adds the case's description to any failure reported inside the loop.
TEST(TerminalTextTest, ControlsAreDroppedFromRelayedOutputAndShownInNames) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(withoutTerminalControls(c.text), c.relayed);
    EXPECT_EQ(withVisibleControls(c.text), c.shown);
  }
}

}  // namespace
}  // namespace morvelle::log
