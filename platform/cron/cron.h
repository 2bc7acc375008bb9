// Five-field cron schedules: parsing and the search for the next start.
//
//   auto schedule = cron::Parse("CRON_TZ=Europe/Berlin 0 22 * * mon-fri");
//   if (!schedule) return Fail(schedule.error());
//   std::optional<Time> next = schedule->Next(now);   // first matching minute after now
//
// Syntax: minute (0-59), hour (0-23), day of month (1-31), month (1-12 or jan-dec) and day of
// week (0-6 or sun-sat; 7 is Sunday too), separated by blanks. Each field is a comma-separated
// list of "*", "?", a value, or a range a-b, each optionally followed by "/step"; "a/step"
// means a to the field's maximum. Names are case-insensitive. When both day fields are
// restricted (neither is "*" or "?"), a day that satisfies either one matches; otherwise both
// must hold. A leading "CRON_TZ=Zone " or "TZ=Zone " evaluates the schedule on that zone's
// wall clock; without it the schedule runs on UTC. Seconds fields and "@" shorthands are not
// part of the syntax.
//
// `Next` jumps field by field (month, day, hour, minute), so a sparse schedule costs a few
// dozen steps, not one step per minute. A step larger than the field's range selects only the
// start ("1/2147483647" in the minute field is minute 1).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/cron/location.h"
#include "util/errors/errors.h"

namespace date {
struct local_t;
}  // namespace date

namespace vuvedu::cron {

class Schedule {
 public:
  using Time = std::chrono::system_clock::time_point;

  // The first instant strictly after `after` whose wall-clock time in the schedule's zone is a
  // whole minute the schedule selects, or nullopt when there is none in the following five
  // years (such as "0 0 30 2 *") or none the clock can represent.
  //
  // Clock changes: when clocks go back, the repeated wall-clock times occur twice and the
  // schedule runs at each ("0 * * * *" in New York runs at 01:00 EDT and again at 01:00 EST);
  // when clocks go forward, the skipped wall-clock times never occur, so a start inside the gap
  // does not run that day ("30 2 * * *" in Berlin skips the last Sunday of March).
  std::optional<Time> Next(Time after) const;

  // The zone the schedule is read in (UTC unless the text named one).
  const Zone* zone() const { return zone_; }

 private:
  friend errors::Result<Schedule> Parse(std::string_view text);

  bool DayMatches(int year, unsigned month, unsigned day) const;
  // The first selected wall-clock minute at or after `from` and before `limit`.
  std::optional<std::chrono::time_point<date::local_t, std::chrono::seconds>> FirstLocal(
      std::chrono::time_point<date::local_t, std::chrono::seconds> from,
      std::chrono::time_point<date::local_t, std::chrono::seconds> limit) const;

  uint64_t minutes_ = 0;
  uint64_t hours_ = 0;
  uint64_t days_of_month_ = 0;
  uint64_t months_ = 0;
  uint64_t days_of_week_ = 0;
  bool day_of_month_star_ = false;
  bool day_of_week_star_ = false;
  const Zone* zone_ = nullptr;
};

// Parses a five-field expression with an optional zone prefix. Errors: "empty spec string",
// "expected exactly 5 fields, found N: TEXT", "provided bad location ZONE: CAUSE", and texts
// naming the malformed field part ("failed to parse int from x: ...", "end of range (61) above
// maximum (59): 0-61", ...).
errors::Result<Schedule> Parse(std::string_view text);

}  // namespace vuvedu::cron
