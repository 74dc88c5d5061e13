#include "utility/AsciiFold.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>

namespace {

// The fold is the C locale's tolower, byte for byte: the 26 capitals and nothing
// else, so no punctuation beside the letters (@ [ ` {) and no byte from 0x80 up
// moves, and the fold of a folded byte is itself.
TEST(AsciiFold, LowersTheAsciiCapitalsOnly) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_EQ(MyUtil::foldByte(b), static_cast<unsigned char>(std::tolower(c))) << c;
    EXPECT_EQ(MyUtil::foldByte(MyUtil::foldByte(b)), MyUtil::foldByte(b)) << c;
  }
  static_assert(MyUtil::foldByte('Q') == 'q', "usable in constant tables");
}

}  // namespace
