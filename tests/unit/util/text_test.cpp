#include "util/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace melvo::util {
namespace {

TEST(Utf8, ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("澄籁 Melvo"));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE6\xBE"));          // cut short
  // UTF-16 little endian "ab" is not valid UTF-8 once it holds a lone high byte.
  EXPECT_FALSE(is_valid_utf8(std::string("\xFF\xFE" "a\0", 4)));
  EXPECT_EQ(lossy_utf8("a\xE6\xBE" "b"), "a\xEF\xBF\xBD" "b");  // one mark for the cut sequence
  EXPECT_EQ(lossy_utf8("\xFF\xFF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("ok 澄"), "ok 澄");
}

TEST(Utf8, ExcerptCutsLongTextsAtACharacter) {
  EXPECT_EQ(excerpt("short"), "short");
  EXPECT_EQ(excerpt(std::string(10'000'000, 'x')), std::string(kEchoBytes, 'x') + "…");
  // 澄 is three bytes: a cut inside it goes back to its start.
  EXPECT_EQ(excerpt("ab澄c", 4), "ab…");
  EXPECT_EQ(excerpt("ab澄c", 5), "ab澄…");
  EXPECT_EQ(excerpt("a\xFF"
                    "b",
                    10),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Base64, RoundTripAndStrictDecoding) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64_decode(base64_encode(s)).value(), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  const char* bad[] = {"Zm8", "Zm8==", "Z=m8", "Zm9v YmFy", "Zm-_", "Zm9=", "Zg==Zg==", "Zh=="};
  for (const char* b : bad) EXPECT_FALSE(base64_decode(b).has_value()) << b;
}

TEST(Trim, UnicodeWhiteSpaceOnlyAtTheEnds) {
  EXPECT_EQ(trim_unicode_whitespace("  /data/music \r\n"), "/data/music");
  EXPECT_EQ(trim_unicode_whitespace("\u3000\u00A0x y\u2029\u0085"), "x y");
  EXPECT_EQ(trim_unicode_whitespace(" \t\n"), "");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
  // A byte-order mark and a zero-width space are not white space.
  EXPECT_EQ(trim_unicode_whitespace("\uFEFF/p "), "\uFEFF/p");
  EXPECT_EQ(trim_unicode_whitespace("\u200B"), "\u200B");
}

}  // namespace
}  // namespace melvo::util
