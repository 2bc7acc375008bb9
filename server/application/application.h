// The application service: the `Application` resources of the cluster the server works on.
//
//   application::Server service({.ns = "vorncd", .appclientset = apps, .app_lister = lister,
//                                .app_informer = &informer, .project_lister = &projects,
//                                .settings_mgr = &settings, .db = &db});
//   service.Register(registry);   // "/application.ApplicationService/List", ".../Get"
//
// Reads go through the shared informer cache (List) or the API (Get). Every read of one
// application passes the access check (GetAppEnforceRBAC): a caller that names no project can
// never tell a missing application from a forbidden one (both PermissionDenied "permission
// denied"); one that names a project gets NotFound for a missing application and for one of
// another project. No RBAC enforcer is wired into the service yet, so every permission check
// grants; the namespace rules and the project lookup apply all the same.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/apiclient/application/application.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/indexer.h"
#include "platform/kube/informer.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/server.h"

namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::vorn {
class ProjectLister;
}

namespace vuvedu::server::application {

namespace appsvc = ::vuvedu::apiclient::application;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// What the service is built from; everything must outlive it.
struct ServerOptions {
  // The control-plane namespace: the default namespace of applications.
  std::string ns;
  // The service's resources, read and written through the API.
  std::shared_ptr<kube::DynamicClient> appclientset;
  // The shared application cache and its informer.
  std::optional<kube::Lister> app_lister;
  kube::SharedIndexInformer* app_informer = nullptr;
  const vorn::ProjectLister* project_lister = nullptr;
  ::vuvedu::settings::SettingsManager* settings_mgr = nullptr;
  ::vuvedu::db::VornDB* db = nullptr;
  // Namespaces (names or patterns) besides `ns` whose applications are served.
  std::vector<std::string> enabled_namespaces;
};

// The answer for an application the caller may not see, or that does not exist when the
// caller named no project.
errors::Error PermissionDeniedError();

class Server {
 public:
  explicit Server(ServerOptions options) : o_(std::move(options)) {}

  // The applications the caller may see, filtered by the query's selector (a label selector;
  // "error parsing the selector: %w"), namespace, name (only the first application of that
  // name), projects and primary source repository, sorted by name. The list's resource version
  // is the informer's last synced one.
  errors::Result<v1alpha1::ApplicationList> List(const context::Context& ctx,
                                                 const appsvc::ApplicationQuery& query) const;

  // One application, read through the API with the query's resource version, after the access
  // check. More than one project in the query is InvalidArgument "multiple projects specified
  // - the get endpoint accepts either zero or one project". A refresh is answered
  // Unimplemented: it waits on the cluster's controller through an event broadcaster that this
  // service does not have yet.
  errors::Result<v1alpha1::Application> Get(const context::Context& ctx,
                                            const appsvc::ApplicationQuery& query) const;

  void Register(grpc::Registry& registry) const;

  // Reads one application for GetAppEnforceRBAC.
  using AppGetter = std::function<errors::Result<v1alpha1::Application>()>;

  // The access check of every call that addresses one application: `project` (may be empty)
  // as the caller named it, `ns` already defaulted. Returns the application and its effective
  // project, or the refusal (see the file comment); a project that is missing or does not admit
  // the application's namespace is InvalidArgument "app is not allowed in project %q, or the
  // project does not exist".
  errors::Result<std::pair<v1alpha1::Application, v1alpha1::AppProject>> GetAppEnforceRBAC(
      const context::Context& ctx, const std::string& action, const std::string& project,
      const std::string& ns, const std::string& name, const AppGetter& get_app) const;

  // `ns`, or the control-plane namespace when it is empty.
  std::string AppNamespaceOrDefault(const std::string& ns) const;
  // The control-plane namespace, or one of the enabled namespaces.
  bool IsNamespaceEnabled(const std::string& ns) const;

 private:
  // Whether the caller may do `action` on the application object `object`; no enforcer is
  // wired in yet, so every check grants.
  bool Enforce(const context::Context& ctx, const std::string& action,
               const std::string& object) const;

  ServerOptions o_;
};

// The query's project list: `project` when it holds any entry, else the older `projects`.
const std::vector<std::string>& GetProjectsFromApplicationQuery(
    const appsvc::ApplicationQuery& query);

}  // namespace vuvedu::server::application
