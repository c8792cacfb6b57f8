// The host files the fetch run reads at their own paths: where each is
// bound in the merged tree, what is made there for it and taken out again,
// on a real overlay with stand-ins for the host's /etc and /run.

#include "builder/fetch_binds.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "build_root_fixture.h"
#include "file/tree.h"

namespace morvelle::builder::build_root_fixture {
namespace {

struct BindsCase {
  const char* name;
  void (*setup)(BuildRootTest&);
  std::vector<std::string> keyrings;
  std::vector<std::string> binds;  // "<host path> -> <tree path>"
  std::vector<std::string> made;
  std::vector<std::string> copiedUp;
  std::string error = {};  // {merged} is replaced
  int errnum = 0;
};

void PrintTo(const BindsCase& c, std::ostream* os) { *os << c.name; }

class FetchBindsTest : public BuildRootTest, public ::testing::WithParamInterface<BindsCase> {
 public:
  void SetUp() override {
    BuildRootTest::SetUp();
    lowerDir("etc");
    lowerDir("run");
    testutil::putFile("/etc/apt/keyrings/new.gpg", "host key\n");
    testutil::putFile("/etc/apt/keyrings/have.gpg", "host key\n");
  }

  // Everything below the upper layer: its path, and "d" for a directory.
  std::set<std::string> upperEntries() {
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(b.upperDir)) {
      entries.insert(std::filesystem::relative(entry.path(), b.upperDir).string() +
                     (entry.is_directory() && !entry.is_symlink() ? " d" : " -"));
    }
    return entries;
  }

  HostFiles host;
};

TEST_P(FetchBindsTest, BindsOntoWhatTheTreesPathLeadsToAndLeavesNothing) {
  const BindsCase& c = GetParam();
  c.setup(*this);
  assemble();
  const auto upperBefore = upperEntries();
  const auto hostBefore = HostFiles::snapshot();
  auto mergedTree = file::Tree::OpenRoot(b.mergedDir);
  auto upperTree = file::Tree::OpenRoot(b.upperDir);
  ASSERT_TRUE(mergedTree && upperTree);

  auto binds = prepareFetchBinds(*mergedTree, *upperTree, c.keyrings);

  if (!c.error.empty()) {
    std::string message = c.error;
    message.replace(message.find("{merged}"), 8, b.mergedDir);
    ASSERT_FALSE(binds);
    file::fixtures::expectError(binds.error(), message, c.errnum);
    return;
  }
  ASSERT_TRUE(binds) << binds.error().message();
  std::vector<std::string> got;
  for (const FileBind& bind : binds->binds) got.push_back(bind.hostPath + " -> " + bind.treePath);
  EXPECT_EQ(got, c.binds);
  EXPECT_EQ(binds->made, c.made);
  EXPECT_EQ(binds->copiedUp, c.copiedUp);
  for (const std::string& path : binds->made) {
    struct stat st = lstatOf(merged(path.substr(1)));
    EXPECT_TRUE(S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size == 0)) << path;
  }

  ASSERT_TRUE(removeFetchPlaceholders(*mergedTree, *binds));
  // Of all that was made, only the copied-up directories of the checkout
  // remain, which the host-files take-back removes.
  std::set<std::string> upperAfter = upperBefore;
  for (const std::string& dir : c.copiedUp) upperAfter.insert(dir + " d");
  EXPECT_EQ(upperEntries(), upperAfter);
  EXPECT_EQ(HostFiles::snapshot(), hostBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Binds, FetchBindsTest,
    ::testing::Values(
        BindsCase{"TheCheckoutsOwnFiles",
                  [](BuildRootTest& t) {
                    t.lowerFile("etc/hosts", "127.0.0.1 checkout\n");
                    t.lowerFile("etc/resolv.conf", "nameserver 192.0.2.1\n");
                  },
                  {},
                  {"/etc/hosts -> /etc/hosts", "/etc/resolv.conf -> /etc/resolv.conf"},
                  {},
                  {}},
        BindsCase{"FilesTheCheckoutLacks",
                  [](BuildRootTest&) {},
                  {},
                  {"/etc/hosts -> /etc/hosts", "/etc/resolv.conf -> /etc/resolv.conf"},
                  {"/etc/hosts", "/etc/resolv.conf"},
                  {"etc"}},
        // A resolver link onto the stub file systemd makes at run time: the
        // bind goes there, with the directories made for it.
        BindsCase{"ALinkToAMissingFile",
                  [](BuildRootTest& t) {
                    t.lowerFile("etc/hosts", "127.0.0.1 checkout\n");
                    t.lowerLink("../run/systemd/resolve/stub-resolv.conf", "etc/resolv.conf");
                  },
                  {},
                  {"/etc/hosts -> /etc/hosts",
                   "/etc/resolv.conf -> /run/systemd/resolve/stub-resolv.conf"},
                  {"/run/systemd", "/run/systemd/resolve", "/run/systemd/resolve/stub-resolv.conf"},
                  {}},
        // An absolute link, and links on the way, lead inside the tree.
        BindsCase{"LinksLeadInsideTheTree",
                  [](BuildRootTest& t) {
                    t.lowerFile("usr/share/base/hosts", "127.0.0.1 checkout\n");
                    t.lowerLink("/usr/share/base/hosts", "etc/hosts");
                    t.lowerLink("../usr/share/base", "etc/base");
                    t.lowerFile("usr/share/base/resolv.conf", "nameserver 192.0.2.1\n");
                    t.lowerLink("/etc/base/../base/resolv.conf", "etc/resolv.conf");
                  },
                  {},
                  {"/etc/hosts -> /usr/share/base/hosts",
                   "/etc/resolv.conf -> /usr/share/base/resolv.conf"},
                  {},
                  {}},
        // The checkout's keyring is the checkout's; one the host lacks is
        // left to apt to report.
        BindsCase{"KeyringsTheCheckoutLacks",
                  [](BuildRootTest& t) {
                    t.lowerFile("etc/hosts", "127.0.0.1 checkout\n");
                    t.lowerFile("etc/resolv.conf", "nameserver 192.0.2.1\n");
                    t.lowerFile("etc/apt/keyrings/have.gpg", "checkout key\n");
                    t.lowerDir("usr/share/keyrings");
                  },
                  {"/etc/apt/keyrings/have.gpg", "/etc/apt/keyrings/new.gpg",
                   "/usr/share/keyrings/not-on-the-host.gpg"},
                  {"/etc/hosts -> /etc/hosts", "/etc/resolv.conf -> /etc/resolv.conf",
                   "/etc/apt/keyrings/new.gpg -> /etc/apt/keyrings/new.gpg"},
                  {"/etc/apt/keyrings/new.gpg"},
                  {"etc", "etc/apt", "etc/apt/keyrings"}},
        BindsCase{"ADirectoryWhereAFileMustBe",
                  [](BuildRootTest& t) { t.lowerDir("etc/hosts"); },
                  {},
                  {},
                  {},
                  {},
                  "failed to give the fetch run /etc/hosts: {merged}/etc/hosts is not a regular "
                  "file"},
        BindsCase{"ALinkLoop",
                  [](BuildRootTest& t) {
                    t.lowerFile("etc/hosts", "127.0.0.1 checkout\n");
                    t.lowerLink("resolv.conf", "etc/resolv.conf");
                  },
                  {},
                  {},
                  {},
                  {},
                  "failed to give the fetch run /etc/resolv.conf: lookup "
                  "{merged}/etc/resolv.conf: too many levels of symbolic links",
                  ELOOP}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvelle::builder::build_root_fixture
