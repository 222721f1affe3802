// The personal radio, the daily list with its fall-back, the recommended playlists and a public
// playlist's detail against the fake service: bodies signed in and out, the fall-back rule and
// its WARN line, the daily cache turning over at the service's midnight, and the detail's paging.
#include "kugou/endpoints/recommend.h"

#include <gtest/gtest.h>

#include "integration/kugou/catalogue_rig.h"
#include "integration/kugou/log_tap.h"
#include "kugou/client.h"
#include "runtime/clock.h"
#include "support/fake_fixtures.h"
#include "support/fake_service_signing.h"

namespace melvo::kugou {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Comparing parsed bodies ignores key order and spacing. Tests that care about the exact bytes
// compare r.body instead.
json body_of(const test::FakeRequest& r) {
  return json::parse(r.body);
}

// The key is the MD5 of app id, salt, client version and time, joined without separators. The time
// must be the same text as in the body under test, or the digests differ.
std::string app_key(const std::string& clienttime) {
  return test::fake_md5_hex(std::string("3116") + std::string(test::kFakeSignSalt) + "11440" +
                            clienttime);
}

// The same call is made signed out and then signed in on one client. Two recorded requests and two
// different first songs show that the second was not answered from a cache.
TEST(Recommend, PersonalRadioBodySignedOutAndInAndNeverCached) {
  test::CatalogueRig rig;
  auto first = get_personal_fm(*rig.client);
  ASSERT_TRUE(first) << first.error();
  rig.sign_in("+4242");
  auto second = get_personal_fm(*rig.client);
  ASSERT_TRUE(second) << second.error();
  // Every call is a fresh batch.
  EXPECT_NE((*first)["data"]["song_list"][0]["hash"], (*second)["data"]["song_list"][0]["hash"]);

  auto sent = rig.sent("/v2/personal_recommend");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(test::extra_header_names(r), std::vector<std::string>{"x-router"});
    EXPECT_EQ(r.header("x-router"), "persnfm.service.kugou.com");
  }
  json out = body_of(sent[0]);
  const std::string clienttime = std::to_string(out["clienttime"].get<std::int64_t>());
  // Comparing the whole object also rules out extra fields, so a userid or token sent while signed
  // out would fail. The time is copied from the body itself because it can't be known beforehand;
  // it is checked separately below.
  EXPECT_EQ(out, (json{{"action", "play"},
                       {"appid", "3116"},
                       {"area_code", 1},
                       {"callerid", 0},
                       {"clienttime", out["clienttime"]},
                       {"clientver", "11440"},
                       {"fakem", "ca981cfc583a4c37f28d2d49000013c16a0a"},
                       {"is_overplay", 0},
                       {"key", app_key(clienttime)},
                       {"m_type", 1},
                       {"mid", test::kTestMid},
                       {"mode", "normal"},
                       {"platform", "ios"},
                       {"recommend_source_locked", 0},
                       {"remain_songcnt", 0},
                       {"song_pool_id", 0}}));
  EXPECT_TRUE(out["clienttime"].is_number_integer());
  // The time is in milliseconds, and up to one minute of difference is allowed for a slow run.
  EXPECT_NEAR(out["clienttime"].get<double>(), static_cast<double>(unix_time_millis()), 60000);

  json in = body_of(sent[1]);
  // The account id was given as the text "+4242" but must go out as the number 4242, without the
  // sign. A JSON string would not compare equal to it.
  EXPECT_EQ(in["userid"], 4242);
  EXPECT_EQ(in["kguid"], 4242);
  EXPECT_EQ(in["token"], "tok-1");
  EXPECT_EQ(rig.fake.signature_mismatches(), 0);
}

// Each case gives the daily route one reply and checks whether it is kept or replaced by the
// fall-back. The deciding field is song_list: once present it must be an array with songs, and a
// null or an object there is not rescued by a filled "list". Only when song_list is absent does
// "list" count.
TEST(Recommend, TheDailyListFallsBackWhenItGivesNoSongs) {
  const json songs = json::array({{{"hash", "A"}}});
  const struct {
    const char* what;
    std::optional<json> daily;  // nothing: the request fails (not JSON)
    bool kept;
  } cases[] = {
      {"song_list empty", json{{"data", {{"song_list", json::array()}}}}, false},
      {"data missing", json{{"status", 1}}, false},
      {"data not an object", json{{"data", songs}}, false},
      {"song_list not an array, list with songs",
       json{{"data", {{"song_list", {{"x", 1}}}, {"list", songs}}}}, false},
      {"song_list null, list with songs", json{{"data", {{"song_list", nullptr}, {"list", songs}}}},
       false},
      {"an error code and no list", json{{"error_code", 20028}, {"data", json::object()}}, false},
      {"a failed request", std::nullopt, false},
      {"list with songs and no song_list", json{{"data", {{"list", songs}}}}, true},
      {"song_list with songs", json{{"data", {{"song_list", songs}, {"list", json::array()}}}},
       true},
  };
  for (const auto& c : cases) {
    // A new rig for each case starts with an empty cache and no recorded requests, so one case's
    // reply can't answer the next.
    test::CatalogueRig rig;
    // The tap notes the log's length when it is made, so it must come before the call to see this
    // case's warning and none from earlier cases.
    test::LogTap log;
    if (c.daily) {
      rig.fake.route(
          "POST", "gateway", "/everyday_song_recommend",
          [reply = *c.daily](const test::FakeRequest&) { return test::FakeReply::json(reply); });
    } else {
      // The body is not JSON, so the daily request itself fails, unlike the other cases, where a
      // readable reply has no usable songs.
      rig.fake.push_fault({.path = "/gateway/everyday_song_recommend", .raw_body = "<html>"});
    }
    auto reply = get_daily_recommend(*rig.client);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    // Even the failed request is sent only once; the fall-back takes the place of a second try.
    EXPECT_EQ(rig.sent("/everyday_song_recommend").size(), 1u) << c.what;
    auto fallbacks = rig.sent("/youth/v1/song/single_card_recommend");
    auto warns = log.warn_lines();
    if (c.kept) {
      // A kept reply is passed on unchanged: songs under "list" are not moved to song_list.
      EXPECT_EQ(*reply, *c.daily) << c.what;
      EXPECT_TRUE(fallbacks.empty()) << c.what;
      EXPECT_TRUE(warns.empty()) << c.what;
      continue;
    }
    // The caller gets the fall-back's reply as it came, with no mark of the switch in it. Only the
    // single warning tells of it.
    EXPECT_EQ(*reply, test::fixture("daily_fallback")) << c.what;
    ASSERT_EQ(fallbacks.size(), 1u) << c.what;
    ASSERT_EQ(warns.size(), 1u) << c.what;
    EXPECT_TRUE(warns[0].ends_with(std::string("[WARN] ") + std::string(kDailyFallbackWarning)))
        << warns[0];
  }
}

TEST(Recommend, DailyRequestsAsTheServiceSeesThem) {
  test::CatalogueRig rig;
  // An empty daily list makes one call send both requests, so each can be examined.
  rig.fake.route("POST", "gateway", "/everyday_song_recommend", [](const test::FakeRequest&) {
    return test::FakeReply::json({{"data", {{"song_list", json::array()}}}});
  });
  ASSERT_TRUE(get_daily_recommend(*rig.client));
  auto daily = rig.last("/everyday_song_recommend");
  EXPECT_EQ(daily.method, "POST");
  EXPECT_EQ(test::extra_header_names(daily), std::vector<std::string>{"x-router"});
  EXPECT_EQ(daily.header("x-router"), "everydayrec.service.kugou.com");
  EXPECT_EQ(test::own_params(daily), (std::map<std::string, std::string>{{"platform", "android"}}));
  // Comparing raw text fixes the key order and spacing as well as the values. Signed out, the user
  // id is the number 0 rather than left out.
  EXPECT_EQ(daily.body, R"({"platform":"android","userid":0})");

  auto fallback = rig.last("/youth/v1/song/single_card_recommend");
  EXPECT_EQ(fallback.method, "POST");
  EXPECT_TRUE(test::extra_header_names(fallback).empty());
  // The fall-back names "ios" as its platform while the daily request names "android", so the two
  // sets of parameters can't be shared.
  EXPECT_EQ(test::own_params(fallback), (std::map<std::string, std::string>{{"area_code", "1"},
                                                                            {"card_id", "3001"},
                                                                            {"clientver", "12500"},
                                                                            {"module_id", "1"},
                                                                            {"pagesize", "30"},
                                                                            {"platform", "ios"},
                                                                            {"ver", "v2"}}));
  EXPECT_EQ(fallback.body, R"({"source_mixsong":"","tagid":"","u_info":""})");
  EXPECT_EQ(rig.fake.signature_mismatches(), 0);
}

// A manual clock is moved across the day boundary, and the number of requests the service received
// shows when the cached list was still used.
TEST(Recommend, TheDailyCacheTurnsOverAtTheServicesMidnight) {
  auto clock = std::make_shared<runtime::ManualClock>();
  // 2026-01-05 15:59:00 UTC is 23:59 at UTC+8.
  const auto before_midnight = std::chrono::sys_days{std::chrono::year{2026} / 1 / 5} + 15h + 59min;
  clock->set_wall_now(before_midnight);
  test::CatalogueRig rig(clock);
  rig.sign_in();

  ASSERT_TRUE(get_daily_recommend(*rig.client));
  // This is 23:59:59 at UTC+8, the last second of the same day, so the cached list must still
  // answer.
  clock->set_wall_now(before_midnight + 59s);
  ASSERT_TRUE(get_daily_recommend(*rig.client));
  EXPECT_EQ(rig.sent("/everyday_song_recommend").size(), 1u);

  // 16:00 UTC is midnight at UTC+8: a new day, a new list.
  clock->set_wall_now(before_midnight + 61s);
  // Two seconds after the previous call the date at UTC+8 has changed, though the UTC date has
  // not. A key made from the UTC day would give the old list here.
  auto next_day = get_daily_recommend(*rig.client);
  ASSERT_TRUE(next_day);
  EXPECT_EQ(*next_day, test::fixture("daily"));
  EXPECT_EQ(rig.sent("/everyday_song_recommend").size(), 2u);
  // The day is only in the cache key, never sent.
  EXPECT_EQ(rig.last("/everyday_song_recommend").body, R"({"platform":"android","userid":10086})");

  // The fall-back turns over the same way.
  rig.fake.route("POST", "gateway", "/everyday_song_recommend", [](const test::FakeRequest&) {
    return test::FakeReply::json({{"data", json::object()}});
  });
  // The good list is still cached for the current day, so the clock has to reach the next one
  // before the new route is asked at all.
  clock->set_wall_now(before_midnight + 24h + 61s);
  ASSERT_TRUE(get_daily_recommend(*rig.client));
  ASSERT_TRUE(get_daily_recommend(*rig.client));
  // Two calls on one day give one fall-back request: the second is served from the cache.
  EXPECT_EQ(rig.sent("/youth/v1/song/single_card_recommend").size(), 1u);
  clock->set_wall_now(before_midnight + 48h + 61s);
  ASSERT_TRUE(get_daily_recommend(*rig.client));
  EXPECT_EQ(rig.sent("/youth/v1/song/single_card_recommend").size(), 2u);
}

// The first part checks the body byte for byte, the second the limits put on page and page size.
TEST(Recommend, TopPlaylistsBodyAndClamps) {
  test::CatalogueRig rig;
  auto reply = get_top_playlists(*rig.client, 1, 16);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["data"]["special_list"].size(), 16u);
  auto r = rig.last("/v2/special_recommend");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(test::extra_header_names(r), std::vector<std::string>{"x-router"});
  EXPECT_EQ(r.header("x-router"), "specialrec.service.kugou.com");
  json body = body_of(r);
  // Here the time is sent as text, while the radio sends a number; reading it as a string throws
  // if that changes.
  const std::string clienttime = body["clienttime"];
  // The time and the key made from it are spliced into the expected text, and all else is literal.
  // Key names must match exactly, spellings included.
  EXPECT_EQ(r.body,
            R"({"appid":"3116","clienttime":")" + clienttime + R"(","clientver":"11440","key":")" +
                app_key(clienttime) + R"(","mid":")" + test::kTestMid +
                R"(","module_id":1,"page":1,"pagesize":16,"platform":"android","req_multi":1,)"
                R"("retrun_min":5,"return_special_falg":1,"special_recommend":{"area_code":1,)"
                R"("category_id":0,"is_selected":0,"sort":1,"ugc":1,"withrecommend":1,)"
                R"("withsong":1,"withtag":1},"userid":0})");

  // The page is raised to at least 1 and the size kept within 1 to 30: {0, 0} goes out as 1 and 1,
  // and {2, 50} as 2 and 30. The last row shows that the upper limit itself passes unchanged.
  const struct {
    std::uint32_t page, pagesize, page_sent, size_sent;
  } cases[] = {{0, 0, 1, 1}, {2, 50, 2, 30}, {3, 30, 3, 30}};
  for (const auto& c : cases) {
    ASSERT_TRUE(get_top_playlists(*rig.client, c.page, c.pagesize));
    json sent = body_of(rig.last("/v2/special_recommend"));
    EXPECT_EQ(sent["page"], c.page_sent);
    EXPECT_EQ(sent["pagesize"], c.size_sent);
  }
}

TEST(Recommend, PlaylistDetailPagesInSixtyFourBitsAndSurvivesAMissingInfo) {
  test::CatalogueRig rig;
  // The start index is (page - 1) * size, with page 0 taken as 1 and the size capped at 100. Page
  // 2 of 20 starts at 20 and leaves 13 of the 33 songs. The last row gives 4294967294 * 100 =
  // 429496729400, which needs more than 32 bits.
  const struct {
    std::uint32_t page, pagesize;
    const char* begin_idx;
    const char* pagesize_sent;
    std::size_t songs;
  } cases[] = {
      {3, 20, "40", "20", 0},  // 33 songs: the third page of 20 is empty
      {2, 20, "20", "20", 13},  {0, 20, "0", "20", 20},
      {1, 500, "0", "100", 33}, {4294967295u, 100, "429496729400", "100", 0},
  };
  for (const auto& c : cases) {
    auto reply = get_playlist_detail(*rig.client, "collection_3_fixture_1", c.page, c.pagesize);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["songs"]["data"]["info"].size(), c.songs) << c.page;
    EXPECT_EQ((*reply)["info"]["data"][0]["global_collection_id"], "collection_3_fixture_1");
    auto r = rig.last("/pubsongs/v2/get_other_list_file_nofilt");
    EXPECT_EQ(r.param("begin_idx"), c.begin_idx) << c.page;
    EXPECT_EQ(r.param("pagesize"), c.pagesize_sent) << c.page;
  }
  // This is the request of the last case above, hence the large index and the size of 100 below.
  auto songs = rig.last("/pubsongs/v2/get_other_list_file_nofilt");
  EXPECT_EQ(songs.method, "GET");
  EXPECT_TRUE(test::extra_header_names(songs).empty());
  EXPECT_EQ(test::own_params(songs),
            (std::map<std::string, std::string>{{"area_code", "1"},
                                                {"begin_idx", "429496729400"},
                                                {"extend_fields", "abtags,hot_cmt,popularization"},
                                                {"global_collection_id", "collection_3_fixture_1"},
                                                {"mode", "1"},
                                                {"pagesize", "100"},
                                                {"personal_switch", "1"},
                                                {"plat", "1"},
                                                {"type", "1"}}));
  // The information request once per playlist (cached), signed out with userid 0 and no token.
  auto info = rig.sent("/v3/get_list_info");
  // All five calls named the same playlist, so only the first had to ask for its information; the
  // songs were asked for anew for each page.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(test::extra_header_names(info[0]), std::vector<std::string>{"x-router"});
  EXPECT_EQ(info[0].header("x-router"), "pubsongs.kugou.com");
  EXPECT_EQ(
      info[0].body,
      R"({"data":[{"global_collection_id":"collection_3_fixture_1"}],"token":"","userid":0})");

  // A failed information request gives a null info; failed songs fail the call.
  rig.fake.push_fault({.path = "/gateway/v3/get_list_info", .raw_body = "not json"});
  // A playlist id not used before is needed here: the information cached for the first one would
  // answer without meeting the fault.
  auto without_info = get_playlist_detail(*rig.client, "other", 1, 20);
  ASSERT_TRUE(without_info) << without_info.error();
  EXPECT_TRUE((*without_info)["info"].is_null());
  EXPECT_EQ((*without_info)["songs"]["data"]["info"].size(), 20u);
  // The information request meets no fault this time, so the error can come only from the songs.
  rig.fake.push_fault(
      {.path = "/gateway/pubsongs/v2/get_other_list_file_nofilt", .raw_body = "not json"});
  auto failed = get_playlist_detail(*rig.client, "third", 1, 20);
  ASSERT_FALSE(failed);
  // Only the fixed beginning is compared, because the parser's own detail follows it.
  EXPECT_TRUE(failed.error().starts_with("响应 JSON 解析失败: ")) << failed.error();
  EXPECT_EQ(rig.fake.signature_mismatches(), 0);
}

// The function limits its arguments itself, so callers may pass page 0, size 0 or the largest
// values.
TEST(Recommend, BeginIndexNeverWraps) {
  EXPECT_EQ(playlist_begin_index(0, 0), 0u);
  EXPECT_EQ(playlist_begin_index(1, 100), 0u);
  // The size is cut to 100 before multiplying. In 32 bits the product would wrap to 4294967096, a
  // believable but wrong index; the ull suffix keeps the expected value in 64 bits too.
  EXPECT_EQ(playlist_begin_index(4294967295u, 4294967295u), 4294967294ull * 100);
}

}  // namespace
}  // namespace melvo::kugou
