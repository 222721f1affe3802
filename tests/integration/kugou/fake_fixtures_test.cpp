// The fixture files promise the page's tests a few things (fixtures/README.md): counts that make
// pages, a script-looking song name, removable songs only in the cloud lists. An edit that breaks
// one of them fails here rather than in a browser test that silently tests less.
#include "support/fake_fixtures.h"

#include <gtest/gtest.h>

#include <set>

namespace melvo::test {
namespace {

using nlohmann::json;
using Pointer = json::json_pointer;

// The fixtures must hold this markup raw: it is compared character for character, so an escaped
// copy in a file would not match.
constexpr const char* kScriptName = "<img src=x onerror=alert(1)>";

// The hash of a raw song under any of the names the replies use.
std::string song_hash(const json& song) {
  // The flat names are tried before the nested one, so a song with both a "hash" and an
  // "audio_info" gives the flat value. A song with none of them gives an empty string, which the
  // 32-character check on hashes then reports.
  for (const char* key : {"hash", "FileHash"})
    if (song.contains(key)) return song[key];
  if (song.contains("audio_info")) return song["audio_info"]["hash"];
  return "";
}

// at() throws when the path is missing and get() throws when the value there is not an array. A
// list that moved or changed its type therefore fails the test, even where zero songs are
// expected.
std::vector<json> songs_at(const json& reply, const char* pointer) {
  return reply.at(Pointer(pointer)).get<std::vector<json>>();
}

TEST(FakeFixtures, CountsThePageTestsRelyOn) {
  // Counts are exact, so adding a song to a fixture fails here as surely as removing one.
  const struct {
    const char* file;
    const char* pointer;
    std::size_t count;
  } cases[] = {
      {"artist_songs", "/data", 25},
      {"album_songs", "/data/songs", 26},
      {"rankings", "/data/info", 24},
      {"daily", "/data/song_list", 30},
      {"daily_fallback", "/data/song_list", 12},
      {"top_playlists", "/data/special_list", 40},
      {"search_song", "/data/lists", 6},
  };
  for (const auto& c : cases)
    EXPECT_EQ(songs_at(fixture(c.file), c.pointer).size(), c.count) << c.file;

  const json& rankings = fixture("ranking_songs");
  // The first chart on the page is the 320-song one, so opening the first entry gives a list that
  // needs several pages.
  EXPECT_EQ(fixture("rankings")["data"]["info"][0]["rankid"], 8888);
  // The chart with 0 songs still needs an entry with an empty array, because songs_at throws on a
  // missing path.
  const std::pair<const char*, std::size_t> sizes[] = {
      {"8888", 320}, {"31301", 45}, {"31302", 140}, {"31303", 6}, {"31323", 0}};
  for (const auto& [id, count] : sizes)
    EXPECT_EQ(songs_at(rankings.at(id), "/data/songlist").size(), count) << id;
  // Chart ids are numbers in the rankings but text keys in ranking_songs, hence the conversion.
  // Each chart listed must have songs to open, even if the table above doesn't name it.
  for (const auto& entry : fixture("rankings")["data"]["info"])
    EXPECT_TRUE(rankings.contains(std::to_string(entry["rankid"].get<int>()))) << entry.dump();

  EXPECT_EQ(fixture("radio").size(), 3u);
  for (const auto& batch : fixture("radio"))
    EXPECT_EQ(songs_at(batch, "/data/song_list").size(), 8u);
  EXPECT_EQ(songs_at(fixture("playlist_detail")["songs"], "/data/info").size(), 33u);
}

TEST(FakeFixtures, EverySongHasAHashAndOnlyCloudSongsAFileId) {
  // Each list is paired with a label that appears only in failure messages. The songs sit at a
  // different path in each reply, so the lists are gathered first and then checked by one loop.
  std::vector<std::pair<std::string, json>> lists = {
      {"artist", fixture("artist_songs")["data"]},
      {"album", fixture("album_songs")["data"]["songs"]},
      {"daily", fixture("daily")["data"]["song_list"]},
      {"fallback", fixture("daily_fallback")["data"]["song_list"]},
      {"playlist", fixture("playlist_detail")["songs"]["data"]["info"]},
      {"search", fixture("search_song")["data"]["lists"]},
  };
  for (const auto& [id, reply] : fixture("ranking_songs").items())
    lists.emplace_back("ranking " + id, reply["data"]["songlist"]);
  for (const auto& batch : fixture("radio"))
    lists.emplace_back("radio", batch["data"]["song_list"]);
  for (const auto& [name, songs] : lists) {
    // The set is new for each list: a song may appear in several lists, but not twice in one.
    std::set<std::string> seen;
    for (const auto& song : songs) {
      std::string hash = song_hash(song);
      // Only the length is checked, which also catches a song with no hash, since song_hash gives
      // an empty string for it.
      EXPECT_EQ(hash.size(), 32u) << name << ": " << song.dump();
      EXPECT_TRUE(seen.insert(hash).second) << name << " repeats " << hash;
      EXPECT_FALSE(song.contains("fileid")) << name;
    }
  }

  const json& cloud = fixture("cloud_lists");
  for (const auto& list : cloud["lists"]["data"]["info"]) {
    // Tracks are keyed by the list id as text. at() throws if a cloud list has no tracks entry.
    const json& tracks = cloud["tracks"].at(std::to_string(list["listid"].get<int>()));
    EXPECT_EQ(list["count"], tracks["data"]["info"].size()) << list.dump();
    for (const auto& song : tracks["data"]["info"]) EXPECT_TRUE(song["fileid"].is_number_integer());
  }
  EXPECT_EQ(cloud["lists"]["data"]["info"][0]["name"], "我喜欢");
  EXPECT_EQ(cloud["lists"]["data"]["info"][0]["sort"], 1);
}

TEST(FakeFixtures, TheScriptLookingNameIsWhereTheReadmeSaysAndPagesCutRight) {
  EXPECT_EQ(fixture("daily")["data"]["song_list"][2]["songname"], kScriptName);
  EXPECT_EQ(fixture("ranking_songs")["8888"]["data"]["songlist"][1]["songname"], kScriptName);
  // Playlist songs carry the title at the end of a longer name, so only the ending is compared,
  // separator included.
  std::string in_playlist = fixture("playlist_detail")["songs"]["data"]["info"][5]["name"];
  EXPECT_TRUE(in_playlist.ends_with(std::string(" - ") + kScriptName)) << in_playlist;

  const json& ranking = fixture("ranking_songs")["8888"];
  const Pointer at("/data/songlist");
  // With 320 songs, page 4 of 100 starts at 300 and holds the last 20, and page 5 is past the end.
  // A page or size of 0 counts as 1, so {2, 0} gives the one song at index 1. In the last row a
  // plain 64-bit (page - 1) * pagesize would wrap to 2 and return songs where none belong.
  const struct {
    std::uint64_t page, pagesize;
    std::size_t count;
    std::size_t first;
  } pages[] = {{1, 100, 100, 0},
               {3, 100, 100, 200},
               {4, 100, 20, 300},
               {5, 100, 0, 0},
               {0, 0, 1, 0},
               {2, 0, 1, 1},
               {UINT64_MAX, UINT64_MAX, 0, 0}};
  for (const auto& p : pages) {
    json page = fixture_page(ranking, at, p.page, p.pagesize);
    // This must stop the test on a mismatch, since the next check reads element 0 of the page.
    ASSERT_EQ(page.at(at).size(), p.count) << p.page << "/" << p.pagesize;
    if (p.count) {
      EXPECT_EQ(page.at(at)[0], ranking.at(at)[p.first]);
    }
    // Cutting a page leaves the total alone, so it still tells the size of the whole list, even on
    // an empty page.
    EXPECT_EQ(page["data"]["total"], 320);
  }
}

}  // namespace
}  // namespace melvo::test
