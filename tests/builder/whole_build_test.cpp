// The program builds for real from end to end: a small hand-made system
// checkout, real overlayfs, bubblewrap and ostree, /persistent bound to a
// temporary directory inside the test program's own namespace and root.
// A stub apt-get inside the small tree stands in for the package manager
// (the end-to-end tests bring the real Debian tree); it runs under the
// tree's own /bin/bash, copied there from the machine with its libraries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "file/fixtures.h"
#include "support/overlay.h"
#include "support/testutil.h"
#include "support/whole_program.h"

namespace morvelle {
namespace {

namespace fs = std::filesystem;
using file::fixtures::exists;
using file::fixtures::linkOf;
using file::fixtures::lstatOf;
using ::testing::Contains;
using ::testing::Not;
using testutil::kDeployDir;
using testutil::kMerged;
using testutil::kPersistent;
using testutil::kUpper;
using testutil::kWorkBase;
using testutil::putFile;

// After its options: "update" leaves a package list behind and shows the
// resolver configuration it would use; "install -y [-o OPTION]... NAMES"
// installs a document per name from the archive the download left in the
// cache and deletes a file of the system checkout, as a package upgrade
// might.
constexpr char kStubAptGet[] = R"(#!/bin/bash
echo "stub apt-get $*"
while [ "$1" = -o ] || [ "$1" = -c ]; do shift 2; done
case "$1" in
  update)
    echo "Package: stub" > /var/lib/apt/lists/stub_Packages
    while read -r line; do echo "resolver: $line"; done < /etc/resolv.conf
    ;;
  install)
    shift 2
    while [ "$1" = -o ]; do shift 2; done
    if [ "$1" = --download-only ]; then
      shift
      for name in "$@"; do echo "archive" > "/var/cache/apt/archives/$name.deb"; done
      exit 0
    fi
    for name in "$@"; do
      test -f "/var/cache/apt/archives/$name.deb" || exit 100
      echo "$name" > "/usr/share/doc/$name"
    done
    rm /etc/obsolete
    ;;
esac
)";

// The options every apt of the fetch run gets.
const std::string kFetchOptions =
    "-c /tmp/morvelle-fetch-apt.conf -o Dir::Etc::sourceparts= -o "
    "Dir::Cache::srcpkgcache=/var/cache/apt/archives/srcpkgcache.bin";

// Copies a program of the machine into the tree at the same place below
// usr, with the shared libraries it loads.
void copyProgram(const std::string& tree, const std::string& program) {
  auto usrPath = [&](const std::string& path) {
    return tree + (path.starts_with("/usr/") ? path : "/usr" + path);
  };
  std::vector<std::string> files = {program};
  auto ldd = testutil::runProgram({"/usr/bin/ldd", program});
  ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
  static const std::regex library(R"((/\S+) \(0x)");
  for (std::sregex_iterator it(ldd.out.begin(), ldd.out.end(), library), end; it != end; ++it)
    files.push_back((*it)[1].str());
  for (const std::string& file : files) {
    fs::create_directories(fs::path(usrPath(file)).parent_path());
    std::error_code ec;
    fs::copy_file(fs::canonical(file), usrPath(file), fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << file << ": " << ec.message();
  }
}

// A merged-/usr system tree just big enough for the build: bash and rm,
// the stub apt-get, an empty kernel module directory, Debian's var/run
// link, a boot-loader script and a file that the installation deletes.
void makeSystemCheckout(const std::string& tree) {
  for (const char* dir :
       {"usr/bin", "usr/lib/modules", "usr/lib64", "usr/share/doc", "etc", "var", "tmp", "run"})
    fs::create_directories(tree + "/" + dir);
  fs::create_symlink("usr/bin", tree + "/bin");
  fs::create_symlink("usr/lib", tree + "/lib");
  fs::create_symlink("usr/lib64", tree + "/lib64");
  fs::create_symlink("/run", tree + "/var/run");
  copyProgram(tree, "/usr/bin/bash");
  copyProgram(tree, "/usr/bin/rm");
  putFile(tree + "/usr/bin/apt-get", kStubAptGet, 0755);
  putFile(tree + "/etc/apt/sources.list", "deb http://example.invalid stable main\n");
  putFile(tree + "/etc/hosts", "127.0.0.1 localhost\n");
  putFile(tree + "/etc/resolv.conf", "nameserver 127.0.0.1\n");
  putFile(tree + "/etc/obsolete", "to be deleted\n");
  putFile(tree + "/etc/grub.d/15_ostree", "#!/bin/sh\n", 0755);
}

// The paths below a directory, relative.
std::set<std::string> pathsBelow(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out.insert(entry.path().string().substr(root.size() + 1));
  return out;
}

class WholeBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeSystemCheckout(checkout);
    testutil::bindOver(persistent.path(), kPersistent);
    // The host's apt configuration: sources and nothing else.
    testutil::writeFile(hostApt / "sources.list", "deb http://example.invalid stable main\n");
    testutil::bindOver(hostApt.path(), "/etc/apt");
    bound = true;
  }
  void TearDown() override {
    if (bound) {
      ::umount2("/etc/apt", MNT_DETACH);
      ::umount2(kPersistent, MNT_DETACH);
    }
  }

  testutil::TempDir persistent;
  testutil::TempDir hostApt;
  testutil::TempDir systemDir;
  const std::string checkout = systemDir / "checkout";
  bool bound = false;
};

TEST_F(WholeBuildTest, BuildsCommitsAndDeploysTheDataLayer) {
  auto run = testutil::runProgram(
      {MORVELLE_BINARY, "-sys-base", "base-7", "-sys-checkout", checkout, "hello", "world"});

  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  auto lines = testutil::logMessages(run.out);
  const std::string id = testutil::commitIdOf(run.out);
  ASSERT_FALSE(id.empty()) << run.out;

  // The progress lines and the debug lines of the stages, in this order,
  // with others in between.
  const std::vector<std::string> expected = {
      "Build, cfg: &{CmdArgs:[hello world] PersistentDir:/persistent SysBase:base-7 "
      "SysCheckoutDir:" +
          checkout + "}",
      "Preparing build environment...",
      "Latest sys dir: " + checkout,
      "Exec command",
      "stub apt-get " + kFetchOptions + " update --error-on=any -o pkgCacheFile::Generate=false",
      "stub apt-get " + kFetchOptions + " autoclean",
      "stub apt-get " + kFetchOptions + " install -y --download-only hello world",
      "stub apt-get install -y -o Dir::Etc::sourceparts= -o Dir::Cache::srcpkgcache= -o "
      "Debug::NoLocking=1 -o DPkg::Options::=--force-unsafe-io hello world",
      "Submitting changes to the data layer...",
      std::string("write ostree-parent, filename: ") + kMerged +
          "/usr/share/brelvane/state/ostree-parent, content: base-7",
      std::string("Replace char files in ") + kUpper,
      std::string("Create whiteout file for: ") + kUpper + "/etc/grub.d/15_ostree",
      std::string("Deleted file: ") + kUpper + "/etc/grub.d/15_ostree",
      std::string("Create whiteout file for: ") + kUpper + "/etc/obsolete",
      std::string("Deleted file: ") + kUpper + "/etc/obsolete",
      // Upper layer and repository share a file system with room to spare:
      // the commit adopts the layer's files.
      "Commit adopts the layer's files",
      std::string("commit dir: ") + kUpper +
          " to repo /persistent/ostree/repo branch deb-ostree/main options [--subject=ISO Build "
          "--body=Submit changes to data layer --parent=none "
          "--add-metadata-string=tavrin.format=1 --consume]",
      "New commit " + id + " for branch deb-ostree/main",
      "New commit ID: " + id,
      "Build successful",
  };
  auto at = lines.begin();
  for (const std::string& line : expected) {
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << line << "\n" << run.out;
  }

  // The deployment: exactly the checkout and its empty origin file.
  const std::string deployed = std::string(kDeployDir) + "/" + id + ".0";
  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(kDeployDir)) top.insert(entry.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{id + ".0", id + ".0.origin"}));
  EXPECT_EQ(lstatOf(deployed + ".origin").st_size, 0);

  // The layer holds what the build added and the whiteouts, nothing of the
  // checkout below it, no caches, package lists or boot.
  auto layer = pathsBelow(deployed);
  for (const char* kept :
       {"usr/share/doc/hello", "usr/share/doc/world", "usr/share/brelvane/state/ostree-parent",
        "etc/.ostree-wh.obsolete", "etc/grub.d/.ostree-wh.15_ostree", "etc/apt/sources.list",
        "ostree", "tmp", "var/lib/dpkg"})
    EXPECT_THAT(layer, Contains(kept));
  for (const char* dropped :
       {"usr/bin/bash", "usr/bin/apt-get", "etc/obsolete", "boot", "media", "run", "cmd.sh",
        "var/cache/apt/archives/hello.deb", "var/lib/apt/lists/stub_Packages"})
    EXPECT_THAT(layer, Not(Contains(dropped)));
  // The list and the archives stay in the package cache, for the next build.
  EXPECT_EQ(testutil::readFile("/persistent/immutable/cache/apt/archives/hello.deb"), "archive\n");
  EXPECT_EQ(testutil::readFile("/persistent/immutable/cache/apt/lists/stub_Packages"),
            "Package: stub\n");
  EXPECT_EQ(testutil::readFile(deployed + "/usr/share/brelvane/state/ostree-parent"), "base-7\n");
  EXPECT_EQ(testutil::readFile(deployed + "/etc/apt/sources.list"), "");
  EXPECT_EQ(linkOf(deployed + "/ostree"), "persistent/ostree");

  // The work base is gone and nothing is left mounted; the checkout is as it was.
  EXPECT_FALSE(exists(kWorkBase));
  EXPECT_FALSE(testutil::anythingMountedUnder("/persistent/immutable"));
  EXPECT_FALSE(testutil::anythingMountedUnder(checkout));
  EXPECT_TRUE(exists(checkout + "/etc/obsolete"));
  EXPECT_FALSE(exists(checkout + "/usr/share/doc/hello"));
}

// A checkout whose resolv.conf is a relative link into the tree, as resolver
// packages lay it out: apt reads the build host's resolver all the same,
// and the deployment, stacked over the checkout, shows the checkout's link
// and nothing of the host's file anywhere.
TEST_F(WholeBuildTest, TheHostsResolverNeverReachesTheLayerThroughACheckoutLink) {
  fs::remove(checkout + "/etc/resolv.conf");
  putFile(checkout + "/usr/lib/systemd/resolv.conf", "nameserver 127.0.0.53\n");
  fs::create_symlink("../usr/lib/systemd/resolv.conf", checkout + "/etc/resolv.conf");
  const std::string hostLine = "nameserver 10.9.8.53 # the build host's";
  testutil::TempDir host;
  testutil::writeFile(host / "resolv.conf", hostLine + "\n");
  testutil::bindOver(host / "resolv.conf", "/etc/resolv.conf");
  auto run = testutil::runProgram(
      {MORVELLE_BINARY, "-sys-base", "base-7", "-sys-checkout", checkout, "hello"});
  ::umount2("/etc/resolv.conf", MNT_DETACH);

  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, ::testing::HasSubstr("\nresolver: " + hostLine + "\n"));
  const std::string deployed = std::string(kDeployDir) + "/" + testutil::commitIdOf(run.out) + ".0";
  std::vector<std::string> holding;
  for (const auto& entry : fs::recursive_directory_iterator(deployed)) {
    std::string text = entry.is_symlink()        ? fs::read_symlink(entry.path()).string()
                       : entry.is_regular_file() ? testutil::readFile(entry.path())
                                                 : "";
    if (text.find("10.9.8.53") != std::string::npos) holding.push_back(entry.path());
  }
  EXPECT_THAT(holding, ::testing::IsEmpty());
  auto layer = pathsBelow(deployed);
  for (const char* absent :
       {"etc/resolv.conf", "etc/.ostree-wh.resolv.conf", "usr/lib/systemd/resolv.conf"})
    EXPECT_THAT(layer, Not(Contains(absent)));

  testutil::ScopedOverlay view(deployed + ":" + checkout, systemDir / "view-upper",
                               systemDir / "view-work", systemDir / "view");
  ASSERT_TRUE(view.mounted());
  EXPECT_EQ(linkOf(systemDir / "view/etc/resolv.conf"), "../usr/lib/systemd/resolv.conf");
  EXPECT_EQ(testutil::readFile(systemDir / "view/etc/resolv.conf"), "nameserver 127.0.0.53\n");
}

}  // namespace
}  // namespace morvelle
