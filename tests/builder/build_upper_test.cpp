// The upper layer's skeleton and the overlay over the system checkout.

#include "builder/build_upper.h"

#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "build_root_fixture.h"
#include "mount/mount_ops.h"

namespace morvelle::builder::build_root_fixture {
namespace {

// Every entry below root as "dir <mode>", "file" or "link -> <content>".
std::map<std::string, std::string> shapeOf(const std::string& root) {
  std::map<std::string, std::string> shape;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string path = it->path().string();
    std::string rel = path.substr(root.size() + 1);
    struct stat st = lstatOf(path);
    if (S_ISDIR(st.st_mode)) {
      shape[rel] = fmt::format("dir {:o}", st.st_mode & 07777);
    } else if (S_ISLNK(st.st_mode)) {
      shape[rel] = "link -> " + linkOf(path);
    } else {
      shape[rel] = "file";
    }
  }
  EXPECT_FALSE(ec) << ec.message();
  return shape;
}

// The mount at `dir` in this namespace's mount table.
struct MountLine {
  std::string propagation = "<not mounted>";   // the optional fields
  std::string superOptions = "<not mounted>";  // the file system's own options
};
MountLine mountLineOf(const std::string& dir) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  MountLine found;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, options, field, optional, type, source;
    fields >> id >> parent >> device >> root >> mountPoint >> options;
    if (mountPoint != dir) continue;
    while (fields >> field && field != "-") optional += (optional.empty() ? "" : " ") + field;
    found.propagation = optional;
    fields >> type >> source >> found.superOptions;
  }
  return found;
}

// The stage's one log line when it mounts `lower`.
std::vector<std::string> overlayLog(const builder::Builder& b, const std::string& lower) {
  return {fmt::format("mount -t overlay -o lowerdir={},upperdir={},workdir={} overlay {}", lower,
                      b.upperDir, b.workDir, b.mergedDir)};
}

// The stage's error when no directory `lower` can be found.
std::string missingLowerError(const builder::Builder& b, const std::string& lower) {
  return fmt::format(
      "failed to mount overlay lower {} upper {} work {} merge {}: "
      "failed to mount overlay filesystem: no such file or directory",
      lower, b.upperDir, b.workDir, b.mergedDir);
}

using UpperLayerTest = BuildRootTest;

TEST_F(UpperLayerTest, LaysOutTheSkeletonOnAnEmptiedUpperLayer) {
  // What an earlier run might have left, links that lead out of the layer
  // among it: they go themselves, what they name stays.
  testutil::TempDir outside;
  testutil::writeFile(outside / "keep", std::string(kSecret) + " outside\n");
  auto outsideBefore = picture(outside.path());
  testutil::writeFile(upper("junk"), "junk");
  mustMkdir(upper("old"));
  mustMkdir(upper("old/deep"));
  testutil::writeFile(upper("old/deep/file"), "old");
  mustSymlink(outside.path(), upper("var"));
  mustSymlink(outside.path(), upper("boot"));
  mustMkdir(upper("media"));
  testutil::writeFile(upper("media/file"), "in the way of the link");

  auto r = b.prepareBuildUpper();
  ASSERT_TRUE(r) << r.error().message();

  const std::map<std::string, std::string> want = {
      {"boot", "link -> usr/share/brelvane/boot"},
      {"home", "dir 755"},
      {"media", "link -> run/media"},
      {"root", "dir 755"},
      {"run", "dir 755"},
      {"run/media", "dir 755"},
      {"usr", "dir 755"},
      {"usr/share", "dir 755"},
      {"usr/share/brelvane", "dir 755"},
      {"usr/share/brelvane/boot", "dir 700"},
      {"var", "dir 755"},
      {"var/cache", "dir 755"},
      {"var/cache/apt", "dir 755"},
      {"var/cache/apt/archives", "dir 755"},
      {"var/cache/apt/archives/partial", "dir 755"},
      {"var/cache/dpkg", "dir 755"},
      {"var/cache/dpkg/archives", "dir 755"},
      {"var/lib", "dir 755"},
      {"var/lib/apt", "dir 755"},
      {"var/lib/apt/lists", "dir 755"},
      {"var/lib/dpkg", "link -> ../../usr/lib/dpkg/var"},
      {"var/log", "dir 755"},
      {"var/log/apt", "dir 755"},
      {"var/tmp", "dir 1777"},
      {"var/usrlocal", "dir 755"},
      {"var/usrlocal/share", "dir 755"},
  };
  EXPECT_EQ(shapeOf(b.upperDir), want);
  EXPECT_EQ(picture(outside.path()), outsideBefore);
}

struct UpperFailure {
  const char* name;
  void (*setup)(BuildRootTest&);
  std::string error;  // {upper} stands for the upper layer's path
  int errnum;
};

void PrintTo(const UpperFailure& c, std::ostream* os) { *os << c.name; }

class UpperLayerFailureTest : public BuildRootTest,
                              public ::testing::WithParamInterface<UpperFailure> {
 public:
  void TearDown() override {
    ::umount2(upper("var").c_str(), MNT_DETACH);
    BuildRootTest::TearDown();
  }
};

TEST_P(UpperLayerFailureTest, NamesTheUpperLayer) {
  GetParam().setup(*this);
  auto r = b.prepareBuildUpper();
  std::string want = GetParam().error;
  for (size_t at; (at = want.find("{upper}")) != std::string::npos;)
    want.replace(at, 7, b.upperDir);
  expectError(r, want, GetParam().errnum);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpperLayerFailureTest,
    ::testing::Values(
        UpperFailure{"UpperLayerIsAFile",
                     [](BuildRootTest& t) {
                       ASSERT_EQ(::rmdir(t.b.upperDir.c_str()), 0);
                       testutil::writeFile(t.b.upperDir, "not a directory");
                     },
                     "failed to create directory \"{upper}\": failed to check if directory "
                     "exists: IsDir {upper}: not a directory",
                     ENOTDIR},
        UpperFailure{"UpperLayerHoldsAMountPoint",
                     [](BuildRootTest& t) {
                       mustMkdir(t.upper("var"));
                       ASSERT_EQ(::mount("tmpfs", t.upper("var").c_str(), "tmpfs", 0, nullptr), 0);
                     },
                     "failed to create directory \"{upper}\": failed to remove files in "
                     "directory: unlinkat {upper}/var: device or resource busy",
                     EBUSY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpperLayerTest, OverlayShowsTheLayersAndItsLinksStayInside) {
  lowerFile("usr/bin/tool", "from the checkout\n");
  lowerFile("usr/share/brelvane/boot/vmlinuz-6.0", "lower kernel\n");
  // Seen from the host, a link to /boot or /media would name the host's.
  ASSERT_TRUE(b.prepareBuildUpper());
  std::string out = testutil::captureStdout([&] {
    auto r = b.mountOverlay(lower);
    EXPECT_TRUE(r) << r.error().message();
  });
  assembled();
  EXPECT_EQ(testutil::logMessages(out), overlayLog(b, lower));

  EXPECT_EQ(testutil::readFile(merged("usr/bin/tool")), "from the checkout\n");
  EXPECT_EQ(testutil::readFile(merged("boot/vmlinuz-6.0")), "lower kernel\n");
  testutil::writeFile(merged("boot/probe"), "boot probe");
  testutil::writeFile(merged("media/probe"), "media probe");
  EXPECT_EQ(testutil::readFile(upper("usr/share/brelvane/boot/probe")), "boot probe");
  EXPECT_EQ(testutil::readFile(upper("run/media/probe")), "media probe");
  EXPECT_FALSE(exists(lower + "/usr/share/brelvane/boot/probe"));
}

TEST_F(UpperLayerTest, OverlayIsMadePrivateUnderASharedParent) {
  // Below a shared mount a new mount joins a peer group; the stage must
  // take it out of it, or later mounts in the tree would spread.
  ASSERT_EQ(::mount(b.workBase.c_str(), b.workBase.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount("none", b.workBase.c_str(), nullptr, MS_SHARED, nullptr), 0);
  assemble();
  EXPECT_EQ(mountLineOf(b.mergedDir).propagation, "");
  EXPECT_EQ(mountLineOf(b.workBase).propagation.substr(0, 7), "shared:");
  ASSERT_EQ(::umount2(b.mergedDir.c_str(), 0), 0);
  unassembled();
  ASSERT_EQ(::umount2(b.workBase.c_str(), 0), 0);
}

TEST_F(UpperLayerTest, MissingLowerDirectoryFailsTheMount) {
  ASSERT_TRUE(b.prepareBuildUpper());
  const std::string missing = dir / "no-checkout";
  base::Status r;
  testutil::captureStdout([&] { r = b.mountOverlay(missing); });
  expectError(r, missingLowerError(b, missing), 0);
  EXPECT_FALSE(testutil::anythingMountedUnder(b.mergedDir));
}

// The checkout is named by the caller: whatever its name holds, it is one
// directory, and the log line and the messages show it as given. Read
// unescaped, the values that fail would add a lower layer or replace the
// lower layer; each is a directory that does not exist.
TEST_F(UpperLayerTest, CheckoutPathIsOnePathWhateverItHolds) {
  const std::string checkout = dir / "check out,with:separators\\";
  std::filesystem::rename(lower, checkout);
  testutil::putFile(checkout + "/usr/bin/tool", "from the checkout\n");
  const std::string other = dir / "other";
  testutil::putFile(other + "/usr/bin/other", "from another tree\n");
  ASSERT_TRUE(b.prepareBuildUpper());
  struct Case {
    std::string checkout;
    bool mounts;
  };
  // The one that mounts comes last: the fixture takes it down.
  const Case cases[] = {
      {checkout + ":" + other, false},
      {other + ",lowerdir=" + checkout, false},
      {checkout, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checkout);
    base::Status r;
    std::string out = testutil::captureStdout([&] { r = b.mountOverlay(c.checkout); });

    EXPECT_EQ(testutil::logMessages(out), overlayLog(b, c.checkout));
    if (!c.mounts) {
      expectError(r, missingLowerError(b, c.checkout), 0);
      EXPECT_FALSE(testutil::anythingMountedUnder(b.mergedDir));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    assembled();
    EXPECT_EQ(testutil::readFile(merged("usr/bin/tool")), "from the checkout\n");
  }
}

// The upper layer is scratch: the overlay is mounted without syncs, and the
// kernel marks its work directory for that.
TEST_F(UpperLayerTest, OverlayIsVolatile) {
  assemble();
  EXPECT_THAT(mountLineOf(b.mergedDir).superOptions, ::testing::HasSubstr("volatile"));
  EXPECT_TRUE(exists(b.workDir + "/work/incompat/volatile"));
}

// A kernel that does not know "volatile" refuses it with EINVAL; the
// overlay is then mounted without it, after one warning. Any other failure
// is the mount's own.
TEST(ScratchOverlayTest, RefusedVolatileFallsBackToAPlainMount) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // the errno of each mount call in turn, 0 for success
    std::string error;         // empty for success
    std::vector<std::string> log;
  };
  const std::string warning =
      "Overlay refused the volatile option (invalid argument), mounting without it";
  const Case cases[] = {
      {"volatile taken", {0}, "", {}},
      {"volatile refused", {EINVAL, 0}, "", {warning}},
      {"refused with and without it",
       {EINVAL, EINVAL},
       "failed to mount overlay filesystem: invalid argument",
       {warning}},
      {"other failure",
       {ENOENT},
       "failed to mount overlay filesystem: no such file or directory",
       {}},
  };
  const std::string options = mount::OverlayOptions({"/co"}, "/wb/upper", "/wb/work");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    auto mountCall = [&](const std::string& data, const std::string& target) -> base::Status {
      EXPECT_EQ(target, "/wb/merged");
      calls.push_back(data);
      int answer = c.answers.at(calls.size() - 1);
      if (answer != 0) return base::fail(base::sysError(answer));
      return {};
    };

    base::Status r;
    std::string out = testutil::captureStdout([&] {
      r = builder::mountScratchOverlay(mountCall, "/co", "/wb/upper", "/wb/work", "/wb/merged");
    });

    std::vector<std::string> wantCalls = {options + ",volatile", options};
    wantCalls.resize(c.answers.size());
    EXPECT_EQ(calls, wantCalls);
    EXPECT_EQ(testutil::logMessages(out), c.log);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().cause(), nullptr);
    }
  }
}

}  // namespace
}  // namespace morvelle::builder::build_root_fixture
