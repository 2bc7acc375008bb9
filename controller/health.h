// The health of an application from the health of its resources, and the tests that tell an
// application's own objects from others: the application resource itself among its resources,
// and live objects whose tracking really describes them.
//
//   auto health = controller::setApplicationHealth(result.managed_resources, result.resources,
//                                                  overrides, app, /*persist=*/false);
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "controller/comparison.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/errors/errors.h"
#include "util/vorn/tracking.h"

namespace vuvedu::controller {

// Assesses each resource and returns the worst health of the live ones ("Healthy" when there
// is nothing to assess; "Missing" when resources were considered but none exists). Skipped
// targets, live hooks and ignored objects take no part; a resource annotated
// "zuzure.redodire.re/ignore-healthcheck": "true" counts as present but is not assessed; a
// child application that is "Missing" or "Unknown" lowers nothing. Fills the `health` of
// `statuses` (same order and length as `resources`) when `persist_resource_health`, else clears
// it, and sets the application's resource-health source ("" or "appTree").
//
// Assessment failures are logged and skipped; the most recent comes back as the error ("failed
// to get resource health for %q with name %q in namespace %q: %w", wrapped once more as "see
// application-controller logs for %d other errors; most recent error was: %w" when several
// failed), together with the health of the others.
struct AppHealth {
  std::string status;
  std::optional<errors::Error> error;
};
AppHealth setApplicationHealth(const std::vector<managedResource>& resources,
                               std::vector<v1alpha1::ResourceStatus>& statuses,
                               const std::map<std::string, v1alpha1::ResourceOverride>& overrides,
                               v1alpha1::Application& app, bool persist_resource_health);

// The object reference (kind, namespace, name, uid, apiVersion) names the application itself.
bool isSelfReferencedApp(const v1alpha1::Application& app, const nlohmann::json& object_ref);

// The object is the one `value` describes: same name, kind and API group, and the value's
// namespace or none.
bool isSelfReferencedObj(const nlohmann::json& object, const vorn::AppInstanceValue& value);

// Whether a live object belongs to the application by its tracking: always without a live
// object and with label tracking; otherwise its tracking value (built from the target when
// there is one, else read from the live object; none counts as belonging) must describe it.
bool isSelfReferencedObj(const vorn::ResourceTracking& tracking, const nlohmann::json* live,
                         const nlohmann::json* target, std::string_view app_name,
                         std::string_view tracking_method, std::string_view installation_id);

}  // namespace vuvedu::controller
