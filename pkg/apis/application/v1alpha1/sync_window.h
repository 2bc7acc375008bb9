// Sync windows: when the applications of a project may be synced.
//
// A window opens at the starts of a cron schedule and stays open for a duration; an "allow"
// window permits syncs while open, a "deny" window forbids them. A window applies to the
// applications that its application, namespace and cluster patterns select.
//
//   SyncWindows applying = Matches(project.spec.sync_windows, app);
//   auto ok = CanSync(applying, /*manual=*/false);
//   if (!ok) return Fail(ok.error());          // "invalid sync windows: ..."
//   if (!*ok) ...                               // blocked by a window
//
// Every operation that reads the clock has an `...At(now)` twin taking the instant to evaluate,
// so decisions can be checked on a fixed clock. A window's time zone is read at the evaluated
// instant (for the clock-reading forms: now).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "util/errors/errors.h"

namespace vuvedu::application::v1alpha1 {

struct Application;

struct SyncWindow {
  std::string kind;                       // "allow" or "deny"
  std::string schedule;                   // five-field cron expression, optional CRON_TZ= prefix
  std::string duration;                   // Go duration text: "1h30m"
  std::vector<std::string> applications;  // glob patterns of application names
  std::vector<std::string> namespaces;    // glob patterns of destination namespaces
  std::vector<std::string> clusters;      // glob patterns of destination cluster names or URLs
  bool manual_sync = false;               // manual syncs pass even when this window blocks
  std::string time_zone;                  // zone the schedule is read in; empty means UTC
  bool use_and_operator = false;          // every non-empty list must match
  std::string description;                // at most 255 bytes

  bool operator==(const SyncWindow&) const = default;
  static const codec::Table<SyncWindow>& CodecTable();
};

// A project's windows. An empty list means no windows.
using SyncWindows = std::vector<SyncWindow>;

using Time = std::chrono::system_clock::time_point;

// --- One window -------------------------------------------------------------------------------

// Whether the window is open at `now`: strictly after a start and strictly before that start
// plus the duration, starts read on the window zone's wall clock. Errors: "cannot parse
// schedule '<s>': <cause>", "cannot parse duration '<d>': <cause>". A schedule that never
// fires leaves the window closed.
errors::Result<bool> IsActiveAt(const SyncWindow& window, Time now);
errors::Result<bool> IsActive(const SyncWindow& window);

// Checks the window, filling in "UTC" for an empty or unknown time zone (the unknown case warns
// the user, log::InputWarn). Errors, in order: "kind '<k>' mismatch: can only be allow or deny",
// the schedule and duration errors above, "description must not exceed 255 characters".
errors::Status Validate(SyncWindow& window);

// Replaces schedule, duration, lists and description with the given non-empty values and the
// time zone with `time_zone` (or "UTC" when empty). Does not validate. Fails with "cannot
// update: require one or more of schedule, duration, application, namespace, cluster or
// description" when all of them are empty.
errors::Status Update(SyncWindow& window, const std::string& schedule, const std::string& duration,
                      const std::vector<std::string>& applications,
                      const std::vector<std::string>& namespaces,
                      const std::vector<std::string>& clusters, const std::string& time_zone,
                      const std::string& description);

// A 64-bit identity of the window (XXH64 of its kind, schedule, duration, lists, time zone and
// and-operator flag; manual flag and description do not count). Error: "failed to encode sync
// window for hashing: <cause>".
errors::Result<uint64_t> HashIdentity(const SyncWindow& window);

// --- Lists of windows --------------------------------------------------------------------------

inline bool HasWindows(const SyncWindows& windows) { return !windows.empty(); }

// The windows open at `now`, in list order; the first window that fails to parse ends the
// operation with its error.
errors::Result<SyncWindows> ActiveAt(const SyncWindows& windows, Time now);
errors::Result<SyncWindows> Active(const SyncWindows& windows);

// The "allow" windows not open at `now`, in list order.
errors::Result<SyncWindows> InactiveAllowsAt(const SyncWindows& windows, Time now);
errors::Result<SyncWindows> InactiveAllows(const SyncWindows& windows);

// The windows that apply to an application named `name` deploying to the given destination
// (cluster `server` URL or cluster `cluster_name`, and `namespace_`). Patterns are globs
// without separators; a leading "!" is an ordinary character here.
SyncWindows MatchesDestination(const SyncWindows& windows, const std::string& name,
                               const std::string& server, const std::string& cluster_name,
                               const std::string& namespace_);
// The same, reading name and destination from the application.
SyncWindows Matches(const SyncWindows& windows, const Application& app);

// Whether a sync may run at `now`. A deny window that is open blocks unless the sync is manual
// and every open deny window allows manual syncs; otherwise an open allow window permits; with
// none open, closed allow windows block unless the sync is manual and all of them allow manual
// syncs. Error: "invalid sync windows: <cause>" (and the answer is no).
errors::Result<bool> CanSyncAt(const SyncWindows& windows, bool manual, Time now);
errors::Result<bool> CanSync(const SyncWindows& windows, bool manual);

}  // namespace vuvedu::application::v1alpha1
