#pragma once
// The service keeps its calendar at UTC+8: its daily lists turn over and its daily VIP claim is
// counted at midnight there, not at the user's midnight. Everything that depends on "today" for
// the service (the daily claim's day and the day stored after it, cache keys of daily replies)
// reads it here, from the clock it is given, so tests move the day with a manual clock.
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/clock.h"

namespace melvo::kugou {

// Whole days since 1970-01-01 of the service's calendar (UTC+8). Nothing for a clock that reads
// earlier than 1970-01-01 00:00 UTC.
std::optional<std::int64_t> service_day_number(runtime::WallTimePoint now);

// The calendar date of a service day number, "2026-01-05" (four-digit year, zero-padded month and
// day, proleptic Gregorian).
std::string service_day_date(std::int64_t day_number);

}  // namespace melvo::kugou
