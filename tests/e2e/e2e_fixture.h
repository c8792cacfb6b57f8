#pragma once

// What the whole-program tests share: the fixture checkout that
// make-fixture.sh makes, the test's own /persistent and /etc/apt, a program
// run in the background, and the checks every build ends with.
//
// The test program moves into a mount namespace and a root of its own, where
// /persistent is a fresh directory for every test and /etc/apt holds sources
// that name the fixture's local repository (and, for the tests that need it,
// the machine's Debian mirror). Nothing of this reaches the machine.
//
// MORVELLE_E2E=0 switches the tests off (ctest -L unit leaves them out too).
// MORVELLE_BIN names the program to test, an installed one say; without it
// the tests run the one this build tree made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/testutil.h"
#include "support/whole_program.h"

namespace morvelle::e2e {

namespace tu = testutil;
using tu::commitIdOf;
using tu::kDeployDir;
using tu::kMerged;
using tu::kPersistent;
using tu::kRepo;
using tu::kUpper;
using tu::kVarDir;
using tu::kWorkBase;

inline constexpr char kBranch[] = "deb-ostree/main";
inline constexpr char kSysBase[] = "e2e-sys-base";

bool enabled();
bool underCi();

// What make-fixture.sh reports.
struct Fixture {
  std::string checkout;    // the system checkout on this machine
  std::string repoInTree;  // the local repository as seen inside the tree
  std::string suite;
  std::string mirror;  // may be empty
};

// Set once by the test environment before the first test.
extern Fixture* fixture;
// The directory bound over /etc/apt.
std::string aptDir();

// A program started in the background; standard output and error go to one
// in-memory file, standard input is the null device.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
             bool keepStderr = false);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // False once the program has ended; its status is then kept for wait().
  bool running();
  // The exit status, or -1 when a signal ended it.
  int wait();
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

// The "failed to build: " lines of a run's output.
std::vector<std::string> failureLines(const std::string& out);

// The paths and kinds ("d", "-", "l") of a commit's tree, from `ostree ls -R`.
struct Entry {
  char kind;
  std::string mode;
  std::string target;  // of a link
};
using Tree = std::map<std::string, Entry>;

// The kind of the entry at `path`, or '?' when the tree has none.
char kindAt(const Tree& tree, const std::string& path);

std::set<std::string> namesIn(const std::string& dir);

// The mount points strictly below /persistent (the test's own bind at
// /persistent itself does not count).
std::set<std::string> mountsBelowPersistent();
// True when a mount point lies strictly below /persistent.
bool anythingMountedBelowPersistent();

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // The host's sources.list as the build sees it: the local repository and,
  // when asked for, the machine's Debian mirror. The package step refreshes
  // only what sources.list names.
  static void useSources(bool withMirror);

  static std::vector<std::string> morvelleArgs(const std::vector<std::string>& packages,
                                               const std::string& checkout);
  // The arguments of a build of `packages` over the fixture checkout.
  static std::vector<std::string> args(const std::vector<std::string>& packages) {
    return morvelleArgs(packages, fixture->checkout);
  }
  static tu::ProgramResult morvelle(const std::vector<std::string>& packages,
                                    const std::vector<std::string>& env = {});
  static std::string show(const tu::ProgramResult& r);
  static tu::ProgramResult ostree(const std::string& subcommand,
                                  const std::vector<std::string>& args);
  static Tree treeOf(const std::string& commit);
  static std::string catFile(const std::string& commit, const std::string& path);

  // After any run, good or bad: no work base, nothing mounted below /persistent.
  static void expectWorkBaseGone();
  // The deployment directory holds exactly the checkout of `id` and its
  // empty origin file; the var directory exists.
  static void expectDeployedOnly(const std::string& id);

 private:
  std::unique_ptr<tu::TempDir> persistent_;
  bool bound_ = false;
};

// Why the machine's Debian mirror cannot serve a test that needs it, or
// nothing when it can: none is configured, or the one configured (read from
// the apt configuration by make-fixture.sh) does not answer a fetch of the
// suite's Release file. Asked once per test program.
struct MirrorProblem {
  bool configured;
  std::string message;
};
std::optional<MirrorProblem> debianMirrorProblem();

// Ends a test that needs the Debian mirror unless the mirror can be used:
// with a skip that says so when none is configured (a failure under
// CI=true), with a failure naming the mirror when it is configured but
// cannot be reached.
#define MORVELLE_NEED_DEBIAN_MIRROR()                             \
  do {                                                            \
    if (auto problem_ = ::morvelle::e2e::debianMirrorProblem()) { \
      if (problem_->configured || ::morvelle::e2e::underCi()) {   \
        FAIL() << problem_->message;                              \
      }                                                           \
      GTEST_SKIP() << problem_->message;                          \
    }                                                             \
  } while (false)

// Starts a build of the package whose preinst sleeps, and waits until the
// sleep has begun inside the sandbox.
std::unique_ptr<Background> startSlowBuild();

}  // namespace morvelle::e2e
