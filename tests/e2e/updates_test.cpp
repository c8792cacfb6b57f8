// Whole-program tests of what a fleet needs from one layer to the next:
// users and groups that keep their ids, the date maintainer scripts take
// for "now", Python bytecode that a machine which pulled the layer can use,
// and a repository that does not grow from build to build.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The ids of an account file of a commit: name to id.
std::map<std::string, int> idsIn(const std::string& commit, const std::string& file) {
  std::map<std::string, int> ids;
  for (const std::string& line : tu::splitLines(E2eTest::catFile(commit, file))) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = line.find(':', start)) != std::string::npos; start = end + 1)
      fields.push_back(line.substr(start, end - start));
    fields.push_back(line.substr(start));
    if (fields.size() >= 3) ids[fields[0]] = std::stoi(fields[2]);
  }
  return ids;
}

// The line of `name` in an account file of a commit.
std::string entryOf(const std::string& commit, const std::string& file, const std::string& name) {
  for (const std::string& line : tu::splitLines(E2eTest::catFile(commit, file))) {
    if (line.starts_with(name + ":")) return line;
  }
  return {};
}

// Every user and group of the earlier build keeps its id in the row's, and
// its shadow entries stay as they were; what the row added took ids none of
// them had.
void everyEarlierIdStays(BuildRun& run) {
  const std::string earlier = run.earlier().front().id;
  for (const char* file : {"/etc/passwd", "/etc/group"}) {
    SCOPED_TRACE(file);
    const auto before = idsIn(earlier, file);
    const auto after = idsIn(run.id(), file);
    ASSERT_THAT(before, Contains(::testing::Key("morvelle-ids-svc")));
    std::set<int> earlierIds;
    for (const auto& [name, id] : before) {
      earlierIds.insert(id);
      auto now = after.find(name);
      ASSERT_NE(now, after.end()) << name << " is gone";
      EXPECT_EQ(now->second, id) << name;
    }
    for (const auto& [name, id] : after) {
      if (!before.contains(name)) {
        EXPECT_FALSE(earlierIds.contains(id)) << name << " took " << id;
      }
    }
  }
  for (const char* name : {"morvelle-ids-svc", "morvelle-ids-use"}) {
    EXPECT_EQ(entryOf(run.id(), "/etc/shadow", name), entryOf(earlier, "/etc/shadow", name));
  }
  EXPECT_EQ(entryOf(run.id(), "/etc/gshadow", "morvelle-ids-grp"),
            entryOf(earlier, "/etc/gshadow", "morvelle-ids-grp"));
}

// Each row runs in the direct launch: what it shows does not depend on the
// launch.
const std::vector<BuildRow> kIdBuilds = {
    {
        // Built alone, the early package's users come first: adduser counts
        // up and useradd down, so each takes the id its tool would have given
        // morvelle-test-ids' user next. The first build on an empty
        // repository behaves as before.
        .name = "OnAnEmptyRepositoryThePackagesChooseTheIds",
        .packages = {"morvelle-test-ids-early", "morvelle-test-ids"},
        .checks = {[](BuildRun& run) {
          EXPECT_THAT(run.out(), HasSubstr(": No earlier layer: the packages choose their users' "
                                           "and groups' ids\n"));
          const auto users = idsIn(run.id(), "/etc/passwd");
          EXPECT_LT(users.at("morvelle-ids-early"), users.at("morvelle-ids-svc"));
          EXPECT_GT(users.at("morvelle-ids-early-use"), users.at("morvelle-ids-use"));
        }},
    },
    {
        .name = "IdsOfTheEarlierLayerStayWhenAPackageAddsUsersBeforeThem",
        .setup = [](BuildRun& run) { run.buildFirst({"morvelle-test-ids"}); },
        .packages = {"morvelle-test-ids-early", "morvelle-test-ids"},
        .checks = {
            everyEarlierIdStays,
            [](BuildRun& run) {
              const auto users = idsIn(run.id(), "/etc/passwd");
              EXPECT_GT(users.at("morvelle-ids-early"), users.at("morvelle-ids-svc"));
              EXPECT_LT(users.at("morvelle-ids-early-use"), users.at("morvelle-ids-use"));
              EXPECT_THAT(run.out(), Not(HasSubstr("cannot keep id"))) << run.out();
            },
            // A user whose package left the set stays with its id, so no
            // later package gets the id of its files on the machines.
            [](BuildRun& run) {
              const auto users = idsIn(run.id(), "/etc/passwd");
              const auto groups = idsIn(run.id(), "/etc/group");
              const std::string shadow = run.catFile("/etc/shadow");
              auto next = E2eTest::morvelle({"morvelle-test-files"});
              ASSERT_EQ(next.exitCode, 0) << E2eTest::show(next);
              const std::string id = commitIdOf(next.out);
              EXPECT_EQ(idsIn(id, "/etc/passwd"), users);
              EXPECT_EQ(idsIn(id, "/etc/group"), groups);
              EXPECT_EQ(E2eTest::catFile(id, "/etc/shadow"), shadow);
            },
        },
    },
};

INSTANTIATE_TEST_SUITE_P(Updates, SucceedingBuildTest, ::testing::ValuesIn(kIdBuilds), rowName);

// The seconds since the epoch of a commit's date.
time_t commitDate(const std::string& id) {
  auto r = E2eTest::ostree("show", {id});
  std::smatch m;
  const std::regex date("\nDate: +([0-9-]+ [0-9:]+) \\+0000\n");
  if (!std::regex_search(r.out, m, date)) {
    ADD_FAILURE() << "no date in " << r.out << r.err;
    return 0;
  }
  struct tm tm {};
  ::strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return ::timegm(&tm);
}

// The date the scripts get without one from the tool: the newest of the
// fixture checkout's package database and its local archive's Release
// date, 2000-01-01.
std::string inputsDate() {
  struct stat st {};
  EXPECT_EQ(::stat((fixture->checkout + "/usr/lib/dpkg/var/status").c_str(), &st), 0);
  return std::to_string(std::max<time_t>(st.st_mtime, 946684800));
}

struct Started {
  time_t at;
};

void builtTwiceFromNow(BuildRun& run) {
  run.keep("started", std::make_unique<Started>(Started{::time(nullptr)}));
  run.buildFirst(run.packages);
}

const std::vector<BuildRow> kDateBuilds = {
    {
        .name = "WithoutADateTheScriptsGetTheInputsDateAndTheCommitTheClocks",
        .setup = builtTwiceFromNow,
        .packages = {"morvelle-test-date"},
        .checks = {[](BuildRun& run) {
          const std::string first = run.earlier().front().id;
          EXPECT_EQ(E2eTest::catFile(first, "/usr/share/morvelle-test-date/epoch"),
                    inputsDate() + "\n");
          EXPECT_EQ(run.catFile("/usr/share/morvelle-test-date/epoch"), inputsDate() + "\n");
          EXPECT_THAT(run.out(), HasSubstr(": Maintainer scripts get SOURCE_DATE_EPOCH=" +
                                           inputsDate() + ", the newest date"));
          const time_t started = run.kept<Started>("started").at;
          EXPECT_GE(commitDate(first), started);
          EXPECT_GE(commitDate(run.id()), commitDate(first));
        }},
    },
    {
        .name = "TheDateOfTheToolsEnvironmentDatesTheScriptsAndTheCommit",
        .setup = builtTwiceFromNow,
        .packages = {"morvelle-test-date"},
        .environment = {"SOURCE_DATE_EPOCH=1700000000"},
        .checks = {[](BuildRun& run) {
          EXPECT_EQ(run.catFile("/usr/share/morvelle-test-date/epoch"), "1700000000\n");
          EXPECT_EQ(commitDate(run.id()), 1700000000);
          EXPECT_THAT(run.out(), Not(HasSubstr("Maintainer scripts get")));
        }},
    },
};

INSTANTIATE_TEST_SUITE_P(UpdateDates, SucceedingBuildTest, ::testing::ValuesIn(kDateBuilds),
                         rowName);

// A read-only stack of a layer over the checkout, as a machine mounts it,
// for one scope.
class Stack {
 public:
  Stack(const std::string& layer, const std::string& checkout, const std::string& at) : at_(at) {
    fs::create_directories(at);
    const std::string options = "lowerdir=" + layer + ":" + checkout;
    mounted_ = ::mount("overlay", at.c_str(), "overlay", MS_RDONLY, options.c_str()) == 0;
  }
  ~Stack() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// The layer as a machine gets it: pulled into an archive repository, from
// there into the machine's bare one (ostree writes every object anew, dated
// 1970-01-01) and checked out.
std::string pulledLayer(const std::string& id) {
  const std::string archive = std::string(kPersistent) + "/mirror-repo";
  const std::string machine = std::string(kPersistent) + "/machine-repo";
  const std::string layer = std::string(kPersistent) + "/machine-layer";
  for (const auto& [repo, mode] : {std::pair{archive, "archive"}, std::pair{machine, "bare"}}) {
    auto init = tu::runProgram(
        {"/usr/bin/ostree", "init", "--repo=" + repo, std::string("--mode=") + mode});
    EXPECT_EQ(init.exitCode, 0) << init.err;
  }
  for (const auto& [to, from] :
       {std::pair{archive, std::string(kRepo)}, std::pair{machine, archive}}) {
    auto pull = tu::runProgram({"/usr/bin/ostree", "pull-local", "--repo=" + to, from, id});
    EXPECT_EQ(pull.exitCode, 0) << pull.err;
  }
  auto checkout = tu::runProgram({"/usr/bin/ostree", "checkout", "--repo=" + machine, id, layer});
  EXPECT_EQ(checkout.exitCode, 0) << checkout.err;
  return layer;
}

// Python from the Debian archive: a machine that pulled the layer imports
// the standard library from its bytecode, none of it stale.
const std::vector<BuildRow> kPythonBuilds = {
    {
        .name = "PythonOnAMachineThatPulledTheLayerUsesItsBytecode",
        .setup = useDebianMirror,
        .packages = {"python3"},
        .checks = {[](BuildRun& run) {
          const std::string layer = pulledLayer(run.id());
          struct stat st {};
          ASSERT_EQ(::stat((layer + "/usr/lib/python3.11/json/__init__.py").c_str(), &st), 0);
          ASSERT_EQ(st.st_mtime, 0) << "the layer is not as a machine gets it";
          const std::string root = std::string(kPersistent) + "/machine-root";
          Stack stack(layer, fixture->checkout, root);
          ASSERT_TRUE(stack.mounted()) << "overlay of " << layer;
          auto python = tu::runProgram(
              {"/usr/sbin/chroot", root, "/usr/bin/python3", "-I", "-B", "-v", "-c",
               "import argparse, asyncio, decimal, email.message, http.client, json, logging, "
               "urllib.request"});
          ASSERT_EQ(python.exitCode, 0) << python.err;
          EXPECT_THAT(python.err, Not(HasSubstr("bytecode is stale")));
          EXPECT_THAT(python.err, Not(HasSubstr("doesn't match")));
          std::vector<std::string> fromSource;
          int fromBytecode = 0;
          const std::regex source("^# code object from '?/usr/lib/python3[^ ']*\\.py'?$");
          const std::regex bytecode("^# /usr/lib/python3[^ ]*\\.pyc matches /usr/lib/python3.*$");
          for (const std::string& line : tu::splitLines(python.err)) {
            if (std::regex_match(line, source)) fromSource.push_back(line);
            if (std::regex_match(line, bytecode)) ++fromBytecode;
          }
          EXPECT_THAT(fromSource, IsEmpty());
          EXPECT_GT(fromBytecode, 50) << python.err;
        }},
    },
};

INSTANTIATE_TEST_SUITE_P(UpdatePython, SucceedingBuildTest, ::testing::ValuesIn(kPythonBuilds),
                         rowName);

// What the repository takes on the disk: every file below it, once.
uint64_t repositoryBytes() {
  std::set<ino_t> seen;
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kRepo)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !seen.insert(st.st_ino).second) continue;
    bytes += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// The objects of the store whose names end in `suffix`, or all but the
// commits.
std::set<std::string> objects(const std::string& suffix) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(std::string(kRepo) + "/objects")) {
    if (!entry.is_regular_file()) continue;
    const std::string name =
        entry.path().parent_path().filename().string() + entry.path().filename().string();
    const bool commit = name.ends_with(".commit") || name.ends_with(".commitmeta");
    if (suffix.empty() ? !commit : name.ends_with(suffix)) found.insert(name);
  }
  return found;
}

class RepositoryTest : public E2eTest {};

// Twenty builds alternating a set with 16 MiB of its own and a small one:
// after each, the repository holds the branch's commit alone, and after the
// last exactly the objects it held after the second.
TEST_F(RepositoryTest, TwentyBuildsOfTwoSetsLeaveItAsTheSecondDid) {
  constexpr uint64_t kMiB = 1 << 20;
  const std::vector<std::string> sets[] = {{"morvelle-test-bulk"}, {"morvelle-test-files"}};
  std::vector<uint64_t> sizes;
  std::set<std::string> afterTheSecond;
  for (int build = 1; build <= 20; ++build) {
    SCOPED_TRACE("build " + std::to_string(build));
    auto r = morvelle(sets[(build - 1) % 2]);
    ASSERT_EQ(r.exitCode, 0) << show(r);
    const std::string id = commitIdOf(r.out);
    EXPECT_EQ(objects(".commit"), std::set<std::string>{id + ".commit"});
    sizes.push_back(repositoryBytes());
    if (build == 2) afterTheSecond = objects("");
  }
  // The first layer's 16 MiB went with the second build.
  EXPECT_LT(sizes[1] + 12 * kMiB, sizes[0]);
  const int64_t growth = static_cast<int64_t>(sizes.back()) - static_cast<int64_t>(sizes[1]);
  EXPECT_LE(std::llabs(growth), static_cast<int64_t>(2 * kMiB)) << growth << " bytes";
  EXPECT_EQ(objects(""), afterTheSecond);
  auto fsck = ostree("fsck", {});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
}

}  // namespace
}  // namespace morvelle::e2e
