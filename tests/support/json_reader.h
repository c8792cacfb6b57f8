#pragma once

// Reading a JSON file the way a script would, with Python's json module: a
// file it refuses (not JSON, not UTF-8, a raw control character in a
// string) fails the test.

#include <string>

namespace morvelle::testutil {

// The text `expression` gives in Python, the file's document bound to `d`
// ("d['commit']", "len(d['stages'])"), without the line feed print adds;
// None prints as "None". Fails the calling test (a non-fatal failure, and
// an empty text) when Python cannot read the file or the expression fails.
std::string jsonValue(const std::string& path, const std::string& expression);

// True when /usr/bin/python3 is there to read JSON with.
bool canReadJson();

}  // namespace morvelle::testutil
