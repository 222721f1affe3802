// The catalogue, recommendation and cloud-list commands end to end, as a check from outside would
// run them: tools/fake_service with --log, melvo-headless pointed at it through
// MELVO_SERVICE_OVERRIDE in a data folder of its own, and the tables read from the requests the
// tool wrote down (headers in the order sent, bodies as sent, signatures re-computed here).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <thread>

#include "storage/database.h"
#include "storage/settings.h"
#include "support/fake_fixtures.h"
#include "support/fake_service_signing.h"
#include "support/headless_host.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using Params = std::map<std::string, std::string>;

// Searched for as a substring of the dumped answer. nlohmann's dump() leaves non-ASCII text as
// plain UTF-8 by default, so the Chinese text can match directly.
constexpr const char* kNotBuilt = "未实现的命令";

// One request as the tool logged it. query and headers are lists of pairs rather than maps, so
// that sending order and repeated names survive; extra_headers depends on that order.
struct Logged {
  std::string method, role, path, body;
  std::vector<std::pair<std::string, std::string>> query, headers;

  // The map keeps the first of any repeated names and sorts by name, so use query itself when
  // order or repeats matter.
  Params params() const { return Params(query.begin(), query.end()); }
  // An absent parameter and an empty one both give ""; has_param tells them apart.
  std::string param(const std::string& key) const {
    auto p = params();
    return p.contains(key) ? p[key] : "";
  }
  bool has_param(const std::string& key) const { return params().contains(key); }
  // The name is matched with exact case and the first match wins; an absent header gives "".
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
  // The headers the endpoint added: after the Cookie, before the body's Content-Type.
  Names extra_headers() const {
    Names names;
    // The test of after comes before it is set, so Cookie itself is left out. Cookie, x-router,
    // kg-tid, Content-Type gives {x-router, kg-tid}; a request without a Cookie gives an empty
    // list.
    bool after = false;
    for (const auto& [k, v] : headers) {
      if (k == "Content-Type" || k == "Content-Length") break;
      if (after) names.push_back(k);
      if (k == "Cookie") after = true;
    }
    return names;
  }
  // Works on a copy of the query, so the lookup of a missing signature adds an empty entry to the
  // copy and not to the record; the comparison is then made against "".
  bool signed_right() const {
    auto p = params();
    return p["signature"] == test::expected_signature(p, body, test::kFakeSignSalt);
  }
  // Throws when the body is not JSON. That includes the empty record last() returns when nothing
  // was sent, so a missing request ends the test with a parse error.
  json body_json() const { return json::parse(body); }
};

// Each test gets its own tool, log and data folder. SetUp launches only the tool; the test calls
// start() itself, so that it can first put a session into the settings. Commands go through call()
// or value(), and sent() or last() then read from the log what they caused.
class CatalogueHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    tool = std::make_unique<test::Process>(
        test::built_program("tools/fake_service/fake_service"),
        std::vector<std::string>{"--port", "0", "--log", log_path.string()});
    // With port 0 the address is not known beforehand, so it is taken from the line the tool
    // prints. If none comes, the fatal failure skips the test body, but TearDown still runs.
    auto line = tool->read_line();
    ASSERT_TRUE(line) << "fake_service printed no URL";
    url = *line;
    // The environment has to be filled in before start(), since the process receives it at launch.
    host.extra_env["MELVO_SERVICE_OVERRIDE"] = url;
    host.extra_env["MELVO_AUDIO_SINK"] = "fakesink";
  }
  void TearDown() override {
    // Null when the test ended before start(). The host is stopped before the tool, so that
    // requests it makes while closing still find a service and reach the log.
    if (headless) {
      headless->close_stdin();
      EXPECT_EQ(headless->wait(20s), 0);
    }
    ::kill(tool->pid(), SIGTERM);
    // The tool has to end with status 0 on SIGTERM rather than be killed by it. Waiting here also
    // means the log is no longer being written when the signatures are checked below.
    EXPECT_EQ(tool->wait(), 0);
    // Every request to the service is signed; the audio files are not requests to it.
    for (const auto& r : all_logged())
      EXPECT_TRUE(r.role == "audio" || r.signed_right()) << r.role << r.path;
  }

  // A session in the settings before start, as a sign-in would have left it (the token in the
  // clear is still read).
  void store_session(const std::string& userid) {
    // Call this before start(), because the session is restored during start-up. A failed ASSERT
    // here returns from this helper only; the test itself goes on.
    auto db = storage::open_database(host.appdata / "Melvo");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(storage::kv_set(**db, "user_id", userid));
    ASSERT_TRUE(storage::kv_set(**db, "user_token", "tok-headless"));
  }
  void start() {
    headless = host.start();
    // The start-up task registers the fresh folder's device; the tests read what came after it.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      // The log is read afresh every 20 ms, for up to 10 seconds, until the registration shows up.
      auto all = all_logged();
      if (std::any_of(all.begin(), all.end(),
                      [](const Logged& r) { return r.path == "/risk/v3/r_register_dev"; })) {
        // Everything logged so far counts as start-up traffic, and logged() skips that many
        // entries. This relies on the registration being the last start-up request: one sent later
        // would be taken for a command's.
        startup_requests = all.size();
        return;
      }
    }
    FAIL() << "the start-up task registered no device";
  }

  // The id is raised before use, so the calls of one test are numbered 1, 2, 3 and so on.
  json call(const std::string& cmd, const json& args = json::object()) {
    return test::call_host(*headless, ++id, cmd, args);
  }
  json value(const std::string& cmd, const json& args = json::object()) {
    // A refused call is recorded as a failure but does not stop the test. If the answer has no
    // value, the lookup gives null, and indexing that further gives size 0, so the caller's own
    // size checks fail too.
    json answer = call(cmd, args);
    EXPECT_EQ(answer["ok"], true) << cmd << ": " << answer.dump();
    return answer["value"];
  }
  // The start-up task restores the stored session soon after start; until then the guarded
  // calls are refused without a request.
  void wait_signed_in() {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      // The successful call is itself a request and stays in logged(), so a test that uses this
      // must not count the playlist requests from zero.
      if (call("get_user_playlists", {{"page", 1}, {"pagesize", 20}})["ok"] == true) return;
    }
    FAIL() << "the stored session was never restored";
  }

  // What the commands sent: the start-up task's requests (the registration, and before it the
  // refresh, profile and claim of a stored session) left out.
  std::vector<Logged> logged() const {
    auto all = all_logged();
    // The min keeps the erase within the vector if the log holds fewer entries than the start-up
    // count. Before start() the count is 0 and nothing is dropped.
    all.erase(all.begin(),
              all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), startup_requests)));
    return all;
  }
  std::vector<Logged> all_logged() const {
    std::vector<Logged> out;
    std::string text = test::read_file(log_path);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      // A last line without its newline may still be in the middle of being written. It is left
      // alone, and a later call, which reads the file from the beginning, picks it up whole.
      if (end == std::string::npos) break;
      json line = json::parse(text.substr(pos, end - pos));
      pos = end + 1;
      // The values follow the declaration order of Logged: method, role, path, body. Query and
      // headers start empty and are filled from the [name, value] pairs below.
      Logged r{line["method"], line["role"], line["path"], line["body"], {}, {}};
      for (const auto& q : line["query"]) r.query.emplace_back(q[0], q[1]);
      for (const auto& h : line["headers"]) r.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(r));
    }
    return out;
  }
  // Start-up traffic is already gone here, and a request to the same path under another role is
  // not counted. Moving out of the loop is fine because logged() returns its own copy.
  std::vector<Logged> sent(const std::string& path) const {
    std::vector<Logged> out;
    for (auto& r : logged())
      if (r.role == "gateway" && r.path == path) out.push_back(std::move(r));
    return out;
  }
  // With no match an empty record comes back instead of calling back() on an empty vector; its
  // empty method and body then fail the caller's comparisons.
  Logged last(const std::string& path) const {
    auto all = sent(path);
    return all.empty() ? Logged{} : all.back();
  }

  // Declared first because log_path is built from it. Members are destroyed in reverse order, so
  // both processes go before the folder that holds the log.
  test::TempDir dir;
  std::filesystem::path log_path = dir / "requests.jsonl";
  std::unique_ptr<test::Process> tool;
  std::string url;
  test::HeadlessHost host;
  // Stays null until start(); TearDown relies on that.
  std::unique_ptr<test::Process> headless;
  std::size_t startup_requests = 0;
  int id = 0;
};

TEST_F(CatalogueHeadless, EveryCommandIsBuiltAndBadInputSendsNothing) {
  start();
  const json paging = {{"page", 1}, {"pagesize", 20}};
  // Holds the fields a valid track needs, so that a case using it fails on the other argument and
  // not on the track.
  const json track = {{"hash", "AB"}, {"name", "歌"}, {"singer", "人"}, {"duration", 1}};
  // Several cases sit just past a limit: 4294967296 is one more than 32 unsigned bits hold, and
  // 9223372036854775808 one more than a signed 64-bit id. 1.0 is refused although it is whole. The
  // last case is the smallest signed 64-bit id, which passes the argument check and gets as far as
  // the sign-in refusal. It is written as a subtraction because its positive part does not fit the
  // signed type.
  const struct {
    const char* cmd;
    json args;
    const char* error_start;  // nullptr: the call is made and answered
  } cases[] = {
      {"get_artist_songs", {{"page", 1}, {"pagesize", 20}}, "invalid args `authorId`"},
      {"get_artist_songs",
       {{"authorId", 7}, {"page", 1}, {"pagesize", 20}},
       "invalid args `authorId`"},
      {"get_album_songs",
       {{"albumId", "1"}, {"page", 1.5}, {"pagesize", 20}},
       "invalid args `page`"},
      {"get_ranking_songs",
       {{"rankId", "1"}, {"page", -1}, {"pagesize", 20}},
       "invalid args `page`"},
      {"get_ranking_songs",
       {{"rankId", "1"}, {"page", 1}, {"pagesize", 4294967296}},
       "invalid args `pagesize`"},
      {"get_top_playlists", {{"page", 1}}, "invalid args `pagesize`"},
      {"get_playlist_detail",
       {{"id", nullptr}, {"page", 1}, {"pagesize", 20}},
       "invalid args `id`"},
      {"get_user_playlists", {{"page", "1"}, {"pagesize", 20}}, "invalid args `page`"},
      {"get_user_playlist_tracks",
       {{"listid", 9223372036854775808u}, {"page", 1}, {"pagesize", 1}},
       "invalid args `listid`"},
      {"get_user_playlist_tracks",
       {{"listid", 1.0}, {"page", 1}, {"pagesize", 1}},
       "invalid args `listid`"},
      {"favorite_song",
       {{"listid", 1}, {"track", {{"hash", "AB"}, {"name", "歌"}}}},
       "invalid args `track` for command `favorite_song`: missing field `singer`"},
      {"favorite_song",
       {{"listid", 1}, {"track", json::array({"AB", "歌"})}},
       "invalid args `track`"},
      {"favorite_song", {{"track", track}}, "invalid args `listid`"},
      {"remove_playlist_song", {{"listid", 1}, {"fileid", "2"}}, "invalid args `fileid`"},
      {"create_or_collect_playlist", {{"name", "x"}, {"listType", -1}}, "invalid args `listType`"},
      {"create_or_collect_playlist",
       {{"name", "x"}, {"listType", 1}, {"listCreateUserid", -3}},
       "invalid args `listCreateUserid`"},
      {"create_or_collect_playlist",
       {{"name", "x"}, {"listType", 1}, {"listCreateGid", 5}},
       "invalid args `listCreateGid`"},
      {"delete_playlist", json::object(), "invalid args `listid`"},
      {"delete_playlist", {{"listid", -9223372036854775807 - 1}}, "请先登录账号"},
  };
  for (const auto& c : cases) {
    json answer = call(c.cmd, c.args);
    EXPECT_EQ(answer["ok"], false) << c.cmd << " " << c.args.dump();
    // Only the start is compared, since the message goes on with the command and the detail. An
    // answer without an error reads as "" and fails.
    EXPECT_TRUE(answer.value("error", "").starts_with(c.error_start))
        << c.cmd << " " << c.args.dump() << " -> " << answer.dump();
  }
  // Has to stand before the last loop of this test, whose valid calls do send requests.
  EXPECT_TRUE(logged().empty());

  // Signed out, the guarded commands refuse with their texts and send nothing.
  EXPECT_EQ(call("get_user_playlists", paging)["error"], "请先登录账号");
  EXPECT_EQ(call("favorite_song", {{"listid", 1}, {"track", track}})["error"],
            "请先登录后再收藏歌曲");
  EXPECT_EQ(call("create_or_collect_playlist", {{"name", "x"}, {"listType", 0}})["error"],
            "请先登录账号");
  EXPECT_EQ(call("delete_playlist", {{"listid", 2}})["error"], "请先登录账号");
  EXPECT_TRUE(logged().empty());

  // Every command of the three groups is built: none answers that it is not.
  const std::pair<const char*, json> all[] = {
      {"get_artist_songs", {{"authorId", "1"}, {"page", 1}, {"pagesize", 20}}},
      {"get_album_songs", {{"albumId", "1"}, {"page", 1}, {"pagesize", 20}}},
      {"get_rankings", json::object()},
      {"get_ranking_songs", {{"rankId", "1"}, {"page", 1}, {"pagesize", 20}}},
      {"get_personal_fm", json::object()},
      {"get_daily_recommend", json::object()},
      {"get_top_playlists", paging},
      {"get_playlist_detail", {{"id", "x"}, {"page", 1}, {"pagesize", 20}}},
      {"get_user_playlists", paging},
      {"get_user_playlist_tracks", {{"listid", 1}, {"page", 1}, {"pagesize", 20}}},
      {"favorite_song", {{"listid", 1}, {"track", track}}},
      {"remove_playlist_song", {{"listid", 1}, {"fileid", 2}}},
      {"create_or_collect_playlist", {{"name", "x"}, {"listType", 0}}},
      {"delete_playlist", {{"listid", 1}}},
  };
  // Nobody is signed in, so the guarded commands are still refused here. Any answer passes as long
  // as it does not contain the not-built text.
  for (const auto& [cmd, args] : all)
    EXPECT_EQ(call(cmd, args).dump().find(kNotBuilt), std::string::npos) << cmd;
}

TEST_F(CatalogueHeadless, SingersAlbumsAndRankingsOnTheWire) {
  start();
  // Page 0 and page size 0 are both raised to 1, which is why one song comes back; the parameters
  // are checked further down.
  EXPECT_EQ(value("get_artist_songs", {{"authorId", "7001"}, {"page", 0}, {"pagesize", 0}})["data"]
                .size(),
            1u);
  // The page size of 250 goes out as 100, the upper limit for this command.
  value("get_artist_songs", {{"authorId", "7001"}, {"page", 2}, {"pagesize", 250}});
  // Albums have a lower limit: 80 is sent as 50, still enough for all 26 songs.
  EXPECT_EQ(value("get_album_songs",
                  {{"albumId", "960777"}, {"page", 0}, {"pagesize", 80}})["data"]["songs"]
                .size(),
            26u);
  EXPECT_EQ(value("get_rankings")["data"]["info"].size(), 24u);
  value("get_rankings");  // from the cache: nothing is sent

  auto artist = sent("/openapi/kmr/v2/audio_group/author");
  // Fatal, because artist[0] and artist[1] are read below.
  ASSERT_EQ(artist.size(), 2u);
  const struct {
    Logged r;
    const char* method;
    Names headers;
    const char* body;
  } table[] = {
      {artist[0], "GET", {"kg-tid"}, ""},
      {last("/v1/album_audio/lite"),
       "POST",
       {"x-router", "kg-tid"},
       R"({"album_id":"960777","is_buy":"","page":1,"pagesize":50})"},
      {last("/ocean/v6/rank/list"), "GET", {}, ""},
  };
  for (const auto& t : table) {
    EXPECT_EQ(t.r.method, t.method) << t.r.path;
    EXPECT_EQ(t.r.extra_headers(), t.headers) << t.r.path;
    EXPECT_EQ(t.r.body, t.body) << t.r.path;
  }
  EXPECT_EQ(artist[0].param("page"), "1");
  EXPECT_EQ(artist[0].param("pagesize"), "1");
  EXPECT_EQ(artist[1].param("pagesize"), "100");
  EXPECT_EQ(artist[0].param("author_id"), "7001");
  // Two calls were made, so a single request shows that the second was answered without the
  // service.
  EXPECT_EQ(sent("/ocean/v6/rank/list").size(), 1u);
  EXPECT_EQ(last("/ocean/v6/rank/list").param("plat"), "2");

  // The ranking id rule, on the wire.
  const std::pair<const char*, std::uint64_t> ids[] = {{"31", 31},   {"+31", 31}, {" 31", 8888},
                                                       {"-1", 8888}, {"", 8888},  {"abc", 8888}};
  // A plain number with an optional plus sign is used as it is; a leading space, a minus sign,
  // empty text and letters all fall back to 8888.
  for (const auto& [text, number] : ids) {
    value("get_ranking_songs", {{"rankId", text}, {"page", 1}, {"pagesize", 20}});
    auto r = last("/openapi/kmr/v2/rank/audio");
    EXPECT_EQ(r.body_json()["rank_id"], number) << text;
    EXPECT_EQ(r.extra_headers(), Names{"kg-tid"});
  }
  // Play-all's three pages of 100 over the 320-song ranking.
  std::size_t songs = 0;
  // Three pages of 100 give 300 songs, so the last 20 of the 320 are not asked for.
  for (int page = 1; page <= 3; ++page)
    songs += value("get_ranking_songs",
                   {{"rankId", "8888"}, {"page", page}, {"pagesize", 100}})["data"]["songlist"]
                 .size();
  EXPECT_EQ(songs, 300u);
  // Compared as text, so key order counts as well as the values. The page is 3 because the loop's
  // last call is the latest request.
  EXPECT_EQ(last("/openapi/kmr/v2/rank/audio").body,
            R"({"area_code":1,"filter_original_remarks":1,"page":3,"pagesize":100,"rank_cid":0,)"
            R"("rank_id":8888,"show_portrait_mv":1,"show_type_total":1,"type":1})");
}

TEST_F(CatalogueHeadless, RecommendationsOnTheWireSignedOut) {
  start();
  EXPECT_EQ(value("get_personal_fm")["data"]["song_list"].size(), 8u);
  // The whole answer is compared, so the command has to hand the service's data on unchanged.
  EXPECT_EQ(value("get_daily_recommend"), test::fixture("daily"));
  EXPECT_EQ(
      value("get_top_playlists", {{"page", 0}, {"pagesize", 50}})["data"]["special_list"].size(),
      30u);
  value("get_top_playlists", {{"page", 2}, {"pagesize", 0}});
  // One call leads to two requests, one for the list's details and one for its songs; both are
  // checked below.
  json detail = value("get_playlist_detail",
                      {{"id", "collection_3_fixture_1"}, {"page", 3}, {"pagesize", 20}});
  EXPECT_EQ(detail["info"]["data"][0]["specialname"], "通勤路上的轻音乐");
  value("get_playlist_detail",
        {{"id", "collection_3_fixture_1"}, {"page", 4294967295u}, {"pagesize", 100}});

  json radio = last("/v2/personal_recommend").body_json();
  // Signed out, the radio request leaves these fields out altogether, whereas the daily and
  // playlist requests send a userid of 0.
  EXPECT_FALSE(radio.contains("userid") || radio.contains("kguid") || radio.contains("token"));
  EXPECT_EQ(radio["fakem"], "ca981cfc583a4c37f28d2d49000013c16a0a");
  EXPECT_EQ(last("/v2/personal_recommend").extra_headers(), Names{"x-router"});
  EXPECT_EQ(last("/everyday_song_recommend").body, R"({"platform":"android","userid":0})");
  EXPECT_TRUE(sent("/youth/v1/song/single_card_recommend").empty());
  auto top = sent("/v2/special_recommend");
  ASSERT_EQ(top.size(), 2u);
  // Page 0 went out as 1 and page size 50 as 30; in the second call page size 0 became 1.
  EXPECT_EQ(top[0].body_json()["page"], 1);
  EXPECT_EQ(top[0].body_json()["pagesize"], 30);
  EXPECT_EQ(top[1].body_json()["pagesize"], 1);
  EXPECT_EQ(top[0].body_json()["userid"], 0);
  EXPECT_EQ(
      last("/v3/get_list_info").body,
      R"({"data":[{"global_collection_id":"collection_3_fixture_1"}],"token":"","userid":0})");
  auto pages = sent("/pubsongs/v2/get_other_list_file_nofilt");
  ASSERT_EQ(pages.size(), 2u);
  // The start index is (page - 1) * pagesize, so page 3 with 20 per page gives 40.
  EXPECT_EQ(pages[0].param("begin_idx"), "40");
  EXPECT_EQ(pages[0].param("pagesize"), "20");
  // (4294967295 - 1) * 100 = 429496729400. The product does not fit 32 bits, so the index has to
  // be computed in a wider type.
  EXPECT_EQ(pages[1].param("begin_idx"), "429496729400");
  EXPECT_EQ(pages[1].method, "GET");

  // The tool plays the fixtures' songs too: a daily song, as the page sends it, starts.
  const json& song = test::fixture("daily")["data"]["song_list"][0];
  std::string hash = song["hash"];
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  json track = {{"hash", hash},
                {"name", song["songname"]},
                {"singer", song["author_name"]},
                {"duration", song["time_length"]}};
  EXPECT_EQ(call("set_queue", {{"tracks", json::array({track})}, {"startIndex", 0}})["ok"], true);
}

TEST_F(CatalogueHeadless, CloudListsSignedIn) {
  // The order matters: the session is stored, the host starts and restores it, and only then do
  // the guarded calls get through.
  store_session("10086");
  start();
  wait_signed_in();
  json lists = value("get_user_playlists", {{"page", 0}, {"pagesize", 80}});
  EXPECT_EQ(lists["data"]["info"].size(), 4u);
  // wait_signed_in has already sent a request to this path with a page size of 20, so the latest
  // one is taken. It shows page 0 sent as 1 and 80 as 50.
  auto l = last("/v7/get_all_list");
  EXPECT_EQ(l.body, R"({"page":1,"pagesize":50,"token":"tok-headless","total_ver":979,"type":2,)"
                    R"("userid":10086})");
  EXPECT_EQ(l.extra_headers(), Names{"x-router"});

  json created = value("create_or_collect_playlist", {{"name", "  晨跑  "},
                                                      {"listType", 0},
                                                      {"listCreateUserid", nullptr},
                                                      {"listCreateListid", nullptr},
                                                      {"listCreateGid", nullptr}});
  // The id comes from the tool's answer, and the later calls use it to add to, read, empty and
  // delete this same list.
  const std::int64_t listid = created["data"]["listid"];
  auto c = last("/cloudlist.service/v5/add_list");
  // The spaces around the name are trimmed before sending, and a null creator id is replaced by
  // the signed-in user's.
  EXPECT_EQ(c.body_json()["name"], "晨跑");
  EXPECT_EQ(c.body_json()["list_create_userid"], 10086);
  EXPECT_EQ(c.param("last_area"), "gztx");
  EXPECT_TRUE(c.extra_headers().empty());

  // Covers the loose forms a track may have: album_id as text is sent as the number -12, and a
  // null album_audio_id is sent as a mixsongid of 0.
  json track = {{"hash", "0A1B2C3D4E5F60718293A4B5C6D7E8F9"},
                {"name", "晨光"},
                {"singer", "林间乐队"},
                {"album_id", "-12"},
                {"album_audio_id", nullptr},
                {"duration", 200}};
  value("favorite_song", {{"listid", listid}, {"track", track}});
  json data = last("/cloudlist.service/v6/add_song").body_json()["data"][0];
  // The service gets a single title, joined as singer, " - ", name.
  EXPECT_EQ(data["name"], "林间乐队 - 晨光");
  EXPECT_EQ(data["album_id"], -12);
  EXPECT_EQ(data["mixsongid"], 0);

  json tracks =
      value("get_user_playlist_tracks", {{"listid", listid}, {"page", 1}, {"pagesize", 1000}});
  ASSERT_EQ(tracks["data"]["info"].size(), 1u);
  EXPECT_EQ(tracks["data"]["info"][0]["name"], "林间乐队 - 晨光");
  // The requested 1000 is cut to 300.
  EXPECT_EQ(last("/v4/get_list_all_file_v3").body_json()["pagesize"], 300);
  // This request carries the user id as text, while the playlist request above carries it as a
  // number.
  EXPECT_EQ(last("/v4/get_list_all_file_v3").body_json()["userid"], "10086");

  // Removal goes by the fileid from the list just read, not by the song's hash. Reading the list
  // again shows that the song is gone.
  value("remove_playlist_song",
        {{"listid", listid}, {"fileid", tracks["data"]["info"][0]["fileid"]}});
  EXPECT_TRUE(value("get_user_playlist_tracks",
                    {{"listid", listid}, {"page", 1}, {"pagesize", 20}})["data"]["info"]
                  .empty());

  // The tool cannot read the encrypted deletion; it answers plain JSON, which is taken as it is.
  EXPECT_EQ(value("delete_playlist", {{"listid", listid}})["status"], 1);
  auto d = last("/v2/delete_list");
  EXPECT_EQ(d.extra_headers(), Names{"x-router"});
  EXPECT_EQ(d.header("Content-Type"), "text/plain;charset=utf-8");
  EXPECT_EQ(d.param("p").size(), 256u);
  EXPECT_TRUE(d.has_param("key") && d.has_param("clienttime") && d.has_param("last_time"));
  // The body is the Base64 payload, never the list id in the clear.
  EXPECT_EQ(d.body.find(std::to_string(listid)), std::string::npos);
}

}  // namespace
}  // namespace melvo
