/*
 * Implements the rules around a sync: reading and validating options, working out when to retry,
 * matching resources against a selection, and querying results and history. Options are plain
 * strings of the form name=value, and the list methods compare them as text without validating
 * them. Retry timing goes from the text in Backoff through ParseStringToDuration into NextRetryAt,
 * which falls back to built-in values for whatever is not given. The methods leave their objects
 * unchanged, and those that alter a list return a new one. The codec tables at the end describe
 * the types field by field.
 */
#include "pkg/apis/application/v1alpha1/sync.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/duration/duration.h"

namespace vuvedu::application::v1alpha1 {

using codec::Field;
using codec::Inline;
using codec::Table;

// ---------------------------------------------------------------------------------------------
// Policy and options

SyncOptions SyncOptions::AddOption(std::string_view option) const {
  // Duplicates are judged by the whole text, so "Prune=true" and "Prune=false" can both be in the
  // list; GetOptionValue then reports the earlier one.
  SyncOptions out = *this;
  if (!HasOption(option)) out.emplace_back(option);
  return out;
}

SyncOptions SyncOptions::RemoveOption(std::string_view option) const {
  SyncOptions out = *this;
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (*it == option) {
      // Erasing invalidates the iterator, so the loop must stop right here. Only the first exact
      // match goes; a second copy of the same text would stay.
      out.erase(it);
      break;
    }
  }
  return out;
}

bool SyncOptions::HasOption(std::string_view option) const {
  for (const auto& o : *this) {
    if (o == option) return true;
  }
  return false;
}

// Returns the text after the equals sign of the first match. "Name=" yields an empty string, which
// differs from the nullopt given when the option is absent or has no equals sign.
std::optional<std::string> SyncOptions::GetOptionValue(std::string_view name) const {
  // Including the equals sign in the prefix keeps "Prune" from matching "PruneLast=true".
  std::string prefix = std::string(name) + "=";
  for (const auto& o : *this) {
    if (o.starts_with(prefix)) return o.substr(prefix.size());
  }
  return std::nullopt;
}

// An empty Status means success. A known name with a wrong or absent value gets an error stating
// what that option takes, and an unknown name gets one listing the known names.
errors::Status ValidateSyncOption(std::string_view option) {
  struct Known {
    std::string_view name;
    std::string_view values;       // in the words of the error
    std::string_view accepted[3];  // unused places empty
  };
  // The error for an unknown option lists names in this order. A new row must keep its wording and
  // its accepted values in agreement, since the check uses only the latter.
  static constexpr Known kKnown[] = {
      {"ApplyOutOfSyncOnly", "true or false", {"true", "false"}},
      {"ClientSideApplyMigration", "true or false", {"true", "false"}},
      {"CreateNamespace", "true or false", {"true", "false"}},
      {"Delete", "true, false or confirm", {"true", "false", "confirm"}},
      {"FailOnSharedResource", "true or false", {"true", "false"}},
      {"Force", "true or false", {"true", "false"}},
      {"Prune", "true, false or confirm", {"true", "false", "confirm"}},
      {"PruneLast", "true or false", {"true", "false"}},
      {"PrunePropagationPolicy",
       "background, foreground or orphan",
       {"background", "foreground", "orphan"}},
      {"Replace", "true or false", {"true", "false"}},
      {"RespectIgnoreDifferences", "true or false", {"true", "false"}},
      {"ServerSideApply", "true or false", {"true", "false"}},
      {"SkipDryRunOnMissingResource", "true or false", {"true", "false"}},
      {"Validate", "true or false", {"true", "false"}},
  };
  // Without an equals sign, find gives npos and substr then returns the whole text as the name. A
  // bare "Prune" is thus recognised, skips the value check and is told which values it takes.
  const size_t equals = option.find('=');
  const std::string_view name = option.substr(0, equals);
  for (const Known& known : kKnown) {
    if (known.name != name) continue;
    if (equals != std::string_view::npos) {
      const std::string_view value = option.substr(equals + 1);
      for (std::string_view accepted : known.accepted) {
        // The emptiness test matters for rows with two values: without it, "PruneLast=" would
        // match the unused third place. Matching is case-sensitive, so "True" is refused.
        if (!accepted.empty() && value == accepted) return {};
      }
    }
    return errors::Fail("{} takes {}", known.name, known.values);
  }
  std::string names;
  for (const Known& known : kKnown) {
    if (!names.empty()) names += ", ";
    names += known.name;
  }
  return errors::Fail("not an option the sync knows ({})", names);
}

bool SyncPolicy::IsAutomatedSyncEnabled() const {
  // Automation counts as on when the block is present and says nothing about enabled; only an
  // explicit false switches it off. With no block at all it is off.
  return automated && automated->enabled.value_or(true);
}

// Looks at presence, not content: an automated block with nothing set inside still makes the
// policy non-zero.
bool SyncPolicy::IsZero() const {
  return !automated && !retry && !managed_namespace_metadata && sync_options.empty();
}

// A bare whole number is taken as seconds, so "30" means 30 seconds. Other text, such as "1m",
// goes to the duration parser, and its failure becomes an error quoting the input.
errors::Result<std::chrono::nanoseconds> ParseStringToDuration(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Starting from false for empty digits sends both "" and a lone sign to the duration parser, and
  // makes the read of text[0] below valid.
  bool integer = !digits.empty();
  for (char c : digits) integer = integer && c >= '0' && c <= '9';
  if (integer) {
    int64_t seconds = 0;
    // from_chars accepts a leading minus but not a plus, so only the plus is stripped: "+30" is
    // read as 30 and "-30" as -30.
    std::string_view num = text[0] == '+' ? text.substr(1) : text;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), seconds);
    // The result is counted in nanoseconds, so the largest number of seconds that fits in 64 bits
    // is 9223372036. Larger values, positive or negative, skip this branch and reach the duration
    // parser.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    if (ec == std::errc() && ptr == num.data() + num.size() && seconds <= kMaxSeconds &&
        seconds >= -kMaxSeconds) {
      return std::chrono::seconds(seconds);
    }
  }
  auto d = duration::ParseDuration(text);
  if (!d) return errors::Fail("unable to parse {} as a duration", text);
  return *d;
}

// The wait is the base times the factor to the power of retry_count, limited by the cap. With the
// defaults of 5 seconds, factor 2 and 3 minutes, counts 0 to 5 wait 5, 10, 20, 40, 80 and 160
// seconds; count 6 would give 320 and is held at 180.
errors::Result<codec::Time> RetryStrategy::NextRetryAt(codec::Time last_attempt,
                                                       int64_t retry_count) const {
  std::chrono::nanoseconds base = std::chrono::seconds(5);
  std::chrono::nanoseconds cap = std::chrono::minutes(3);
  int64_t factor = 2;
  if (backoff) {
    // An empty or absent setting keeps its default, while one that does not parse ends the call
    // with an error instead of quietly using the default.
    if (!backoff->duration.empty()) {
      auto d = ParseStringToDuration(backoff->duration);
      if (!d) return std::unexpected(d.error());
      base = *d;
    }
    if (!backoff->max_duration.empty()) {
      auto d = ParseStringToDuration(backoff->max_duration);
      if (!d) return std::unexpected(d.error());
      cap = *d;
    }
    if (backoff->factor) factor = *backoff->factor;
  }
  // Computed in floating point because the power soon outgrows 64 bits; a huge count then gives
  // infinity, which the cap or the clamp below can handle, where integers would overflow.
  double wait = static_cast<double>(base.count()) *
                std::pow(static_cast<double>(factor), static_cast<double>(retry_count));
  // A maximum of zero or less means no cap, so "0" lets the wait grow up to the limit below.
  if (cap.count() > 0) wait = std::min(static_cast<double>(cap.count()), wait);
  // An uncapped wait beyond the range of a nanosecond count waits as long as representable.
  constexpr double kMax = 9.2e18;
  int64_t ns = 0;
  // Converting NaN or an out-of-range double to an integer is undefined, so those cases are
  // settled before the cast. NaN gets here when an uncapped zero base meets an infinite power, and
  // counts as no wait.
  if (std::isnan(wait)) {
    ns = 0;
  } else if (wait >= kMax) {
    ns = static_cast<int64_t>(kMax);
  } else if (wait <= -kMax) {
    ns = -static_cast<int64_t>(kMax);
  } else {
    ns = static_cast<int64_t>(wait);
  }
  int64_t last = last_attempt.time_since_epoch().count();
  int64_t sum = 0;
  // A sum can overflow only when both parts have the same sign, so the sign of ns tells which end
  // of the range to stop at.
  if (__builtin_add_overflow(last, ns, &sum)) {
    sum = ns > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return codec::Time(std::chrono::nanoseconds(sum));
}

// The apply strategy decides alone when present: with its force false the answer is false, even if
// the hook strategy has force set.
bool SyncStrategy::Force() const {
  if (apply) return apply->force;
  if (hook) return hook->sync_strategy_apply.force;
  return false;
}

// Compares literally, so "*" has no special meaning here as it does in Compare. An empty namespace
// in the entry accepts any namespace, and the version in gvk is not looked at.
bool SyncOperationResource::HasIdentity(std::string_view n, std::string_view ns,
                                        const metav1::GroupVersionKind& gvk) const {
  return name == n && kind == gvk.kind && group == gvk.group &&
         (namespace_.empty() || namespace_ == ns);
}

// Like HasIdentity, but "*" in a field matches anything. An empty group is not a wildcard: it
// matches only an empty group, whereas an empty namespace matches them all.
bool SyncOperationResource::Compare(std::string_view n, std::string_view ns,
                                    const metav1::GroupVersionKind& gvk) const {
  auto match = [](const std::string& pattern, std::string_view v) {
    return pattern == "*" || pattern == v;
  };
  return match(group, gvk.group) && match(kind, gvk.kind) && match(name, n) &&
         (namespace_ == "*" || namespace_.empty() || namespace_ == ns);
}

// The phase is part of the identity, so one resource can have a separate result per phase. A miss
// returns index 0, which is also a valid position, so test the pointer. That pointer refers into
// this list and is invalidated if the list reallocates or the element is removed.
std::pair<int, const ResourceResult*> ResourceResults::Find(std::string_view group,
                                                            std::string_view kind,
                                                            std::string_view ns,
                                                            std::string_view name,
                                                            std::string_view sync_phase) const {
  for (size_t i = 0; i < size(); ++i) {
    const auto& r = (*this)[i];
    if (r.group == group && r.kind == kind && r.namespace_ == ns && r.name == name &&
        r.sync_phase == sync_phase) {
      return {static_cast<int>(i), &r};
    }
  }
  return {0, nullptr};
}

int ResourceResults::PruningRequired() const {
  int n = 0;
  for (const auto& r : *this) {
    // Skipped results whose message contains "no prune" are left out of the count, so the message
    // wording affects the result.
    if (r.status == kResultCodePruneSkipped && r.message.find("no prune") == std::string::npos) {
      ++n;
    }
  }
  return n;
}

// Keeps the last n entries in their order: Trunc(2) on five entries returns the fourth and fifth.
// A negative n acts as 0 and gives an empty list.
RevisionHistories RevisionHistories::Trunc(int n) const {
  if (n < 0) n = 0;
  // This check must precede the subtraction below, as end() - n would otherwise point before the
  // first entry.
  if (size() <= static_cast<size_t>(n)) return *this;
  return RevisionHistories(end() - n, end());
}

// ---------------------------------------------------------------------------------------------
// Tables

const Table<SyncPolicyAutomated>& SyncPolicyAutomated::CodecTable() {
  using R = SyncPolicyAutomated;
  // An absent enabled must remain distinct from false, because IsAutomatedSyncEnabled reads
  // absence as true.
  static const Table<R> table("SyncPolicyAutomated", {
      Field("prune", 1, &R::prune),
      Field("selfHeal", 2, &R::self_heal),
      Field("allowEmpty", 3, &R::allow_empty),
      Field("enabled", 4, &R::enabled),
  });
  return table;
}

const Table<ManagedNamespaceMetadata>& ManagedNamespaceMetadata::CodecTable() {
  using R = ManagedNamespaceMetadata;
  static const Table<R> table("ManagedNamespaceMetadata", {
      Field("labels", 1, &R::labels),
      Field("annotations", 2, &R::annotations),
  });
  return table;
}

const Table<Backoff>& Backoff::CodecTable() {
  // Both durations are kept as text and parsed only when NextRetryAt needs them, so a malformed
  // value shows up there.
  static const Table<Backoff> table("Backoff", {
      Field("duration", 1, &Backoff::duration),
      Field("factor", 2, &Backoff::factor),
      Field("maxDuration", 3, &Backoff::max_duration),
  });
  return table;
}

const Table<RetryStrategy>& RetryStrategy::CodecTable() {
  static const Table<RetryStrategy> table("RetryStrategy", {
      Field("limit", 1, &RetryStrategy::limit),
      Field("backoff", 2, &RetryStrategy::backoff),
      Field("refresh", 3, &RetryStrategy::refresh),
  });
  return table;
}

const Table<SyncPolicy>& SyncPolicy::CodecTable() {
  using R = SyncPolicy;
  static const Table<R> table("SyncPolicy", {
      Field("automated", 1, &R::automated),
      Field("syncOptions", 2, &R::sync_options),
      Field("retry", 3, &R::retry),
      Field("managedNamespaceMetadata", 4, &R::managed_namespace_metadata),
  });
  return table;
}

const Table<OperationInitiator>& OperationInitiator::CodecTable() {
  static const Table<OperationInitiator> table("OperationInitiator", {
      Field("username", 1, &OperationInitiator::username),
      Field("automated", 2, &OperationInitiator::automated),
  });
  return table;
}

const Table<SyncStrategyApply>& SyncStrategyApply::CodecTable() {
  static const Table<SyncStrategyApply> table("SyncStrategyApply", {
      Field("force", 1, &SyncStrategyApply::force),
  });
  return table;
}

const Table<SyncStrategyHook>& SyncStrategyHook::CodecTable() {
  // The one entry in these tables that uses Inline rather than Field; sync_strategy_apply is a
  // direct member, as Force() reads it without a presence check.
  static const Table<SyncStrategyHook> table("SyncStrategyHook", {
      Inline("syncStrategyApply", 1, &SyncStrategyHook::sync_strategy_apply),
  });
  return table;
}

const Table<SyncStrategy>& SyncStrategy::CodecTable() {
  static const Table<SyncStrategy> table("SyncStrategy", {
      Field("apply", 1, &SyncStrategy::apply),
      Field("hook", 2, &SyncStrategy::hook),
  });
  return table;
}

const Table<SyncOperationResource>& SyncOperationResource::CodecTable() {
  using R = SyncOperationResource;
  static const Table<R> table("SyncOperationResource", {
      Field("group", 1, &R::group),
      Field("kind", 2, &R::kind).Always(),
      Field("name", 3, &R::name).Always(),
      Field("namespace", 4, &R::namespace_),
  });
  return table;
}

const Table<SyncOperation>& SyncOperation::CodecTable() {
  using R = SyncOperation;
  // Number 5 is not used, and the last entry's codec name, autoHealAttemptsCount, differs from its
  // member name. Follow the table, not the member, when looking for the encoded name.
  static const Table<R> table("SyncOperation", {
      Field("revision", 1, &R::revision),
      Field("prune", 2, &R::prune),
      Field("dryRun", 3, &R::dry_run),
      Field("syncStrategy", 4, &R::sync_strategy),
      Field("resources", 6, &R::resources),
      Field("source", 7, &R::source),
      Field("manifests", 8, &R::manifests),
      Field("syncOptions", 9, &R::sync_options),
      Field("sources", 10, &R::sources),
      Field("revisions", 11, &R::revisions),
      Field("autoHealAttemptsCount", 12, &R::self_heal_attempts_count),
  });
  return table;
}

const Table<Operation>& Operation::CodecTable() {
  static const Table<Operation> table("Operation", {
      Field("sync", 1, &Operation::sync),
      Field("initiatedBy", 2, &Operation::initiated_by),
      Field("info", 3, &Operation::info),
      Field("retry", 4, &Operation::retry),
  });
  return table;
}

const Table<ResourceResult>& ResourceResult::CodecTable() {
  using R = ResourceResult;
  static const Table<R> table("ResourceResult", {
      Field("group", 1, &R::group).Always(),
      Field("version", 2, &R::version).Always(),
      Field("kind", 3, &R::kind).Always(),
      Field("namespace", 4, &R::namespace_).Always(),
      Field("name", 5, &R::name).Always(),
      Field("status", 6, &R::status),
      Field("message", 7, &R::message),
      Field("hookType", 8, &R::hook_type),
      Field("hookPhase", 9, &R::hook_phase),
      Field("syncPhase", 10, &R::sync_phase),
      Field("images", 11, &R::images),
  });
  return table;
}

const Table<SyncOperationResult>& SyncOperationResult::CodecTable() {
  using R = SyncOperationResult;
  static const Table<R> table("SyncOperationResult", {
      Field("resources", 1, &R::resources),
      Field("revision", 2, &R::revision).Always(),
      Field("source", 3, &R::source),
      Field("sources", 4, &R::sources),
      Field("revisions", 5, &R::revisions),
      Field("managedNamespaceMetadata", 6, &R::managed_namespace_metadata),
  });
  return table;
}

const Table<OperationState>& OperationState::CodecTable() {
  using R = OperationState;
  // The numbers skip 5, so they cannot be inferred from the position of an entry.
  static const Table<R> table("OperationState", {
      Field("operation", 1, &R::operation),
      Field("phase", 2, &R::phase).Always(),
      Field("message", 3, &R::message),
      Field("syncResult", 4, &R::sync_result),
      Field("startedAt", 6, &R::started_at),
      Field("finishedAt", 7, &R::finished_at),
      Field("retryCount", 8, &R::retry_count),
  });
  return table;
}

const Table<RevisionHistory>& RevisionHistory::CodecTable() {
  using R = RevisionHistory;
  // Numbers begin at 2 and skip 3; a new field needs a number of its own, not its place in the
  // list.
  static const Table<R> table("RevisionHistory", {
      Field("revision", 2, &R::revision),
      Field("deployedAt", 4, &R::deployed_at),
      Field("id", 5, &R::id).Always(),
      Field("source", 6, &R::source),
      Field("deployStartedAt", 7, &R::deploy_started_at),
      Field("sources", 8, &R::sources),
      Field("revisions", 9, &R::revisions),
      Field("initiatedBy", 10, &R::initiated_by),
  });
  return table;
}

const Table<ComparedTo>& ComparedTo::CodecTable() {
  using R = ComparedTo;
  static const Table<R> table("ComparedTo", {
      Field("source", 1, &R::source),
      Field("destination", 2, &R::destination),
      Field("sources", 3, &R::sources),
      Field("ignoreDifferences", 4, &R::ignore_differences),
  });
  return table;
}

}  // namespace vuvedu::application::v1alpha1
