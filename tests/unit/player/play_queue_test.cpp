/*
 * Checks which track a PlayQueue hands out next and how its current index follows edits. The clock
 * given to each queue returns one fixed instant, so a shuffle seeded from it yields a permutation
 * the tests can spell out. Tracks have one-letter hashes, which lets a whole queue be written and
 * compared as a string such as "ABCDE". The tests check the current index as well as the returned
 * track, because a call can return nothing and still move the index.
 */
#include "player/play_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace melvo::player {
namespace {

using namespace std::chrono;

// 2024-01-01T00:00:00Z plus 123456789 ns; the seed keeps 100 ns resolution.
const system_clock::time_point kFixed =
    system_clock::time_point(seconds(1704067200)) +
    duration_cast<system_clock::duration>(nanoseconds(123456789));

Track track(const std::string& hash) {
  return Track{hash, "name " + hash, "singer",    std::nullopt, std::nullopt,
               1,    std::nullopt,   std::nullopt};
}

std::vector<Track> tracks(const std::string& hashes) {
  std::vector<Track> out;
  for (char c : hashes) out.push_back(track(std::string(1, c)));
  return out;
}

std::string hashes(const PlayQueue& q) {
  std::string out;
  for (const auto& t : q.tracks()) out += t.hash;
  return out;
}

// The mode comes first because replace() builds a shuffle order only if the queue is already in
// shuffle mode. The last set_current() makes the queue end on exactly the index asked for, nullopt
// included, whatever start replace() settled on.
PlayQueue queue_of(const std::string& hs, std::optional<std::size_t> current,
                   PlayMode mode = PlayMode::sequence) {
  PlayQueue q([] { return kFixed; });
  q.set_mode(mode);
  q.replace(tracks(hs), current);
  q.set_current(current);
  return q;
}

TEST(Shuffle, FixedClockGivesTheExactPermutation) {
  // Expected orders computed independently from the generator's definition.
  EXPECT_EQ(shuffle_seed(kFixed), 1704067200123456700ULL);
  EXPECT_EQ(shuffled_indexes(5, shuffle_seed(kFixed)), (std::vector<std::size_t>{1, 4, 3, 2, 0}));
  EXPECT_EQ(shuffled_indexes(8, shuffle_seed(kFixed)),
            (std::vector<std::size_t>{2, 1, 4, 7, 6, 5, 0, 3}));
  EXPECT_EQ(shuffle_seed(system_clock::time_point(seconds(-1))), 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(shuffled_indexes(5, 0x9E3779B97F4A7C15ULL), (std::vector<std::size_t>{0, 2, 1, 4, 3}));
  EXPECT_EQ(shuffled_indexes(1, 123), (std::vector<std::size_t>{0}));

  // With index 3 current, the plain order 1, 4, 3, 2, 0 becomes 3, 4, 1, 2, 0: index 3 swaps
  // places with the first entry. A rotation would give 3, 1, 4, 2, 0.
  auto q = queue_of("ABCDE", 3, PlayMode::shuffle);
  q.rebuild_shuffle_order();
  EXPECT_EQ(q.shuffle_order(), (std::vector<std::size_t>{3, 4, 1, 2, 0}));  // current first
  EXPECT_EQ(q.shuffle_pos(), 0u);
  EXPECT_EQ(q.advance(false)->hash, "E");
  EXPECT_EQ(q.current(), 4u);
  // The same clock reading gives the same order again.
  q.set_current(3);
  auto before = q.shuffle_order();
  q.rebuild_shuffle_order();
  EXPECT_EQ(q.shuffle_order(), before);
}

// Replacing the tracks in sequence mode keeps the old four-entry order, and switching back to
// shuffle does not rebuild it. advance() finds that 4 entries do not fit 5 tracks, rebuilds with
// index 3 at position 0, then steps to position 1, which holds index 4.
TEST(Shuffle, AppendedTrackRebuildsBeforeAdvancing) {
  auto q = queue_of("ABCD", 1, PlayMode::shuffle);
  ASSERT_EQ(q.shuffle_order().size(), 4u);
  // A fifth track arrives while the order still has four entries.
  q.set_mode(PlayMode::sequence);
  q.replace(tracks("ABCDE"), 3);
  q.set_mode(PlayMode::shuffle);
  ASSERT_EQ(q.shuffle_order().size(), 4u);
  EXPECT_EQ(q.advance(false)->hash, "E");  // new order 3, 4, 1, 2, 0
  EXPECT_EQ(q.shuffle_order(), (std::vector<std::size_t>{3, 4, 1, 2, 0}));
  EXPECT_EQ(q.shuffle_pos(), 1u);
}

TEST(Shuffle, StaleOrderIsRebuiltWithCurrentFirst) {
  auto q = queue_of("ABCD", std::nullopt, PlayMode::sequence);
  q.set_current(2);
  q.set_mode(PlayMode::shuffle);  // order is empty: stale
  auto next = q.advance(false);
  ASSERT_TRUE(next);
  EXPECT_EQ(q.shuffle_order().size(), 4u);
  EXPECT_EQ(q.shuffle_order().front(), 2u);
  EXPECT_EQ(next->hash, q.tracks()[q.shuffle_order()[1]].hash);
}

TEST(Advance, InOrderModes) {
  auto q = queue_of("ABC", 2);
  EXPECT_FALSE(q.advance(false));
  EXPECT_EQ(q.current(), 2u);
  EXPECT_EQ(q.advance(true)->hash, "A");
  EXPECT_EQ(q.current(), 0u);

  auto none = queue_of("AB", std::nullopt, PlayMode::loop);
  none.set_current(std::nullopt);
  EXPECT_EQ(none.advance(false)->hash, "A");
  EXPECT_EQ(none.current(), 0u);

  // An empty queue returns no track, but the index depends on the mode: single sets it to 0,
  // shuffle leaves it as it was, here 7.
  auto empty = queue_of("", std::nullopt, PlayMode::single);
  EXPECT_FALSE(empty.advance(true));
  EXPECT_EQ(empty.current(), 0u);

  auto empty_shuffle = queue_of("", std::nullopt, PlayMode::shuffle);
  empty_shuffle.set_current(7);
  EXPECT_FALSE(empty_shuffle.advance(true));
  EXPECT_EQ(empty_shuffle.current(), 7u);

  auto one = queue_of("A", 0, PlayMode::shuffle);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(one.advance(false)->hash, "A");
}

// There is no flag to stop at the start. In shuffle mode the position in the order wraps, here
// from 0 to 4, and that entry names the track.
TEST(StepBack, WrapsInEveryMode) {
  auto q = queue_of("ABC", 0);
  EXPECT_EQ(q.step_back()->hash, "C");
  q.set_current(std::nullopt);
  EXPECT_EQ(q.step_back()->hash, "A");
  EXPECT_EQ(q.current(), 0u);

  auto s = queue_of("ABCDE", 3, PlayMode::shuffle);
  ASSERT_EQ(s.shuffle_pos(), 0u);
  auto last = s.shuffle_order().back();
  EXPECT_EQ(s.step_back()->hash, s.tracks()[last].hash);
  EXPECT_EQ(s.shuffle_pos(), 4u);

  auto empty = queue_of("", std::nullopt);
  EXPECT_FALSE(empty.step_back());
  EXPECT_EQ(empty.current(), std::nullopt);
}

TEST(Replace, StartIndexRules) {
  PlayQueue q([] { return kFixed; });
  q.replace(tracks("ABCDE"), 7);
  EXPECT_EQ(q.current(), 0u);
  q.replace(tracks("ABCDE"), 2);
  EXPECT_EQ(q.current(), 2u);
  q.replace({}, 0);
  EXPECT_EQ(q.current(), std::nullopt);
  q.set_mode(PlayMode::shuffle);
  q.replace(tracks("ABCDE"), 4);
  EXPECT_EQ(q.shuffle_order().front(), 4u);
}

// The index is adjusted to stay on the same track unless that track is removed. For "iA" on ABCD
// with C current, the old A leaves, C slides from 2 to 1, and A goes in at 2: BCAD. A removed
// current track hands its index to its successor, or to 0 if it was last. With no current track,
// an insert appends and current becomes 0. An index equal to the size is out of range and changes
// nothing.
TEST(Edits, InsertRemoveMoveKeepTheCurrentTrack) {
  const struct {
    const char* start;
    std::optional<std::size_t> current;
    const char* op;  // "i<hash>", "r<index>", "m<from><to>"
    const char* after;
    std::optional<std::size_t> current_after;
    bool changed;
  } cases[] = {
      {"ABC", 1, "iD", "ABDC", 1, true},
      {"ABC", 1, "ib", "ABC", 1, false},  // same hash as the current track, other case
      {"ABCD", 2, "iA", "BCAD", 1, true},
      {"AB", std::nullopt, "iC", "ABC", 0, true},
      {"", std::nullopt, "iC", "C", 0, true},
      {"ABC", 2, "r2", "AB", 0, true},
      {"ABC", 1, "r1", "AC", 1, true},
      {"A", 0, "r0", "", std::nullopt, true},
      {"ABC", 1, "r3", "ABC", 1, false},
      {"ABCDE", 2, "m03", "BCDAE", 1, true},
      {"ABCDE", 2, "m41", "AEBCD", 3, true},
      {"ABCDE", 2, "m20", "CABDE", 0, true},
      {"ABCDE", 2, "m05", "ABCDE", 2, false},
  };
  for (const auto& c : cases) {
    auto q = queue_of(c.start, c.current);
    std::string op = c.op;
    bool changed = false;
    if (op[0] == 'i') changed = q.insert_next(track(op.substr(1)));
    if (op[0] == 'r') changed = q.remove_at(static_cast<std::size_t>(op[1] - '0'));
    if (op[0] == 'm')
      changed =
          q.move_item(static_cast<std::size_t>(op[1] - '0'), static_cast<std::size_t>(op[2] - '0'));
    std::string label = std::string(c.start) + " " + c.op;
    EXPECT_EQ(hashes(q), c.after) << label;
    EXPECT_EQ(q.current(), c.current_after) << label;
    EXPECT_EQ(changed, c.changed) << label;
  }
}

TEST(Edits, ClearKeepsTheMode) {
  auto q = queue_of("ABC", 1, PlayMode::shuffle);
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.current(), std::nullopt);
  EXPECT_TRUE(q.shuffle_order().empty());
  EXPECT_EQ(q.mode(), PlayMode::shuffle);
}

}  // namespace
}  // namespace melvo::player
