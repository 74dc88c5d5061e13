// Linked only into the test program built with the generic-only filter builder.

#include <gtest/gtest.h>

#include "index/TrigramLoops.h"

namespace {

TEST(TrigramFilterGenericTest, TheBuilderRunsTheGenericLoop) {
  EXPECT_EQ(swarmindex::internal::chosenTrigramLoop(), swarmindex::internal::genericTrigramLoop());
}

}  // namespace
