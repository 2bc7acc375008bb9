// The built-in checks (internal to this folder) and the typed field reader they share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pkg/health/health.h"
#include "util/errors/errors.h"

namespace vuvedu::engine::health {

using Json = nlohmann::json;

// Reads the fields of an unstructured object the way a decoder into the kind's typed form
// would: a missing or null field reads as zero or empty, a field of another JSON type than the
// typed form declares is a decoding failure. The first failure is kept (`error()`); reads after
// it still answer zero values so that a check can run to the end and then report the failure.
class TypedReader {
 public:
  // The value at `path` below `from`, or null when absent (or null). A non-object on the way is
  // a failure.
  const Json* At(const Json& from, std::initializer_list<std::string_view> path);

  int64_t Int(const Json& from, std::initializer_list<std::string_view> path) {
    return OptInt(from, path).value_or(0);
  }
  std::optional<int64_t> OptInt(const Json& from, std::initializer_list<std::string_view> path);
  std::string Str(const Json& from, std::initializer_list<std::string_view> path);
  bool Bool(const Json& from, std::initializer_list<std::string_view> path);
  // A list (null when absent); another type is a failure.
  const Json* List(const Json& from, std::initializer_list<std::string_view> path);
  // An object (null when absent); another type is a failure.
  const Json* Object(const Json& from, std::initializer_list<std::string_view> path);

  const std::optional<std::string>& error() const { return error_; }

 private:
  void Mismatch(std::initializer_list<std::string_view> path, std::string_view want,
                const Json& got);
  std::optional<std::string> error_;
};

// "<group>/<version>, Kind=<kind>" of an object, as the unsupported-version errors write it.
std::string GroupVersionKindText(const Json& obj);
// The group and version of an object's apiVersion ("apps/v1" -> "apps", "v1").
std::pair<std::string, std::string> GroupVersion(const Json& obj);

// True when the object's apiVersion is `group`/`version` ("v1" alone for the core group).
bool IsGroupVersion(const Json& obj, std::string_view group, std::string_view version);
// "unsupported <kind> GVK: <group>/<version>, Kind=<kind>".
std::unexpected<errors::Error> Unsupported(std::string_view kind, const Json& obj);

HealthStatus Status(std::string_view code, std::string message = {});

errors::Result<HealthStatus> GetServiceHealth(const Json& obj);
errors::Result<HealthStatus> GetPVCHealth(const Json& obj);
errors::Result<HealthStatus> GetPodHealth(const Json& obj);
errors::Result<HealthStatus> GetDeploymentHealth(const Json& obj);
errors::Result<HealthStatus> GetReplicaSetHealth(const Json& obj);
errors::Result<HealthStatus> GetStatefulSetHealth(const Json& obj);
errors::Result<HealthStatus> GetDaemonSetHealth(const Json& obj);
errors::Result<HealthStatus> GetJobHealth(const Json& obj);
errors::Result<HealthStatus> GetIngressHealth(const Json& obj);
errors::Result<HealthStatus> GetWorkflowHealth(const Json& obj);
errors::Result<HealthStatus> GetHPAHealth(const Json& obj);
errors::Result<HealthStatus> GetAPIServiceHealth(const Json& obj);

}  // namespace vuvedu::engine::health
