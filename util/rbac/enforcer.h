// The RBAC enforcer: decides whether a subject may perform an action on an object of a
// resource, under the built-in policy, the user policy of the RBAC config map and, for requests
// about one project, that project's own role policy.
//
//   rbac::Enforcer enf(client, "vorncd", rbac::kConfigMapName);
//   enf.EnableEnforce(true);
//   if (auto loaded = enf.SetBuiltinPolicy(std::string(rbac::BuiltinPolicyCSV())); !loaded) ...
//   enf.SetClaimsEnforcerFunc(claims_enforcer.Func());
//   std::jthread loader([&](std::stop_token) { enf.RunPolicyLoader(ctx, callback); });
//
//   if (!enf.Enforce(rbac::Value::Claims(claims), "applications", "get", "default/guestbook"))
//     ... leave it out of the list
//   if (auto denied = enf.EnforceErr(subject, "projects", "delete", name); !denied)
//     return std::unexpected(denied.error());   // PermissionDenied "permission denied: ..."
//
// Request values are, in order, the subject (a text, the caller's JWT claims, or nothing), the
// resource, the action and the object (see rbac.h for their names and the object forms). A
// check tries, in order: the default role (when one is set) in place of the subject; then a
// text subject as it is; claims through the claims function (when one is installed); and last
// the empty subject. So the default role grants its permissions to everybody, anonymous callers
// included, and a deny rule cannot take away what the default role allows.
//
// Policy texts are lines of CSV: "p, <subject>, <resource>, <action>, <object>, allow|deny" and
// "g, <member>, <role>"; empty lines and lines starting with "#" (after blanks) are skipped. A
// rule's resource, action and object are glob patterns ("*" crosses "/", "?", "[a-z]",
// "{a,b}") or, in match mode "regex", RE2 expressions searched anywhere in the value.
//
// Engine instances are built per project (the empty name is the global one) and cached for an
// hour, until a setting changes or the project's policy text changes. A check that finds its
// instance cached takes no lock and writes nothing shared, so concurrent checks do not wait on
// each other; evaluation touches only the rules the subject can reach.
//
// A policy text with a bad line is stored like any other, and while the stored built-in and
// user policy do not load every check is denied (the default role and the built-in policy
// included): an edit that takes rights away never leaves the old rights in force because it
// also holds a typo. LoadPolicy tells whether the stored policy loads; ValidatePolicy checks a
// text before it is applied. With enforcement off the policy decides nothing, loaded or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "platform/policy/engine.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/rbac/published.h"

namespace vuvedu::kube {
class DynamicClient;
}

namespace vuvedu::rbac {

// One value of a request: a text, the caller's JWT claims, or nothing. A value borrows what it
// holds: the text or claims must outlive the call it is passed to.
class Value {
 public:
  Value() = default;
  Value(std::string_view text) : kind_(Kind::kText), text_(text) {}
  Value(const char* text) : kind_(Kind::kText), text_(text) {}
  Value(const std::string& text) : kind_(Kind::kText), text_(text) {}
  static Value Claims(const nlohmann::json& claims) {
    Value v;
    v.kind_ = Kind::kClaims;
    v.claims_ = &claims;
    return v;
  }

  bool IsText() const { return kind_ == Kind::kText; }
  bool IsClaims() const { return kind_ == Kind::kClaims; }
  std::string_view text() const { return text_; }
  const nlohmann::json* claims() const { return claims_; }
  // The text form for messages: a text as it is, claims as JSON, nothing as "<nil>".
  std::string String() const;

 private:
  enum class Kind { kNone, kText, kClaims };
  Kind kind_ = Kind::kNone;
  std::string_view text_;
  const nlohmann::json* claims_ = nullptr;
};

// Decides a request whose subject is JWT claims; gets the claims and the whole request.
using ClaimsEnforcerFunc =
    std::function<bool(const nlohmann::json& claims, std::span<const Value> values)>;

// The RBAC config map as the loader hands it to its callback.
struct ConfigMap {
  std::string name;
  std::string namespace_;
  std::string resource_version;
  std::map<std::string, std::string> data;
};

// The policy source of an engine instance: the built-in, the user and (for a project) the
// project's policy, read in that order.
struct PolicyAdapter : policy::PolicySource {
  std::string builtin_policy;
  std::string user_defined_policy;
  std::string runtime_policy;
  errors::Status LoadPolicy(policy::RuleSink& sink) const override;
};

// Hands the rules of one policy text to `sink`. Errors: the CSV reader's for a line that is not
// CSV, else "invalid RBAC policy: <line>" for a line the model refuses (unknown rule type,
// wrong count of fields).
errors::Status LoadPolicyText(std::string_view text, policy::RuleSink& sink);

class RBACPolicyEnforcer;

class Enforcer {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a cached instance lives.
  static constexpr std::chrono::hours kInstanceExpiry{1};

  // A new enforcer: no built-in or user policy, enforcement on, logging off, no default role,
  // glob matching. `clientset` (may be null when the loader is never run), `namespace_` and
  // `configmap` locate the RBAC config map for RunPolicyLoader. Loads nothing.
  Enforcer(std::shared_ptr<kube::DynamicClient> clientset, std::string namespace_,
           std::string configmap, ClaimsEnforcerFunc claims_enforcer = nullptr);
  ~Enforcer();
  Enforcer(const Enforcer&) = delete;
  Enforcer& operator=(const Enforcer&) = delete;

  // --- Settings (each change empties the instance cache) ----------------------------------
  // Logs every decision at info level.
  void EnableLog(bool on);
  // Off: every request with at least one value is allowed.
  void EnableEnforce(bool on);
  // "regex" selects regular-expression matching; anything else glob.
  void SetMatchMode(std::string_view mode);
  // Store the policy text and rebuild the global instance at once. A text that does not load is
  // stored all the same and its error returned ("invalid RBAC policy: <line>" or the CSV
  // error): from then on every check is denied until a policy that loads is set.
  errors::Status SetBuiltinPolicy(std::string policy);
  errors::Status SetUserPolicy(std::string policy);

  // --- Settings read at every check (no cache change) ---------------------------------------
  void SetDefaultRole(std::string role);
  void SetClaimsEnforcerFunc(ClaimsEnforcerFunc func);

  // Builds (or finds) the global instance; its build error, if any (the error of the stored
  // policy, while every check is denied for it).
  errors::Status LoadPolicy() const;

  // --- Checks ------------------------------------------------------------------------------
  // Whether the request is allowed, on the global instance. A request without values, an
  // instance that cannot be built and an engine error all count as denied.
  bool Enforce(std::span<const Value> values) const;
  template <typename... Args>
  requires(std::is_constructible_v<Value, const Args&>&&...) bool Enforce(
      const Args&... values) const {
    if constexpr (sizeof...(Args) == 0) {
      return Enforce(std::span<const Value>());
    } else {
      const Value list[] = {Value(values)...};
      return Enforce(std::span<const Value>(list));
    }
  }

  // Nothing when Enforce allows; else PermissionDenied with "permission denied" followed, when
  // there are values, by ": " and the resource, action and object, then "sub: <user>" and
  // "iat: <RFC 3339 issue time, local zone>" when the subject is claims that carry them, all
  // joined by ", ".
  errors::Status EnforceErr(std::span<const Value> values) const;
  template <typename... Args>
  requires(std::is_constructible_v<Value, const Args&>&&...) errors::Status
      EnforceErr(const Args&... values)
  const {
    if constexpr (sizeof...(Args) == 0) {
      return EnforceErr(std::span<const Value>());
    } else {
      const Value list[] = {Value(values)...};
      return EnforceErr(std::span<const Value>(list));
    }
  }

  // The instance for a project and its runtime policy (the built-in and user policy with the
  // project's added), built and cached as needed; the global instance for an empty policy. A
  // project policy that does not load is logged ("Failed to load project '<p>' policy") and the
  // global policy used. Null only when not even the global policy loads.
  std::shared_ptr<const policy::Engine> CreateEnforcerWithRuntimePolicy(
      std::string_view project, std::string_view policy) const;
  // Enforce on the given instance (null: denied).
  bool EnforceWithCustomEnforcer(const policy::Engine* instance,
                                 std::span<const Value> values) const;
  bool EnforceRuntimePolicy(std::string_view project, std::string_view policy,
                            std::span<const Value> values) const;

  // --- The policy loader -------------------------------------------------------------------
  using UpdateCallback = std::function<errors::Status(const ConfigMap&)>;

  // Reads the RBAC config map and applies it when it exists, then watches it and applies every
  // change until `ctx` ends. Applying: the default role and the match mode are set, `callback`
  // is called (its error leaves the user policy as it was) and the joined user policy is set
  // (SetUserPolicy: one that does not load denies every check until a later change loads).
  // Returns the error of the first reading (a read error other than NotFound, a policy that
  // does not load, the callback's error); later errors are logged. Deleting the config map
  // leaves the last applied settings in force. Returns nothing once `ctx` has ended.
  // `first_read_done`, when given, is called once the first reading has been applied (or found
  // no config map), before the watch starts; not when that reading fails.
  errors::Status RunPolicyLoader(const context::Context& ctx, UpdateCallback callback,
                                 const std::function<void()>& first_read_done = nullptr);

  // For tests: the clock of instance expiry and the loader's resync period (10 minutes).
  // Set before any check or loader runs.
  void SetClockForTesting(std::function<Clock::time_point()> clock);
  void SetResyncForTesting(std::chrono::nanoseconds resync);

 private:
  friend class RBACPolicyEnforcer;

  // What checks read besides the instances.
  struct CheckSettings {
    std::string default_role;
    ClaimsEnforcerFunc claims;
  };
  struct CachedEnforcer {
    std::shared_ptr<const policy::Engine> enforcer;
    std::string policy;
    Clock::time_point expires;
    // The text object a project policy source handed out for `policy`: the same object is the
    // same text, found without comparing it (may be null).
    std::shared_ptr<const std::string> source;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using InstanceMap = std::unordered_map<std::string, CachedEnforcer, StringHash, std::equal_to<>>;

  // The instance for a project (valid until the caller's outermost ReadScope closes).
  const policy::Engine* Instance(std::string_view project, std::string_view policy) const;
  // The same for a policy text object of a ProjectPolicySource.
  const policy::Engine* Instance(std::string_view project,
                                 const std::shared_ptr<const std::string>& policy) const;
  errors::Result<std::shared_ptr<const policy::Engine>> InstanceLocked(
      std::string_view project, std::string_view policy,
      const std::shared_ptr<const std::string>& source = nullptr) const;
  // An instance of the built-in and user policy of `adapter`.
  errors::Result<std::shared_ptr<const policy::Engine>> BuildLocked(
      const PolicyAdapter& adapter) const;
  // The global instance extended with a project's policy.
  errors::Result<std::shared_ptr<const policy::Engine>> ExtendLocked(
      std::shared_ptr<const policy::Engine> global, std::string_view policy,
      std::string_view project) const;
  errors::Status SetPolicy(std::string policy, bool builtin);
  void ClearCacheLocked() const;
  void WarnUnanchoredLocked(std::string_view label, const std::string& text) const;
  // The checks of a text subject: the default role, then the subject.
  bool EnforceSubject(const policy::Engine& instance, std::string_view subject,
                      std::span<const Value> rest) const;
  // One engine question: the subject with the remaining values.
  bool Ask(const policy::Engine& instance, std::string_view subject,
           std::span<const Value> rest) const;
  errors::Status ApplyConfigMap(const ConfigMap& cm, const UpdateCallback& callback);

  const std::shared_ptr<kube::DynamicClient> clientset_;
  const std::string namespace_;
  const std::string configmap_;

  // Guards the settings below, instance builds and changes of instances_.
  mutable std::mutex lock_;
  PolicyAdapter adapter_;
  bool enable_log_ = false;
  bool enabled_ = true;
  std::string match_mode_ = "glob";
  // Why the stored built-in and user policy do not load, once a build found it (reset by every
  // setting change).
  mutable std::optional<errors::Error> load_error_;
  // Policy texts already warned about for unanchored regular expressions.
  mutable std::set<size_t> warned_;
  mutable Clock::time_point next_sweep_;
  std::function<Clock::time_point()> clock_;
  std::chrono::nanoseconds resync_ = std::chrono::minutes(10);

  // Copy-on-write snapshots, read by checks without the lock.
  mutable Published<InstanceMap> instances_;
  Published<CheckSettings> check_settings_;
  std::mutex check_settings_mu_;  // orders writers of check_settings_
};

// A new enforcer (see the constructor), shared by the services that ask it.
std::shared_ptr<Enforcer> NewEnforcer(std::shared_ptr<kube::DynamicClient> clientset,
                                      std::string namespace_, std::string configmap,
                                      ClaimsEnforcerFunc claims_enforcer = nullptr);

// The user policy of a config map's data: "policy.csv", then every other key that begins with
// "policy." and ends with ".csv" in ascending byte order, each after a line feed.
std::string PolicyCSV(const std::map<std::string, std::string>& data);

// Checks a policy text (such as a project's roles) with glob matching: "policy syntax error:
// <text>" when it does not load. Roles bound but granted nothing are only logged as a warning.
errors::Status ValidatePolicy(std::string_view policy);

// "user defined roles not found in policies: <roles joined by ','>" when some role of the
// instance has no permission at all.
errors::Status CheckUserDefinedRoleReferentialIntegrity(const policy::Engine& instance);

}  // namespace vuvedu::rbac
