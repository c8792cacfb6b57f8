// The program itself given input it cannot take: one line names the
// argument or variable, the status is 2, and nothing is written. The test
// program runs in a mount namespace and a root of its own, where
// /persistent is a directory of the test's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/checkout_fixture.h"
#include "support/private_root.h"
#include "support/testutil.h"
#include "support/whole_program.h"

namespace morvelle::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::Matcher;
using ::testing::StartsWith;

// Registered as a global environment, so it runs once before any test, and the whole test process,
// not each test, lives in the private mount namespace and root.
class PrivateRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    testutil::enterPrivateMountNamespace();
    testutil::enterRootWithEmptyDirs({"persistent"});
  }
};

// GoogleTest owns the environment it is given; the variable exists only so the registration runs
// during static initialisation.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateRoot);

// Everything below a directory, by path.
std::set<std::string> entriesBelow(const std::string& dir) {
  std::set<std::string> found;
  // A set, so the before and after snapshots compare without regard to the iterator's order; the
  // directory itself is not listed, only what lies below it.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) found.insert(entry.path());
  return found;
}

// Checkouts the build cannot use, beside one it can.
struct Checkouts {
  // Members are initialised in the order declared: dir and goodOne must come before the paths
  // built from them, so moving these two lower would build paths from objects not yet constructed.
  testutil::TempDir dir;
  CheckoutFixture goodOne;
  std::string good = goodOne.path();
  std::string missing = dir / "missing";
  std::string file = dir / "file";
  std::string empty = dir / "empty";
  std::string notDebian = dir / "not-debian";
  std::string noAptGet = dir / "no-apt-get";
  // Its bin -> /usr/bin leads to the host's bash unless it is resolved
  // inside the checkout, which has none.
  std::string bashOnlyOnTheHost = dir / "bash-only-on-the-host";
  // Read as an overlay's list of layers, this one would add a second.
  std::string joiningAnotherTree = good + ":" + empty;

  // Each bad checkout lacks a known subset of bin/bash, usr/bin/apt-get and usr/lib/modules, which
  // the expected lines in kBadInputs name; "missing" is never created.
  Checkouts() {
    testutil::writeFile(file, "a file\n");
    fs::create_directory(empty);
    testutil::putFile(notDebian + "/bin/bash", "");
    testutil::putFile(notDebian + "/etc/os-release", "ID=other\n");
    testutil::putFile(noAptGet + "/bin/bash", "");
    fs::create_directories(noAptGet + "/usr/lib/modules");
    testutil::putFile(bashOnlyOnTheHost + "/usr/bin/apt-get", "");
    fs::create_directories(bashOnlyOnTheHost + "/usr/lib/modules");
    // An absolute link target, so bin/bash exists only if the link is followed on the host.
    fs::create_symlink("/usr/bin", bashOnlyOnTheHost + "/bin");
  }
};

// By default a row uses the good checkout and the package "hello", so it changes only the one
// input that is bad.
struct BadInput {
  std::string name;
  // A pointer to member, because the rows are built before any Checkouts object exists; the test
  // resolves it against its own object.
  std::string Checkouts::*checkout = &Checkouts::good;
  // After -sys-base and -sys-checkout: options (the last of a name wins)
  // and packages.
  std::vector<std::string> words = {"hello"};
  std::vector<std::string> environment = {};
  // The one line on standard error, given the checkout's path.
  std::function<Matcher<std::string>(const std::string& checkout)> line;
};

// The expected line needs the checkout's path, known only once the temporary directory exists, so
// it is built when the test calls it.
auto checkoutLine(const std::string& why) {
  return [why](const std::string& checkout) -> Matcher<std::string> {
    return Eq("invalid value \"" + checkout + "\" for flag -sys-checkout: " + why);
  };
}

auto exactly(const std::string& text) {
  return [text](const std::string&) -> Matcher<std::string> { return Eq(text); };
}

// The argument is passed with its quotes, as the program prints it.
auto packageLine(const std::string& quoted) {
  return exactly("invalid package " + quoted +
                 ": want a Debian package name, optionally with :arch, =version or /release");
}

// The line for a checkout that lacks all three things.
const std::string kLacking =
    "not a system checkout: it lacks the file bin/bash, the file usr/bin/apt-get and the "
    "directory usr/lib/modules";

// A variable set to a value the build would refuse or misread. Its parser
// words what it wants; the line names the variable and the value.
BadInput badVariable(const std::string& name, const std::string& value) {
  // Only the start and end are matched, because each variable's parser words the middle, what it
  // wants, in its own way; the name doubles as the trace label, e.g. "MORVELLE_SCRIPT_TASKS=many".
  return {
      .name = name + "=" + value,
      .environment = {name + "=" + value},
      .line = [=](const std::string&) -> Matcher<std::string> {
        return AllOf(StartsWith(name + " must be "), EndsWith("not \"" + value + "\""));
      },
  };
}

// Every row is meant to carry exactly one fault. For "sys-base with a line break", the line break
// must come back escaped as \n so the message still fits on one line.
const std::vector<BadInput> kBadInputs = {
    {.name = "checkout missing",
     .checkout = &Checkouts::missing,
     .line = checkoutLine("no such directory")},
    {.name = "checkout a file",
     .checkout = &Checkouts::file,
     .line = checkoutLine("not a directory")},
    {.name = "checkout empty", .checkout = &Checkouts::empty, .line = checkoutLine(kLacking)},
    {.name = "checkout not a Debian tree",
     .checkout = &Checkouts::notDebian,
     .line = checkoutLine("not a system checkout: it lacks the file usr/bin/apt-get and the "
                          "directory usr/lib/modules")},
    {.name = "checkout without apt-get",
     .checkout = &Checkouts::noAptGet,
     .line = checkoutLine("not a system checkout: it lacks the file usr/bin/apt-get")},
    {.name = "checkout whose bash is the host's",
     .checkout = &Checkouts::bashOnlyOnTheHost,
     .line = checkoutLine("not a system checkout: it lacks the file bin/bash")},
    {.name = "checkout joining another tree",
     .checkout = &Checkouts::joiningAnotherTree,
     .line = checkoutLine("no such directory")},
    {.name = "package --purge after --",
     .words = {"--", "--purge"},
     .line = packageLine("\"--purge\"")},
    {.name = "package -x after a name", .words = {"hello", "-x"}, .line = packageLine("\"-x\"")},
    {.name = "package of two words", .words = {"foo bar"}, .line = packageLine("\"foo bar\"")},
    {.name = "package in upper case", .words = {"Foo"}, .line = packageLine("\"Foo\"")},
    {.name = "sys-base with a line break",
     .words = {"-sys-base", "base\nsecond line", "hello"},
     .line = exactly("invalid value \"base\\nsecond line\" for flag -sys-base: must be one line "
                     "of text, without control characters")},
    {.name = "sys-base of 10 KB",
     .words = {"-sys-base", std::string(10240, 'b'), "hello"},
     .line = exactly("invalid value for flag -sys-base: 10240 bytes, more than 4096")},
    {.name = "log level unknown",
     .words = {"-log-level", "quiet", "hello"},
     .line = exactly("invalid value \"quiet\" for flag -log-level: want debug or warning")},
    {.name = "result in a missing directory",
     .words = {"-result", "/nonexistent-morvelle-dir/result.json", "hello"},
     .line = exactly("invalid value \"/nonexistent-morvelle-dir/result.json\" for flag -result: "
                     "no such directory /nonexistent-morvelle-dir")},
    badVariable("MORVELLE_SCRIPT_MEMORY", "2T"),
    badVariable("MORVELLE_SCRIPT_TASKS", "many"),
    badVariable("MORVELLE_PACKAGE_TIMEOUT", "10m"),
    badVariable("MORVELLE_DISK_RESERVE", "0"),
    badVariable("SOURCE_DATE_EPOCH", "-1"),
    badVariable("SOURCE_DATE_EPOCH", "2024-01-01"),
    badVariable("USE_CHROOT_BWRAP", "yes"),
    badVariable("MORVELLE_SCRIPTS_NETWORK", "true"),
};

TEST(ProgramInputs, EachBadInputIsOneLineStatusTwoAndNothingWritten) {
  Checkouts checkouts;
  for (const BadInput& input : kBadInputs) {
    SCOPED_TRACE(input.name);
    // A fresh directory per input, holding a marker so that the snapshot is never empty and a
    // deletion would also show.
    testutil::TempDir persistent;
    testutil::writeFile(persistent / "marker", "the test's own\n");
    // Bound over the fixed path for this input only and detached at the end of the loop, so that
    // mounts do not stack from one input to the next.
    testutil::bindOver(persistent.path(), testutil::kPersistent);
    const std::set<std::string> before = entriesBelow(testutil::kPersistent);
    testutil::TempDir results;
    // The result's directory exists, so -result itself is valid and only the row's fault can be
    // refused; the check below proves no result was written.
    const std::string result = results / "result.json";

    const std::string checkout = checkouts.*input.checkout;
    // Row words come after these options, and the last option of a name wins, so a row that gives
    // -sys-base again replaces "base".
    std::vector<std::string> argv = {testutil::morvelleBinary(),
                                     "-result",
                                     result,
                                     "-sys-base",
                                     "base",
                                     "-sys-checkout",
                                     checkout};
    argv.insert(argv.end(), input.words.begin(), input.words.end());
    testutil::ProgramResult r = testutil::runProgram(argv, input.environment);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // Ending in a newline and holding exactly one newline together mean one line, which is then
    // matched without its newline.
    EXPECT_TRUE(r.err.ends_with('\n')) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err.substr(0, r.err.size() - 1), input.line(checkout));
    EXPECT_EQ(entriesBelow(testutil::kPersistent), before);
    EXPECT_FALSE(fs::exists(result));
    // Asserted, because a bind left in place would sit under the next input's bind and skew its
    // snapshot.
    ASSERT_EQ(::umount2(testutil::kPersistent, MNT_DETACH), 0);
  }
}

}  // namespace
}  // namespace morvelle::cli
