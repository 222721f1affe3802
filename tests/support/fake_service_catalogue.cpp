/*
 * Answers catalogue requests from JSON fixtures. The paged routes take their paging numbers from
 * the query on GET and from the JSON body on POST, then cut that part out of an array in the
 * fixture. The song list handed to tests is read from the same fixture as the search route, so
 * both name the same songs. A counter for the radio batches is the one thing that changes between
 * requests.
 */
#include "support/fake_service_catalogue.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "support/fake_fixtures.h"

namespace melvo::test {

namespace {

using nlohmann::json;
using Pointer = json::json_pointer;

const Pointer kLists("/data/lists");

FakeReply page_reply(const char* file, const char* at, std::uint64_t page, std::uint64_t pagesize) {
  return FakeReply::json(fixture_page(fixture(file), Pointer(at), page, pagesize));
}

}  // namespace

// Built on the first call and kept for the rest of the program, so the reference stays valid. The
// assignments below convert JSON implicitly and throw on a wrong type: AlbumID has to be a string,
// MixSongID and Duration numbers.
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
    // A page or pagesize of 0 is echoed as 1, while the cut above gets the number as it was read.
    // The keyword is echoed too but filters nothing.
    reply["data"]["page"] = std::max<std::uint64_t>(page, 1);
    reply["data"]["pagesize"] = std::max<std::uint64_t>(pagesize, 1);
    reply["data"]["keyword"] = req.param("keyword");
    return FakeReply::json(reply);
  });

  fake.route("GET", "gateway", "/openapi/kmr/v2/audio_group/author", [](const FakeRequest& req) {
    return page_reply("artist_songs", "/data", fixture_number(req.param("page")),
                      fixture_number(req.param("pagesize")));
  });
  fake.route("POST", "gateway", "/v1/album_audio/lite", [](const FakeRequest& req) {
    json body = body_object(req.body);
    return page_reply("album_songs", "/data/songs", member_u64(body, "page"),
                      member_u64(body, "pagesize"));
  });
  fake.route("GET", "gateway", "/ocean/v6/rank/list",
             [](const FakeRequest&) { return FakeReply::json(fixture("rankings")); });
  fake.route("POST", "gateway", "/openapi/kmr/v2/rank/audio", [](const FakeRequest& req) {
    json body = body_object(req.body);
    const json& all = fixture("ranking_songs");
    std::string id = std::to_string(member_u64(body, "rank_id"));
    // The fixture is keyed by the id as text, so rank_id 5 looks up "5". An id it lacks gets the
    // songs of "31323", and the next line puts the asked id on the copy so that the reply still
    // matches the request.
    json reply = all.contains(id) ? all[id] : all["31323"];
    reply["data"]["rank_id"] = member_u64(body, "rank_id");
    return FakeReply::json(fixture_page(reply, Pointer("/data/songlist"), member_u64(body, "page"),
                                        member_u64(body, "pagesize")));
  });
  fake.route("POST", "gateway", "/everyday_song_recommend",
             [](const FakeRequest&) { return FakeReply::json(fixture("daily")); });
  fake.route("POST", "gateway", "/youth/v1/song/single_card_recommend",
             [](const FakeRequest&) { return FakeReply::json(fixture("daily_fallback")); });
  // Shared with the handler, which outlives this function. fetch_add returns the old value, so
  // with three batches the requests get 0, 1, 2, then 0 again; being atomic, it gives simultaneous
  // requests different turns.
  auto batches = std::make_shared<std::atomic<std::size_t>>(0);
  fake.route("POST", "gateway", "/v2/personal_recommend", [batches](const FakeRequest&) {
    const json& all = fixture("radio");
    return FakeReply::json(all[batches->fetch_add(1) % all.size()]);
  });
  fake.route("POST", "gateway", "/v2/special_recommend", [](const FakeRequest& req) {
    json body = body_object(req.body);
    return page_reply("top_playlists", "/data/special_list", member_u64(body, "page"),
                      member_u64(body, "pagesize"));
  });
  fake.route("POST", "gateway", "/v3/get_list_info", [](const FakeRequest& req) {
    json body = body_object(req.body);
    json reply = fixture("playlist_detail")["info"];
    auto asked = body.find("data");
    // The tests run from left to right, so [0] is read only from a non-empty array. Only the first
    // id asked for is copied into the reply; without one the fixture's own id stays.
    if (asked != body.end() && asked->is_array() && !asked->empty() && (*asked)[0].is_object())
      reply["data"][0]["global_collection_id"] = (*asked)[0].value("global_collection_id", "");
    return FakeReply::json(reply);
  });
  fake.route(
      "GET", "gateway", "/pubsongs/v2/get_other_list_file_nofilt", [](const FakeRequest& req) {
        // This route counts from a start index, not in pages, hence fixture_slice in place of
        // fixture_page.
        std::uint64_t pagesize = std::max<std::uint64_t>(fixture_number(req.param("pagesize")), 1);
        return FakeReply::json(fixture_slice(fixture("playlist_detail")["songs"],
                                             Pointer("/data/info"),
                                             fixture_number(req.param("begin_idx")), pagesize));
      });
}

}  // namespace melvo::test
