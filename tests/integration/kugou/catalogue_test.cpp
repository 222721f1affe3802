// Singer, album and ranking lists against the fake service: what each request carries on the
// wire (path, method, the endpoint's headers in order, query or body with its key order and JSON
// types), the page clamps, the ranking id rule, and the cache.
#include "kugou/endpoints/catalogue.h"

#include <gtest/gtest.h>

#include "integration/kugou/catalogue_rig.h"
#include "kugou/client.h"

namespace melvo::kugou {
namespace {

using nlohmann::json;
using Params = std::map<std::string, std::string>;
using Names = std::vector<std::string>;

// Every call runs before any request is inspected, so the table can find each one afterwards by
// its path. The ASSERT before each size check matters because the next line dereferences the
// result.
TEST(CatalogueCalls, EachRequestAsTheServiceSeesIt) {
  test::CatalogueRig rig;
  auto artist = get_artist_songs(*rig.client, "7001", 2, 20);
  ASSERT_TRUE(artist) << artist.error();
  // Page 2 of size 20 skips the first 20 of 25 songs, so a call that dropped the page would return
  // 20 here, not 5.
  EXPECT_EQ((*artist)["data"].size(), 5u);  // 25 songs: the second page of 20 holds 5
  auto album = get_album_songs(*rig.client, "960777", 1, 20);
  ASSERT_TRUE(album) << album.error();
  EXPECT_EQ((*album)["data"]["songs"].size(), 20u);
  auto rankings = get_rankings(*rig.client);
  ASSERT_TRUE(rankings) << rankings.error();
  EXPECT_EQ((*rankings)["data"]["info"].size(), 24u);
  auto ranking = get_ranking_songs(*rig.client, "31301", 3, 20);
  ASSERT_TRUE(ranking) << ranking.error();
  EXPECT_EQ((*ranking)["data"]["songlist"].size(), 5u);  // 45 songs: 20, 20, 5

  // Bodies are compared as text, so key order and JSON types count: album_id is a quoted string
  // while rank_id is a bare number. The POST rows expect no query parameters of their own, since
  // everything they set travels in the body.
  const struct {
    const char* path;
    const char* method;
    Names headers;
    Params params;
    const char* body;
  } cases[] = {
      {"/openapi/kmr/v2/audio_group/author",
       "GET",
       {"kg-tid"},
       {{"area_code", "all"},
        {"author_id", "7001"},
        {"mvdata_need", "1"},
        {"page", "2"},
        {"pagesize", "20"},
        {"replace_api_version", "1"},
        {"replace_need", "1"},
        {"show_audio_honor", "1"},
        {"show_audio_tag", "1"},
        {"sort", "1"}},
       ""},
      {"/v1/album_audio/lite",
       "POST",
       {"x-router", "kg-tid"},
       {},
       R"({"album_id":"960777","is_buy":"","page":1,"pagesize":20})"},
      {"/ocean/v6/rank/list", "GET", {}, {{"parentid", "0"}, {"plat", "2"}, {"withsong", "1"}}, ""},
      {"/openapi/kmr/v2/rank/audio",
       "POST",
       {"kg-tid"},
       {},
       R"({"area_code":1,"filter_original_remarks":1,"page":3,"pagesize":20,"rank_cid":0,)"
       R"("rank_id":31301,"show_portrait_mv":1,"show_type_total":1,"type":1})"},
  };
  for (const auto& c : cases) {
    auto sent = rig.sent(c.path);
    // Stops the test when the call sent nothing, because sent[0] would then read past an empty
    // vector.
    ASSERT_EQ(sent.size(), 1u) << c.path;
    const auto& r = sent[0];
    EXPECT_EQ(r.method, c.method) << c.path;
    EXPECT_EQ(test::extra_header_names(r), c.headers) << c.path;
    EXPECT_EQ(test::own_params(r), c.params) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    // For the GET row the body is "", so *c.body is the terminating null and an empty Content-Type
    // is expected.
    EXPECT_EQ(r.header("Content-Type"), *c.body ? "application/json;charset=utf-8" : "");
  }
  // The table compares header names only, so the values are checked here.
  EXPECT_EQ(rig.last("/openapi/kmr/v2/audio_group/author").header("kg-tid"), "36");
  EXPECT_EQ(rig.last("/v1/album_audio/lite").header("x-router"), "openapi.kugou.com");
  EXPECT_EQ(rig.last("/v1/album_audio/lite").header("kg-tid"), "255");
  EXPECT_EQ(rig.last("/openapi/kmr/v2/rank/audio").header("kg-tid"), "369");
  // own_params drops the signature from the compared query, so this one counter covers it for all
  // four requests.
  EXPECT_EQ(rig.fake.signature_mismatches(), 0);
}

TEST(CatalogueCalls, PagesCountFromOneAndSizesStopAtEachMaximum) {
  test::CatalogueRig rig;
  const struct {
    std::uint32_t page, pagesize;
    const char* page_sent;
    // Zero is raised to 1 for both values, and a size of 250 is cut to 100. The page has no upper
    // limit: the largest 32-bit value goes out in full.
    const char* size_sent;
  } artist[] = {{0, 0, "1", "1"}, {1, 250, "1", "100"}, {4294967295u, 100, "4294967295", "100"}};
  for (const auto& c : artist) {
    ASSERT_TRUE(get_artist_songs(*rig.client, "", c.page, c.pagesize));
    // The rows still differ after clamping, so none is answered from the cache and last() returns
    // the request just made.
    auto r = rig.last("/openapi/kmr/v2/audio_group/author");
    EXPECT_EQ(r.param("page"), c.page_sent);
    EXPECT_EQ(r.param("pagesize"), c.size_sent);
    EXPECT_EQ(r.param("author_id"), "");  // sent as given, empty too
  }
  // One page and size feed both calls because their maximums differ: 80 becomes 50 for an album
  // but stays 80 for a ranking, and 250 becomes 50 and 100.
  const struct {
    const char* album;
    std::uint32_t page, pagesize;
    const char* album_body;
    const char* ranking_page;
  } bodies[] = {
      {"", 0, 80, R"({"album_id":"","is_buy":"","page":1,"pagesize":50})",
       R"("page":1,"pagesize":80)"},
      {"", 2, 0, R"({"album_id":"","is_buy":"","page":2,"pagesize":1})",
       R"("page":2,"pagesize":1)"},
      {"5", 1, 250, R"({"album_id":"5","is_buy":"","page":1,"pagesize":50})",
       R"("page":1,"pagesize":100)"},
  };
  for (const auto& c : bodies) {
    ASSERT_TRUE(get_album_songs(*rig.client, c.album, c.page, c.pagesize));
    EXPECT_EQ(rig.last("/v1/album_audio/lite").body, c.album_body);
    ASSERT_TRUE(get_ranking_songs(*rig.client, "31301", c.page, c.pagesize));
    EXPECT_NE(rig.last("/openapi/kmr/v2/rank/audio").body.find(c.ranking_page), std::string::npos)
        << rig.last("/openapi/kmr/v2/rank/audio").body;
  }
}

// One leading plus and digits that fit in 64 bits are accepted, and 0 is kept as an id.
// 18446744073709551615 is the largest value that fits; one more falls back to 8888, as do spaces,
// a minus and stray letters.
TEST(CatalogueCalls, ARankingIdThatIsNotAPlainNumberAsksForRanking8888) {
  const struct {
    const char* text;
    std::uint64_t id;
  } cases[] = {
      {"31", 31},    {"+31", 31},   {"0", 0},     {"18446744073709551615", 18446744073709551615u},
      {" 31", 8888}, {"31 ", 8888}, {"-1", 8888}, {"", 8888},
      {"+", 8888},   {"abc", 8888}, {"3a", 8888}, {"18446744073709551616", 8888},
  };
  test::CatalogueRig rig;
  // Rows that share an id stand next to each other, so last() shows the expected id even if a
  // repeat is not sent again.
  for (const auto& c : cases) {
    EXPECT_EQ(ranking_id(c.text), c.id) << c.text;
    ASSERT_TRUE(get_ranking_songs(*rig.client, c.text, 1, 20)) << c.text;
    auto body = json::parse(rig.last("/openapi/kmr/v2/rank/audio").body);
    EXPECT_EQ(body["rank_id"], c.id) << c.text;
  }
  // Ranking 8888 is the one with 320 songs.
  auto fallback = get_ranking_songs(*rig.client, "abc", 4, 100);
  ASSERT_TRUE(fallback);
  // Pages 1 to 3 of 100 cover 300 of the 320 songs, leaving 20 for page 4.
  EXPECT_EQ((*fallback)["data"]["songlist"].size(), 20u);
}

TEST(CatalogueCalls, RepeatsComeFromTheCacheAndAnErrorCodeIsStillAnAnswer) {
  test::CatalogueRig rig;
  ASSERT_TRUE(get_rankings(*rig.client));
  ASSERT_TRUE(get_rankings(*rig.client));
  ASSERT_TRUE(get_artist_songs(*rig.client, "1", 1, 20));
  ASSERT_TRUE(get_artist_songs(*rig.client, "1", 1, 20));
  // Two calls with the same arguments left one request each.
  EXPECT_EQ(rig.sent("/ocean/v6/rank/list").size(), 1u);
  EXPECT_EQ(rig.sent("/openapi/kmr/v2/audio_group/author").size(), 1u);

  // Risk control: resolved with the reply, not cached, and the notice is waiting.
  rig.fake.push_fault({.path = "/gateway/v1/album_audio/lite", .error_code = 20022});
  // The fault's path includes the /gateway prefix, while sent() looks up the path without it.
  auto flagged = get_album_songs(*rig.client, "9", 1, 20);
  ASSERT_TRUE(flagged) << flagged.error();
  EXPECT_EQ((*flagged)["error_code"], 20022);
  EXPECT_TRUE(rig.client->take_notice());
  // Same arguments as the flagged call, so a cached reply would keep the count below at 1.
  ASSERT_TRUE(get_album_songs(*rig.client, "9", 1, 20));
  EXPECT_EQ(rig.sent("/v1/album_audio/lite").size(), 2u);

  // A reply that is not JSON fails with request_json's text.
  rig.fake.push_fault({.path = "/gateway/openapi/kmr/v2/rank/audio", .raw_body = "<html>"});
  // This is the test's first ranking songs call, so no cached reply can hide the fault.
  auto broken = get_ranking_songs(*rig.client, "1", 1, 20);
  ASSERT_FALSE(broken);
  // Only the prefix is compared, because the parser's own detail follows it.
  EXPECT_TRUE(broken.error().starts_with("响应 JSON 解析失败: ")) << broken.error();
}

}  // namespace
}  // namespace melvo::kugou
