/*
 * Expects a warning only for a path at or below a folder named exactly _build; a name that merely
 * contains it, such as x_build or test_build0, gives nullopt, as does a relative "./".
 */
#include <gtest/gtest.h>

#include "app/WorkingDirectory.h"

namespace halvetra {
namespace {

TEST(WorkingDirectory, WarnsOnlyInsideTheBuildFolder) {
  EXPECT_EQ(buildFolderWarning("/home/ana/halvetra/_build/default"),
            "No custom working directory set for this scheme, using "
            "/home/ana/halvetra/_build/default");
  EXPECT_TRUE(buildFolderWarning("/home/ana/halvetra/_build"));
  EXPECT_EQ(buildFolderWarning("/home/ana/halvetra"), std::nullopt);
  EXPECT_EQ(buildFolderWarning("/tmp/test_build0/x_build"), std::nullopt);
  EXPECT_EQ(buildFolderWarning("/srv/build"), std::nullopt);
  EXPECT_EQ(buildFolderWarning("./"), std::nullopt);
}

}  // namespace
}  // namespace halvetra
