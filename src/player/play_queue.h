#pragma once
// PlayQueue: the tracks the player works through, the current index, the play mode and, for
// shuffle, a permutation of the indexes. A plain value with no I/O and no waits: it lives inside
// the player coordinator behind a mutex, and every call here is made by the holder of that lock.
//
// The current index may point past the end after edits; every reader treats that as no track.
// Callers get copies of tracks, never references into the list.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/play_mode.h"
#include "player/track.h"

namespace melvo::player {

// Where the shuffle reads the time its seed comes from; tests pass a fixed one.
using SystemTimeSource = std::function<std::chrono::system_clock::time_point()>;

// The shuffle generator's seed for a clock reading: Unix time in nanoseconds at 100 ns
// resolution (modulo 2^64), or a fixed constant for a clock before 1970.
std::uint64_t shuffle_seed(std::chrono::system_clock::time_point now);

// Fisher-Yates over 0..n-1 driven by a 64-bit LCG started at `seed`.
std::vector<std::size_t> shuffled_indexes(std::size_t n, std::uint64_t seed);

class PlayQueue {
 public:
  explicit PlayQueue(SystemTimeSource clock = &std::chrono::system_clock::now);

  std::optional<std::size_t> current() const { return current_; }
  // In shuffle the order goes on from the chosen entry, so `advance` never replays it next.
  void set_current(std::optional<std::size_t> index);
  const std::vector<Track>& tracks() const { return tracks_; }
  std::size_t size() const { return tracks_.size(); }
  bool empty() const { return tracks_.empty(); }
  const std::vector<std::size_t>& shuffle_order() const { return shuffle_order_; }
  std::size_t shuffle_pos() const { return shuffle_pos_; }
  PlayMode mode() const { return mode_; }
  // Only sets the mode; a caller switching to shuffle rebuilds the order itself.
  void set_mode(PlayMode mode) { mode_ = mode; }

  // A copy of the track at the current index; nothing when there is none or it is out of range.
  std::optional<Track> current_track() const;

  // Moves to the next track and returns a copy of it. In order (sequence, loop and single alike)
  // it stops at the end unless `wrap`; shuffle ignores `wrap` and never ends.
  std::optional<Track> advance(bool wrap);
  // Moves to the previous track (wrapping at the start) and returns a copy of it.
  std::optional<Track> step_back();
  // Draws a new shuffle order from the clock, with the current track first.
  void rebuild_shuffle_order();
  // Takes a new list; `start` becomes current when it is in range, else the first track.
  void replace(std::vector<Track> tracks, std::optional<std::size_t> start);

  // The queue commands' edits. Each returns whether the queue changed and, when it did in shuffle
  // mode, rebuilds the shuffle order.
  // Puts `track` right after the current one (moving it when a track of the same hash is queued).
  // Gives every queued copy of the track with `hash` that has no cover the cover `url`.
  void fill_missing_cover(std::string_view hash, const std::string& url);
  // Inserts at `pos` (clamped to the end) and touches nothing else.
  void insert_at(std::size_t pos, Track track);
  bool insert_next(Track track);
  bool remove_at(std::size_t index);
  bool move_item(std::size_t from, std::size_t to);
  // Drops every track and the shuffle order; the mode stays.
  void clear();

 private:
  SystemTimeSource clock_;
  std::optional<std::size_t> current_;
  std::vector<Track> tracks_;
  std::vector<std::size_t> shuffle_order_;
  std::size_t shuffle_pos_ = 0;
  PlayMode mode_ = PlayMode::sequence;
};

}  // namespace melvo::player
