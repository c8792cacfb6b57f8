#pragma once

// The whole-program tests as tables of builds. A row names what a build
// needs ({setup, packages, environment, checks}); the runner of its table
// runs the build and holds it to what every build of that table must show,
// then runs the row's own checks. Rows live beside the helpers they use, in
// the test file of their theme, each file instantiating the tables with its
// rows (test names: "<file's prefix>/<table>.<test>/<row name>").
//
// SucceedingBuildTest: exit status 0, "Build successful", no failure line
// and no failed clean-up, the branch on the commit the build reported, that
// commit deployed alone with its origin file, the work base removed and no
// mount left at it, nor any new one below /persistent. (A build of the same
// inputs may make the same commit again, so a row that needs a commit other
// than the one before says so itself.)
//
// FailingBuildTest: exit status 1, exactly one failure line and no failed
// clean-up, the deployments and the branch as they were before the build,
// the work base removed and no mount left at it, nor any new one below
// /persistent.
//
// Every build runs in a UTS namespace of its own: a maintainer script let
// through by a fault could otherwise rename the machine.

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace morvelle::e2e {

class BuildRun;

// One row of a table.
struct BuildRow {
  // The test's name: what the row shows, in words run together.
  std::string name = {};
  // Prepares the test's /etc/apt, host files and mounts, runs earlier
  // builds, and may change the build's checkout, command line and
  // environment (see BuildRun). Empty for none.
  std::function<void(BuildRun&)> setup = {};
  std::vector<std::string> packages = {};
  // "NAME=value" entries added to the build's environment.
  std::vector<std::string> environment = {};
  // Run in order once the table's own checks have passed; a fatal failure
  // ends the row.
  std::vector<std::function<void(BuildRun&)>> checks = {};
};

void PrintTo(const BuildRow& row, std::ostream* os);

// The test name of a row, for INSTANTIATE_TEST_SUITE_P.
std::string rowName(const ::testing::TestParamInfo<BuildRow>& info);

// Every row twice: "<name>_DirectLaunch" with the host's bubblewrap, and
// "<name>_ChrootLaunch" with USE_CHROOT_BWRAP=1.
std::vector<BuildRow> inBothLaunches(const std::vector<BuildRow>& rows);

// One run of the program.
struct Build {
  tu::ProgramResult result;
  std::string id;  // the commit it reported; empty when none
};

// A row's build from its setup to its last check.
class BuildRun {
 public:
  explicit BuildRun(const BuildRow& row);
  ~BuildRun();
  BuildRun(const BuildRun&) = delete;
  BuildRun& operator=(const BuildRun&) = delete;

  // What the setup may change before the build.
  std::vector<std::string> packages;
  std::vector<std::string> environment;
  std::vector<std::string> options;  // given before -sys-base; none unless set
  std::string checkout;              // the fixture's checkout unless changed
  std::vector<std::string> wrapper;  // a command line the program runs under
  // True when the environment asks for the chroot launch.
  bool chrootLaunch() const;

  // Keeps `thing` alive under `name` until release() or the end of the
  // row, for the checks to find with kept(). Things go in the reverse order
  // they came.
  template <class T>
  T& keep(const std::string& name, std::unique_ptr<T> thing) {
    std::shared_ptr<T> shared(std::move(thing));
    kept_.emplace_back(name, shared);
    return *shared;
  }
  template <class T>
  T& kept(const std::string& name) const {
    for (const auto& [keptName, thing] : kept_) {
      if (keptName != name) continue;
      if (auto* shared = std::any_cast<std::shared_ptr<T>>(&thing)) return **shared;
    }
    throw std::out_of_range("nothing of that type kept as " + name);
  }
  // Ends the life of everything kept, last first: before a check that wants
  // the host as it was before the setup.
  void release();

  // A build of `extraPackages` before the row's own, in the row's checkout,
  // command line and environment, held to the checks of a succeeding build.
  // A ref "e2e/earlier-<n>" holds its commit, so that the row's checks can
  // read it after later builds have pruned the repository.
  const Build& buildFirst(const std::vector<std::string>& extraPackages);
  const std::vector<Build>& earlier() const { return earlier_; }

  // The row's own build and what the runner saw before it.
  void build();
  const Build& result() const { return build_; }
  const std::string& out() const { return build_.result.out; }
  const std::string& id() const { return build_.id; }
  const std::string& branchBefore() const { return branchBefore_; }
  const std::set<std::string>& deploymentsBefore() const { return deploymentsBefore_; }
  const std::set<std::string>& mountsBefore() const { return mountsBefore_; }
  // The work base by its name and as the host resolves it, when a link
  // leads elsewhere.
  const std::set<std::string>& workBaseNames() const { return workBaseNames_; }

  // The committed layer, read once.
  const Tree& tree();
  std::string catFile(const std::string& path) const;
  // The path of `path` in the deployment of the row's commit.
  std::string deployed(const std::string& path) const;
  // The message of the failure line (a failing build has exactly one).
  std::string failure() const;

 private:
  Build run(const std::vector<std::string>& packages);
  void lookBeforeTheBuild();

  std::vector<std::pair<std::string, std::any>> kept_;
  std::vector<Build> earlier_;
  Build build_;
  std::string branchBefore_;
  std::set<std::string> deploymentsBefore_;
  std::set<std::string> mountsBefore_;
  std::set<std::string> workBaseNames_;
  std::optional<Tree> tree_;
};

// The commit the branch names, or empty when there is none.
std::string branchCommit();

// What every succeeding build shows (see the top of this file).
void expectSucceeded(const Build& build, const std::set<std::string>& mountsBefore,
                     const std::set<std::string>& workBaseNames);

// A setup for a row that needs the Debian mirror: sources.list names it, or
// the row ends (see MORVELLE_NEED_DEBIAN_MIRROR).
void useDebianMirror(BuildRun& run);

class SucceedingBuildTest : public E2eTest, public ::testing::WithParamInterface<BuildRow> {};
class FailingBuildTest : public E2eTest, public ::testing::WithParamInterface<BuildRow> {};

}  // namespace morvelle::e2e
