/*
 * Checks the step from a wall time to a day number, and from that number to a date text. Days are
 * counted from 1970-01-01 as day 0 and change at midnight UTC+8, whatever zone the machine is in.
 * Times before 1970 have no day number.
 */
#include "kugou/service_day.h"

#include <gtest/gtest.h>

#include <chrono>

namespace melvo::kugou {
namespace {

using namespace std::chrono;

// sys_days counts in UTC, so the result does not depend on the local time zone.
runtime::WallTimePoint utc(int y, unsigned m, unsigned d, int h, int min) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

TEST(ServiceDay, TurnsAtMidnightUtcPlus8) {
  const struct {
    runtime::WallTimePoint at;
    const char* date;
  } cases[] = {
      {utc(2026, 1, 5, 15, 59), "2026-01-05"},  // 23:59 at UTC+8
      {utc(2026, 1, 5, 16, 0), "2026-01-06"},   // midnight at UTC+8
      {utc(2026, 1, 5, 23, 30), "2026-01-06"}, {utc(2025, 12, 31, 16, 0), "2026-01-01"},
      {utc(2028, 2, 28, 16, 0), "2028-02-29"}, {utc(1970, 1, 1, 0, 0), "1970-01-01"},
  };
  for (const auto& c : cases) {
    auto day = service_day_number(c.at);
    ASSERT_TRUE(day.has_value()) << c.date;
    EXPECT_EQ(service_day_date(*day), c.date);
  }
  // The day number moves exactly at 16:00 UTC.
  EXPECT_EQ(*service_day_number(utc(2026, 1, 5, 16, 0)),
            *service_day_number(utc(2026, 1, 5, 15, 59)) + 1);
  EXPECT_EQ(*service_day_number(utc(1970, 1, 1, 16, 0)), 1);
}

// One second before the epoch is already 07:59:59 on 1970-01-01 at UTC+8, yet it is refused: the
// limit goes by the UTC instant, not by the shifted date.
TEST(ServiceDay, NoneBefore1970) {
  EXPECT_FALSE(service_day_number(runtime::WallTimePoint{} - seconds{1}).has_value());
}

TEST(ServiceDay, ManualClockMovesTheWallTime) {
  runtime::ManualClock clock;
  clock.set_wall_now(utc(2026, 1, 5, 15, 59));
  const auto before = *service_day_number(clock.wall_now());
  // One minute takes the clock from 15:59 to 16:00 UTC, just over the day's edge.
  clock.advance(minutes{1});
  EXPECT_EQ(*service_day_number(clock.wall_now()), before + 1);
}

}  // namespace
}  // namespace melvo::kugou
