// How healthy one live Kubernetes object is: a health code and a message.
//
//   auto result = health::GetResourceHealth(live, &overrides);   // overrides may be null
//   if (result.error) log::WithError(*result.error).Warn("health assessment failed");
//   if (result.health) Show(result.health->status, result.health->message);
//
// An override (for example the Lua resource customisations) is asked first; when it has no
// opinion the built-in check of the object's group and kind decides. Kinds without a check and
// without an override answer have no health (std::nullopt, no error).
//
// Everything here is free of shared mutable state: call it from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::engine::health {

// A health code. The six codes below, from best to worst, are the ones the system knows.
using HealthStatusCode = std::string;

inline constexpr std::string_view kHealthStatusHealthy = "Healthy";
inline constexpr std::string_view kHealthStatusSuspended = "Suspended";
inline constexpr std::string_view kHealthStatusProgressing = "Progressing";
// Given by no check here: callers use it for an object that should exist and does not.
inline constexpr std::string_view kHealthStatusMissing = "Missing";
inline constexpr std::string_view kHealthStatusDegraded = "Degraded";
// The assessment itself failed.
inline constexpr std::string_view kHealthStatusUnknown = "Unknown";

// The result of an assessment. JSON keys "status" and "message", each omitted when empty.
struct HealthStatus {
  HealthStatusCode status;
  std::string message;
  bool operator==(const HealthStatus&) const = default;
};

// An assessment: the health (absent when there is none) and the error that went with it. Both
// are set when an assessment failed: the health is then "Unknown" with the error's text.
struct HealthResult {
  std::optional<HealthStatus> health;
  std::optional<errors::Error> error;
};

// A custom health check asked before the built-in ones.
class HealthOverride {
 public:
  virtual ~HealthOverride() = default;
  // The object's health, std::nullopt for "no opinion" (the built-in check decides), or an
  // error.
  virtual errors::Result<std::optional<HealthStatus>> GetResourceHealth(
      const nlohmann::json& obj) const = 0;
};

// True when `new_code` ranks worse than `current` in the order Healthy, Suspended,
// Progressing, Missing, Degraded, Unknown. A code outside that list ranks as Healthy.
bool IsWorse(std::string_view current, std::string_view new_code);

// The health of `obj`:
//   1. being deleted and without the hook finalizer: "Progressing", "Pending deletion";
//   2. the override's answer when it gives one; its failure gives "Unknown" with the failure's
//      text plus the error "failed to get resource health for <namespace>/<name>: <cause>";
//   3. the built-in check of the object's group and kind; none: no health, no error; its
//      failure gives "Unknown" with the failure's text plus the failure itself.
HealthResult GetResourceHealth(const nlohmann::json& obj, const HealthOverride* override_check);

// A built-in check: the health of an object of its kind (never absent), or an error when the
// object is of a version the check does not accept or does not decode as its kind.
using HealthCheck = errors::Result<HealthStatus> (*)(const nlohmann::json& obj);

// The built-in check for a group and kind (the version is not consulted), or null. Group and
// kind compare exactly.
HealthCheck GetHealthCheckFunc(std::string_view group, std::string_view version,
                               std::string_view kind);

}  // namespace vuvedu::engine::health
