// Reading replies: the service code, the clean-up before parsing, the cache key and the LRU cache.
#include "kugou/reply.h"

#include <gtest/gtest.h>

#include "kugou/response_cache.h"

namespace melvo::kugou {
namespace {

using nlohmann::json;

TEST(ServiceCode, TakesOnlyIntegersThatFit) {
  const struct {
    const char* reply;
    std::int64_t code;
  } cases[] = {
      {R"({"error_code":20018})", 20018},
      {R"({"errcode":20018})", 20018},
      {R"({"error_code":0,"errcode":20018})", 0},        // error_code present: errcode not read
      {R"({"error_code":"20018","errcode":20018})", 0},  // a string is no code
      {R"({"error_code":null,"errcode":20018})", 0},
      {R"({"errcode":20018.0})", 0},  // written with a fraction
      {R"({"errcode":2e4})", 0},
      {R"({"error_code":-5})", -5},
      {R"({"error_code":9223372036854775807})", INT64_MAX},
      {R"({"error_code":9223372036854775808})", 0},  // out of range
      {R"({"status":1})", 0},
      {R"([{"error_code":20018}])", 0},
      {R"("text")", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(service_code(json::parse(c.reply)), c.code) << c.reply;
  EXPECT_EQ(classify(10018), ErrorClass::token_expired);
  EXPECT_EQ(classify(30001), ErrorClass::token_expired);
  EXPECT_EQ(classify(20022), ErrorClass::risk_control);
  EXPECT_EQ(classify(30002), ErrorClass::risk_control);
  EXPECT_EQ(classify(200), ErrorClass::none);
}

TEST(ParseReply, CleansUpBeforeParsing) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {bom + R"({"a":1})", true},
      {" \r\n\t" + bom + bom + R"({"a":1})" + " \n", true},
      {"\xE3\x80\x80" + std::string(R"({"a":1})"), true},  // ideographic space is white space
      {"", false},
      {" \n ", false},
      {bom + " " + bom, false},
      {"<html>busy</html>", false},
  };
  for (const auto& c : cases) {
    auto v = parse_reply(c.body);
    EXPECT_EQ(v.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*v, json({{"a", 1}}));
    } else {
      EXPECT_TRUE(v.error().starts_with("响应 JSON 解析失败: ")) << v.error();
    }
  }
  auto bad_utf8 = parse_reply(
      "{\"name\":\"a\xff\xfe"
      "b\"}");
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ((*bad_utf8)["name"],
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(parse_reply("\xff{}"));

  // The parser's error text never quotes the reply.
  auto secret = parse_reply(R"({"token":"s3cr3t" oops})");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().find("s3cr3t"), std::string::npos) << secret.error();
}

TEST(CacheKey, UsesTheEndpointsOwnParametersAndBody) {
  auto config = ServiceConfig::defaults();
  KugouRequest r;
  r.base = HostRole::lyrics;
  r.path = "/search";
  EXPECT_EQ(cache_key(r, config), "https://lyrics.kugou.com/search:{}:");
  r.params = {{"b", "2"}, {"a", "x\"y\\z"}};
  r.body = json{{"k", "中"}};
  EXPECT_EQ(cache_key(r, config),
            R"(https://lyrics.kugou.com/search:{"a": "x\"y\\z", "b": "2"}:{"k":"中"})");

  // Distinct maps give distinct keys, even when their texts would run together unescaped.
  KugouRequest one, two;
  one.params = {{"a", "1\", \"b\": \"2"}};
  two.params = {{"a", "1"}, {"b", "2"}};
  EXPECT_NE(cache_key(one, config), cache_key(two, config));

  // A request that names its identity is keyed on it alone, whatever its parameters and body.
  r.cache_key = "day=2026-01-05";
  EXPECT_EQ(cache_key(r, config), "https://lyrics.kugou.com/search#day=2026-01-05");
  KugouRequest later = r;
  later.body = json{{"clienttime", 2}};
  later.params = {};
  EXPECT_EQ(cache_key(later, config), cache_key(r, config));
  later.cache_key = "day=2026-01-06";
  EXPECT_NE(cache_key(later, config), cache_key(r, config));
}

TEST(ResponseCache, EvictsTheLeastRecentlyUsed) {
  ResponseCache cache;
  for (int i = 0; i < 50; ++i) cache.put("k" + std::to_string(i), i, 100);
  EXPECT_EQ(cache.size(), 50u);
  ASSERT_TRUE(cache.get("k0"));  // a hit protects k0 from the next eviction
  cache.put("k50", 50, 100);
  EXPECT_EQ(cache.size(), 50u);
  EXPECT_TRUE(cache.contains("k0"));
  EXPECT_FALSE(cache.contains("k1"));
  cache.put("k2", "replaced", 100);  // storing a present key replaces it and makes it recent
  cache.put("k51", 51, 100);
  EXPECT_TRUE(cache.contains("k2"));
  EXPECT_FALSE(cache.contains("k3"));
  EXPECT_EQ(cache.get("k2"), json("replaced"));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_FALSE(cache.get("k0"));
}

TEST(ResponseCache, HeavyRepliesAreBoundedByBytesToo) {
  const std::size_t mb = 1024 * 1024;
  ResponseCache cache;  // 50 entries, 8 MiB
  for (int i = 0; i < 6; ++i) cache.put("big" + std::to_string(i), i, 3 * mb);
  EXPECT_LE(cache.bytes(), ResponseCache::kDefaultMaxBytes);
  EXPECT_EQ(cache.size(), 2u);  // the two most recent
  EXPECT_TRUE(cache.contains("big5"));
  EXPECT_TRUE(cache.contains("big4"));

  cache.put("huge", 0, ResponseCache::kDefaultMaxBytes + 1);  // never kept, evicts nothing
  EXPECT_FALSE(cache.contains("huge"));
  EXPECT_EQ(cache.size(), 2u);
  cache.put("big5", "lighter", 10);  // a replaced entry's weight is the new one's
  EXPECT_EQ(cache.bytes(), 3 * mb + 10);
  cache.put("big4", "too heavy now", ResponseCache::kDefaultMaxBytes + 1);
  EXPECT_FALSE(cache.contains("big4"));  // the stale value is not served on
  EXPECT_EQ(cache.bytes(), 10u);
}

}  // namespace
}  // namespace melvo::kugou
