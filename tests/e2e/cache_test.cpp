// Whole-program tests of the package cache on the persistent file system:
// a second build fetches nothing, a damaged archive in the cache is fetched
// again, maintainer scripts cannot change the cache, and an archive that
// cannot be reached fails the build whatever lists of it the cache holds.
// Each runs in both launches.
//
// The local test repository is read through apt's "copy:" method here: with
// "file:" apt installs the archives where they lie and never caches them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/build_table.h"
#include "e2e/e2e_fixture.h"
#include "e2e/http_archive.h"

namespace morvelle::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kCache = std::string(kPersistent) + "/immutable/cache/apt";
const std::string kArchives = kCache + "/archives";
const std::string kLists = kCache + "/lists";

// What a cache directory holds: each regular file's name, inode and content.
struct CachedFile {
  ino_t inode;
  std::string content;
  bool operator==(const CachedFile&) const = default;
};
std::map<std::string, CachedFile> cachedFiles(const std::string& dir) {
  std::map<std::string, CachedFile> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    files[entry.path().filename()] = {st.st_ino, tu::readFile(entry.path())};
  }
  return files;
}

// The lines in which apt fetches the archive of `package`.
std::vector<std::string> archiveFetches(const std::string& out, const std::string& package) {
  std::vector<std::string> found;
  const std::regex fetch("^Get:[0-9]+ .* " + package + " [^ ]+ \\[.*");
  for (const std::string& line : tu::splitLines(out)) {
    if (std::regex_match(line, fetch)) found.push_back(line);
  }
  return found;
}

// What the fetch run printed.
std::string fetchOutput(const std::string& out) {
  const size_t from = out.find("Package run: fetch");
  const size_t to = out.find("Package run: install", from);
  return from == std::string::npos ? std::string() : out.substr(from, to - from);
}

// The parameter: true for the chroot launch.
class CacheTest : public E2eTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tu::writeFile(aptDir() + "/sources.list",
                  "deb [trusted=yes] copy:" + fixture->repoInTree + " ./\n");
  }

  // A build in a UTS namespace of its own, as every build that runs
  // maintainer scripts in these tests.
  tu::ProgramResult build(const std::vector<std::string>& packages) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "--uts", "--"};
    for (const std::string& word : args(packages)) argv.push_back(word);
    std::vector<std::string> env;
    if (GetParam()) env.push_back("USE_CHROOT_BWRAP=1");
    return tu::runProgram(argv, env);
  }

  // Nothing of the cache in the commit.
  void expectNoCacheIn(const std::string& id) {
    for (const auto& [path, entry] : treeOf(id)) {
      if (entry.kind != '-') continue;
      EXPECT_FALSE(path.starts_with("/var/cache/apt/archives/")) << path;
      EXPECT_FALSE(path.starts_with("/var/lib/apt/lists/")) << path;
    }
  }
};

// The cached archives a package's builds use: its name, apt's name for its
// archive and what the package installs.
struct CachedPackage {
  const char* name;
  const char* archive;
  const char* file;
  const char* content;
};
const CachedPackage kCachedPackages[] = {
    {"morvelle-test-files", "morvelle-test-files_1.0_all.deb",
     "/usr/share/morvelle-test-files/greeting.txt", "hello from morvelle-test-files\n"},
    // Its version's epoch is escaped in the archive's name ("1%3a1.0").
    {"morvelle-test-epoch", "morvelle-test-epoch_1%3a1.0_all.deb",
     "/usr/share/morvelle-test-epoch/version.txt", "version 1:1.0\n"},
};

TEST_P(CacheTest, SecondBuildOfTheSamePackagesDownloadsNothing) {
  for (const CachedPackage& package : kCachedPackages) {
    SCOPED_TRACE(package.name);
    auto first = build({package.name});
    ASSERT_EQ(first.exitCode, 0) << show(first);
    EXPECT_THAT(archiveFetches(first.out, package.name), ::testing::SizeIs(1)) << show(first);
    // The whole archive, as the fixture's repository holds it (its size
    // follows the compression of the build's file times).
    const auto archiveSize = fs::file_size(fixture->checkout + fixture->repoInTree + "/" +
                                           package.name + "_1.0_all.deb");
    EXPECT_THAT(fetchOutput(first.out),
                HasSubstr("Need to get " + std::to_string(archiveSize) + " B"))
        << show(first);
    const auto archives = cachedFiles(kArchives);
    ASSERT_TRUE(archives.contains(package.archive)) << ::testing::PrintToString(namesIn(kArchives));
    EXPECT_FALSE(cachedFiles(kLists).empty()) << "the lists are kept";
    // And apt's cache of them, which a later build with the same lists
    // takes as it is.
    EXPECT_TRUE(archives.contains("srcpkgcache.bin"))
        << ::testing::PrintToString(namesIn(kArchives));
    expectNoCacheIn(commitIdOf(first.out));

    auto second = build({package.name});
    ASSERT_EQ(second.exitCode, 0) << show(second);
    EXPECT_THAT(fetchOutput(second.out), HasSubstr("Need to get 0 B")) << show(second);
    EXPECT_THAT(archiveFetches(second.out, package.name), ::testing::IsEmpty()) << show(second);
    // The very same files: the archive not fetched again into a new one,
    // apt's cache of the lists not made again.
    EXPECT_EQ(cachedFiles(kArchives), archives);
    const std::string id = commitIdOf(second.out);
    EXPECT_EQ(catFile(id, package.file), package.content);
    expectNoCacheIn(id);
    // The install run reads the cache without a complaint.
    EXPECT_THAT(second.out + second.err, Not(HasSubstr("W: "))) << show(second);
    expectWorkBaseGone();
  }
}

// A damaged archive in the cache is fetched again: one of another size by
// apt itself, one of the same size by the fetch run's check of the hashes.
// The build installs the archive the repository has.
TEST_P(CacheTest, DamagedArchiveInTheCacheIsFetchedAgain) {
  struct Damage {
    const char* name;
    void (*apply)(const std::string& path, std::string whole);
  };
  const Damage damages[] = {
      {"truncated",
       [](const std::string& path, std::string whole) {
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(whole.size() / 2)), 0);
       }},
      {"one byte changed",
       [](const std::string& path, std::string whole) {
         whole[whole.size() / 2] = static_cast<char>(~whole[whole.size() / 2]);
         tu::writeFile(path, whole);
       }},
  };
  for (const CachedPackage& package : kCachedPackages) {
    const std::string deb = kArchives + "/" + package.archive;
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(package.name) + ", " + damage.name);
      auto first = build({package.name});
      ASSERT_EQ(first.exitCode, 0) << show(first);
      const std::string whole = tu::readFile(deb);
      ASSERT_GT(whole.size(), 100u);
      damage.apply(deb, whole);
      ASSERT_NE(tu::readFile(deb), whole);

      auto second = build({package.name});
      ASSERT_EQ(second.exitCode, 0) << show(second);
      EXPECT_THAT(archiveFetches(second.out, package.name), ::testing::SizeIs(1)) << show(second);
      EXPECT_EQ(tu::readFile(deb), whole);
      EXPECT_EQ(catFile(commitIdOf(second.out), package.file), package.content);
    }
  }
}

TEST_P(CacheTest, MaintainerScriptCannotChangeTheCache) {
  // The fetch run fills the cache before the scripts run: they find archives
  // and lists to remove in both builds.
  auto first = build({"morvelle-test-cache"});
  ASSERT_EQ(first.exitCode, 0) << show(first);
  const auto archives = cachedFiles(kArchives);
  const auto lists = cachedFiles(kLists);

  const std::string refusals =
      "plant-archive refused\nremove-archives refused\nplant-list refused\nremove-lists refused\n";
  EXPECT_EQ(catFile(commitIdOf(first.out), "/var/lib/morvelle-test-cache/results"), refusals)
      << show(first);
  ASSERT_TRUE(archives.contains("morvelle-test-cache_1.0_all.deb"));

  auto second = build({"morvelle-test-cache"});
  ASSERT_EQ(second.exitCode, 0) << show(second);
  EXPECT_EQ(catFile(commitIdOf(second.out), "/var/lib/morvelle-test-cache/results"), refusals)
      << show(second);
  EXPECT_EQ(cachedFiles(kArchives), archives);
  EXPECT_EQ(cachedFiles(kLists), lists);
  expectNoCacheIn(commitIdOf(second.out));
}

// The fixture's local repository as the host sees it.
std::string repositoryOnTheHost() { return fixture->checkout + fixture->repoInTree; }

// The fetch run failed in its refresh of the lists and started nothing after
// it: no trim, no check, no download, no install run. apt's own lines name
// the archive at `url` that it could not reach.
void expectTheRefreshFailedFor(BuildRun& run, const std::string& url) {
  EXPECT_EQ(run.failure(),
            "failed to build: failed to exec command: failed to run bwrap: "
            "failed to run bwrap command: exit status 100");
  std::vector<std::string> runs;
  for (const std::string& message : tu::logMessages(run.out())) {
    if (message.starts_with("Package run: ")) runs.push_back(message);
  }
  EXPECT_THAT(runs, ::testing::ElementsAre("Package run: fetch"));
  const std::string& err = run.result().result.err;
  EXPECT_THAT(err, HasSubstr("E: Failed to fetch " + url)) << err;
  std::vector<std::string> started;
  for (const std::string& line : tu::splitLines(err)) {
    if (line.starts_with("+ apt-") || line.starts_with("+ check_")) started.push_back(line);
  }
  ASSERT_EQ(started.size(), 1u) << err;
  EXPECT_THAT(started[0], HasSubstr(" update ")) << err;
}

// Each row in both launches. apt reports an archive it cannot connect to as
// a passing fault: the refresh would succeed, saying that old lists are used.
const std::vector<BuildRow> kUnreachable = {
    // Beside a repository that serves the package: the build would succeed
    // if the failed refresh went unnoticed.
    {
        .name = "AnUnreachableArchiveFailsTheFetchRunWithoutListsInTheCache",
        .setup =
            [](BuildRun& run) {
              auto& gone =
                  run.keep("archive", std::make_unique<HttpArchive>(repositoryOnTheHost()));
              ASSERT_TRUE(gone.serving());
              gone.stop();
              tu::writeFile(aptDir() + "/sources.list",
                            "deb [trusted=yes] copy:" + fixture->repoInTree + " ./\n" +
                                "deb [trusted=yes] " + gone.url() + " ./\n");
            },
        .packages = {"morvelle-test-files"},
        .checks = {[](BuildRun& run) {
          expectTheRefreshFailedFor(run, run.kept<HttpArchive>("archive").url());
        }},
    },
    // An earlier build from the archive left its lists and the package in
    // the cache; then the archive goes away. Installing from the old lists
    // would ship what may no longer be current.
    {
        .name = "AnUnreachableArchiveFailsTheFetchRunWithItsListsInTheCache",
        .setup =
            [](BuildRun& run) {
              auto& archive =
                  run.keep("archive", std::make_unique<HttpArchive>(repositoryOnTheHost()));
              ASSERT_TRUE(archive.serving());
              tu::writeFile(aptDir() + "/sources.list",
                            "deb [trusted=yes] " + archive.url() + " ./\n");
              run.buildFirst({"morvelle-test-files"});
              ASSERT_TRUE(fs::exists(kArchives + "/morvelle-test-files_1.0_all.deb"));
              archive.stop();
            },
        .packages = {"morvelle-test-files"},
        .checks = {[](BuildRun& run) {
          expectTheRefreshFailedFor(run, run.kept<HttpArchive>("archive").url());
        }},
    },
};

INSTANTIATE_TEST_SUITE_P(Cache, FailingBuildTest, ::testing::ValuesIn(inBothLaunches(kUnreachable)),
                         rowName);

INSTANTIATE_TEST_SUITE_P(Launches, CacheTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Chroot" : "Direct";
                         });

}  // namespace
}  // namespace morvelle::e2e
