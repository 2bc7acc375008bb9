/*
 * Folds the health of an application's resources into one status, and decides whether an object is
 * the application itself or the one a tracking value describes. setApplicationHealth walks
 * resources and statuses in step, assesses live objects through the Lua overrides and the engine,
 * and replaces the running status when a worse one turns up. It consults isSelfReferencedApp
 * before assessing an Application, so the application's previous health does not feed into its new
 * one. The longer isSelfReferencedObj chooses where the tracking value comes from and leaves the
 * comparison to the shorter one.
 */
#include "controller/health.h"

#include <nlohmann/json.hpp>

#include "server/deeplinks/deeplinks.h"
#include "engine/pkg/health/health.h"
#include "engine/pkg/sync/hook/hook.h"
#include "engine/pkg/sync/ignore/ignore.h"
#include "engine/pkg/utils/kube/kube.h"
#include "platform/kube/object.h"
#include "util/lua/lua.h"

namespace vuvedu::controller {

using deeplinks::GetAppLogFields;

using nlohmann::json;
namespace health = engine::health;

namespace {

constexpr char kAnnotationIgnoreHealthCheck[] = "zuzure.redodire.re/ignore-healthcheck";
constexpr char kApplicationGroup[] = "dovivudu.re";

// Reads a missing key or a non-string value as an empty string, so a malformed object compares as
// blank instead of raising a JSON type error.
std::string HealthText(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "dovivudu.re/v1alpha1" gives "dovivudu.re"; "v1" has no slash and gives the empty core group.
std::string GroupOf(std::string_view api_version) {
  size_t slash = api_version.find('/');
  return slash == std::string_view::npos ? std::string()
                                         : std::string(api_version.substr(0, slash));
}

// Only an Application can be the application itself: its object reference is built for those
// alone.
bool IsKind(const json& object, std::string_view kind) {
  auto it = object.find("kind");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

// The value must be the exact string "true": a JSON boolean or "True" leaves the check on.
bool IgnoresHealthCheck(const json& live) {
  const json* annotations = ::vuvedu::kube::MetadataField(live, "annotations");
  if (annotations == nullptr || !annotations->is_object()) return false;
  auto it = annotations->find(kAnnotationIgnoreHealthCheck);
  return it != annotations->end() && it->is_string() && it->get_ref<const std::string&>() == "true";
}

// The Lua customisations as the health override, each group and kind's script looked up once
// per aggregation (the lookup matches patterns; running a script is per object).
class scriptsByKind : public health::HealthOverride {
 public:
  explicit scriptsByKind(const std::map<std::string, v1alpha1::ResourceOverride>& overrides)
      : vm_{overrides, false} {}
  errors::Result<std::optional<health::HealthStatus>> GetResourceHealth(
      const json& obj) const override {
    auto gvk = ::vuvedu::kube::GroupVersionKindOf(obj);
    auto it = scripts_.find(gvk.GK());
    if (it == scripts_.end()) it = scripts_.emplace(gvk.GK(), vm_.GetHealthScript(obj)).first;
    // Failed lookups are cached as well, so later objects of the same group and kind get the same
    // error without another lookup.
    if (!it->second) return std::unexpected(it->second.error());
    // An empty optional is not a failure: it says no script applies and leaves the verdict to the
    // engine.
    if (it->second->text.empty()) return std::optional<health::HealthStatus>{};
    auto status = vm_.ExecuteHealthLua(obj, it->second->text, it->second->use_open_libs);
    if (!status) return std::unexpected(status.error());
    return std::optional<health::HealthStatus>{std::move(*status)};
  }

 private:
  lua::VM vm_;
  // Mutable because the overriding method is const yet fills it. There is no lock, so one instance
  // belongs to one thread.
  mutable std::map<::vuvedu::kube::GroupKind, errors::Result<lua::HealthScript>> scripts_;
};

}  // namespace

AppHealth setApplicationHealth(const std::vector<managedResource>& resources,
                               std::vector<v1alpha1::ResourceStatus>& statuses,
                               const std::map<std::string, v1alpha1::ResourceOverride>& overrides,
                               v1alpha1::Application& app, bool persist_resource_health) {
  std::string app_health(v1alpha1::kHealthStatusHealthy);
  // These two flags tell "nothing to assess" (stays Healthy) from "resources expected, none
  // present" (Missing).
  bool any_considered = false;
  bool any_live = false;
  std::optional<errors::Error> saved;
  int error_count = 0;
  std::optional<scriptsByKind> health_overrides;
  for (size_t i = 0; i < resources.size() && i < statuses.size(); ++i) {
    const managedResource& res = resources[i];
    // Tested before the live object, so a skipped target takes its live counterpart out too.
    if (res.target != nullptr && !res.target->is_null() && engine::sync::hook::Skip(*res.target)) {
      continue;
    }
    const json* live = res.live != nullptr && !res.live->is_null() ? res.live : nullptr;
    // Leaves before either flag is set: an application whose sole live object is a hook stays
    // Healthy, not Missing.
    if (live != nullptr &&
        (engine::sync::hook::IsHook(*live) || engine::sync::ignore::Ignore(*live))) {
      continue;
    }
    if (live != nullptr) any_live = true;
    if (live != nullptr && IgnoresHealthCheck(*live)) {
      any_considered = true;
      continue;
    }
    // Stays empty for the application's own object and where the engine has no verdict; such an
    // object counts as present but changes no health.
    std::optional<health::HealthStatus> res_health;
    if (live == nullptr) {
      res_health = health::HealthStatus{std::string(v1alpha1::kHealthStatusMissing), ""};
    } else if (!IsKind(*live, "Application") ||
               !isSelfReferencedApp(app, engine::kube::GetObjectRef(*live))) {
      // Built on first need, then shared by the remaining resources so that its script cache pays
      // off.
      if (!health_overrides) health_overrides.emplace(overrides);
      auto assessed = health::GetResourceHealth(*live, &*health_overrides);
      if (assessed.error) {
        ++error_count;
        // Each failure overwrites the one before, so the log is the one place where all of them
        // appear.
        saved =
            errors::Wrap(*assessed.error,
                         "failed to get resource health for {:?} with name {:?} in namespace {:?}",
                         HealthText(*live, "kind"), ::vuvedu::kube::NameOf(*live),
                         ::vuvedu::kube::NamespaceOf(*live));
        log::Default().WithFields(GetAppLogFields(app)).Warn(saved->message());
      }
      // Taken after an error too: a failed assessment can still carry a health, such as Unknown,
      // which lowers the application like any other.
      res_health = std::move(assessed.health);
    }
    if (res_health) {
      if (persist_resource_health) {
        statuses[i].health =
            v1alpha1::HealthStatus{.status = res_health->status, .message = res_health->message};
      } else {
        statuses[i].health.reset();
      }
      // A missing resource gets its own status above but does not lower the application here;
      // absence is weighed once, after the loop.
      if (live != nullptr) {
        const bool child_app = res.kind == "Application" && res.group == kApplicationGroup;
        const bool unknown_or_missing = res_health->status == v1alpha1::kHealthStatusMissing ||
                                        res_health->status == v1alpha1::kHealthStatusUnknown;
        if (!(child_app && unknown_or_missing) && health::IsWorse(app_health, res_health->status)) {
          app_health = res_health->status;
        }
      }
    }
    any_considered = true;
  }
  // One healthy pod and one missing pod stay Healthy because any_live is set; two missing pods
  // give Missing.
  if (any_considered && !any_live && health::IsWorse(app_health, v1alpha1::kHealthStatusMissing)) {
    app_health = v1alpha1::kHealthStatusMissing;
  }
  app.status.resource_health_source = persist_resource_health ? "" : "appTree";
  // With three failures the count reads 2 and the wrapped error is the third. A single failure
  // keeps its own message.
  if (saved && error_count > 1) {
    saved = errors::Wrap(
        *saved, "see application-controller logs for {} other errors; most recent error was",
        error_count - 1);
  }
  return {std::move(app_health), std::move(saved)};
}

// The API version is left out of the comparison, so a reference through another version of the
// group still matches. The uid tells a recreated application of the same name apart.
bool isSelfReferencedApp(const v1alpha1::Application& app, const json& object_ref) {
  return HealthText(object_ref, "uid") == app.metadata.uid &&
         HealthText(object_ref, "name") == app.metadata.name &&
         HealthText(object_ref, "namespace") == app.metadata.namespace_ &&
         GroupOf(HealthText(object_ref, "apiVersion")) == kApplicationGroup &&
         HealthText(object_ref, "kind") == "Application";
}

bool isSelfReferencedObj(const json& object, const vorn::AppInstanceValue& value) {
  std::string ns = ::vuvedu::kube::NamespaceOf(object);
  // An object without a namespace, as cluster-scoped ones are, matches whatever namespace the
  // value carries.
  return (ns == value.namespace_ || ns.empty()) && ::vuvedu::kube::NameOf(object) == value.name &&
         GroupOf(HealthText(object, "apiVersion")) == value.group &&
         HealthText(object, "kind") == value.kind;
}

bool isSelfReferencedObj(const vorn::ResourceTracking& tracking, const json* live,
                         const json* target, std::string_view app_name,
                         std::string_view tracking_method, std::string_view installation_id) {
  if (live == nullptr || live->is_null()) return true;
  if (tracking_method == vorn::kTrackingMethodLabel) return true;
  // With a target, the live object's own tracking value is not read: the target's identity
  // decides, even if the live annotation names another kind.
  if (target != nullptr && !target->is_null()) {
    return isSelfReferencedObj(*live, vorn::UnstructuredToAppInstanceValue(*target, app_name, ""));
  }
  auto value = tracking.GetAppInstance(*live, tracking_method, installation_id);
  if (!value) return true;
  return isSelfReferencedObj(*live, *value);
}

}  // namespace vuvedu::controller
