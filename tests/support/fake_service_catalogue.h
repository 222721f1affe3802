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

// The gateway's catalogue routes, each answering from its fixture file (fixtures/README.md):
//   GET  /v2/search/song                        any keyword, paged by `page` and `pagesize`
//   GET  /openapi/kmr/v2/audio_group/author     a singer's songs
//   POST /v1/album_audio/lite                   an album's songs
//   GET  /ocean/v6/rank/list                    the rankings
//   POST /openapi/kmr/v2/rank/audio             a ranking's songs
//   POST /everyday_song_recommend               the daily list
//   POST /youth/v1/song/single_card_recommend   the daily fall-back card
//   POST /v2/personal_recommend                 radio batches, one after another
//   POST /v2/special_recommend                  recommended playlists
//   POST /v3/get_list_info                      a public playlist's information
//   GET  /pubsongs/v2/get_other_list_file_nofilt  its songs, from `begin_idx`
// A test that needs another answer replaces one route with FakeService::route.
void add_catalogue_routes(FakeService& fake);

}  // namespace melvo::test
