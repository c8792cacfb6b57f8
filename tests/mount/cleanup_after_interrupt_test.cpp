// After an interrupt the runner starts no program but those of the
// clean-up: fuser and fusermount still run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "executil/exit_record.h"
#include "interrupt/interrupt.h"
#include "mount/fuser.h"
#include "mount/mount_ops.h"
#include "support/testutil.h"

namespace morvelle::mount {
namespace {

TEST(CleanUpAfterInterruptDeathTest, FuserAndFusermountStillRun) {
  testutil::TempDir dir;
  EXPECT_EXIT(
      {
        if (!interrupt::installHandlers()) ::_exit(10);
        ::raise(SIGTERM);
        // A file of ours open there, so that fuser names this process.
        base::UniqueFd held(::open((dir / "held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
        auto holders = runFuser(dir.path());
        if (!holders) ::_exit(11);
        if (holders->find(std::to_string(::getpid())) == std::string::npos) ::_exit(12);
        // Nothing FUSE is mounted there: fusermount runs and says so.
        base::Status umount = FUserUmount(dir.path());
        if (umount) ::_exit(13);
        if (base::findDetail<executil::ExitRecord>(umount.error()) == nullptr) ::_exit(14);
        if (base::findDetail<interrupt::Interrupted>(umount.error()) != nullptr) ::_exit(15);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvelle::mount
