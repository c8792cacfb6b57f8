/*
 * Evaluates a Python expression over a JSON file by running a helper script with the system
 * python3, and hands back what it printed so a test can compare it.
 */
#include "support/json_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/testutil.h"

namespace morvelle::testutil {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kReader[] = MORVELLE_SOURCE_DIR "/tests/support/json_value.py";

}  // namespace

bool canReadJson() { return ::access(kPython, X_OK) == 0; }

std::string jsonValue(const std::string& path, const std::string& expression) {
  ProgramResult r = runProgram({kPython, kReader, path, expression});
  EXPECT_EQ(r.exitCode, 0) << "python3 cannot read " << path << " for " << expression << ":\n"
                           << r.err;
  // Reached only after the non-fatal failure above, so the caller gets an empty text and the test
  // goes on.
  if (r.exitCode != 0) return {};
  // Only the one line feed print adds is dropped; earlier blank lines in the output stay.
  if (r.out.ends_with('\n')) r.out.pop_back();
  return r.out;
}

}  // namespace morvelle::testutil
