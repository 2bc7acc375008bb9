// Time zones read from the system's IANA time-zone files (TZif, versions 1 to 4).
//
//   auto zone = cron::LoadLocation("Europe/Berlin");
//   if (!zone) return Fail(zone.error());
//   auto offset = cron::OffsetAt(*zone, std::chrono::system_clock::now());
//
// Files come from $ZONEINFO when set, else /usr/share/zoneinfo. Instants before a file's first
// transition take its first local time type; instants after its last transition follow the
// POSIX TZ rule in the file's footer. Loaded zones are kept for the process's life, so the
// returned pointers stay valid.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::cron {

using Seconds = std::chrono::sys_seconds;

// One span of time over which a zone's offset stays the same.
struct Span {
  Seconds begin;                   // first instant of the span
  Seconds end;                     // first instant after it
  std::chrono::seconds offset{0};  // east of UTC
  bool dst = false;
  std::string abbrev;
};

class Zone {
 public:
  // Parses the contents of a TZif file. `name` is only remembered.
  static errors::Result<Zone> Parse(std::string_view name, std::string_view data);
  // A zone with one fixed offset.
  static Zone Fixed(std::string_view name, std::chrono::seconds offset);

  const std::string& name() const { return name_; }
  // The span holding `at`.
  Span At(Seconds at) const;

 private:
  struct Type {
    std::chrono::seconds offset{0};
    bool dst = false;
    std::string abbrev;
  };
  // The footer's rule: a standard type and, when the zone keeps daylight time, a daylight
  // type and the two yearly changes.
  struct Rule {
    // Day forms: 'J' (1-365, February 29 never counted), 'D' (0-365), 'M' (month.week.day).
    char form = 'M';
    int day = 0, week = 0, month = 0;
    std::chrono::seconds time{7200};  // local time of the change, in the time before it
  };
  struct Footer {
    bool present = false;
    Type standard, daylight;
    bool has_dst = false;
    Rule start, end;
  };
  static bool ParseFooter(std::string_view text, Footer& out);
  Span FromFooter(Seconds at, Seconds floor) const;

  std::string name_;
  std::vector<Seconds> transitions_;
  std::vector<uint8_t> type_of_;  // the type in effect from each transition
  std::vector<Type> types_;
  Footer footer_;
};

// Looks up a zone by name. The empty name and "UTC" give UTC; "Local" gives the machine's own
// zone ($TZ, else /etc/localtime; its name() is what the zone is known by there). Fails with
// "unknown time zone NAME" for a name with no readable zone file, and with "invalid location name"
// for names that could escape the zoneinfo folder.
errors::Result<const Zone*> LoadLocation(std::string_view name);

// The UTC zone.
const Zone* UTC();

// The zone's offset from UTC, in seconds east, at the instant `at`.
std::chrono::seconds OffsetAt(const Zone* zone, std::chrono::system_clock::time_point at);

}  // namespace vuvedu::cron
