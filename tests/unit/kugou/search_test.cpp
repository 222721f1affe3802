// Search requests as built: the kind a searchType picks, its path and parameters, the page rules,
// and what the default parameters add on top.
#include "kugou/endpoints/search.h"

#include <gtest/gtest.h>

#include "integration/kugou/client_fixture.h"
#include "kugou/client.h"

namespace melvo::kugou {
namespace {

using nlohmann::json;

// Gives the first value whose name matches exactly, case included, or an empty text when there is
// none, so a missing header fails a comparison with a real host name instead of crashing.
std::string header(const KugouRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.extra_headers)
    if (k == name) return v;
  return "";
}

// Matching is by the whole text and by case: "Album" and "songs" both fall back to the song kind.
// Each row repeats its full parameter list, so a change to one kind cannot hide behind another.
TEST(SearchKind, ExactTextsPickTheirKindAndEverythingElseIsASong) {
  const struct {
    const char* type;
    const char* path;
    Params kind_params;
  } cases[] = {
      {"song",
       "/v2/search/song",
       {{"area_code", "1"}, {"clientver", "201"}, {"dopicfull", "1"}, {"privilegefilter", "0"}}},
      {"Album",
       "/v2/search/song",
       {{"area_code", "1"}, {"clientver", "201"}, {"dopicfull", "1"}, {"privilegefilter", "0"}}},
      {"songs",
       "/v2/search/song",
       {{"area_code", "1"}, {"clientver", "201"}, {"dopicfull", "1"}, {"privilegefilter", "0"}}},
      {"",
       "/v2/search/song",
       {{"area_code", "1"}, {"clientver", "201"}, {"dopicfull", "1"}, {"privilegefilter", "0"}}},
      // A path-looking text is only an unknown kind: the path never comes from the argument.
      {"../v1/user",
       "/v2/search/song",
       {{"area_code", "1"}, {"clientver", "201"}, {"dopicfull", "1"}, {"privilegefilter", "0"}}},
      {"album",
       "/v1/search/album",
       {{"category", "1"}, {"clientver", "201"}, {"searchsong", "0"}, {"sorttype", "0"}}},
      {"author", "/v1/search/author", {{"albumhide", "0"}, {"nocollect", "0"}}},
      {"special", "/v1/search/special", {{"albumhide", "0"}, {"nocollect", "0"}}},
      {"lyric", "/v1/search/lyric", {{"albumhide", "0"}, {"nocollect", "0"}}},
  };
  auto config = ServiceConfig::defaults();
  for (const auto& c : cases) {
    auto r = build_search_request(config, "晴天", 2, 30, search_kind(c.type), std::nullopt);
    EXPECT_EQ(r.path, c.path) << c.type;
    Params expected = {{"iscorrection", "1"},
                       {"keyword", "晴天"},
                       {"page", "2"},
                       {"pagesize", "30"},
                       {"platform", "AndroidFilter"}};
    // The kind's own parameters join the five common ones. The insert leaves a key that is already
    // there untouched, so the two lists must not share a name.
    expected.insert(c.kind_params.begin(), c.kind_params.end());
    // The whole map is compared, so a surplus parameter fails as well as a missing one. The author
    // row expects 5 + 2 = 7 entries and no clientver.
    EXPECT_EQ(r.params, expected) << c.type;
    EXPECT_EQ(r.method, HttpMethod::get);
    EXPECT_EQ(r.base, HostRole::gateway);
    EXPECT_EQ(header(r, "x-router"), "complexsearch.kugou.com");
    EXPECT_TRUE(r.cacheable);
    // Both flags must be off. With no_default_params set, the default values that the
    // SearchDefaults test relies on would not be wanted.
    EXPECT_FALSE(r.add_key || r.no_default_params);
    EXPECT_EQ(r.sign_mode, SignMode::standard);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.body));
  }
}

// Both numbers have 1 as their lower bound, but only the size has an upper one: {0, 0} is sent as
// "1" and "1", {3, 61} as "3" and "60". The last row is the largest 32-bit value, which must reach
// the text unsigned and unwrapped.
TEST(SearchPaging, ZeroCountsAsOneAndThePageSizeStopsAtSixty) {
  const struct {
    std::uint32_t page, pagesize;
    const char* sent_page;
    const char* sent_size;
  } cases[] = {
      {0, 0, "1", "1"},
      {1, 1, "1", "1"},
      {7, 20, "7", "20"},
      {3, 60, "3", "60"},
      {3, 61, "3", "60"},
      {3, 1000, "3", "60"},
      {4294967295u, 4294967295u, "4294967295", "60"},
  };
  auto config = ServiceConfig::defaults();
  for (const auto& c : cases) {
    auto r = build_search_request(config, "x", c.page, c.pagesize, SearchKind::song, std::nullopt);
    // Indexing adds an empty text for an absent key, so a parameter that was left out shows up as
    // a mismatch here.
    EXPECT_EQ(r.params["page"], c.sent_page) << c.page;
    EXPECT_EQ(r.params["pagesize"], c.sent_size) << c.pagesize;
  }
}

// Runs the built request through prepare_request, where defaults fill gaps but do not replace what
// the request already carries. A song keeps its own "201"; an author request has no clientver and
// ends up with "11440". The appid comes from the defaults for all four kinds.
TEST(SearchDefaults, OnlyTheLyricAndEntityKindsGetTheDefaultClientVersion) {
  auto client = test::make_test_client("http://127.0.0.1:9");
  const struct {
    SearchKind kind;
    const char* clientver;
  } cases[] = {{SearchKind::song, "201"},
               {SearchKind::album, "201"},
               {SearchKind::author, "11440"},
               {SearchKind::lyric, "11440"}};
  for (const auto& c : cases) {
    auto prepared = prepare_request(
        build_search_request(client->config(), "x", 1, 20, c.kind, std::nullopt), *client);
    // The result is dereferenced below, so a failed preparation has to end the test here.
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->params["clientver"], c.clientver);
    EXPECT_EQ(prepared->params["appid"], "3116");
  }
}

TEST(SearchSuggest, RequestShapeAndABlankKeywordAnswersWithoutARequest) {
  auto config = ServiceConfig::defaults();
  auto r = build_suggest_request(config, "晴");
  EXPECT_EQ(r.path, "/v2/getSearchTip");
  EXPECT_EQ(header(r, "x-router"), "searchtip.kugou.com");
  EXPECT_EQ(r.params, (Params{{"AlbumTipCount", "4"},
                              {"CorrectTipCount", "2"},
                              {"MVTipCount", "0"},
                              {"MusicTipCount", "8"},
                              {"keyword", "晴"},
                              {"radiotip", "1"}}));
  EXPECT_FALSE(r.cancel.has_value());
  EXPECT_TRUE(r.cacheable);

  // Nothing listens on port 9: any request would fail.
  auto client = test::make_test_client("http://127.0.0.1:9");
  // The last text mixes a tab, the ideographic space U+3000 and a newline, so the blank check has
  // to know more than ASCII spaces.
  for (const char* blank : {"", "  ", "\t\u3000\n"}) {
    auto reply = search_suggest(*client, blank);
    ASSERT_TRUE(reply) << reply.error();
    // The nested braces make an object with one key, data, holding an empty list. A caller can
    // then read a blank keyword's answer like a search that found nothing.
    EXPECT_EQ(*reply, json({{"data", json::array()}}));
  }
}

}  // namespace
}  // namespace melvo::kugou
