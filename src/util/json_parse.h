#pragma once
// JSON from outside (service replies, the page's messages, standard input) is parsed here, with a
// bound on nesting. nlohmann's parser itself does not recurse, but copying, comparing and writing
// a value do, once per level: a reply a few hundred thousand arrays deep would end the process on
// its first copy. Nothing that took this road can be deeper than the bound.
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace melvo::util {

// Deeper than any reply or message the program knows, shallow enough for every recursion.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The error text of a value nested deeper than kMaxJsonDepth.
inline constexpr std::string_view kJsonTooDeep = "nesting deeper than 512 levels";

// The parsed value, or an error text: kJsonTooDeep, or the parser's own text without the excerpt
// of the input it quotes.
std::expected<nlohmann::json, std::string> parse_json_bounded(std::string_view text);

}  // namespace melvo::util
