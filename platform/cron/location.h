// Time-zone lookup over the system's IANA time-zone database.
//
//   auto zone = cron::LoadLocation("Europe/Berlin");
//   if (!zone) return Fail(zone.error());
//   auto offset = (*zone)->get_info(std::chrono::system_clock::now()).offset;
//
// Zones come from the date library's database, which reads the system's zoneinfo files. The
// returned pointers refer to the process-wide database and stay valid for the process's life.
#pragma once

#include <chrono>
#include <string_view>

#include "util/errors/errors.h"

namespace date {
class time_zone;
}

namespace vuvedu::cron {

// Looks up a zone by name. The empty name and "UTC" give UTC; "Local" gives the machine's own
// zone. Fails with "unknown time zone NAME" for a name the database does not hold, and with
// "invalid location name" for names that could escape the zoneinfo folder.
errors::Result<const date::time_zone*> LoadLocation(std::string_view name);

// The UTC zone.
const date::time_zone* UTC();

// The zone's offset from UTC, in seconds east, at the instant `at`.
std::chrono::seconds OffsetAt(const date::time_zone* zone,
                              std::chrono::system_clock::time_point at);

}  // namespace vuvedu::cron
