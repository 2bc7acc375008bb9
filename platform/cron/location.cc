#include "platform/cron/location.h"

#include <date/tz.h>

#include <exception>
#include <string>

namespace vuvedu::cron {

const date::time_zone* UTC() {
  static const date::time_zone* const kUTC = date::locate_zone("Etc/UTC");
  return kUTC;
}

errors::Result<const date::time_zone*> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name.find("..") != std::string_view::npos || name.front() == '/' ||
      name.find('\\') != std::string_view::npos) {
    return errors::Fail("invalid location name");
  }
  try {
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return errors::Fail("unknown time zone {}", name);
  }
}

std::chrono::seconds OffsetAt(const date::time_zone* zone,
                              std::chrono::system_clock::time_point at) {
  return zone->get_info(std::chrono::floor<std::chrono::seconds>(at)).offset;
}

}  // namespace vuvedu::cron
