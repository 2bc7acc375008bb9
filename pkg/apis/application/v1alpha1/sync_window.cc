/*
 * Decides whether a sync may run, from allow and deny windows that open on a cron schedule for a
 * set duration. Matching first narrows a project's windows to those that apply to an application;
 * the decision then tests each of them at one instant and weighs open denies, open allows and
 * closed allows in that order. The forms that read the clock do so once and hand the instant on,
 * so all steps of a decision agree on the time. Parsed schedules are kept in a cache shared
 * between threads under a lock. Parse errors travel up as results instead of counting as a closed
 * window.
 */
#include "pkg/apis/application/v1alpha1/sync_window.h"

#include <xxhash.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/apis/application/v1alpha1/project_patterns.h"
#include "platform/cron/cron.h"
#include "platform/cron/location.h"
#include "util/duration/duration.h"
#include "util/log/log.h"

namespace vuvedu::application::v1alpha1 {

using errors::Fail;
using errors::Result;
using errors::Status;

// The numbers identify the fields in the protobuf form, which HashIdentity also hashes.
// Renumbering a field would therefore misread encoded windows and change their identities.
const codec::Table<SyncWindow>& SyncWindow::CodecTable() {
  static const codec::Table<SyncWindow> table(
      "SyncWindow", {
                        codec::Field("kind", 1, &SyncWindow::kind),
                        codec::Field("schedule", 2, &SyncWindow::schedule),
                        codec::Field("duration", 3, &SyncWindow::duration),
                        codec::Field("applications", 4, &SyncWindow::applications),
                        codec::Field("namespaces", 5, &SyncWindow::namespaces),
                        codec::Field("clusters", 6, &SyncWindow::clusters),
                        codec::Field("manualSync", 7, &SyncWindow::manual_sync),
                        codec::Field("timeZone", 8, &SyncWindow::time_zone),
                        codec::Field("andOperator", 9, &SyncWindow::use_and_operator),
                        codec::Field("description", 10, &SyncWindow::description),
                    });
  return table;
}

namespace {

constexpr std::string_view kAllow = "allow";
constexpr std::string_view kDeny = "deny";

// An unknown zone does not fail the evaluation: it logs a warning and the schedule is read in UTC.
const cron::Zone* WindowZone(const std::string& name) {
  auto zone = cron::LoadLocation(name);
  if (zone) return *zone;
  log::Warnf("Invalid time zone %s specified. Using UTC as default time zone", name);
  return cron::UTC();
}

// Parsed schedules, remembered (up to a bound): the same few windows are tested for every
// application on every decision.
Result<cron::Schedule> ParseSchedule(const std::string& schedule) {
  constexpr size_t kLimit = 4096;
  static std::shared_mutex mu;
  // Failures are stored as well, so a bad schedule is parsed once and then returns the same error
  // from the cache.
  static std::unordered_map<std::string, Result<cron::Schedule>> parsed;
  {
    std::shared_lock lock(mu);
    auto it = parsed.find(schedule);
    // Returned by value, because another thread may clear the map as soon as the lock is released.
    if (it != parsed.end()) return it->second;
  }
  // Parsing runs without the lock, so two threads may parse the same text at once; emplace then
  // keeps the first entry, and both results are equal.
  Result<cron::Schedule> result = cron::Parse(schedule);
  if (!result) {
    result = Fail(errors::Wrap(result.error(), "cannot parse schedule '{}'", schedule));
  }
  std::unique_lock lock(mu);
  // The size is checked before inserting, so the map holds at most 4096 entries. Reaching the
  // limit drops them all, which costs only repeated parsing.
  if (parsed.size() >= kLimit) parsed.clear();
  parsed.emplace(schedule, result);
  return result;
}

Result<duration::Duration> ParseWindowDuration(const std::string& text) {
  auto parsed = duration::ParseDuration(text);
  if (!parsed) return Fail(errors::Wrap(parsed.error(), "cannot parse duration '{}'", text));
  return parsed;
}

// An empty list matches nothing; MatchesDestination relies on this when it combines the lists with
// "or".
bool AnyMatch(const std::vector<std::string>& patterns, const std::string& value) {
  for (const auto& pattern : patterns) {
    if (GlobMatch(pattern, value, /*allow_negation=*/false)) return true;
  }
  return false;
}

}  // namespace

// Looks for the first start after `now` minus the duration and asks whether it lies before `now`.
// With daily starts at 10:00 and a duration of 1h, at 10:30 the search begins at 9:30 and finds
// 10:00, so the window is open. At 11:00 it begins at 10:00 and finds the next day's start, so it
// is closed. At exactly 10:00 the start found is not earlier than `now`, so it is closed too.
Result<bool> IsActiveAt(const SyncWindow& window, Time now) {
  auto offset = cron::OffsetAt(WindowZone(window.time_zone), now);
  auto schedule = ParseSchedule(window.schedule);
  if (!schedule) return Fail(schedule.error());
  auto length = ParseWindowDuration(window.duration);
  if (!length) return Fail(length.error());
  // The schedule is read on a clock shifted by the zone's offset. Durations reach about 292
  // years either way, so the search's starting point may lie outside the clock's range: past its
  // end, the next start can only come later still and the window is closed; before its
  // beginning, the clock's earliest instant finds the same open window.
  Time shifted_now = now + offset;
  Time::rep from = 0;
  if (__builtin_sub_overflow(shifted_now.time_since_epoch().count(), length->count(), &from)) {
    if (length->count() < 0) return false;
    from = Time::min().time_since_epoch().count();
  }
  auto start = schedule->Next(Time(Time::duration(from)));
  // A zero or negative duration starts the search at or after `now`, so no start found can be
  // earlier and the window stays closed.
  return start.has_value() && *start < shifted_now;
}

Result<bool> IsActive(const SyncWindow& window) {
  return IsActiveAt(window, std::chrono::system_clock::now());
}

// The time zone is settled before the other checks, so it may have been replaced even when an
// error is returned.
Status Validate(SyncWindow& window) {
  if (window.time_zone.empty()) {
    window.time_zone = "UTC";
  } else if (!cron::LoadLocation(window.time_zone)) {
    // The zone was given by the user, who must learn that the window now follows UTC.
    log::InputWarnf("Invalid time zone %s specified. Using UTC as default time zone",
                    window.time_zone);
    window.time_zone = "UTC";
  }
  if (window.kind != kAllow && window.kind != kDeny) {
    return Fail("kind '{}' mismatch: can only be allow or deny", window.kind);
  }
  if (auto schedule = ParseSchedule(window.schedule); !schedule) return Fail(schedule.error());
  if (auto length = ParseWindowDuration(window.duration); !length) return Fail(length.error());
  // size() counts bytes, so text with multi-byte characters reaches the limit with fewer than 255
  // characters.
  if (window.description.size() > 255) {
    return Fail("description must not exceed 255 characters");
  }
  return {};
}

Status Update(SyncWindow& window, const std::string& schedule, const std::string& duration,
              const std::vector<std::string>& applications,
              const std::vector<std::string>& namespaces, const std::vector<std::string>& clusters,
              const std::string& time_zone, const std::string& description) {
  // A time zone alone is not enough to count as an update.
  if (schedule.empty() && duration.empty() && applications.empty() && namespaces.empty() &&
      clusters.empty() && description.empty()) {
    return Fail(
        "cannot update: require one or more of schedule, duration, application, namespace, "
        "cluster or description");
  }
  // An empty argument means "keep the current value", so this call cannot clear a list or the
  // description.
  if (!schedule.empty()) window.schedule = schedule;
  if (!duration.empty()) window.duration = duration;
  if (!applications.empty()) window.applications = applications;
  if (!namespaces.empty()) window.namespaces = namespaces;
  if (!clusters.empty()) window.clusters = clusters;
  if (!description.empty()) window.description = description;
  // Unlike the other fields, the zone is always written: changing only the duration of a window in
  // another zone moves it to UTC unless the zone is passed again.
  window.time_zone = time_zone.empty() ? "UTC" : time_zone;
  return {};
}

Result<uint64_t> HashIdentity(const SyncWindow& window) {
  // Works on a copy with the two uncounted fields reset, so windows that differ only in them get
  // the same hash. The zone is hashed as text: "" and "UTC" give different identities until
  // Validate has filled in the zone.
  SyncWindow identity = window;
  identity.manual_sync = false;
  identity.description.clear();
  // The protobuf form is deterministic (fields in number order) and cannot fail to encode.
  std::string bytes = codec::ToProto(identity);
  return static_cast<uint64_t>(XXH64(bytes.data(), bytes.size(), 0));
}

Result<SyncWindows> ActiveAt(const SyncWindows& windows, Time now) {
  SyncWindows open;
  for (const auto& window : windows) {
    auto active = IsActiveAt(window, now);
    if (!active) return Fail(active.error());
    if (*active) open.push_back(window);
  }
  return open;
}

Result<SyncWindows> Active(const SyncWindows& windows) {
  return ActiveAt(windows, std::chrono::system_clock::now());
}

Result<SyncWindows> InactiveAllowsAt(const SyncWindows& windows, Time now) {
  SyncWindows closed;
  for (const auto& window : windows) {
    // Other kinds are skipped before evaluation, so their schedules and durations are not parsed
    // here and cannot cause an error.
    if (window.kind != kAllow) continue;
    auto active = IsActiveAt(window, now);
    if (!active) return Fail(active.error());
    if (!*active) closed.push_back(window);
  }
  return closed;
}

Result<SyncWindows> InactiveAllows(const SyncWindows& windows) {
  return InactiveAllowsAt(windows, std::chrono::system_clock::now());
}

SyncWindows MatchesDestination(const SyncWindows& windows, const std::string& name,
                               const std::string& server, const std::string& cluster_name,
                               const std::string& namespace_) {
  SyncWindows applying;
  for (const auto& window : windows) {
    bool apps = AnyMatch(window.applications, name);
    bool clusters = false;
    for (const auto& pattern : window.clusters) {
      // An application may give its cluster by name or by URL. The empty one is skipped, so that a
      // pattern such as "*" cannot match a value that was not given.
      if ((!cluster_name.empty() && GlobMatch(pattern, cluster_name, false)) ||
          (!server.empty() && GlobMatch(pattern, server, false))) {
        clusters = true;
        break;
      }
    }
    bool namespaces = AnyMatch(window.namespaces, namespace_);
    bool applies;
    // With applications "web-*" and clusters "prod", the application "web-1" on cluster "dev" is
    // selected in "or" mode but not in "and" mode. An empty list puts no condition on "and" mode,
    // hence the extra check that at least one list is filled: a window without patterns applies to
    // nothing in either mode.
    if (window.use_and_operator) {
      bool any_list =
          !window.applications.empty() || !window.clusters.empty() || !window.namespaces.empty();
      applies = any_list && (window.applications.empty() || apps) &&
                (window.clusters.empty() || clusters) && (window.namespaces.empty() || namespaces);
    } else {
      applies = apps || clusters || namespaces;
    }
    if (applies) applying.push_back(window);
  }
  return applying;
}

SyncWindows Matches(const SyncWindows& windows, const Application& app) {
  const auto& dst = app.spec.destination;
  return MatchesDestination(windows, app.metadata.name, dst.server, dst.name, dst.namespace_);
}

// Expects windows already narrowed to the application, since no patterns are looked at here.
Result<bool> CanSyncAt(const SyncWindows& windows, bool manual, Time now) {
  if (!HasWindows(windows)) return true;
  auto open = ActiveAt(windows, now);
  if (!open) return Fail(errors::Wrap(open.error(), "invalid sync windows"));

  bool deny_open = false;
  bool allow_open = false;
  // Starts true and is and-ed over the open denies, so a single one without manual_sync blocks
  // manual syncs as well.
  bool manual_overrides_denies = true;
  for (const auto& window : *open) {
    if (window.kind == kDeny) {
      deny_open = true;
      manual_overrides_denies = manual_overrides_denies && window.manual_sync;
    } else if (window.kind == kAllow) {
      allow_open = true;
    }
  }
  // Denies are answered first: an open allow window cannot lift an open deny.
  if (deny_open) return manual && manual_overrides_denies;
  if (allow_open) return true;

  // Nothing is open at this point. Closed deny windows do not matter, but an allow window limits
  // syncs to its open times, so a closed one blocks. With only closed denies the list is empty and
  // the sync may run.
  auto closed = InactiveAllowsAt(windows, now);
  if (!closed) return Fail(errors::Wrap(closed.error(), "invalid sync windows"));
  if (closed->empty()) return true;
  if (!manual) return false;
  for (const auto& window : *closed) {
    if (!window.manual_sync) return false;
  }
  return true;
}

Result<bool> CanSync(const SyncWindows& windows, bool manual) {
  return CanSyncAt(windows, manual, std::chrono::system_clock::now());
}

}  // namespace vuvedu::application::v1alpha1
