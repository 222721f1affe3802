/*
 * Pins down how JSON arguments become typed values and the exact error texts callers get. The
 * read_ functions judge one value by its JSON type and range. required_arg and optional_arg look
 * up a key, pass its value to such a reader, and differ in how they treat a missing key or null.
 * The last test covers writing JSON that holds broken UTF-8.
 */
#include "util/json_args.h"

#include <gtest/gtest.h>

namespace melvo::util {
namespace {

TEST(JsonArgs, UnsignedReaderRejectsWhatIsNotAWholeNumberInRange) {
  // 4294967295 is 2^32 - 1, the largest value accepted, and one more is refused. The JSON type
  // decides, not the numeric value, so 1.0 is refused although it is whole.
  const struct {
    const char* value;
    bool ok;
    const char* error;
  } cases[] = {
      {"7", true, ""},
      {"0", true, ""},
      {"4294967295", true, ""},
      {"4294967296", false, "invalid value: integer `4294967296`, expected u32"},
      {"-1", false, "invalid value: integer `-1`, expected u32"},
      {"1.5", false, "invalid type: floating point `1.5`, expected u32"},
      {"1.0", false, "invalid type: floating point `1.0`, expected u32"},
      {"\"12\"", false, "invalid type: string \"12\", expected u32"},
      {"null", false, "invalid type: null, expected u32"},
      {"true", false, "invalid type: boolean `true`, expected u32"},
      {"[]", false, "invalid type: sequence, expected u32"},
      {"{}", false, "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    auto v = read_u32(json::parse(c.value));
    EXPECT_EQ(v.has_value(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(v.error(), c.error) << c.value;
    }
  }
}

TEST(JsonArgs, SignedAndFloatReaders) {
  EXPECT_EQ(read_i64(json::parse("-9223372036854775808")).value(), INT64_MIN);
  // This is 2^63, one past INT64_MAX. The parser holds it as an unsigned number, so the reader
  // must check the range instead of casting, which would turn it negative.
  EXPECT_FALSE(read_i64(json::parse("9223372036854775808")).has_value());
  EXPECT_FALSE(read_i32(json::parse("2147483648")).has_value());
  // Integers are accepted as floats, unlike the reverse. Both 3 and 0.25 are exact in binary, so
  // plain equality works.
  EXPECT_EQ(read_f64(json::parse("3")).value(), 3.0);
  EXPECT_EQ(read_f64(json::parse("0.25")).value(), 0.25);
  EXPECT_EQ(read_f64(json::parse("\"1\"")).error(), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(read_bool(json::parse("1")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_string(json::parse("5")).error(), "invalid type: integer `5`, expected a string");
}

TEST(JsonArgs, RequiredArgumentTexts) {
  // The message names the argument and the command, then gives the reason, which is either the
  // missing key or the reader's own text.
  auto missing = required_arg(json::object(), "seek", "positionMs", read_u64);
  EXPECT_EQ(missing.error(),
            "invalid args `positionMs` for command `seek`: command seek missing required key positionMs");
  // Keys are exact: snake case is not the camelCase key.
  auto snake = required_arg(json{{"position_ms", 5}}, "seek", "positionMs", read_u64);
  EXPECT_FALSE(snake.has_value());
  auto wrong = required_arg(json{{"positionMs", -5}}, "seek", "positionMs", read_u64);
  EXPECT_EQ(wrong.error(),
            "invalid args `positionMs` for command `seek`: invalid value: integer `-5`, expected u64");
  // A null counts as present here, so the error concerns its type and not a missing key.
  auto null_value = required_arg(json{{"positionMs", nullptr}}, "seek", "positionMs", read_u64);
  EXPECT_EQ(null_value.error(),
            "invalid args `positionMs` for command `seek`: invalid type: null, expected u64");
  EXPECT_EQ(required_arg(json{{"positionMs", 42}}, "seek", "positionMs", read_u64).value(), 42u);
  // A huge argument is echoed only in part.
  auto huge = required_arg(json{{"positionMs", std::string(10'000'000, 'x')}}, "seek", "positionMs",
                           read_u64);
  EXPECT_LT(huge.error().size(), 400u);
  // The start of the value stays in the message, so the reader can still tell what was sent.
  EXPECT_NE(huge.error().find("invalid type: string \"xxx"), std::string::npos) << huge.error();
}

TEST(JsonArgs, OptionalArgumentTakesMissingAndNullAsNone) {
  EXPECT_EQ(optional_arg(json::object(), "set_theme", "resolvedDark", read_bool).value(), std::nullopt);
  EXPECT_EQ(optional_arg(json{{"resolvedDark", nullptr}}, "set_theme", "resolvedDark", read_bool).value(),
            std::nullopt);
  EXPECT_EQ(optional_arg(json{{"resolvedDark", true}}, "set_theme", "resolvedDark", read_bool).value(), true);
  // Only a missing key or null means none; a value of the wrong type is still an error.
  EXPECT_FALSE(optional_arg(json{{"resolvedDark", "yes"}}, "set_theme", "resolvedDark", read_bool));
}

TEST(JsonArgs, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  // The literal is split because "\xffb" would be read as one longer hex escape.
  json j = std::string("a\xff" "b");
  // EF BF BD is U+FFFD, the replacement character.
  EXPECT_EQ(dump_json(j), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace melvo::util
