#pragma once
// Lyrics of one track as LRC text. The lyrics host lists candidate files for a track hash (or,
// failing that, a keyword); each file downloads as KRC (word-timed, zlib-compressed and XORed
// with the KRC key) or as plain LRC, both Base64 inside a JSON reply. The first three candidates
// are tried, each as KRC and then as LRC, and the first text with a "[" in it wins; KRC is
// turned into LRC form on the way.
//
// Runs on a command worker thread; every request goes through the response cache, one after
// another. No lock of its own.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace melvo::kugou {

class KugouClient;

// Candidate files for a hash or a keyword (`man` "no" for the hash search, "yes" for the keyword
// one). Never fails: any failure, or a reply without a candidate array, gives an empty list.
std::vector<nlohmann::json> search_lyric_candidates(KugouClient& client, std::string_view hash,
                                                    std::string_view keyword, std::string_view man,
                                                    std::uint64_t duration_ms,
                                                    std::int64_t album_audio_id);

// The lyric text, or "未找到匹配的歌词候选" / "歌词内容为空".
std::expected<std::string, std::string> get_lyric(KugouClient& client, std::string_view hash,
                                                  std::uint64_t duration_ms,
                                                  std::string_view keyword,
                                                  std::int64_t album_audio_id);

// A downloaded KRC is inflated into memory; a stream that grows past this is refused rather than
// allowed to eat the host's memory (real lyric files are a few kilobytes).
inline constexpr std::size_t kMaxKrcInflatedBytes = 8u << 20;

// The 16 key bytes of the configuration's hex KRC key; empty when the text is not 32 hex digits.
std::string krc_key_bytes(std::string_view key_hex);

// Base64 content of a download into LRC text. Decoded bytes that are valid UTF-8 and do not begin
// with "krc1" come back unchanged; otherwise the bytes after the magic are XORed with `key`
// (16 bytes), inflated (at most kMaxKrcInflatedBytes) and converted with krc_to_lrc.
std::expected<std::string, std::string> decode_krc(std::string_view content, std::string_view key);

// Keeps the title, artist, album and offset lines, turns each timed line into "[MM:SS.CC]words";
// returns the input unchanged when no line qualifies.
std::string krc_to_lrc(std::string_view krc);

}  // namespace melvo::kugou
