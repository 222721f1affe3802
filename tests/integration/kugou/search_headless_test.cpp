// Search, suggestions and lyrics end to end: melvo-headless, pointed at the fake service, taking
// calls on standard input as the page sends them. Calls that must overlap are written without
// waiting for the answer; a stalled reply head holds a request in flight for as long as a test
// needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "support/fake_service.h"
#include "support/fake_service_catalogue.h"
#include "support/fake_service_search.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace melvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The text depends on the phase in which the cancel lands: before an attempt, in the wait between
// attempts, while the head is awaited or while the body is read. A test that overlaps two calls
// cannot fix that phase, so it accepts any of the four.
const std::set<std::string> kCancelTexts = {"请求已被取消", "请求在重试等待期间被取消",
                                            "请求已被新操作取消", "响应读取已被新操作取消"};

// The page is a json value, not an int, so that a test can also pass values the command must
// reject, such as -1 or 1.5.
json search_args(const std::string& keyword, json page = 1, const std::string& type = "song") {
  return json{{"keyword", keyword}, {"page", page}, {"pagesize", 20}, {"searchType", type}};
}

// Each test gets its own service, empty data directories and a new host process, so cached replies
// do not carry over. Calls go out through send(), and answers() collects the replies by id. The
// order of members matters: routes is built from fake, and host is declared after the service and
// directories it depends on, so it is destroyed before them.
class SearchHeadless : public ::testing::Test {
 protected:
  // The routes are added before the process starts, so its first request already finds them. The
  // environment variables direct the host to the fake service, the temporary directories and a
  // sink that plays no sound.
  void SetUp() override {
    test::add_catalogue_routes(fake);
    host = std::make_unique<test::Process>(test::built_program("src/app/melvo-headless"),
                                           std::vector<std::string>{},
                                           std::map<std::string, std::optional<std::string>>{
                                               {"APPDATA", appdata.path().string()},
                                               {"XDG_RUNTIME_DIR", runtime.path().string()},
                                               {"MELVO_SERVICE_OVERRIDE", fake.base_url()},
                                               {"MELVO_AUDIO_SINK", "fakesink"}});
  }
  // Stalled replies are released first, or a request still in flight could hold up the exit. End
  // of input is the signal for the host to finish, and it must do so with code 0 within 20
  // seconds. The signature check here covers the requests of the whole test.
  void TearDown() override {
    fake.release_stalls();
    host->close_stdin();
    EXPECT_EQ(host->wait(20s), 0);
    EXPECT_EQ(fake.signature_mismatches(), 0);
  }

  // One call is one line of JSON; dump() without an indent writes no line breaks, and the newline
  // ends the call. Nothing is read here, which is what lets two calls overlap.
  void send(int id, const std::string& cmd, const json& args) {
    host->write(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
  }
  // Reads until every id in `ids` is answered; answers to other ids are kept for a later call.
  std::map<int, json> answers(std::set<int> ids, std::chrono::seconds limit = 20s) {
    // The limit covers the whole wait, not one line: each read gets only the time left, so
    // unrelated output cannot extend it.
    auto until = std::chrono::steady_clock::now() + limit;
    auto have_all = [&] {
      return std::all_of(ids.begin(), ids.end(), [&](int id) { return answered_.count(id) > 0; });
    };
    while (!have_all()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = host->read_line(left);
      if (!line) break;
      // With exceptions turned off, a line that is not JSON gives a discarded value, which is not
      // an object and is skipped.
      auto msg = json::parse(*line, nullptr, false);
      // Messages without an integer id are passed over too: on a missing key the lookup yields
      // null, which is not an integer. Answers that arrive out of order are stored under their own
      // id.
      if (msg.is_object() && msg["id"].is_number_integer()) answered_[msg["id"].get<int>()] = msg;
    }
    EXPECT_TRUE(have_all()) << "answers missing";
    std::map<int, json> got;
    // After a timeout the missing ids come back as null values, so the caller's own checks fail as
    // well. Answers stay in answered_, so an id must not be reused within a test, or the old
    // answer would be returned at once.
    for (int id : ids) got[id] = answered_[id];
    return got;
  }
  // Sends and waits for this one answer. Answers to other calls that arrive meanwhile are kept, so
  // a test can use it while an earlier call is still stalled.
  json call(int id, const std::string& cmd, const json& args) {
    send(id, cmd, args);
    return answers({id})[id];
  }
  // Requests the fake recorded for one route.
  std::vector<test::FakeRequest> requests(const std::string& role, const std::string& path) {
    std::vector<test::FakeRequest> out;
    for (auto& r : fake.requests())
      if (r.role == role && r.path == path) out.push_back(std::move(r));
    return out;
  }
  // Gives the lyric downloads in the order they were requested, as "id/format", for example
  // "701/krc". One comparison then checks which candidates were tried, in which order and in which
  // format.
  std::vector<std::string> downloads() {
    std::vector<std::string> out;
    for (const auto& r : requests("lyrics", "/download"))
      out.push_back(r.param("id") + "/" + r.param("fmt"));
    return out;
  }
  // Holds the reply head of the next request to `path` until release_stalls().
  void stall_next(const std::string& path) {
    // The fault path begins with the role, as in "/gateway/v2/search/song", while route() and
    // requests() take the role and "/v2/search/song" apart.
    fake.push_fault(test::FakeFault{.path = path, .stall_head = true});
  }
  // Waits until the fake has seen `n` requests for one route; false after 10 s.
  bool wait_for_route(const std::string& role, const std::string& path, std::size_t n) {
    // Polls every 10 ms. This serves routes whose handler blocks by itself, where there is no
    // stall for wait_for_stalls() to count.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
      if (requests(role, path).size() >= n) return true;
    return false;
  }

  test::TempDir appdata, runtime;
  test::FakeService fake;
  test::FakeSearchRoutes routes{fake};
  std::unique_ptr<test::Process> host;
  // Answers read so far, by call id. They outlive a single answers() call, because a reply may
  // arrive while the test waits for another id.
  std::map<int, json> answered_;
};

TEST_F(SearchHeadless, ANewSearchCancelsTheOneInFlight) {
  stall_next("/gateway/v2/search/song");
  send(1, "search", search_args("第一次"));
  ASSERT_TRUE(fake.wait_for_stalls(1));
  // The padded keyword and page 0 are deliberate: the service must receive the trimmed keyword and
  // page 1, as checked below.
  send(2, "search", search_args("  第二次  ", 0));

  auto got = answers({1, 2});
  EXPECT_EQ(got[1]["ok"], false);
  EXPECT_TRUE(kCancelTexts.count(got[1].value("error", ""))) << got[1].dump();
  ASSERT_EQ(got[2]["ok"], true) << got[2].dump();
  EXPECT_EQ(got[2]["value"]["data"]["lists"].size(), test::fake_catalogue().size());

  auto sent = requests("gateway", "/v2/search/song");
  // Both searches reached the service, so the first was cancelled in flight and not dropped before
  // sending. The size must hold before sent[1] is read.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].param("keyword"), "第二次");
  EXPECT_EQ(sent[1].param("page"), "1");
  // Song search sends its own client version, 201, where the lyric search below sends 11440.
  EXPECT_EQ(sent[1].param("clientver"), "201");
  EXPECT_EQ(sent[1].header("x-router"), "complexsearch.kugou.com");
}

TEST_F(SearchHeadless, ABadArgumentRejectsWithoutCancellingTheSearchInFlight) {
  stall_next("/gateway/v2/search/song");
  send(1, "search", search_args("在途"));
  ASSERT_TRUE(fake.wait_for_stalls(1));

  const struct {
    json args;
    const char* error_start;
  } cases[] = {
      {search_args("坏", -1), "invalid args `page` for command `search`: "},
      {search_args("坏", 1.5), "invalid args `page` for command `search`: "},
      {json{{"keyword", "坏"}, {"page", 1}, {"pagesize", 20}},
       "invalid args `searchType` for command `search`: "},
      {json{{"keyword", 7}, {"page", 1}, {"pagesize", 20}, {"searchType", "song"}},
       "invalid args `keyword` for command `search`: "},
  };
  int id = 10;
  for (const auto& c : cases) {
    // Ids start at 11, clear of id 1, whose search is still waiting.
    auto answer = call(++id, "search", c.args);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer.value("error", "").starts_with(c.error_start)) << answer.dump();
  }
  // The one request is the stalled search. A bad call must fail before it touches the search in
  // flight, so the arguments have to be checked ahead of the cancel.
  EXPECT_EQ(requests("gateway", "/v2/search/song").size(), 1u);  // nothing else was sent

  fake.release_stalls();
  auto first = answers({1})[1];
  ASSERT_EQ(first["ok"], true) << first.dump();
  // The stalled search ends with its own result, which shows that four rejected calls left it
  // alone.
  EXPECT_EQ(first["value"]["data"]["keyword"], "在途");
}

TEST_F(SearchHeadless, SearchAndSuggestionsDoNotCancelEachOther) {
  // A suggestion while a search waits.
  stall_next("/gateway/v2/search/song");
  send(1, "search", search_args("晴天"));
  ASSERT_TRUE(fake.wait_for_stalls(1));
  auto hint = call(2, "search_suggest", json{{"keyword", " 晴天 "}});
  ASSERT_EQ(hint["ok"], true) << hint.dump();
  EXPECT_EQ(hint["value"]["data"][0]["RecordDatas"][0]["HintInfo"], "晴天的回声");
  fake.release_stalls();
  auto search = answers({1})[1];
  EXPECT_EQ(search["ok"], true) << search.dump();

  // A search while a suggestion waits: the hint route holds its answer until the gate opens.
  std::promise<void> gate;
  // A shared future can be copied into the handler and waited on by several calls. The 10 second
  // limit in the handler keeps it from blocking for good if the gate is not opened.
  std::shared_future<void> opened = gate.get_future().share();
  fake.route("GET", "gateway", "/v2/getSearchTip", [opened](const test::FakeRequest&) {
    opened.wait_for(10s);
    return test::FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", {{"held", true}}}});
  });
  send(3, "search_suggest", json{{"keyword", "Ada"}});
  // The count is 2 because the suggestion for call 2 used this route as well. Waiting for it
  // ensures that the suggestion is in flight before the search starts.
  ASSERT_TRUE(wait_for_route("gateway", "/v2/getSearchTip", 2));
  auto albums = call(4, "search", search_args("Ada", 1, "album"));
  EXPECT_EQ(albums["ok"], true) << albums.dump();
  gate.set_value();
  auto suggest = answers({3})[3];
  ASSERT_EQ(suggest["ok"], true) << suggest.dump();
  // The held flag exists only in the gated answer, so this reply is the one that waited through
  // the album search.
  EXPECT_EQ(suggest["value"]["data"]["held"], true);

  // A blank keyword is answered without a request.
  auto blank = call(5, "search_suggest", json{{"keyword", "   "}});
  // The answer has the shape of an empty suggestion list, so the page can treat it like any other
  // reply.
  EXPECT_EQ(blank["value"], json({{"data", json::array()}}));
  EXPECT_EQ(requests("gateway", "/v2/getSearchTip").size(), 2u);
}

TEST_F(SearchHeadless, EveryKindReachesItsOwnPath) {
  const struct {
    const char* type;
    const char* path;
    // A field found in this kind's entries. It shows that the result belongs to the kind asked
    // for, beyond the path being right.
    const char* first_key;
  } cases[] = {{"author", "/v1/search/author", "AuthorName"},
               {"special", "/v1/search/special", "specialname"},
               {"lyric", "/v1/search/lyric", "Lyric"},
               {"album", "/v1/search/album", "albumname"},
               {"Album", "/v2/search/song", "SongName"}};
  int id = 0;
  for (const auto& c : cases) {
    // The type is part of the keyword, so no two cases send the same search. "album" and "Album"
    // stay apart as well: the type is case-sensitive, and the unknown "Album" is treated as a song
    // search.
    auto answer = call(++id, "search", search_args(std::string("词") + c.type, 1, c.type));
    ASSERT_EQ(answer["ok"], true) << c.type << answer.dump();
    EXPECT_TRUE(answer["value"]["data"]["lists"][0].contains(c.first_key)) << c.type;
    EXPECT_EQ(requests("gateway", c.path).size(), 1u) << c.type;
  }
  // A repeated search is served from the cache.
  call(++id, "search", search_args("词author", 1, "author"));
  // The count stays at 1 after the second "词author" search, since the host's cache answered it.
  EXPECT_EQ(requests("gateway", "/v1/search/author").size(), 1u);
}

TEST_F(SearchHeadless, LyricFromTheKrcOfTheFirstCandidate) {
  const auto& song = test::fake_catalogue()[0];
  // The padded hash must go out trimmed and in lower case. The keyword must not be used, because a
  // hash is given: the search below carries an empty one.
  auto answer = call(1, "get_lyric",
                     json{{"hash", "  " + song.hash + " "},
                          {"durationMs", 245000},
                          {"keyword", "不该用上的词"},
                          {"albumAudioId", song.album_audio_id}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The KRC text comes back as LRC: the tags are kept, word timings are gone and line starts are
  // written as minutes, seconds and hundredths, so 2500 ms reads [00:02.50].
  EXPECT_EQ(answer["value"], "[ti:" + song.name + "]\n[ar:" + song.singer +
                                 "]\n[al:假专辑]\n[offset:0]\n[00:00.00]" + song.name +
                                 "\n[00:02.50]" + song.singer + " 演唱\n[00:05.20]风吹过旧街");

  auto searches = requests("lyrics", "/v1/search");
  ASSERT_EQ(searches.size(), 1u);
  std::string lower_hash = song.hash;
  // tolower() is defined only for values of unsigned char and EOF, so a plain char that may be
  // negative has to be cast first.
  for (auto& c : lower_hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The whole map is compared, so an extra or missing parameter fails too. The signature is copied
  // from the request itself because it varies; TearDown checks that it is right.
  EXPECT_EQ(searches[0].params(), (std::map<std::string, std::string>{
                                      {"album_audio_id", std::to_string(song.album_audio_id)},
                                      {"appid", "3116"},
                                      {"clientver", "11440"},
                                      {"duration", "245000"},
                                      {"hash", lower_hash},
                                      {"keyword", ""},
                                      {"lrctxt", "1"},
                                      {"man", "no"},
                                      {"signature", searches[0].param("signature")}}));
  // The candidate's numeric id goes out as its digits.
  EXPECT_EQ(downloads(), std::vector<std::string>{"31000000/krc"});
}

TEST_F(SearchHeadless, DamagedKrcFallsBackToLrcAndTextWithoutABracketMovesOn) {
  // The hash is registered in upper case and asked for in lower case, and the other way round in
  // the second half, so case must not matter on the way.
  routes.set_hash_lyrics("DAMAGED", {{.id = "701",
                                      .accesskey = "K1",
                                      .krc = "[0,1]<0,1,0>坏",
                                      .lrc = "[00:01.00]从 LRC 来",
                                      .damaged_krc = true}});
  auto damaged = call(1, "get_lyric", json{{"hash", "damaged"}, {"durationMs", 1000}});
  ASSERT_EQ(damaged["ok"], true) << damaged.dump();
  EXPECT_EQ(damaged["value"], "[00:01.00]从 LRC 来");
  // A KRC that cannot be decoded leads to the LRC of the same candidate, not to the next
  // candidate. The LRC text is returned as it is.
  EXPECT_EQ(downloads(), (std::vector<std::string>{"701/krc", "701/lrc"}));

  // Without this, downloads() would still list the two requests for candidate 701.
  fake.clear_requests();
  routes.set_hash_lyrics(
      "nobracket",
      {{.id = "801", .accesskey = "K2", .krc = "纯音乐，请欣赏", .lrc = "纯音乐，请欣赏"},
       {.id = "802", .accesskey = "K3", .krc = "[ti:好]\n[0,1]<0,1,0>好词"}});
  auto moved = call(2, "get_lyric", json{{"hash", "NOBRACKET"}, {"durationMs", 1000}});
  ASSERT_EQ(moved["ok"], true) << moved.dump();
  // The line mark [0,1] becomes [00:00.00] and the word mark <0,1,0> disappears.
  EXPECT_EQ(moved["value"], "[ti:好]\n[00:00.00]好词");
  // Both formats of 801 hold text without a "[", so each is fetched and turned down before 802 is
  // tried. The first usable KRC ends the search, so no 802/lrc follows.
  EXPECT_EQ(downloads(), (std::vector<std::string>{"801/krc", "801/lrc", "802/krc"}));
}

TEST_F(SearchHeadless, OnlyTheFirstThreeCandidatesAndThePlainContentType) {
  // No access key, then two files without lyrics: the good fourth one is never asked for.
  routes.set_hash_lyrics("four", {{.id = "901", .accesskey = "", .krc = "[ti:a]"},
                                  {.id = "902", .accesskey = "K", .krc = "无", .lrc = "无"},
                                  {.id = "903", .accesskey = "K"},
                                  {.id = "904", .accesskey = "K", .lrc = "[00:01.00]第四"}});
  auto none = call(1, "get_lyric", json{{"hash", "four"}, {"durationMs", 1}});
  EXPECT_EQ(none["ok"], false);
  // This error means that candidates were found but gave no lyrics. A search with no candidates
  // has a different text, checked in the keyword test below.
  EXPECT_EQ(none["error"], "歌词内容为空");
  // 901 has no access key and causes no download, yet it still uses up one of the three places.
  // That is why 904 is not reached although its LRC is good.
  EXPECT_EQ(downloads(), (std::vector<std::string>{"902/krc", "902/lrc", "903/krc", "903/lrc"}));

  // A KRC download marked as plain text is not converted.
  routes.set_hash_lyrics(
      "plain",
      {{.id = "911", .accesskey = "K", .krc = "[ti:x]\n[1000,5]<0,5,0>词", .krc_content_type = 2}});
  auto plain = call(2, "get_lyric", json{{"hash", "plain"}, {"durationMs", 1}});
  // The line and word marks survive. Had the text been converted as KRC, its second line would
  // read [00:01.00]词.
  EXPECT_EQ(plain["value"], "[ti:x]\n[1000,5]<0,5,0>词");
}

TEST_F(SearchHeadless, KeywordSearchWhenTheHashFindsNothing) {
  const auto& song = test::fake_catalogue()[2];
  // An empty hash sends the lookup straight to the keyword search. The keyword is trimmed, and the
  // album id 55 is not passed on: the service sees 0.
  auto by_keyword = call(1, "get_lyric",
                         json{{"hash", ""},
                              {"durationMs", 312000},
                              {"keyword", " " + song.singer + " - " + song.name},
                              {"albumAudioId", 55}});
  ASSERT_EQ(by_keyword["ok"], true) << by_keyword.dump();
  EXPECT_TRUE(by_keyword["value"].get<std::string>().ends_with("[00:05.20]风吹过旧街"));
  auto searches = requests("lyrics", "/v1/search");
  ASSERT_EQ(searches.size(), 1u);  // an empty hash sends no hash search
  EXPECT_EQ(searches[0].param("hash"), "");
  // A keyword search sends "yes" here, where the hash search in the earlier test sends "no".
  EXPECT_EQ(searches[0].param("man"), "yes");
  EXPECT_EQ(searches[0].param("album_audio_id"), "0");
  EXPECT_EQ(searches[0].param("keyword"), song.singer + " - " + song.name);

  fake.clear_requests();
  // A null keyword is accepted and counts as no keyword, so no second search follows when the hash
  // finds nothing.
  auto nothing =
      call(2, "get_lyric", json{{"hash", "unknown"}, {"durationMs", 1}, {"keyword", nullptr}});
  EXPECT_EQ(nothing["error"], "未找到匹配的歌词候选");
  // The one request is the hash search. A second would mean that an empty keyword had been
  // searched for.
  EXPECT_EQ(requests("lyrics", "/v1/search").size(), 1u);

  // A negative duration is refused while the arguments are read, so the error names the argument
  // and not the lyrics.
  auto bad = call(3, "get_lyric", json{{"hash", "x"}, {"durationMs", -1}});
  EXPECT_TRUE(
      bad.value("error", "").starts_with("invalid args `durationMs` for command `get_lyric`"))
      << bad.dump();
}

}  // namespace
}  // namespace melvo
