#include "util/json_parse.h"

namespace melvo::util {

static_assert(kMaxJsonDepth == 512, "kJsonTooDeep names the bound");

namespace {

struct TooDeep {};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_bounded(std::string_view text) {
  using json = nlohmann::json;
  // The callback sees the depth of every value as it opens; throwing ends the parse before the
  // next level is built.
  json::parser_callback_t bound = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), bound);
  } catch (const TooDeep&) {
    return std::unexpected(std::string(kJsonTooDeep));
  } catch (const json::exception& e) {
    // The parser quotes what it last read; that is outside data and stays out of the text.
    std::string what = e.what();
    if (auto cut = what.find("; last read"); cut != std::string::npos) what.resize(cut);
    return std::unexpected(what);
  }
}

}  // namespace melvo::util
