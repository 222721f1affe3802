#pragma once
// The signed-in user's own playlists at the service (cloud lists): list them, list the songs of
// one, add a song, remove a song, create a list or collect another user's public one, delete a
// list. Five are one signed request each whose reply goes to the page unchanged; the deletion
// travels encrypted (an AES payload under a random key text, that key text RSA-encrypted for the
// service in `p`) and its reply is decrypted here.
//
// The session is copied out at the start of each call; the login guards reject before anything
// is sent. Runs on the command worker threads; no lock of its own.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace melvo::kugou {

class KugouClient;

inline constexpr std::uint32_t kMaxUserPlaylistsPageSize = 50;
inline constexpr std::uint32_t kMaxPlaylistTracksPageSize = 300;

inline constexpr std::string_view kSignInFirst = "请先登录账号";
inline constexpr std::string_view kSignInToFavorite = "请先登录后再收藏歌曲";
// A deletion reply that is neither the encrypted answer nor JSON (a proxy's error page, a cut
// body): the deletion cannot be told to have worked.
inline constexpr std::string_view kDeleteReplyUnreadable = "歌单删除响应无法识别";

// What favorite_song sends of a track.
struct FavoriteSong {
  std::string hash;
  std::string name;
  std::string singer;
  std::optional<std::string> album_id;         // read as a signed 64-bit number, else 0
  std::optional<std::int64_t> album_audio_id;  // 0 when absent
};

// What create_or_collect_playlist is asked for. List type 0 creates a list named `name`; list
// type 1 collects the public list the three optional ids name.
struct NewPlaylist {
  std::string name{};  // sent trimmed of white space at both ends
  std::uint32_t list_type = 0;
  std::optional<std::uint64_t> create_userid{};  // else the user's own id
  std::optional<std::int64_t> create_listid{};   // else 0
  std::optional<std::string> create_gid{};       // else ""
};

// Guarded ("请先登录账号").
std::expected<nlohmann::json, std::string> get_user_playlists(KugouClient& client,
                                                              std::uint32_t page,
                                                              std::uint32_t pagesize);
// Not guarded: sends whatever the session holds.
std::expected<nlohmann::json, std::string> get_user_playlist_tracks(KugouClient& client,
                                                                    std::int64_t listid,
                                                                    std::uint32_t page,
                                                                    std::uint32_t pagesize);
// Guarded ("请先登录后再收藏歌曲").
std::expected<nlohmann::json, std::string> favorite_song(KugouClient& client, std::int64_t listid,
                                                         const FavoriteSong& song);
// Not guarded.
std::expected<nlohmann::json, std::string> remove_playlist_song(KugouClient& client,
                                                                std::int64_t listid,
                                                                std::int64_t fileid);
// Guarded ("请先登录账号").
std::expected<nlohmann::json, std::string> create_or_collect_playlist(KugouClient& client,
                                                                      const NewPlaylist& list);
// Guarded ("请先登录账号"). The decrypted reply parsed as JSON; a reply that decrypts to text that
// is not JSON gives {"raw": that text, "status": 1}; one that neither decrypts nor parses is
// kDeleteReplyUnreadable. The random key text comes from the client's random source.
std::expected<nlohmann::json, std::string> delete_playlist(KugouClient& client,
                                                           std::int64_t listid);

}  // namespace melvo::kugou
