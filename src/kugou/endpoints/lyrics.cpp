/*
 * Gets the lyrics of one track by searching for candidates and downloading them until one yields
 * usable text. get_lyric drives the work: it searches by hash, falls back to the keyword, and
 * passes each candidate's keys to download_lyric. Plain replies need only Base64 decoding there,
 * while the rest go through decode_krc, which unmasks and inflates the bytes and has krc_to_lrc
 * rewrite the lines. A failed search or download is reduced to an empty result so that the next
 * attempt can follow, and get_lyric alone turns the lack of any result into an error text.
 */
#include "kugou/endpoints/lyrics.h"

#include <zlib.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <optional>

#include "kugou/client.h"
#include "kugou/reply.h"
#include "kugou/request.h"
#include "util/json_args.h"
#include "util/text.h"

namespace melvo::kugou {

namespace {

using nlohmann::json;

constexpr std::string_view kNoCandidate = "未找到匹配的歌词候选";
constexpr std::string_view kNoContent = "歌词内容为空";
constexpr std::string_view kInflateFailed = "Zlib 解压 KRC 失败: ";

// Shared by the search and the downloads, which differ only in path and parameters.
KugouRequest lyrics_get(std::string path, Params params) {
  KugouRequest request;
  request.method = HttpMethod::get;
  request.base = HostRole::lyrics;
  request.path = std::move(path);
  request.params = std::move(params);
  // The lyrics host takes only its own parameters, still signed.
  request.no_default_params = true;
  request.cacheable = true;
  return request;
}

// The candidate's `id` (a text as it is, anything else as its JSON text) and `accesskey`.
std::pair<std::string, std::string> candidate_keys(const json& candidate) {
  // The search does not check the elements of its array, so a candidate that is not an object is
  // caught here. It gives two empty strings, which get_lyric skips.
  if (!candidate.is_object()) return {};
  std::string id, access_key;
  if (auto it = candidate.find("id"); it != candidate.end())
    id = it->is_string() ? it->get<std::string>() : util::dump_json(*it);
  if (auto it = candidate.find("accesskey"); it != candidate.end() && it->is_string())
    access_key = it->get<std::string>();
  return {std::move(id), std::move(access_key)};
}

// `contenttype` as a signed 64-bit integer other than 0; fractions, other types and numbers
// beyond the range count as 0.
bool plain_content_type(const json& reply) {
  auto it = reply.find("contenttype");
  if (it == reply.end()) return false;
  // Unsigned numbers are tested first because nlohmann's is_number_integer is true for them as
  // well. Read as signed, a value above INT64_MAX would turn into a negative number and pass as
  // nonzero.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v != 0 && v <= static_cast<std::uint64_t>(INT64_MAX);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  return false;
}

// One download of one candidate in one format; nothing when it yields no usable text. The
// reasons are dropped on purpose: the next format or candidate is simply tried.
std::optional<std::string> download_lyric(KugouClient& client, const std::string& id,
                                          const std::string& access_key, std::string_view fmt) {
  auto reply = request_json(lyrics_get("/download", {{"ver", "1"},
                                                     {"client", "android"},
                                                     {"id", id},
                                                     {"accesskey", access_key},
                                                     {"fmt", std::string(fmt)},
                                                     {"charset", "utf8"}}),
                            client);
  if (!reply || !reply->is_object()) return std::nullopt;
  // A request for "lrc" is read as plain whatever the reply says. For "krc" the reply decides: a
  // nonzero contenttype means bare Base64 text, without the KRC steps.
  bool plain = plain_content_type(*reply) || fmt == "lrc";
  auto content = reply->find("content");
  if (content == reply->end() || !content->is_string()) return std::nullopt;
  // This refers to the string inside reply, so reply must stay alive and unchanged while raw or
  // text is in use.
  const auto& raw = content->get_ref<const std::string&>();
  std::string_view text = util::trim_unicode_whitespace(raw);
  if (text.empty()) return std::nullopt;

  std::string lyric;
  if (plain) {
    auto bytes = util::base64_decode(text);
    if (!bytes) return std::nullopt;
    // Bytes that are not valid UTF-8 do not fail a plain lyric, whereas decode_krc refuses
    // inflated text that is not valid.
    lyric = util::lossy_utf8(*bytes);
  } else {
    // A malformed key arrives as an empty string, which decode_krc refuses only when it really
    // needs the key.
    auto decoded = decode_krc(text, krc_key_bytes(client.config().krc_key_hex));
    if (!decoded) return std::nullopt;
    lyric = std::move(*decoded);
  }
  // Both formats mark their lines with brackets. A text without one counts as a failed try,
  // including one that krc_to_lrc returned unchanged, so the next format or candidate gets its
  // turn.
  if (lyric.find('[') == std::string::npos) return std::nullopt;
  return lyric;
}

// Inflates one complete zlib stream. It succeeds only when zlib reports the stream's end, so a
// truncated input is an error and not a shortened text; bytes after that end are ignored.
std::expected<std::string, std::string> inflate_zlib(std::string_view input, std::size_t limit) {
  // avail_in is an unsigned int, so a larger size would be cut by the cast below.
  if (input.size() > UINT_MAX) return std::unexpected("input too large");
  // Zeroed because inflateInit reads the allocator fields and the input pointer; null allocators
  // select zlib's own.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected("cannot set up the inflater");
  // The cast only suits zlib's non-const pointer type; inflate does not write to its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  std::string out;
  std::array<char, 64 * 1024> buffer;
  std::string error;
  // The input is handed over once, and each round offers the whole buffer again for output. A text
  // of 150 KiB takes three rounds: 64, 64 and 22 KiB.
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = buffer.size() - zs.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR here means the input ran out before the stream's end.
      error =
          rc == Z_BUF_ERROR ? "unexpected end of the zlib stream" : (zs.msg ? zs.msg : zError(rc));
      break;
    }
    // Tested before the append, so out never exceeds limit and the subtraction cannot wrap. With a
    // limit of 8 MiB, exactly 8388608 bytes pass and one more fails.
    if (produced > limit - out.size()) {
      error = "超出大小上限";
      break;
    }
    out.append(buffer.data(), produced);
    if (rc == Z_STREAM_END) break;
  }
  // The loop is left by break and not by return so that the inflater's memory is released after
  // errors too.
  inflateEnd(&zs);
  if (!error.empty()) return std::unexpected(std::move(error));
  return out;
}

// Pads to two digits but never cuts: 7 gives "07" and 125 gives "125", so minutes beyond 99 stay
// whole. The buffer holds the 20 digits of the largest 64-bit value and the terminator.
std::string two_digits(std::uint64_t v) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(v));
  return std::string(buf, static_cast<std::size_t>(n));
}

// An optional "+" and one or more ASCII digits that fit 64 bits.
std::optional<std::uint64_t> parse_start_ms(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  // Digits alone do not ensure a fit: 18446744073709551616 is one too large for 64 bits, and
  // from_chars reports it through ec.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// "[start,length]<tag>word<tag>word" as "[MM:SS.CC]words"; nothing when the line is not timed or
// has no words.
std::optional<std::string> convert_timed_line(std::string_view line) {
  std::size_t close = line.find(']');
  // A bracket at index 1 means "[]", which has nothing inside to read.
  if (line.empty() || line.front() != '[' || close == std::string_view::npos || close < 2)
    return std::nullopt;
  std::string_view inner = line.substr(1, close - 1);
  // Only the number before the first comma is used; what follows it, the length, is neither
  // checked nor kept.
  std::size_t comma = inner.find(',');
  if (comma == std::string_view::npos || comma == 0) return std::nullopt;
  auto ms = parse_start_ms(inner.substr(0, comma));
  if (!ms) return std::nullopt;

  std::string words;
  std::string_view rest = line.substr(close + 1);
  // Copies what lies outside the tags: "<0,200,0>Hel<200,300,0>lo" gives "Hello". A stray ">" is
  // left out as well.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '<') {
      std::size_t end = rest.find('>', i + 1);
      if (end == std::string_view::npos) break;  // an unclosed tag drops the rest of the line
      i = end;
    } else if (c != '>') {
      words += c;
    }
  }
  std::string_view trimmed = util::trim_unicode_whitespace(words);
  if (trimmed.empty()) return std::nullopt;
  // For 83456 ms the parts are 83456 / 60000 = 1, 83 % 60 = 23 and 456 / 10 = 45, giving
  // "[01:23.45]". Hundredths are cut, not rounded, so they never carry over into the seconds.
  return "[" + two_digits(*ms / 60000) + ":" + two_digits(*ms / 1000 % 60) + "." +
         two_digits(*ms % 1000 / 10) + "]" + std::string(trimmed);
}

// Lines matched here are kept as they are. Other tags, such as "[by:x]", go on to
// convert_timed_line, which drops them for want of a start time.
bool is_metadata_line(std::string_view line) {
  if (line.size() >= 4 &&
      (line.starts_with("[ti:") || line.starts_with("[ar:") || line.starts_with("[al:")))
    return true;
  return line.size() >= 8 && line.starts_with("[offset:");
}

}  // namespace

std::string krc_key_bytes(std::string_view key_hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (key_hex.size() != 32) return {};
  std::string key;
  // Each pair of digits makes one byte: "4a" gives 4 * 16 + 10 = 74. One bad digit empties the
  // whole key, so a partly read key is never used.
  for (std::size_t i = 0; i < key_hex.size(); i += 2) {
    int hi = nibble(key_hex[i]), lo = nibble(key_hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    key += static_cast<char>(hi * 16 + lo);
  }
  return key;
}

std::string krc_to_lrc(std::string_view krc) {
  std::string out;
  bool any = false;
  std::size_t start = 0;
  // The piece after the last newline is a line too. When the text ends in a newline, start equals
  // its size, substr gives an empty line, and the loop stops there.
  for (;;) {
    std::size_t nl = krc.find('\n', start);
    std::string_view line =
        krc.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_unicode_whitespace(line);
    std::optional<std::string> kept;
    if (!line.empty()) {
      if (is_metadata_line(line))
        kept = std::string(line);
      else
        kept = convert_timed_line(line);
    }
    // The separator goes before every kept line but the first, so dropped lines leave no blank
    // ones and the result gets no newline at its end.
    if (kept) {
      if (any) out += '\n';
      out += *kept;
      any = true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return any ? out : std::string(krc);
}

std::expected<std::string, std::string> decode_krc(std::string_view content, std::string_view key) {
  auto bytes = util::base64_decode(content);
  if (!bytes) return std::unexpected("歌词 Base64 解码失败: " + bytes.error());
  // The magic takes four bytes, and the substr(4) below would throw on a shorter string.
  if (bytes->size() < 4) return std::unexpected("歌词字节长度过短");
  bool magic = bytes->starts_with("krc1");
  // Text that was never compressed leaves here, before the key is looked at. Bytes that are
  // neither valid UTF-8 nor marked "krc1" are still tried as KRC, with their first four bytes
  // dropped.
  if (!magic && util::is_valid_utf8(*bytes)) return std::move(*bytes);

  if (key.size() != 16)
    return std::unexpected(std::string(kInflateFailed) + "KRC key is not 16 bytes");
  std::string stream = bytes->substr(4);
  // The key repeats every 16 bytes, counted after the magic: byte 20 of the download is stream[16]
  // and meets key[0]. This must come before inflating, since the zlib header is masked too.
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] ^= key[i % 16];
  auto text = inflate_zlib(stream, kMaxKrcInflatedBytes);
  if (!text) return std::unexpected(std::string(kInflateFailed) + text.error());
  if (!util::is_valid_utf8(*text))
    return std::unexpected(std::string(kInflateFailed) + "the inflated text is not valid UTF-8");
  return krc_to_lrc(*text);
}

std::vector<json> search_lyric_candidates(KugouClient& client, std::string_view hash,
                                          std::string_view keyword, std::string_view man,
                                          std::uint64_t duration_ms, std::int64_t album_audio_id) {
  const ServiceConfig& config = client.config();
  auto reply =
      request_json(lyrics_get("/v1/search", {{"album_audio_id", std::to_string(album_audio_id)},
                                             {"appid", config.appid},
                                             {"clientver", config.clientver},
                                             {"duration", std::to_string(duration_ms)},
                                             {"hash", std::string(hash)},
                                             {"keyword", std::string(keyword)},
                                             {"lrctxt", "1"},
                                             {"man", std::string(man)}}),
                   client);
  if (!reply || !reply->is_object()) return {};
  auto list = reply->find("candidates");
  // "info" is read only when "candidates" is absent; a "candidates" that is empty or not an array
  // gives no result.
  if (list == reply->end()) list = reply->find("info");
  if (list == reply->end() || !list->is_array()) return {};
  return std::vector<json>(list->begin(), list->end());
}

std::expected<std::string, std::string> get_lyric(KugouClient& client, std::string_view hash,
                                                  std::uint64_t duration_ms,
                                                  std::string_view keyword,
                                                  std::int64_t album_audio_id) {
  std::string h = util::to_lower_ascii(util::trim_unicode_whitespace(hash));
  std::string_view kw = util::trim_unicode_whitespace(keyword);

  std::vector<json> candidates;
  if (!h.empty())
    candidates = search_lyric_candidates(client, h, "", "no", duration_ms, album_audio_id);
  // A blank hash, a failed search and a search without hits all lead here alike. The keyword
  // search sends 0 for the album audio id, so that id counts only together with the hash.
  if (candidates.empty()) {
    if (kw.empty()) return std::unexpected(std::string(kNoCandidate));
    candidates = search_lyric_candidates(client, "", kw, "yes", duration_ms, 0);
    if (candidates.empty()) return std::unexpected(std::string(kNoCandidate));
  }

  // Skipped candidates count among the three.
  for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
    auto [id, access_key] = candidate_keys(candidates[i]);
    if (id.empty() || access_key.empty()) continue;
    // With two formats for each of three candidates, at most six downloads are made.
    for (std::string_view fmt : {"krc", "lrc"}) {
      if (auto lyric = download_lyric(client, id, access_key, fmt)) return std::move(*lyric);
    }
  }
  // Candidates existed but none gave usable text. When they came from the hash, the keyword is not
  // tried afterwards.
  return std::unexpected(std::string(kNoContent));
}

}  // namespace melvo::kugou
