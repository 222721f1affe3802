#include "support/fake_service_catalogue.h"

#include <algorithm>

#include "support/fake_fixtures.h"

namespace melvo::test {

namespace {

const nlohmann::json::json_pointer kLists("/data/lists");

}  // namespace

const std::vector<FakeSong>& fake_catalogue() {
  static const std::vector<FakeSong> songs = [] {
    std::vector<FakeSong> out;
    for (const auto& entry : fixture("search_song")["data"]["lists"]) {
      FakeSong s;
      s.hash = entry["FileHash"];
      s.name = entry["SongName"];
      s.singer = entry["SingerName"];
      s.album_id = entry["AlbumID"];
      s.album_audio_id = entry["MixSongID"];
      s.duration_s = entry["Duration"];
      out.push_back(std::move(s));
    }
    return out;
  }();
  return songs;
}

void add_catalogue_routes(FakeService& fake) {
  fake.route("GET", "gateway", "/v2/search/song", [](const FakeRequest& req) {
    std::uint64_t page = fixture_number(req.param("page"));
    std::uint64_t pagesize = fixture_number(req.param("pagesize"));
    nlohmann::json reply = fixture_page(fixture("search_song"), kLists, page, pagesize);
    reply["data"]["page"] = std::max<std::uint64_t>(page, 1);
    reply["data"]["pagesize"] = std::max<std::uint64_t>(pagesize, 1);
    reply["data"]["keyword"] = req.param("keyword");
    return FakeReply::json(reply);
  });
}

}  // namespace melvo::test
