/*
 * Checks that LayerSummary::describe puts every count in words, with the singular for exactly one
 * and the plural for zero or more than one.
 */
#include "builder/layer_summary.h"

#include <gtest/gtest.h>

namespace morvelle::builder {
namespace {

TEST(LayerSummaryTest, DescribesEveryCountInWords) {
  struct Case {
    LayerSummary summary;
    const char* text;
  };
  // The fields run regular files, bytes, directories, links, whiteouts, other entries; the last is
  // named only when nonzero, and then it closes the list after "and".
  const Case cases[] = {
      {{}, "0 regular files of 0 bytes, 0 directories, 0 links and 0 OSTree whiteouts"},
      {{1, 1, 1, 1, 1, 0}, "1 regular file of 1 byte, 1 directory, 1 link and 1 OSTree whiteout"},
      {{812, 20117844, 141, 97, 3, 2},
       "812 regular files of 20117844 bytes, 141 directories, 97 links, 3 OSTree whiteouts and 2 "
       "other entries"},
      {{0, 0, 0, 0, 0, 1},
       "0 regular files of 0 bytes, 0 directories, 0 links, 0 OSTree whiteouts and 1 other entry"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.summary.describe(), c.text);
}

}  // namespace
}  // namespace morvelle::builder
