#pragma once
// The play recording: every successful start hands its track to record_play_task on the task
// pool, which fills in a missing cover from the service's audio-info back-end (in the queue and,
// while the track still plays, the desktop's media controls), writes the play into the local
// history and, when the user is signed in, reports it to the service's cloud play history.
// Nothing of it reaches the user or the log: every failure is dropped.
//
// Threads: a worker of the task pool, beside everything else. The queue lock is held only for the
// cover fill, the database lock only for the one statement; requests run with no lock held.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "player/track.h"

namespace melvo::player {

class PlayerCoordinator;

// Blocks its worker until the three steps are done.
void record_play_task(const Track& track, PlayerCoordinator& player);

// Makes record_play_task the coordinator's play recording. It holds the coordinator weakly, so
// a recording that outlives it does nothing.
void install_play_recording(const std::shared_ptr<PlayerCoordinator>& player);

// The pieces, for tests.

// The picture of an audio-info reply: data[0] (or data[0][0]), then its trans_param.union_cover
// when trans_param holds that key, else album_img, else sizable_cover; with "{size}" as "100" and
// plain HTTP made secure. Nothing when that is not a non-empty text.
std::optional<std::string> cover_from_audio_info(const nlohmann::json& reply);

}  // namespace melvo::player
