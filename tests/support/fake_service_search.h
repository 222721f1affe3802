#pragma once
// The fake service's search, suggestion and lyric routes. Tests and tools/fake_service share them.
//
// Gateway: GET /v1/search/album, /v1/search/author and /v1/search/special answer any keyword with
// their fixture files (fixtures/search_*.json), /v1/search/lyric with entries made from the fake
// catalogue (the song search is the catalogue's own route, fake_service_catalogue.h); GET
// /v2/getSearchTip answers hints for the typed text.
//
// Lyrics host: GET /v1/search lists candidate files for a hash (compared in lower case) or a
// keyword, and GET /download serves one file as KRC or LRC. Every catalogue song has one good
// file. A KRC is packed here as the service packs it, with the fake's own copy of the key.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.h"

namespace melvo::test {

inline constexpr std::string_view kFakeKrcKeyHex = "404761775e3274475136312dced26e69";

// Base64 of "krc1" followed by the zlib stream of `text` XORed with the KRC key.
std::string fake_pack_krc(std::string_view text);
std::string fake_base64(std::string_view bytes);

struct FakeLyricFile {
  std::string id{};  // all digits: listed as a JSON number
  std::string accesskey{};
  std::string krc{};  // the KRC text before packing; empty: the KRC download has empty content
  std::string lrc{};  // the LRC text, sent as Base64; empty: the LRC download has empty content
  bool damaged_krc = false;  // the packed KRC's zlib stream cut in half, so it cannot inflate
  int krc_content_type = 0;  // not 0: the KRC download sends `krc` as plain Base64 text
};

class FakeSearchRoutes {
 public:
  // Adds every route above; the routes keep the lyric library alive after this object goes.
  explicit FakeSearchRoutes(FakeService& fake);

  // The candidates of the hash search for `hash` and of the keyword search for `keyword`
  // (replacing earlier ones); their files become downloadable.
  void set_hash_lyrics(std::string hash, std::vector<FakeLyricFile> files);
  void set_keyword_lyrics(std::string keyword, std::vector<FakeLyricFile> files);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// For tools/fake_service.
void add_search_routes(FakeService& fake);

}  // namespace melvo::test
