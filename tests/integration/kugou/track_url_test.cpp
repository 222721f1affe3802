// Track URL resolution: the reply reader and URL check as tables, and the requests against the
// fake.
#include "kugou/endpoints/track_url.h"

#include <gtest/gtest.h>

#include "../kugou/client_fixture.h"
#include "support/fake_service.h"
#include "support/fake_service_player.h"

namespace melvo::kugou {
namespace {

using nlohmann::json;

// Both conditions have to hold: a lower-case web scheme and a playable extension at the end of the
// path. "a.MP4?x=.mp3" fails because its path ends in .MP4; the .mp3 belongs to the query. "http"
// and "" have no complete scheme, so the check must cope with input shorter than the prefix it
// looks for.
TEST(CheckStreamUrl, OnlyWebUrlsOfPlayableFiles) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://cdn.example/a.mp3?x=1", true},
      {"https://cdn.example/a.flac", true},
      {"HTTP://cdn.example/a.mp3", false},          // the scheme test is case-sensitive
      {"https://cdn.example/a.MP4?x=.mp3", false},  // extension before the query, any case
      {"https://cdn.example/a.ogg", false},
      {"ftp://cdn.example/a.mp3", false},
      {"httpx://cdn.example/a.mp3", false},  // only the two web schemes
      {"http", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_stream_url(c.url), c.ok) << c.url;
}

TEST(ParseTrackUrlReply, PrimaryThenNewBackups) {
  const std::string a = "https://cdn.example/a.mp3?k=1", b = "http://cdn.example/b.mp3";
  // nlohmann::json turns a braced list into an object when each element is a pair that begins with
  // a string, and into an array otherwise. So {"url", {a, a}} is a key with an array of two URLs,
  // not a nested object.
  const struct {
    json reply;
    std::vector<std::string> urls;
  } cases[] = {
      {{{"data", {{"url", a}, {"backupUrl", {a, b}}}}}, {a, b}},    // the duplicate is dropped
      {{{"data", {{"url", {a, a}}, {"extName", "mp3"}}}}, {a, a}},  // primaries keep duplicates
      {{{"data", {{"url", a}, {"extName", "OGG"}}}}, {}},
      {{{"url", {b, 5, "x"}}}, {b}},  // no data: the reply itself
      {{{"data", {{"url", a}, {"backupUrl", "x"}, {"backup_url", {b}}}}},
       {a}},  // backup_url only when backupUrl is absent
      {{{"data", {{"backup_url", {b}}}}}, {b}},
      {{{"data", "nothing"}}, {}},
      {json::array(), {}},
  };
  // Vectors compare element by element, so the order of the URLs is checked as well: primaries
  // first, then backups.
  for (const auto& c : cases) EXPECT_EQ(parse_track_url_reply(c.reply), c.urls) << c.reply.dump();
}

TEST(AlbumNumber, SignedDecimalOrZero) {
  EXPECT_EQ(album_number(std::string("+42")), 42);
  EXPECT_EQ(album_number(std::string("-7")), -7);
  // The magnitude 9223372036854775808 is one more than INT64_MAX, so reading the digits as a
  // positive int64 and negating afterwards would lose this value.
  EXPECT_EQ(album_number(std::string("-9223372036854775808")), INT64_MIN);
  // Bad text counts as a whole: "12a" gives 0, not 12. A second sign, a leading space and a number
  // beyond 64 bits give 0 too.
  for (const char* bad : {"12a", "", "+", "-", "+-1", "99999999999999999999", " 1"})
    EXPECT_EQ(album_number(std::string(bad)), 0) << bad;
  EXPECT_EQ(album_number(std::nullopt), 0);
}

TEST(ResolveTrackUrl, RequestsInOrderAndCachesTheVerification) {
  test::FakeService fake;
  test::FakePlayerRoutes routes(fake);
  routes.add({"ABC", 3});
  auto client = test::make_test_client(fake.base_url());

  // This has to be the first call on the fake, since the zero request count below shows that a
  // blank hash fails before anything is sent.
  EXPECT_EQ(
      resolve_track_url(*client, std::nullopt, "   ", "320", std::nullopt, std::nullopt).error(),
      "歌曲 hash 为空");
  EXPECT_EQ(fake.request_count(), 0u);

  auto urls =
      resolve_track_url(*client, std::nullopt, " ABC ", "320", std::string("12a"), std::nullopt);
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_EQ(urls->size(), 2u);
  auto sent = fake.requests();
  // Stops the test here if the count is off, because the lines below index three entries.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/v1/user_verify");
  EXPECT_EQ(sent[1].path, "/v1/authorization");
  EXPECT_EQ(sent[1].param("authorization"), "fake-verify-auth");
  EXPECT_EQ(sent[2].path, "/tracker/v5/url");
  EXPECT_EQ(sent[2].param("hash"), "ABC");
  // "12a" is no number and no other number was given, so both ids go out as 0 and the lookup still
  // takes place.
  EXPECT_EQ(sent[2].param("album_id"), "0");
  EXPECT_EQ(sent[2].param("album_audio_id"), "0");
  EXPECT_EQ(sent[2].param("open_time"), "1700000000");
  EXPECT_EQ(sent[2].param("clientver"), "11561");
  EXPECT_EQ(fake.signature_mismatches(), 0);
  EXPECT_EQ(fake.key_mismatches(), 0);

  // Cached verification: the authorisation comes first. Nothing playable: both lookups, then the
  // quality's error.
  fake.clear_requests();
  // Must use the same client as above: a new one has no cached verification and would begin with
  // /v1/user_verify.
  auto none = resolve_track_url(*client, 5, "NOPE", "flac", std::nullopt, std::nullopt);
  EXPECT_EQ(none.error(), "音质 flac 暂无可用音源直链");
  sent = fake.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, "/v1/authorization");
  EXPECT_EQ(sent[2].path, "/v5/url");
  EXPECT_EQ(sent[2].header("x-router"), client->config().backend(Backend::tracker_cdn));

  runtime::CancellationToken cancelled;
  cancelled.cancel();
  // "ABC" resolved earlier, so the error can only come from the token, which was cancelled before
  // the call.
  EXPECT_EQ(resolve_track_url(*client, 5, "ABC", "320", std::nullopt, cancelled).error(),
            "切歌换链已被取消");
}

TEST(ResolveTrackUrl, StreamsOnThisMachineAreRefusedUnlessTheServiceIsHere) {
  test::FakeService fake;
  test::FakePlayerRoutes routes(fake);
  routes.add({"ABC", 3});
  // The same replies as from the real service: their URLs name 127.0.0.1.
  KugouClient::Parts parts;
  parts.identity = DeviceIdentity{test::kTestGuid, test::kTestMid, "3a:1f:00:c2:9b:46"};
  parts.config = ServiceConfig::defaults().with_base(fake.base_url());
  // Set after the assignment above, which replaces the whole config and would overwrite it.
  parts.config.local_media_allowed = false;
  KugouClient client(std::move(parts));
  auto refused = resolve_track_url(client, std::nullopt, "ABC", "320", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "音质 320 暂无可用音源直链");
  EXPECT_EQ(fake.requests().back().path, "/v5/url");  // the second lookup was asked too

  EXPECT_TRUE(media_url_allowed("https://webfs.example/a.mp3", client.config()));
  EXPECT_FALSE(media_url_allowed("http://192.168.1.1/a.mp3", client.config()));
  // The same private address passes here because this config keeps the setting that with_base made
  // for a base on this machine.
  EXPECT_TRUE(media_url_allowed("http://192.168.1.1/a.mp3",
                                ServiceConfig::defaults().with_base(fake.base_url())));
}

// INT64_MAX is stored as an unsigned JSON number, so the value decides and not the JSON type: it
// goes out, while one more becomes 0.
TEST(ResolveTrackUrl, OpenTimeGoesOutOnlyWhenItFitsASigned64BitNumber) {
  const struct {
    json open_time;
    const char* sent;
  } cases[] = {
      {1700000000, "1700000000"},
      {-5, "-5"},
      {json(std::uint64_t{9223372036854775807u}), "9223372036854775807"},
      {json(std::uint64_t{9223372036854775808u}), "0"},  // 2^63: would wrap negative
      {json(std::uint64_t{18446744073709551615u}), "0"},
      {1.5, "0"},
      {"123", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open_time.dump());
    // A new fake and client for each row, so that no verification cached in an earlier row is
    // reused.
    test::FakeService fake;
    test::FakePlayerRoutes routes(fake);
    routes.add({"ABC", 3});
    routes.set_open_time(c.open_time);
    auto client = test::make_test_client(fake.base_url());
    // Holds for the rows that send "0" as well: an unusable open_time does not fail the
    // resolution.
    ASSERT_TRUE(resolve_track_url(*client, std::nullopt, "ABC", "320", std::nullopt, std::nullopt));
    auto sent = fake.requests();
    ASSERT_EQ(sent.back().path, "/tracker/v5/url");
    EXPECT_EQ(sent.back().param("open_time"), c.sent);
  }
}

}  // namespace
}  // namespace melvo::kugou
