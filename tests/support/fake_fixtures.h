#pragma once
// The fake service's catalogue replies, kept as JSON files in tests/support/fixtures/ so that the
// page's stub host answers with the very same replies (fixtures/README.md tells which route and
// command answer with which file, and how each is paged). Files are read once and kept.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace melvo::test {

// The parsed file `name`.json. Throws std::runtime_error naming the file when it cannot be read
// or parsed: a fixture that is not there is a broken checkout, not a case to handle.
const nlohmann::json& fixture(std::string_view name);

// A copy of `reply` whose array at `at` keeps only `count` items from the index `first` (fewer, or
// none, at its end). Anything but an array there is left as it is.
nlohmann::json fixture_slice(const nlohmann::json& reply, const nlohmann::json::json_pointer& at,
                             std::uint64_t first, std::uint64_t count);

// The same by page number and size; 0 counts as 1 for both, as the service counts them.
nlohmann::json fixture_page(const nlohmann::json& reply, const nlohmann::json::json_pointer& at,
                            std::uint64_t page, std::uint64_t pagesize);

// The hash of every song in the fixtures (singer, album, rankings, daily list and fall-back,
// radio, public playlist, cloud lists), each once, in file order: the songs tools/fake_service
// can play besides its catalogue.
std::vector<std::string> fixture_song_hashes();

// A paging parameter as the fake reads it: decimal digits only, else 0 (which counts as 1).
std::uint64_t fixture_number(std::string_view text);

// A request body as the fake's routes read it: a JSON object, or an empty one for anything else.
nlohmann::json body_object(std::string_view body);
// A member that is an integer of the right sign, else 0.
std::uint64_t member_u64(const nlohmann::json& object, const char* key);
std::int64_t member_i64(const nlohmann::json& object, const char* key);

}  // namespace melvo::test
