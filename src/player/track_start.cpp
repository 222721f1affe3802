// play_track: the one path by which a track starts.
#include <algorithm>
#include <chrono>
#include <map>

#include "audio/engine.h"
#include "audio/media_events.h"
#include "kugou/client.h"
#include "kugou/endpoints/track_url.h"
#include "kugou/reply.h"
#include "log/log.h"
#include "player/coordinator.h"
#include "runtime/pool.h"
#include "util/text.h"

namespace melvo::player {

using nlohmann::json;
using namespace std::chrono_literals;

// Maps a quality name to the hash of the file in that quality. A quality without an entry is not
// ruled out: run_start then asks for it with the track's own hash.
struct PlayerCoordinator::Privileges {
  std::map<std::string, std::string> hash_by_quality;
};

namespace {

struct QualityLevel {
  const char* quality;
  std::int64_t level;
};
// Only qualities with a row here can get a mapped hash, whatever else the reply offers.
constexpr QualityLevel kLevels[] = {{"128", 2}, {"320", 4}, {"flac", 5}};

// Accepts JSON integers only; 4.0 or "4" does not match level 4.
bool is_integer(const json& j, std::int64_t value) {
  if (j.is_number_integer()) return j.get<std::int64_t>() == value;
  return false;
}

const json* find_member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A level match anywhere in the list beats a match by name, hence two full passes. For the 320
// row, an entry with level 4 wins over an earlier one that merely says "320". The result points
// into `goods`.
const json* pick_good(const json& goods, const QualityLevel& row) {
  for (const auto& g : goods) {
    const json* level = find_member(g, "level");
    if (level && is_integer(*level, row.level)) return &g;
  }
  for (const auto& g : goods) {
    if (!g.is_object()) continue;
    const json* quality = find_member(g, "quality");
    if (!quality || !quality->is_string() || quality->get<std::string>() != row.quality) continue;
    const json* level = find_member(g, "level");
    // The name alone is weaker evidence, so entries with level 1 or an ogg extension are passed
    // over; an entry lacking those details still qualifies.
    if (level && is_integer(*level, 1)) continue;
    const json* info = find_member(g, "info");
    const json* ext = info ? find_member(*info, "extname") : nullptr;
    if (ext && ext->is_string() && util::to_lower_ascii(ext->get<std::string>()) == "ogg") continue;
    return &g;
  }
  return nullptr;
}

}  // namespace

// A blank hash, a failed request or an unexpected reply gives an empty or partial map rather than
// an error, so playback can still be tried.
PlayerCoordinator::Privileges PlayerCoordinator::query_privileges(
    const Track& track, const runtime::CancellationToken& token) {
  Privileges out;
  std::string hash(util::trim_unicode_whitespace(track.hash));
  if (hash.empty()) return out;
  kugou::KugouRequest request;
  request.method = kugou::HttpMethod::post;
  request.base = kugou::HostRole::gateway;
  request.path = "/v2/get_res_privilege/lite";
  request.extra_headers.emplace_back("x-router",
                                     client_->config().backend(kugou::Backend::media_store));
  request.cancel = token;
  request.body = json{
      {"appid", "3116"},
      {"area_code", 1},
      {"behavior", "play"},
      {"clientver", "11440"},
      {"need_hash_offset", 1},
      {"qualities", {"128", "320", "flac", "high"}},
      {"relate", 1},
      {"resource", json::array({json{{"album_id", kugou::album_number(track.album_id)},
                                     {"hash", hash},
                                     {"page_id", 0},
                                     {"type", "audio"}}})},
      {"support_verify", 1},
  };
  auto reply = kugou::request_json(std::move(request), *client_);
  if (!reply || !reply->is_object()) return out;
  const json* data = find_member(*reply, "data");
  if (!data || !data->is_array() || data->empty()) return out;
  const json* goods = find_member((*data)[0], "relate_goods");
  if (!goods || !goods->is_array()) return out;
  for (const auto& row : kLevels) {
    const json* good = pick_good(*goods, row);
    if (!good) continue;
    const json* h = find_member(*good, "hash");
    if (!h || !h->is_string()) continue;
    auto trimmed = util::trim_unicode_whitespace(h->get_ref<const std::string&>());
    if (!trimmed.empty()) out.hash_by_quality[row.quality] = std::string(trimmed);
  }
  return out;
}

std::expected<void, std::string> PlayerCoordinator::play_track(Track track, std::uint64_t start_ms,
                                                               bool autoplay, Play play) {
  // The pick ignores the queue and always yields the track, so the empty outcome of start_picked
  // does not arise here.
  auto started = start_picked([&track](PlayQueue&) { return std::optional<Track>(track); },
                              start_ms, autoplay, play);
  return started ? *started : std::expected<void, std::string>{};
}

// An empty result means the pick chose nothing, and the start already running is left alone. A
// superseded start reports success, so an error means that playback itself failed. Picking the
// track and taking over the token happen under one lock, so two starts cannot interleave between
// them.
std::optional<std::expected<void, std::string>> PlayerCoordinator::start_picked(
    const Pick& pick, std::uint64_t start_ms, bool autoplay, Play play, Arrival arrival) {
  runtime::CancellationToken token;
  std::optional<Track> track;
  std::uint64_t intent_seen;
  {
    std::lock_guard lock(load_token_mutex_);
    // The program is quitting, or a later choice of the page has started already: this one is
    // superseded before it began.
    if (closing_flag_.load()) return std::expected<void, std::string>{};
    // An arrival of 0 opts out of the ordering. With 7 as the newest, 6 is dropped before its pick
    // can move the queue, while 7 or 8 goes on.
    if (arrival != 0 && arrival < newest_arrival_) return std::expected<void, std::string>{};
    track = with_queue(pick);
    if (!track) return std::nullopt;
    release_snapshot();  // playback has begun: this run's queue is the one to keep
    newest_arrival_ = std::max(newest_arrival_, arrival);
    ++starts_running_;
    // Cancels the previous start before storing this one's token, through which the next start can
    // cancel this one in turn.
    if (load_token_) load_token_->cancel();
    load_token_ = token;
    // Lets run_start notice a play or pause asked for after this point.
    intent_seen = intent_serial_.load();
  }
  // Lowers the count on every way out of run_start, an exception included.
  struct Running {
    std::atomic<int>& count;
    ~Running() { --count; }
  } running{starts_running_};
  // Runs with the lock released; otherwise a later start could not get in to cancel this one.
  return run_start(std::move(*track), token, start_ms, autoplay, play, intent_seen);
}

std::optional<Track> PlayerCoordinator::pick_after_failure(
    const runtime::CancellationToken& token) {
  std::lock_guard lock(load_token_mutex_);
  // Tested under the lock that start_picked holds while cancelling, so a superseded start cannot
  // move the queue after the newer one has picked.
  if (token.is_cancelled()) return std::nullopt;
  return with_queue([](PlayQueue& q) -> std::optional<Track> {
    if (q.size() <= 1) return std::nullopt;
    // Every mode but sequence wraps here. Single moves on too, since repeating the track that just
    // failed would not help.
    return q.advance(q.mode() != PlayMode::sequence);
  });
}

// Each pass of the outer loop handles one track: it either starts it, or replaces it with the next
// and goes round again. The token is tested again after each slow step, because a newer start may
// have taken the player meanwhile.
std::expected<void, std::string> PlayerCoordinator::run_start(
    Track track, const runtime::CancellationToken& token, std::uint64_t start_ms, bool autoplay,
    Play play, std::uint64_t intent_seen) {
  auto& clock = engine_->clock();
  for (;;) {
    // Superseded: the start that cancelled this one owns the player, its output level included.
    if (token.is_cancelled()) return {};
    const std::string preferred = quality();
    const auto ladder = quality_ladder(preferred);
    log::info("按需实时换链曲目: " + track.name + " - " + track.singer + " (" + track.hash +
              ", 首选音质: " + preferred + ")");
    Privileges privileges = query_privileges(track, token);

    if (token.is_cancelled()) return {};
    // A pause (or play) the listener asked for after this start began is what they want now.
    if (intent_serial_.load() != intent_seen) autoplay = intent_playing_.load();
    // Read once so that the fade-out, the silencing and the fade-in agree even if the setting
    // changes during the load.
    const bool fade = fade_enabled.load();
    if (autoplay && fade && source_loaded.load()) engine_->fade_out(160, token);
    if (token.is_cancelled()) return {};
    // Silent while the new stream opens whenever a fade-in follows, it opens paused, or it is to
    // start further in: nothing may be heard before the fade's first step or from the wrong
    // place.
    if (!autoplay || fade || start_ms > 0) (void)engine_->set_output_volume(0.0);

    // Doubles as the success flag: once it holds a value, even an empty list, both loops end.
    std::optional<std::deque<std::string>> untried_after_load;
    for (std::size_t k = 0; k < ladder.size() && !untried_after_load; ++k) {
      const std::string& q = ladder[k];
      if (token.is_cancelled()) return {};
      if (k > 0)
        log::warn("曲目《" + track.name + "》前一音质重试未果，自动切换至品质 " + q + " 继续尝试");
      auto mapped = privileges.hash_by_quality.find(q);
      const std::string file_hash =
          mapped != privileges.hash_by_quality.end() ? mapped->second : track.hash;
      // Up to three tries per quality with 200 ms before the second and third, so a ladder of
      // three allows nine address lookups before the track counts as unplayable.
      for (int attempt = 0; attempt < 3 && !untried_after_load; ++attempt) {
        if (token.is_cancelled()) return {};
        if (attempt > 0) {
          log::warn("曲目《" + track.name + "》品质 " + q + " 播放失败，正在进行第 " +
                    std::to_string(attempt) + "/2 次重试...");
          if (attempt == 2) client_->set_verify_auth("");
          if (!runtime::sleep_for(clock, 200ms, token)) return {};
        }
        auto urls = kugou::resolve_track_url(*client_, track.album_audio_id, file_hash, q,
                                             track.album_id, token);
        // Taken before the result is tested, so a notice reaches the listener even when the lookup
        // failed.
        if (auto notice = client_->take_notice()) emit_player_toast(*notice);
        if (!urls) continue;
        std::deque<std::string> untried(urls->begin(), urls->end());
        while (!untried.empty()) {
          std::string url = std::move(untried.front());
          // Removed before the load, so what remains are the addresses not yet tried. If the
          // second of three opens, only the third is kept for now_playing_.
          untried.pop_front();
          if (engine_->load(url, &token, autoplay)) {
            untried_after_load = std::move(untried);
            break;
          }
          // A load can fail because it was cancelled; trying the remaining addresses would then
          // disturb the newer start.
          if (token.is_cancelled()) return {};
        }
      }
    }

    if (untried_after_load) {
      // A newer start took over while this stream opened: it owns the player now.
      if (token.is_cancelled()) return {};
      // Done while the output may still be silent and before the position is published, so neither
      // shows the beginning of the track.
      if (start_ms > 0) (void)engine_->seek(start_ms);
      // From here the snapshot reads the stream's own position: the sound has begun.
      source_loaded.store(true);
      consecutive_failures.store(0);
      pending_start_ms.store(0);
      position_ms.store(start_ms);
      {
        std::lock_guard lock(now_playing_mutex_);
        // The same play going on keeps what it has used up: its one re-authorised restart.
        bool resign_tried = play != Play::fresh && now_playing_.current &&
                            same_hash(now_playing_.current->hash, track.hash) &&
                            now_playing_.resign_tried;
        now_playing_ = NowPlaying{track, std::move(*untried_after_load), resign_tried};
      }
      // The desktop fetches the cover it is shown: never from this machine or a private network.
      std::optional<std::string> cover = track.cover_url;
      // Only the copy for the desktop is dropped; the track keeps its own cover URL.
      if (cover && !kugou::media_url_allowed(*cover, client_->config())) cover.reset();
      std::optional<std::chrono::seconds> length;
      // A duration of 0 is passed on as no length rather than as a track of zero seconds.
      if (track.duration > 0) length = std::chrono::seconds(track.duration);
      (void)audio::update_smtc_display(engine_->controls(), track.name, track.singer, cover,
                                       length);
      if (autoplay && fade)
        engine_->fade_in(190, token);
      else
        engine_->release_output();
      if (token.is_cancelled()) return {};
      RecordPlay record;
      std::function<void()> settled;
      {
        // The callbacks are copied under the lock and run later on the pool, so the lock is not
        // held during their work.
        std::lock_guard lock(app_handle_mutex_);
        record = record_play_;
        settled = start_settled_;
      }
      if ((record || settled) && play == Play::fresh) {
        // Raised before the spawn, so the count covers a task that is queued but not yet running.
        // The task captures the counter's pointer and not `this`.
        ++*recordings_running_;
        runtime::task_pool().spawn([running = recordings_running_, record, settled, track] {
          if (record) record(track);
          if (settled) settled();
          --*running;
        });
      }
      save_snapshot();
      return {};
    }

    // Not playable in any quality.
    engine_->release_output();
    // fetch_add returns the old value, so n counts this failure. Failures 1 to 4 may skip onward
    // and the fifth stops; a successful load sets the count back to 0.
    const std::uint32_t n = consecutive_failures.fetch_add(1) + 1;
    // A recovered play reports its failure without moving to another track, though the failure
    // still counts.
    if (play == Play::recovered) return std::unexpected("《" + track.name + "》各音质重试均不可播");
    if (n <= 4) {
      auto next = pick_after_failure(token);
      if (token.is_cancelled()) return {};
      // Nothing to move to, or the same song again: going on would only repeat the failure, so
      // playback pauses.
      if (!next || next->hash == track.hash) {
        (void)engine_->pause();
        return std::unexpected(std::string(kSkipImpossible));
      }
      emit_player_toast("《" + track.name + "》各音质重试均不可播，已自动跳过 (" +
                        std::to_string(n) + "/5)");
      track = std::move(*next);
      start_ms = 0;
      // intent_seen still dates from the original start, so a pause asked for since then overrides
      // this on the next pass.
      autoplay = true;
      play = Play::fresh;
      continue;
    }
    // The count is not reset here, so while it stands another failing start stops at once instead
    // of skipping four more tracks.
    log::error(kBreakerTripped);
    emit_player_toast(kBreakerTripped);
    (void)engine_->pause();
    return std::unexpected(std::string(kBreakerTripped));
  }
}

}  // namespace melvo::player
