#pragma once
// A small catalogue for the fake service: a handful of songs that every search finds (the fixture
// search_song.json; each can be played and has lyrics). Tests and tools/fake_service share it;
// later groups of routes sit beside it the same way.
#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace melvo::test {

struct FakeSong {
  std::string hash;  // 32 upper-case hex digits, as the service writes them
  std::string name;
  std::string singer;
  std::string album_id;
  std::int64_t album_audio_id = 0;
  std::uint32_t duration_s = 0;
};

const std::vector<FakeSong>& fake_catalogue();

// GET gateway /v2/search/song: any keyword, paged by `page` and `pagesize`.
void add_catalogue_routes(FakeService& fake);

}  // namespace melvo::test
