/*
 * Checks UTF-8 validation, the replacement of invalid byte runs, and the trimming of Unicode white
 * space from both ends of a text.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace qmt::utf8 {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid("\xff"));
  EXPECT_FALSE(is_valid("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid("\xe2\x82"));          // cut short
}

// A three-byte sequence cut after two bytes is one maximal invalid run, so it gets one
// replacement. No prefix of the surrogate's bytes is valid, so its three bytes get three.
TEST(Utf8, ReplacesEachMaximalInvalidSequenceOnce) {
  EXPECT_EQ(replace_invalid("a\xff"
                            "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(replace_invalid("\xe2\x82"
                            "x"),
            "\xef\xbf\xbd"
            "x");
  EXPECT_EQ(replace_invalid("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(replace_invalid("ok \xc3\xa9"), "ok \xc3\xa9");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t{\"a\"}\r\n"), "{\"a\"}");
  // Multi-byte white space is trimmed as well as ASCII, while inner spaces stay.
  EXPECT_EQ(trim_white_space("\xc2\xa0x y\xe3\x80\x80"), "x y");
  EXPECT_EQ(trim_white_space(" \n\t "), "");
  // A multi-byte character that is not white space is kept whole.
  EXPECT_EQ(trim_white_space("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace qmt::utf8
