/*
 * Keeps the play order as indexes into one track list, so each edit that shifts tracks must also
 * shift the current index. In shuffle a second sequence holds a permutation of those indexes, with
 * a position that walks it. Edits that make the permutation stale redraw it after the current
 * index is settled, because the redraw puts that index first. Moves compare the two sizes before
 * using the permutation and redraw it when they differ.
 */
#include "player/play_queue.h"

#include <algorithm>
#include <utility>

namespace melvo::player {

namespace {

constexpr std::uint64_t kSeedBefore1970 = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kLcgMultiplier = 6364136223846793005ULL;
constexpr std::uint64_t kLcgIncrement = 1442695040888963407ULL;

using Ticks100ns = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

}  // namespace

std::uint64_t shuffle_seed(std::chrono::system_clock::time_point now) {
  auto since_epoch = now.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return kSeedBefore1970;
  // The cast drops anything finer than 100 ns, so one second gives 10,000,000 ticks and a seed of
  // 1,000,000,000.
  auto ticks = std::chrono::duration_cast<Ticks100ns>(since_epoch).count();
  return static_cast<std::uint64_t>(ticks) * 100U;  // wraps modulo 2^64
}

// The same n and seed give the same order. With n = 3 and seed 0 the first draw is 1 modulo 3,
// turning 0,1,2 into 0,2,1; the second is 0 modulo 2, giving 2,0,1.
std::vector<std::size_t> shuffled_indexes(std::size_t n, std::uint64_t seed) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::uint64_t state = seed;
  // The test reads i before the decrement, so the body sees n-1 down to 1 and runs not at all for
  // n of 0 or 1.
  for (std::size_t i = n; i-- > 1;) {
    state = state * kLcgMultiplier + kLcgIncrement;
    auto j = static_cast<std::size_t>(state % (static_cast<std::uint64_t>(i) + 1));
    std::swap(order[i], order[j]);
  }
  return order;
}

PlayQueue::PlayQueue(SystemTimeSource clock) : clock_(std::move(clock)) {}

// Stores the index without a range check. When the shuffle order lacks the index, the position
// stays where it was.
void PlayQueue::set_current(std::optional<std::size_t> index) {
  current_ = index;
  if (mode_ != PlayMode::shuffle || !index) return;
  auto it = std::find(shuffle_order_.begin(), shuffle_order_.end(), *index);
  if (it != shuffle_order_.end())
    shuffle_pos_ = static_cast<std::size_t>(it - shuffle_order_.begin());
}

std::optional<Track> PlayQueue::current_track() const {
  if (!current_ || *current_ >= tracks_.size()) return std::nullopt;
  return tracks_[*current_];
}

std::optional<Track> PlayQueue::advance(bool wrap) {
  if (mode_ != PlayMode::shuffle) {
    std::size_t next = 0;
    // With no current track the move goes to index 0, even in an empty list, where current_track()
    // then yields nothing.
    if (current_) {
      std::size_t k = *current_ + 1;
      if (k < tracks_.size())
        next = k;
      else if (wrap)
        next = 0;
      else
        return std::nullopt;
    }
    current_ = next;
    return current_track();
  }
  // insert_at and set_mode leave the order alone, so a size mismatch is caught here. The redraw
  // puts the current track at position 0 and the step below moves on to position 1.
  if (shuffle_order_.size() != tracks_.size()) rebuild_shuffle_order();
  if (shuffle_order_.empty()) return std::nullopt;
  shuffle_pos_ = (shuffle_pos_ + 1) % shuffle_order_.size();
  current_ = shuffle_order_[shuffle_pos_];
  return current_track();
}

std::optional<Track> PlayQueue::step_back() {
  if (tracks_.empty()) return std::nullopt;
  if (mode_ == PlayMode::shuffle) {
    if (shuffle_order_.size() != tracks_.size()) rebuild_shuffle_order();
    shuffle_pos_ = shuffle_pos_ > 0 ? shuffle_pos_ - 1 : shuffle_order_.size() - 1;
    current_ = shuffle_order_[shuffle_pos_];
    return current_track();
  }
  // Outside shuffle an unset index becomes 0, and 0 wraps to the last track: with four tracks, 0
  // goes to 3.
  if (!current_)
    current_ = 0;
  else if (*current_ == 0)
    current_ = tracks_.size() - 1;
  else
    current_ = *current_ - 1;
  return current_track();
}

void PlayQueue::rebuild_shuffle_order() {
  if (tracks_.empty()) {
    shuffle_order_.clear();
    shuffle_pos_ = 0;
    return;
  }
  auto order = shuffled_indexes(tracks_.size(), shuffle_seed(clock_()));
  if (current_) {
    // Swapping two entries keeps the order a permutation, and the current track at the front
    // agrees with position 0.
    auto it = std::find(order.begin(), order.end(), *current_);
    if (it != order.end()) std::iter_swap(order.begin(), it);
  }
  shuffle_order_ = std::move(order);
  shuffle_pos_ = 0;
}

void PlayQueue::replace(std::vector<Track> tracks, std::optional<std::size_t> start) {
  tracks_ = std::move(tracks);
  if (start && *start < tracks_.size())
    current_ = *start;
  else if (!tracks_.empty())
    current_ = 0;
  else
    current_ = std::nullopt;
  if (mode_ == PlayMode::shuffle) rebuild_shuffle_order();
}

void PlayQueue::fill_missing_cover(std::string_view hash, const std::string& url) {
  for (auto& t : tracks_)
    if (same_hash(t.hash, hash) && (!t.cover_url || t.cover_url->empty())) t.cover_url = url;
}

void PlayQueue::insert_at(std::size_t pos, Track track) {
  pos = std::min(pos, tracks_.size());
  tracks_.insert(tracks_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(track));
}

bool PlayQueue::insert_next(Track track) {
  auto found = std::find_if(tracks_.begin(), tracks_.end(),
                            [&](const Track& t) { return same_hash(t.hash, track.hash); });
  if (found != tracks_.end()) {
    auto i = static_cast<std::size_t>(found - tracks_.begin());
    if (current_ && *current_ == i) return false;
    tracks_.erase(found);
    // Removing an earlier copy shifts the current track down. With the copy at 1 and the current
    // at 3, the current becomes 2 and the new track goes in at 3.
    if (current_ && i < *current_) current_ = *current_ - 1;
  }
  if (current_) {
    auto at = std::min(*current_ + 1, tracks_.size());
    tracks_.insert(tracks_.begin() + static_cast<std::ptrdiff_t>(at), std::move(track));
  } else {
    tracks_.push_back(std::move(track));
    current_ = 0;
  }
  if (mode_ == PlayMode::shuffle) rebuild_shuffle_order();
  return true;
}

bool PlayQueue::remove_at(std::size_t index) {
  if (index >= tracks_.size()) return false;
  tracks_.erase(tracks_.begin() + static_cast<std::ptrdiff_t>(index));
  if (current_) {
    // The index stays put when the current track goes, so it now names the track that followed.
    // Removing the last of several wraps to 0.
    if (*current_ == index) {
      if (tracks_.empty())
        current_ = std::nullopt;
      else if (index >= tracks_.size())
        current_ = 0;
    } else if (*current_ > index) {
      current_ = *current_ - 1;
    }
  }
  if (mode_ == PlayMode::shuffle) rebuild_shuffle_order();
  return true;
}

// `to` is the final index, as the insert follows the erase. Moving 1 to 3 in A,B,C,D gives
// A,C,D,B, so a current index of 2 (C) drops to 1; moving 3 to 1 raises a current 1 (B) to 2.
bool PlayQueue::move_item(std::size_t from, std::size_t to) {
  if (from == to || from >= tracks_.size() || to >= tracks_.size()) return false;
  Track moved = std::move(tracks_[from]);
  tracks_.erase(tracks_.begin() + static_cast<std::ptrdiff_t>(from));
  tracks_.insert(tracks_.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
  if (current_) {
    auto c = *current_;
    if (c == from)
      current_ = to;
    else if (from < c && c <= to)
      current_ = c - 1;
    else if (to <= c && c < from)
      current_ = c + 1;
  }
  if (mode_ == PlayMode::shuffle) rebuild_shuffle_order();
  return true;
}

void PlayQueue::clear() {
  tracks_.clear();
  current_ = std::nullopt;
  shuffle_order_.clear();
  shuffle_pos_ = 0;
}

}  // namespace melvo::player
