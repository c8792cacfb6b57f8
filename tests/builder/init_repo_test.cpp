/*
 * Checks that initRepo makes a repository at repoPath in bare mode, by reading the config file it
 * writes there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "builder/builder.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

TEST(InitRepoTest, MakesABareRepositoryAtRepoPath) {
  testutil::TempDir dir;
  Builder builder;
  builder.repoPath = dir / "persistent/ostree/repo";
  base::Status result = builder.initRepo();
  ASSERT_TRUE(result) << result.error().message();
  // The trailing newline keeps a longer mode name that starts with bare from passing.
  EXPECT_THAT(testutil::readFile(builder.repoPath + "/config"),
              ::testing::HasSubstr("mode=bare\n"));
}

}  // namespace
}  // namespace morvelle::builder
