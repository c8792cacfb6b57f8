/*
 * Runs the table-driven whole-program builds. BuildRun copies a row's inputs, snapshots the
 * branch, the deployments, the mounts below /persistent and the work base's names before each
 * build, and runs the program under unshare --uts with its wrapper and options. The two
 * parameterised tests each run the row's setup, the build, the table's own expectations against
 * those snapshots and then the row's checks in order, stopping at the first fatal failure.
 * inBothLaunches doubles each row into a direct launch and a chroot launch that differ only by an
 * environment entry.
 */
#include "e2e/build_table.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The added "/" keeps a sibling out: "/p/work2" is not below "/p/work", but "/p/work/x" is.
bool atOrBelow(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// No work base under any of its names, nothing mounted at it, and no mount
// below /persistent that was not there before the build.
void expectWorkBaseGoneAndNoNewMount(const std::set<std::string>& mountsBefore,
                                     const std::set<std::string>& workBaseNames) {
  EXPECT_FALSE(fs::exists(kWorkBase)) << kWorkBase << " is still there";
  for (const std::string& mount : mountsBelowPersistent()) {
    bool atWorkBase = false;
    for (const std::string& name : workBaseNames) atWorkBase = atWorkBase || atOrBelow(mount, name);
    EXPECT_FALSE(atWorkBase) << mount << " is still mounted";
    EXPECT_TRUE(mountsBefore.contains(mount)) << mount << " is left mounted by the build";
  }
}

}  // namespace

// Makes GoogleTest show a row by its name instead of its bytes.
void PrintTo(const BuildRow& row, std::ostream* os) { *os << row.name; }

std::string rowName(const ::testing::TestParamInfo<BuildRow>& info) { return info.param.name; }

// The direct copy keeps the row's environment, and the chroot copy adds the entry that
// chrootLaunch() looks for; the two copies of a row sit next to each other.
std::vector<BuildRow> inBothLaunches(const std::vector<BuildRow>& rows) {
  std::vector<BuildRow> both;
  for (const BuildRow& row : rows) {
    BuildRow direct = row;
    direct.name += "_DirectLaunch";
    both.push_back(direct);
    BuildRow chroot = row;
    chroot.name += "_ChrootLaunch";
    chroot.environment.push_back("USE_CHROOT_BWRAP=1");
    both.push_back(chroot);
  }
  return both;
}

// Strips the one trailing newline; a failed rev-parse and output without a newline both give an
// empty string, the same as no branch.
std::string branchCommit() {
  auto r = E2eTest::ostree("rev-parse", {kBranch});
  return r.exitCode == 0 && r.out.ends_with("\n") ? r.out.substr(0, r.out.size() - 1)
                                                  : std::string();
}

void expectSucceeded(const Build& build, const std::set<std::string>& mountsBefore,
                     const std::set<std::string>& workBaseNames) {
  const tu::ProgramResult& r = build.result;
  // Fatal, so the remaining checks never run against a build that did not finish.
  ASSERT_EQ(r.exitCode, 0) << E2eTest::show(r);
  EXPECT_THAT(tu::splitLines(r.out), Contains("Build successful")) << E2eTest::show(r);
  EXPECT_THAT(failureLines(r.out), IsEmpty());
  EXPECT_THAT(r.out, Not(HasSubstr("Clear work base failed"))) << E2eTest::show(r);
  // 64 is the length of a hex SHA-256 checksum, which OSTree uses to name commits.
  ASSERT_EQ(build.id.size(), 64u) << E2eTest::show(r);
  EXPECT_EQ(branchCommit(), build.id);
  E2eTest::expectDeployedOnly(build.id);
  expectWorkBaseGoneAndNoNewMount(mountsBefore, workBaseNames);
}

void useDebianMirror(BuildRun&) {
  MORVELLE_NEED_DEBIAN_MIRROR();
  E2eTest::useSources(/*withMirror=*/true);
}

// The row is shared between tests, so the setup changes these copies and not the row.
BuildRun::BuildRun(const BuildRow& row)
    : packages(row.packages), environment(row.environment), checkout(fixture->checkout) {}

BuildRun::~BuildRun() { release(); }

void BuildRun::release() {
  while (!kept_.empty()) kept_.pop_back();
}

const Build& BuildRun::buildFirst(const std::vector<std::string>& extraPackages) {
  // Snapshots just before this earlier build, so its own checks compare with the state it started
  // from; build() takes the snapshots again later.
  lookBeforeTheBuild();
  earlier_.push_back(run(extraPackages));
  expectSucceeded(earlier_.back(), mountsBefore_, workBaseNames_);
  // A ref of the test's own keeps the commit from the next build's prune.
  const std::string ref = "e2e/earlier-" + std::to_string(earlier_.size());
  auto kept = E2eTest::ostree("refs", {"--create=" + ref, earlier_.back().id});
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  return earlier_.back();
}

void BuildRun::build() {
  lookBeforeTheBuild();
  build_ = run(packages);
}

Build BuildRun::run(const std::vector<std::string>& buildPackages) {
  // The command line is unshare --uts --, then the wrapper, then the program's path, then the
  // options, then the remaining program arguments, so the options come before -sys-base.
  std::vector<std::string> argv = {"/usr/bin/unshare", "--uts", "--"};
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  const std::vector<std::string> words = E2eTest::morvelleArgs(buildPackages, checkout);
  argv.push_back(words.front());
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), words.begin() + 1, words.end());
  Build b;
  b.result = tu::runProgram(argv, environment);
  b.id = commitIdOf(b.result.out);
  return b;
}

void BuildRun::lookBeforeTheBuild() {
  branchBefore_ = branchCommit();
  deploymentsBefore_ = namesIn(kDeployDir);
  mountsBefore_ = mountsBelowPersistent();
  // weakly_canonical resolves the part of the path that exists, so it works even after the work
  // base has been removed.
  workBaseNames_ = {kWorkBase, fs::weakly_canonical(kWorkBase).string()};
}

bool BuildRun::chrootLaunch() const {
  return std::ranges::find(environment, "USE_CHROOT_BWRAP=1") != environment.end();
}

const Tree& BuildRun::tree() {
  // Read at the first call with the id held then, so it belongs after build().
  if (!tree_) tree_ = E2eTest::treeOf(id());
  return *tree_;
}

std::string BuildRun::catFile(const std::string& path) const {
  return E2eTest::catFile(id(), path);
}

std::string BuildRun::deployed(const std::string& path) const {
  // For a path "/etc/x", this gives "<kDeployDir>/<id>.0/etc/x"; the path must start with "/".
  return std::string(kDeployDir) + "/" + id() + ".0" + path;
}

std::string BuildRun::failure() const {
  auto failures = failureLines(out());
  if (failures.empty()) return {};
  // Empty when there is no failure line, and the whole line when no log message can be read from
  // it.
  return tu::logMessageOf(failures.front()).value_or(failures.front());
}

namespace {

TEST_P(SucceedingBuildTest, CommitsDeploysAndCleansUp) {
  const BuildRow& row = GetParam();
  BuildRun run(row);
  if (row.setup) row.setup(run);
  // A setup that skipped or failed fatally leaves the program unrun.
  if (HasFatalFailure() || IsSkipped()) return;

  run.build();
  // expectSucceeded's own ASSERTs only return from that function, so this stops the test too.
  ASSERT_NO_FATAL_FAILURE(expectSucceeded(run.result(), run.mountsBefore(), run.workBaseNames()));
  for (const auto& check : row.checks) {
    check(run);
    if (HasFatalFailure()) return;
  }
}

TEST_P(FailingBuildTest, FailsWithOneChainAndCleansUp) {
  const BuildRow& row = GetParam();
  BuildRun run(row);
  if (row.setup) row.setup(run);
  if (HasFatalFailure() || IsSkipped()) return;

  run.build();
  const tu::ProgramResult& r = run.result().result;
  EXPECT_EQ(r.exitCode, 1) << show(r);
  // Fatal, so the row's checks, which rely on one failure line through failure(), never see zero
  // or several.
  ASSERT_EQ(failureLines(r.out).size(), 1u) << show(r);
  EXPECT_THAT(r.out, Not(HasSubstr("Clear work base failed"))) << show(r);
  // Compared with the snapshots taken just before the row's build, that is, after any earlier
  // builds the setup ran.
  EXPECT_EQ(namesIn(kDeployDir), run.deploymentsBefore());
  EXPECT_EQ(branchCommit(), run.branchBefore());
  expectWorkBaseGoneAndNoNewMount(run.mountsBefore(), run.workBaseNames());
  for (const auto& check : row.checks) {
    check(run);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace morvelle::e2e
