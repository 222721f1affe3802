/*
 * Serves search results, typing hints and lyric files from the fake catalogue and from lyrics that
 * tests set. The lyric search turns a hash or keyword into file ids and lists an id and accesskey
 * for each; the download route then needs both to hand out the file as Base64. Files live in one
 * map by id, while the hash and keyword tables hold ids only. The two lyric handlers share this
 * state with the object through a shared_ptr and lock its mutex, so tests can replace lyrics while
 * the fake is serving.
 */
#include "support/fake_service_search.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/fake_fixtures.h"
#include "support/fake_service_catalogue.h"
#include "support/fake_service_signing.h"

namespace melvo::test {

namespace {

using nlohmann::json;

// The lambda takes unsigned char because tolower is undefined for negative values, which the bytes
// of non-ASCII text can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Empty text is refused, so candidate_json does not call stoull on an empty id.
bool all_digits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string krc_key() {
  std::string key;
  for (std::size_t i = 0; i < kFakeKrcKeyHex.size(); i += 2)
    key += static_cast<char>(std::stoi(std::string(kFakeKrcKeyHex.substr(i, 2)), nullptr, 16));
  return key;
}

// "krc1" + zlib stream XOR key, before Base64; `cut` keeps only the first half of the stream.
std::string pack_krc_bytes(std::string_view text, bool cut) {
  // compress2 reads `size` as the room available and overwrites it with the length written.
  // compressBound gives the worst case, so the buffer is large enough and is trimmed afterwards.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string stream(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(stream.data()), &size,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("fake KRC: compress2 failed");
  // The cut comes before the XOR and the marker, so a damaged file still has a valid start and
  // decrypts; it fails only when inflated.
  stream.resize(cut ? size / 2 : size);
  static const std::string key = krc_key();
  // The key repeats and starts at the first stream byte. The four marker bytes are added later and
  // stay plain, so a reader must skip them before counting key positions.
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] ^= key[i % key.size()];
  return "krc1" + stream;
}

json search_reply(json lists) {
  // Counted before `lists` is moved into the reply, since a moved-from array no longer has its
  // size.
  auto total = lists.size();
  return json{
      {"status", 1}, {"error_code", 0}, {"data", {{"total", total}, {"lists", std::move(lists)}}}};
}

// The lyric every catalogue song has: a short KRC of three sung lines.
FakeLyricFile catalogue_lyric(const FakeSong& song, std::size_t index) {
  // Id and accesskey depend only on the catalogue index, so they are the same in every run: index
  // 2 gives id 31000002.
  FakeLyricFile file;
  file.id = std::to_string(31000000 + index);
  file.accesskey = fake_md5_hex("fake lyric " + file.id).substr(0, 32);
  std::transform(file.accesskey.begin(), file.accesskey.end(), file.accesskey.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Line tags hold start and length in milliseconds, word tags an offset within the line and a
  // length. In the first line, 1200 + 1300 fills the 2500. The third line starts at 5200, which is
  // [00:05.20] in the LRC below; keep both texts in step.
  file.krc = "[id:$00000000]\r\n[ti:" + song.name + "]\r\n[ar:" + song.singer +
             "]\r\n[al:假专辑]\r\n[offset:0]\r\n"
             "[0,2500]<0,1200,0>" +
             song.name +
             "<1200,1300,0> \r\n"
             "[2500,2700]<0,1500,0>" +
             song.singer +
             " <1500,1200,0>演唱\r\n"
             "[5200,4000]<0,2000,0>风吹过<2000,2000,0>旧街\r\n";
  file.lrc = "[ti:" + song.name + "]\n[ar:" + song.singer + "]\n[00:00.00]" + song.name +
             "\n[00:02.50]" + song.singer + " 演唱\n[00:05.20]风吹过旧街\n";
  return file;
}

json candidate_json(const FakeLyricFile& f) {
  // An id with other characters is listed as a JSON string. An all-digit id too large for 64 bits
  // makes stoull throw.
  json id = all_digits(f.id) ? json(std::stoull(f.id)) : json(f.id);
  return json{{"id", id}, {"accesskey", f.accesskey}, {"score", 60}, {"language", ""}};
}

}  // namespace

std::string fake_base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups, so
  // 8 characters. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string fake_pack_krc(std::string_view text) {
  return fake_base64(pack_krc_bytes(text, false));
}

struct FakeSearchRoutes::State {
  std::mutex mutex;                                            // guards everything below
  std::map<std::string, std::vector<std::string>> by_hash;     // lower-case hash -> file ids
  std::map<std::string, std::vector<std::string>> by_keyword;  // keyword -> file ids
  std::map<std::string, FakeLyricFile> files;                  // id -> file

  // The caller must hold the mutex. at() would throw for an id without a file, but the setters add
  // the id and its file under one lock and files are not erased.
  json candidates(const std::vector<std::string>& ids) {
    json list = json::array();
    for (const auto& id : ids) list.push_back(candidate_json(files.at(id)));
    return list;
  }
};

FakeSearchRoutes::FakeSearchRoutes(FakeService& fake) : state_(std::make_shared<State>()) {
  const auto& songs = fake_catalogue();
  for (std::size_t i = 0; i < songs.size(); ++i)
    set_hash_lyrics(songs[i].hash, {catalogue_lyric(songs[i], i)});

  // The entity kinds answer every keyword with their fixture.
  for (const char* kind : {"album", "author", "special"}) {
    // Captured by value, because the handler runs long after this loop variable is gone.
    const std::string name = std::string("search_") + kind;
    fake.route("GET", "gateway", std::string("/v1/search/") + kind,
               [name](const FakeRequest&) { return FakeReply::json(fixture(name)); });
  }
  fake.route("GET", "gateway", "/v1/search/lyric", [](const FakeRequest&) {
    json lists = json::array();
    for (const auto& s : fake_catalogue())
      lists.push_back({{"FileHash", s.hash},
                       {"SongName", s.name},
                       {"SingerName", s.singer},
                       {"Duration", s.duration_s},
                       {"Lyric", "风吹过<em>旧街</em>"}});
    return FakeReply::json(search_reply(std::move(lists)));
  });
  fake.route("GET", "gateway", "/v2/getSearchTip", [](const FakeRequest& req) {
    std::string keyword = req.param("keyword");
    json records = json::array();
    for (const auto& s : fake_catalogue()) {
      // The name is tried before the singer, so a song gives one hint at most. An empty keyword is
      // found in every name and lists the whole catalogue.
      if (s.name.find(keyword) != std::string::npos)
        records.push_back({{"HintInfo", s.name}, {"HintInfo2", s.singer}});
      else if (s.singer.find(keyword) != std::string::npos)
        records.push_back({{"HintInfo", s.singer + " " + s.name}, {"HintInfo2", ""}});
    }
    // A keyword that matches nothing is echoed as its own hint, so the list is not empty.
    if (records.empty()) records.push_back({{"HintInfo", keyword}, {"HintInfo2", ""}});
    return FakeReply::json(
        {{"status", 1},
         {"error_code", 0},
         {"data",
          {{{"LableName", "单曲"}, {"RecordCount", records.size()}, {"RecordDatas", records}}}}});
  });

  auto state = state_;
  fake.route("GET", "lyrics", "/v1/search", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    json candidates = json::array();
    std::string hash = lower(req.param("hash"));
    std::string keyword = req.param("keyword");
    // A hash takes precedence: when one is sent but unknown, the keyword is ignored and the
    // candidates stay empty.
    if (!hash.empty()) {
      if (auto it = state->by_hash.find(hash); it != state->by_hash.end())
        candidates = state->candidates(it->second);
    } else if (auto it = state->by_keyword.find(keyword); it != state->by_keyword.end()) {
      // A keyword set with no files also ends up here, which lets a test turn off the catalogue
      // match below.
      candidates = state->candidates(it->second);
    } else if (!keyword.empty()) {
      // A keyword that names a catalogue song finds that song's lyric.
      const auto& songs = fake_catalogue();
      for (const auto& s : songs) {
        // The keyword must contain the whole name, compared byte for byte, so "singer - name"
        // matches but part of a name does not.
        if (keyword.find(s.name) == std::string::npos) continue;
        if (auto it = state->by_hash.find(lower(s.hash)); it != state->by_hash.end())
          candidates = state->candidates(it->second);
        // The first song in catalogue order decides, even when its lyrics were replaced by an
        // empty list.
        break;
      }
    }
    return FakeReply::json({{"status", 200},
                            {"errcode", 200},
                            {"errmsg", ""},
                            {"keyword", keyword},
                            {"candidates", candidates}});
  });
  fake.route("GET", "lyrics", "/download", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    auto it = state->files.find(req.param("id"));
    // An unknown id and a wrong accesskey get the same answer. The accesskey is compared with
    // case, unlike the hash.
    if (it == state->files.end() || it->second.accesskey != req.param("accesskey"))
      return FakeReply::json(
          {{"status", 0}, {"info", "no such lyric"}, {"error_code", 100}, {"content", ""}});
    const FakeLyricFile& f = it->second;
    std::string fmt = req.param("fmt");
    std::string content;
    int content_type = 0;
    if (fmt == "krc" && !f.krc.empty()) {
      // With a nonzero type the text goes out unpacked and damaged_krc has no effect. Packed KRC
      // and LRC both report type 0.
      if (f.krc_content_type != 0) {
        content = fake_base64(f.krc);
        content_type = f.krc_content_type;
      } else {
        content = fake_base64(pack_krc_bytes(f.krc, f.damaged_krc));
      }
    } else if (fmt == "lrc" && !f.lrc.empty()) {
      content = fake_base64(f.lrc);
    }
    // An unknown format, or one whose text is empty, still answers status 200, with empty content.
    return FakeReply::json({{"status", 200},
                            {"info", "OK"},
                            {"error_code", 0},
                            {"fmt", fmt},
                            {"contenttype", content_type},
                            {"charset", "utf8"},
                            {"content", content}});
  });
}

// Replaces the id list for the hash but leaves the earlier files in the map, so they can still be
// downloaded by id. Ids are shared by all hashes and keywords: reusing one replaces that file
// wherever it is listed.
void FakeSearchRoutes::set_hash_lyrics(std::string hash, std::vector<FakeLyricFile> files) {
  std::lock_guard lock(state_->mutex);
  auto& ids = state_->by_hash[lower(std::move(hash))];
  ids.clear();
  for (auto& f : files) {
    ids.push_back(f.id);
    // operator[] copies the id as the map key before the assignment moves `f` away.
    state_->files[f.id] = std::move(f);
  }
}

void FakeSearchRoutes::set_keyword_lyrics(std::string keyword, std::vector<FakeLyricFile> files) {
  std::lock_guard lock(state_->mutex);
  // The keyword is stored as given, so the search must send exactly the same text, case included.
  auto& ids = state_->by_keyword[std::move(keyword)];
  ids.clear();
  for (auto& f : files) {
    ids.push_back(f.id);
    state_->files[f.id] = std::move(f);
  }
}

void add_search_routes(FakeService& fake) {
  // The object ends with this function, so the lyrics stay as the constructor made them, one file
  // per catalogue song.
  FakeSearchRoutes routes(fake);
}

}  // namespace melvo::test
