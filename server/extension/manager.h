// Proxy extensions: backend HTTP services that operators attach to the API server, which a
// signed-in user reaches under "/extensions/<name>/..." in the context of one application.
//
//   auto mgr = extension::NewManager(log::Entry(&log::Default()), "vorncd", settings, apps,
//                                    projects, &db, rbac, users);
//   mgr->AddMetricsRegistry(metrics);            // before the route serves
//   if (auto st = mgr->RegisterExtensions(); !st) log::Errorf("Error registering ...", ...);
//   router.Handle("/extensions/", auth_middleware(mgr->CallExtension()));
//   ...
//   mgr->UpdateExtensionRegistry(*new_settings);  // on a change of the configuration
//
// A request names its application ("Vuvedu-Application-Name: <namespace>:<name>") and the
// application's project ("Vuvedu-Project-Name"). The manager answers, checks in this order:
//
//   400 "Invalid URL: first segment must be /extensions"
//   400 "Invalid URL: extension name must be provided"
//   400 "Invalid headers: <why>"                      (ValidateHeaders)
//   401 "Unauthorized extension request"              (Authorize; the cause logged at info)
//   404 "Extension not found"                         (no such extension registered)
//   400 "invalid extension"                           (no service for the destination cluster)
//   then the backend's answer, or 502 / 504 with an empty body (see proxy.h)
//
// Authorization comes before the look-up, so a caller without the rights gets 401 even for an
// extension that does not exist. The request reaches the backend with the path that follows
// the extension name ("/extensions/metrics/api/v1/x" -> "/api/v1/x"), without the caller's
// credentials, and with identity headers that only the manager sets: whatever values of them
// the caller sent (in any letter case, repeated, or spelled with "_" for "-") are removed
// first. A backend's error answer (status 400 or above) that would repeat a credential of the
// caller has that credential masked.
//
// The registry of proxies is replaced as a whole on every successful update; each request reads
// it once and uses that one registry throughout, so concurrent updates never show it half
// built. Requests may run concurrently; metrics of a request are recorded on a task of the
// manager's own after the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/extension/proxy.h"
#include "server/extension/registry.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/httpserver/httpserver.h"
#include "util/log/log.h"

namespace vuvedu::settings {
struct VuveDUSettings;
}
namespace vuvedu::db {
class ClusterGetter;
}
namespace vuvedu::application::v1alpha1 {
struct Application;
struct AppProject;
struct Cluster;
}  // namespace vuvedu::application::v1alpha1

namespace vuvedu::server::extension {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Request headers of an extension call.
inline constexpr char kHeaderApplicationName[] = "Vuvedu-Application-Name";
inline constexpr char kHeaderProjectName[] = "Vuvedu-Project-Name";
// Headers the manager adds to a forwarded request.
inline constexpr char kHeaderNamespace[] = "Vuvedu-Namespace";
inline constexpr char kHeaderTargetClusterName[] = "Vuvedu-Target-Cluster-Name";
inline constexpr char kHeaderTargetClusterURL[] = "Vuvedu-Target-Cluster-URL";
inline constexpr char kHeaderUserId[] = "Vuvedu-User-Id";
inline constexpr char kHeaderUsername[] = "Vuvedu-Username";
inline constexpr char kHeaderUserGroups[] = "Vuvedu-User-Groups";

// The path prefix of the extension route.
inline constexpr char kURLPrefix[] = "/extensions/";

// ---- Collaborators ---------------------------------------------------------------------------

class SettingsGetter {
 public:
  virtual ~SettingsGetter() = default;
  virtual errors::Result<std::shared_ptr<const ::vuvedu::settings::VuveDUSettings>> Get() = 0;
};

class ApplicationGetter {
 public:
  virtual ~ApplicationGetter() = default;
  // The application, nullopt when there is none, or the error of the look-up.
  virtual errors::Result<std::optional<v1alpha1::Application>> Get(const std::string& namespace_,
                                                                   const std::string& name) = 0;
};

class ProjectGetter {
 public:
  virtual ~ProjectGetter() = default;
  virtual errors::Result<std::optional<v1alpha1::AppProject>> Get(const std::string& name) = 0;
  // The clusters scoped to the project.
  virtual errors::Result<std::vector<v1alpha1::Cluster>> GetClusters(
      const std::string& project) = 0;
};

// The caller as the request context's claims give it.
class UserGetter {
 public:
  virtual ~UserGetter() = default;
  virtual std::vector<std::string> GetGroups(const context::Context& ctx) = 0;
  virtual std::string GetUserId(const context::Context& ctx) = 0;
  virtual std::string GetUsername(const context::Context& ctx) = 0;
};

class RbacEnforcer {
 public:
  virtual ~RbacEnforcer() = default;
  // Nothing when `claims` (null: a caller without claims) may do `action` on `object`.
  virtual errors::Status EnforceErr(const nlohmann::json* claims, std::string_view resource,
                                    std::string_view action, std::string_view object) = 0;
};

class ExtensionMetricsRegistry {
 public:
  virtual ~ExtensionMetricsRegistry() = default;
  virtual void IncExtensionRequestCounter(std::string_view extension, int status) = 0;
  virtual void ObserveExtensionRequestDuration(std::string_view extension,
                                               std::chrono::nanoseconds duration) = 0;
};

// What an extension request names, from its headers.
struct RequestResources {
  std::string application_name;
  std::string application_namespace;
  std::string project_name;
};

// Checks the two request headers, in this order: "Vuvedu-Application-Name" present ("header
// %q must be provided"), given once ("header %q must be provided only once"), of the form
// "<namespace>:<name>" ("error getting app details: invalid value for %q header: expected
// format: <namespace>:<app-name>"), a valid namespace ("invalid value for namespace") and
// application name ("invalid value for application name"); then "Vuvedu-Project-Name"
// present and given once, and a valid project name ("invalid value for project name").
errors::Result<RequestResources> ValidateHeaders(const httpserver::Request& request);

// A route handler that learns its caller from the context (the claims under "claims").
using ContextHandler =
    std::function<void(const context::Context&, const httpserver::Request&, httpserver::Response&)>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // See NewManager.
  Manager(log::Entry log, std::string namespace_, std::shared_ptr<SettingsGetter> settings,
          std::shared_ptr<ApplicationGetter> application, std::shared_ptr<ProjectGetter> project,
          db::ClusterGetter* cluster, std::shared_ptr<RbacEnforcer> rbac,
          std::shared_ptr<UserGetter> user_getter);
  // Records the metrics still queued, then returns.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Fills the registry from the current settings: nothing to do (logged "No extensions
  // configured.") without extension configuration. Errors: "error getting settings: %w",
  // "error updating extension registry: %w"; the registry in use stays then.
  errors::Status RegisterExtensions();

  // Parses and validates the settings' configuration, builds a new registry from it and puts
  // it in place of the old one. Errors: "error parsing extension config: %w", "error creating
  // proxy: %w", "error appending proxy: %w"; the registry in use stays then.
  errors::Status UpdateExtensionRegistry(const ::vuvedu::settings::VuveDUSettings& s);

  // Where request metrics go; set once, before the route serves.
  void AddMetricsRegistry(std::shared_ptr<ExtensionMetricsRegistry> metrics);

  // The handler of the route "/extensions/" (see the table above). It keeps the manager alive.
  ContextHandler CallExtension();

  // The proxies of an extension in the registry in use, or nullopt.
  std::optional<ProxyRegistry> GetProxyRegistry(const std::string& extension_name) const;

  // The caller's rights and the application's ground: the claims may get the application and
  // invoke the extension, the application exists, belongs to the named project, and the
  // project may deploy to its destination cluster. Returns the application.
  errors::Result<v1alpha1::Application> Authorize(const context::Context& ctx,
                                                  const RequestResources& resources,
                                                  const std::string& extension_name);

  // How long a reached backend may send nothing before the answer is 504; for registries built
  // afterwards (default kDefaultResponseTimeout).
  void SetResponseTimeout(std::chrono::seconds timeout) { response_timeout_ = timeout; }

 private:
  struct MetricsQueue;
  void Serve(const context::Context& ctx, const httpserver::Request& request,
             httpserver::Response& response);

  log::Entry log_;
  std::string namespace_;
  std::shared_ptr<SettingsGetter> settings_;
  std::shared_ptr<ApplicationGetter> application_;
  std::shared_ptr<ProjectGetter> project_;
  db::ClusterGetter* cluster_;
  std::shared_ptr<RbacEnforcer> rbac_;
  // The registry in use: replaced whole under the lock, read by copying the reference.
  std::shared_ptr<const ExtensionRegistry> LoadRegistry() const;
  mutable std::mutex registry_mu_;
  std::shared_ptr<const ExtensionRegistry> registry_;
  std::unique_ptr<MetricsQueue> metrics_;
  std::shared_ptr<UserGetter> user_getter_;
  std::atomic<std::chrono::seconds> response_timeout_{kDefaultResponseTimeout};
};

// A manager with an empty registry and no metrics registry. `cluster` (the storage) must
// outlive it.
std::shared_ptr<Manager> NewManager(log::Entry log, std::string namespace_,
                                    std::shared_ptr<SettingsGetter> settings,
                                    std::shared_ptr<ApplicationGetter> application,
                                    std::shared_ptr<ProjectGetter> project,
                                    db::ClusterGetter* cluster, std::shared_ptr<RbacEnforcer> rbac,
                                    std::shared_ptr<UserGetter> user_getter);

}  // namespace vuvedu::server::extension
