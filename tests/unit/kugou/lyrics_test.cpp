// KRC decoding and its conversion to LRC text, on fixtures packed here the way the service packs
// them: zlib, XOR with the KRC key, "krc1", Base64.
#include "kugou/endpoints/lyrics.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "kugou/service_config.h"
#include "util/text.h"

namespace melvo::kugou {
namespace {

// The service's KRC key, written out here rather than taken from the configuration.
const std::string kKey("\x40\x47\x61\x77\x5e\x32\x74\x47\x51\x36\x31\x2d\xce\xd2\x6e\x69", 16);

std::string deflate_text(std::string_view text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(text.data()), text.size(), 9),
            Z_OK);
  out.resize(size);
  return out;
}

std::string xor_key(std::string stream) {
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] ^= kKey[i % 16];
  return stream;
}

// Base64("krc1" + (zlib stream XOR key)).
std::string pack(std::string_view text) {
  return util::base64_encode("krc1" + xor_key(deflate_text(text)));
}

TEST(KrcToLrc, WorkedExamples) {
  const struct {
    const char* in;
    const char* out;  // nullptr: the line is dropped
  } cases[] = {
      {"[12345,2000]<0,500,0>Hello <500,500,0>world", "[00:12.34]Hello world"},
      {"[456,800]<0,800,0>X", "[00:00.45]X"},
      {"[ar:Someone]", "[ar:Someone]"},
      {"[id:$00000000]", nullptr},      // no comma
      {"[500,100]<0,100,0>", nullptr},  // no words
      {"[+500,100]<0,100,0>a", "[00:00.50]a"},
      {"[-5,100]<0,100,0>a", nullptr},
      {"[5999990,100]<0,100,0>a", "[99:59.99]a"},   // 10 ms short of 100 minutes
      {"[6000000,100]<0,100,0>a", "[100:00.00]a"},  // minutes take the digits they need
      {"[0,100]a>b<c", "[00:00.00]ab"},             // stray ">" dropped, open "<" ends the line
      {"[18446744073709551615,1]x", "[307445734561825:51.61]x"},
      {"[18446744073709551616,1]x", nullptr},  // beyond 64 bits
      {"[+,1]x", nullptr},
      {"[,1]x", nullptr},
      {"[1]x", nullptr},
      {"[]x", nullptr},
      {"[ti:", "[ti:"},
      {"[offset:", "[offset:"},
      {"[Ti:Name]", nullptr},  // case-sensitive
  };
  for (const auto& c : cases) {
    // A sentinel line keeps the output from falling back to the whole input.
    std::string in = std::string(c.in) + "\n[0,1]<0,1,0>end";
    std::string expected = c.out ? std::string(c.out) + "\n[00:00.00]end" : "[00:00.00]end";
    EXPECT_EQ(krc_to_lrc(in), expected) << c.in;
  }
}

TEST(KrcToLrc, LinesTrimmedJoinedWithoutAFinalNewlineOrTheInputWhenNothingQualifies) {
  EXPECT_EQ(krc_to_lrc("[ti:歌]\r\n  [ar:人]  \r\n\r\n[1000,5]<0,5,0>词\r\n"),
            "[ti:歌]\n[ar:人]\n[00:01.00]词");
  EXPECT_EQ(krc_to_lrc("[1000,5]<0,5,0>  两个  <5,5,0>词  "), "[00:01.00]两个  词");
  EXPECT_EQ(krc_to_lrc("no lyric here\n[id:$1]"), "no lyric here\n[id:$1]");
  EXPECT_EQ(krc_to_lrc(""), "");
}

TEST(KrcKey, TheConfigurationHoldsTheServiceKey) {
  EXPECT_EQ(krc_key_bytes(ServiceConfig::defaults().krc_key_hex), kKey);
  EXPECT_EQ(krc_key_bytes("404761775e32"), "");
  EXPECT_EQ(krc_key_bytes("zz4761775e3274475136312dced26e69"), "");
}

TEST(DecodeKrc, PackedFixtureBecomesLrc) {
  std::string krc =
      "[id:$00000000]\r\n[ti:晴天]\r\n[ar:歌手]\r\n[offset:0]\r\n"
      "[0,2500]<0,1200,0>故事的<1200,1300,0>小黄花\r\n[65432,100]<0,100,0>end\r\n";
  auto text = decode_krc(pack(krc), kKey);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "[ti:晴天]\n[ar:歌手]\n[offset:0]\n[00:00.00]故事的小黄花\n[01:05.43]end");

  // Inflated text with no line to keep comes back whole.
  auto plain = decode_krc(pack("just words\n"), kKey);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "just words\n");

  // The wrong key scrambles the zlib header.
  std::string wrong = kKey;
  wrong[0] ^= 1;
  auto failed = decode_krc(pack(krc), wrong);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Zlib 解压 KRC 失败: ")) << failed.error();
}

TEST(DecodeKrc, TextThatIsNotKrcIsReturnedAsItIs) {
  std::string lrc = "[00:01.00]不是 KRC\n[00:02.00]第二行";
  auto text = decode_krc(util::base64_encode(lrc), kKey);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, lrc);  // not converted
}

TEST(DecodeKrc, FailuresNameTheStep) {
  std::string stream = xor_key(deflate_text("[0,1]<0,1,0>abc"));
  const struct {
    std::string content;
    const char* error_prefix;
  } cases[] = {
      {"a2Jj!", "歌词 Base64 解码失败: "},
      {"a2Jj=", "歌词 Base64 解码失败: "},
      {util::base64_encode("krc"), "歌词字节长度过短"},
      {util::base64_encode(""), "歌词字节长度过短"},
      // "krc1" with a stream cut short.
      {util::base64_encode("krc1" + stream.substr(0, stream.size() / 2)), "Zlib 解压 KRC 失败: "},
      // Not "krc1" and not UTF-8: taken for KRC all the same, and it does not inflate.
      {util::base64_encode("\xff\xfe\xfd\xfc\xfb"), "Zlib 解压 KRC 失败: "},
      // Inflates, but to bytes that are not UTF-8.
      {util::base64_encode("krc1" + xor_key(deflate_text("[0,1]\xff\xfe"))),
       "Zlib 解压 KRC 失败: "},
  };
  for (const auto& c : cases) {
    auto text = decode_krc(c.content, kKey);
    ASSERT_FALSE(text) << c.content;
    EXPECT_TRUE(text.error().starts_with(c.error_prefix)) << text.error();
  }
}

TEST(DecodeKrc, InflatedSizeIsCapped) {
  std::string at_cap(kMaxKrcInflatedBytes, 'a');
  auto ok = decode_krc(pack(at_cap), kKey);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), kMaxKrcInflatedBytes);

  auto over = decode_krc(pack(at_cap + "a"), kKey);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Zlib 解压 KRC 失败: 超出大小上限");
}

}  // namespace
}  // namespace melvo::kugou
