// Linked only into the test program built with the SSE2-only search.

#include <gtest/gtest.h>

#include "textsearch/internal/BlockSearchLoops.h"

namespace {

TEST(BlockSearchSse2Test, TheSearchRunsTheSixteenByteLoop) {
  ASSERT_NE(FileSystem::internal::sse2Loop(), nullptr) << "an x86-64 build";
  EXPECT_EQ(FileSystem::internal::chosenLoop(), FileSystem::internal::sse2Loop());
}

}  // namespace
