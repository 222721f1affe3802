/*
 * Converts a clock reading to a day number at a fixed UTC+8 offset, and a day number to date text,
 * without consulting the local time zone.
 */
#include "kugou/service_day.h"

#include <chrono>
#include <cstdio>

namespace melvo::kugou {

namespace {
constexpr std::int64_t kServiceOffsetSecs = 8 * 3600;
constexpr std::int64_t kSecsPerDay = 86400;
}  // namespace

std::optional<std::int64_t> service_day_number(runtime::WallTimePoint now) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Tests the raw count because the cast truncates toward zero: half a second before 1970 would
  // otherwise pass as second 0.
  if (now.time_since_epoch().count() < 0) return std::nullopt;
  // At 16:00 UTC on 1970-01-01 this is (57600 + 28800) / 86400 = 1, the next day.
  return (secs + kServiceOffsetSecs) / kSecsPerDay;
}

std::string service_day_date(std::int64_t day_number) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day_number}}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

}  // namespace melvo::kugou
