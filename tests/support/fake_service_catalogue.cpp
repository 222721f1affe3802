#include "support/fake_service_catalogue.h"

#include <algorithm>

#include "support/fake_service_signing.h"

namespace melvo::test {

namespace {

FakeSong make_song(std::string name, std::string singer, std::uint32_t duration_s, int n) {
  FakeSong s;
  s.hash = fake_md5_hex("fake song " + name);
  std::transform(s.hash.begin(), s.hash.end(), s.hash.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  s.name = std::move(name);
  s.singer = std::move(singer);
  s.album_id = std::to_string(900000 + n);
  s.album_audio_id = 500000000 + n;
  s.duration_s = duration_s;
  return s;
}

std::uint32_t read_count(const std::string& text, std::uint32_t fallback) {
  try {
    unsigned long v = std::stoul(text);
    return v == 0 ? 1 : static_cast<std::uint32_t>(std::min<unsigned long>(v, 1000));
  } catch (...) {
    return fallback;
  }
}

}  // namespace

const std::vector<FakeSong>& fake_catalogue() {
  static const std::vector<FakeSong> songs = {
      make_song("晴天的回声", "林间乐队", 245, 1),
      make_song("Morning Tide", "Ada Vale", 198, 2),
      make_song("夜航船", "周末合唱团", 312, 3),
      make_song("Paper Lanterns", "The Quiet Hours", 221, 4),
      make_song("山歌", "阿木", 187, 5),
      make_song("Silver Line", "Ada Vale", 264, 6),
  };
  return songs;
}

void add_catalogue_routes(FakeService& fake) {
  fake.route("GET", "gateway", "/v2/search/song", [](const FakeRequest& req) {
    const auto& songs = fake_catalogue();
    std::uint32_t page = read_count(req.param("page"), 1);
    std::uint32_t pagesize = read_count(req.param("pagesize"), 30);
    nlohmann::json lists = nlohmann::json::array();
    std::size_t first = static_cast<std::size_t>(page - 1) * pagesize;
    for (std::size_t i = first; i < songs.size() && i < first + pagesize; ++i) {
      const FakeSong& s = songs[i];
      lists.push_back({
          {"FileHash", s.hash},
          {"SongName", s.name},
          {"SingerName", s.singer},
          {"FileName", s.singer + " - " + s.name},
          {"AlbumID", s.album_id},
          {"MixSongID", s.album_audio_id},
          {"Duration", s.duration_s},
          {"Image", ""},
      });
    }
    return FakeReply::json({{"status", 1},
                            {"error_code", 0},
                            {"data",
                             {{"page", page},
                              {"pagesize", pagesize},
                              {"total", songs.size()},
                              {"keyword", req.param("keyword")},
                              {"lists", lists}}}});
  });
}

}  // namespace melvo::test
