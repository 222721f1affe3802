#include "kugou/endpoints/track_url.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "kugou/client.h"
#include "kugou/reply.h"
#include "util/text.h"
#include "util/url.h"

namespace melvo::kugou {

namespace {

using nlohmann::json;

std::string_view trim_ws(std::string_view s) {
  return util::trim_unicode_whitespace(s);
}

std::expected<json, std::string> get_json(KugouClient& client, HostRole base, std::string path,
                                          Params params, std::optional<Backend> router,
                                          bool add_key,
                                          const std::optional<runtime::CancellationToken>& cancel) {
  KugouRequest request;
  request.method = HttpMethod::get;
  request.base = base;
  request.path = std::move(path);
  request.params = std::move(params);
  if (router) request.extra_headers.emplace_back("x-router", client.config().backend(*router));
  request.add_key = add_key;
  request.cancel = cancel;
  return request_json(std::move(request), client);
}

const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The usable URLs of a tracker reply; one naming a local address counts as not given.
std::vector<std::string> usable_urls(const json& reply, const ServiceConfig& config) {
  auto urls = parse_track_url_reply(reply);
  std::erase_if(urls, [&](const std::string& url) { return !media_url_allowed(url, config); });
  return urls;
}

}  // namespace

std::int64_t album_number(const std::optional<std::string>& album_id) {
  if (!album_id) return 0;
  std::string_view s = *album_id;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {  // one sign at most
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return 0;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return static_cast<std::int64_t>(magnitude);
}

bool check_stream_url(std::string_view url) {
  // Only the web schemes; a bare "http" prefix of some other scheme is not enough.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  auto path = util::to_lower_ascii(url.substr(0, url.find('?')));
  if (path.size() < 4) return true;
  return !path.ends_with(".ogg") && !path.ends_with(".mp4");
}

bool media_url_allowed(std::string_view url, const ServiceConfig& config) {
  return config.local_media_allowed || !util::names_local_host(url);
}

std::vector<std::string> parse_track_url_reply(const json& reply) {
  const json* data = member(reply, "data");
  const json& node = data ? *data : reply;
  if (const json* ext = member(node, "extName"); ext && ext->is_string()) {
    if (util::to_lower_ascii(ext->get<std::string>()) == "ogg") return {};
  }
  if (!node.is_object()) return {};
  std::vector<std::string> urls;
  if (const json* url = member(node, "url")) {
    if (url->is_array()) {
      for (const auto& u : *url)
        if (u.is_string() && check_stream_url(u.get<std::string>()))
          urls.push_back(u.get<std::string>());
    } else if (url->is_string() && check_stream_url(url->get<std::string>())) {
      urls.push_back(url->get<std::string>());
    }
  }
  const json* backups = member(node, "backupUrl");
  if (!backups) backups = member(node, "backup_url");
  if (backups && backups->is_array()) {
    for (const auto& u : *backups) {
      if (!u.is_string()) continue;
      auto text = u.get<std::string>();
      if (!check_stream_url(text)) continue;
      if (std::find(urls.begin(), urls.end(), text) == urls.end()) urls.push_back(std::move(text));
    }
  }
  return urls;
}

std::expected<std::vector<std::string>, std::string> resolve_track_url(
    KugouClient& client, const std::optional<std::int64_t>& album_audio_id, std::string_view hash,
    std::string_view quality, const std::optional<std::string>& album_id,
    const std::optional<runtime::CancellationToken>& cancel) {
  std::string trimmed(trim_ws(hash));
  if (trimmed.empty()) return std::unexpected("歌曲 hash 为空");
  auto cancelled = [&] { return cancel && cancel->is_cancelled(); };
  if (cancelled()) return std::unexpected("切歌换链已被取消");

  std::string verify = client.verify_auth();
  if (verify.empty()) {
    auto reply = get_json(client, HostRole::plain_gateway, "/v1/user_verify", {{"module_id", "51"}},
                          Backend::tracker_cdn_regional, false, cancel);
    if (reply) {
      const json* data = member(*reply, "data");
      const json* auth = data ? member(*data, "auth") : nullptr;
      if (auth && auth->is_string() && !auth->get<std::string>().empty()) {
        verify = auth->get<std::string>();
        client.set_verify_auth(verify);
      }
    }
  }

  std::string album_audio = std::to_string(album_audio_id.value_or(0));
  std::string album = std::to_string(album_number(album_id));

  std::string auth;
  std::int64_t open_time = 0;
  auto authorization = get_json(client, HostRole::plain_gateway, "/v1/authorization",
                                {{"album_audio_id", album_audio},
                                 {"authorization", verify},
                                 {"clientver", "11561"},
                                 {"hash", trimmed},
                                 {"module_id", "51"}},
                                Backend::tracker_cdn_regional, false, cancel);
  if (authorization) {
    if (const json* data = member(*authorization, "data"); data && data->is_object()) {
      if (const json* a = member(*data, "auth"); a && a->is_string()) auth = a->get<std::string>();
      // Only a number that fits a signed 64-bit integer; the reader keeps any non-negative
      // number unsigned, and reading one of 2^63 or more as signed would wrap it negative.
      if (const json* t = member(*data, "open_time")) {
        if (t->is_number_unsigned()) {
          if (t->get<std::uint64_t>() <= INT64_MAX)
            open_time = static_cast<std::int64_t>(t->get<std::uint64_t>());
        } else if (t->is_number_integer()) {
          open_time = t->get<std::int64_t>();
        }
      }
    }
  }

  std::string q(quality);
  auto first = get_json(client, HostRole::gateway, "/tracker/v5/url",
                        {{"album_audio_id", album_audio},
                         {"album_id", album},
                         {"area_code", "1"},
                         {"auth", auth},
                         {"behavior", "play"},
                         {"cdnBackup", "1"},
                         {"clientver", "11561"},
                         {"cmd", "26"},
                         {"hash", trimmed},
                         {"module", ""},
                         {"module_id", "51"},
                         {"mtype", "0"},
                         {"need_m", "0"},
                         {"open_time", std::to_string(open_time)},
                         {"page_id", "967177915"},
                         {"pid", "411"},
                         {"pidversion", "3001"},
                         {"ppage_id", "356753938,823673182,967485191"},
                         {"ptype", "0"},
                         {"quality", q},
                         {"ssa_flag", "is_fromtrack"},
                         {"version", "11430"}},
                        std::nullopt, true, cancel);
  if (first) {
    auto urls = usable_urls(*first, client.config());
    if (!urls.empty()) return urls;
  }
  if (cancelled()) return std::unexpected("切歌换链已被取消");

  auto second = get_json(client, HostRole::gateway, "/v5/url",
                         {{"IsFreePart", "0"},
                          {"album_audio_id", album_audio},
                          {"album_id", album},
                          {"area_code", "1"},
                          {"behavior", "play"},
                          {"cdnBackup", "1"},
                          {"clientver", "11430"},
                          {"cmd", "26"},
                          {"hash", trimmed},
                          {"module", ""},
                          {"page_id", "967177915"},
                          {"pid", "411"},
                          {"pidversion", "3001"},
                          {"ppage_id", "356753938,823673182,967485191"},
                          {"quality", q},
                          {"ssa_flag", "is_fromtrack"},
                          {"version", "11430"}},
                         Backend::tracker_cdn, true, cancel);
  if (second) {
    auto urls = usable_urls(*second, client.config());
    if (!urls.empty()) return urls;
  }
  return std::unexpected("音质 " + q + " 暂无可用音源直链");
}

}  // namespace melvo::kugou
