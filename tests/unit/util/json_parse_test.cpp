/*
 * Checks that JSON parsing stops at a fixed nesting depth and returns errors instead of crashing
 * or repeating its input. Two small builders produce text of an exact depth, so the bound is
 * tested at its last allowed level and one beyond.
 */
#include "util/json_parse.h"

#include <gtest/gtest.h>

namespace melvo::util {
namespace {

// arrays(3) gives "[[[]]]".
std::string arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// objects(2) gives {"a":{"a":1}}; the innermost number does not count as a level.
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(ParseJsonBounded, NestingUpToTheBoundParsesAndBeyondIsRefused) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {arrays(kMaxJsonDepth), true},
      {arrays(kMaxJsonDepth + 1), false},
      {objects(kMaxJsonDepth), true},
      {objects(kMaxJsonDepth + 1), false},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(100'000, '[') + "\"]", true},
      {"{\"k\":" + arrays(kMaxJsonDepth - 1) + "}", true},  // objects and arrays both count
      {"{\"k\":" + arrays(kMaxJsonDepth) + "}", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_bounded(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text.substr(0, 60);
  }
}

TEST(ParseJsonBounded, AHostileDepthIsAnErrorNotACrash) {
  // 200,000 levels: copying or writing such a value would overflow the stack.
  auto parsed = parse_json_bounded(arrays(200'000));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), kJsonTooDeep);

  // With no closing brackets the text is also malformed, so only the refusal is checked, not which
  // error it gives.
  std::string unclosed(500'000, '[');
  EXPECT_FALSE(parse_json_bounded(unclosed));
}

TEST(ParseJsonBounded, ParserErrorsLeaveTheInputOut) {
  // The input ends where a value should begin, after a key that must not reach the message.
  auto parsed = parse_json_bounded("{\"secret-token\": ");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().find("secret-token"), std::string::npos) << parsed.error();
  EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
}

}  // namespace
}  // namespace melvo::util
