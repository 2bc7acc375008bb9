#include "server/application/application.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/codec/codec.h"
#include "platform/kube/labels.h"
#include "platform/kube/status.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/security/security.h"
#include "util/vorn/app.h"
#include "util/vorn/project.h"

namespace vuvedu::server::application {

namespace {

const kube::GroupVersionResource kApplications{"dovivudu.re", "v1alpha1", "applications"};

// The user named in audit and refusal logs; there is no session to take it from yet.
constexpr char kUnknownUser[] = "Unknown user";

errors::Error AppNotFoundError(const std::string& name) {
  return errors::Error(errors::Code::kNotFound,
                       gofmt::Sprintf("applications.dovivudu.re %q not found", name));
}

}  // namespace

errors::Error PermissionDeniedError() {
  return errors::Error(errors::Code::kPermissionDenied, "permission denied");
}

const std::vector<std::string>& GetProjectsFromApplicationQuery(
    const appsvc::ApplicationQuery& query) {
  return query.project.empty() ? query.projects : query.project;
}

std::string Server::AppNamespaceOrDefault(const std::string& ns) const {
  return ns.empty() ? o_.ns : ns;
}

bool Server::IsNamespaceEnabled(const std::string& ns) const {
  return security::IsNamespaceEnabled(ns, o_.ns, o_.enabled_namespaces);
}

bool Server::Enforce(const context::Context&, const std::string&, const std::string&) const {
  return true;
}

errors::Result<std::pair<v1alpha1::Application, v1alpha1::AppProject>> Server::GetAppEnforceRBAC(
    const context::Context& ctx, const std::string& action, const std::string& project,
    const std::string& ns, const std::string& name, const AppGetter& get_app) const {
  log::Entry entry = log::WithFields({{"user", std::string(kUnknownUser)},
                                      {"application", name},
                                      {"namespace", ns}});
  auto refused = [&](const std::string& stored_project) {
    entry.WithFields({{"project", stored_project}, {"security", 2}})
        .Warn(gofmt::Sprintf("user tried to %s application which they do not have access to: %s",
                             action, "permission denied"));
  };
  if (!project.empty() &&
      !Enforce(ctx, action, security::RBACName(o_.ns, project, ns, name))) {
    refused(project);
    (void)get_app();  // read all the same, so that timing tells nothing
    return std::unexpected(PermissionDeniedError());
  }
  auto app = get_app();
  if (!app) {
    if (kube::IsNotFound(app.error())) {
      if (!project.empty()) return std::unexpected(AppNotFoundError(name));
      entry.Warn("application does not exist");
      return std::unexpected(PermissionDeniedError());
    }
    entry.Error(gofmt::Sprintf("failed to get application: %s", app.error()));
    return std::unexpected(PermissionDeniedError());
  }
  if (!Enforce(ctx, action,
               security::RBACName(o_.ns, app->spec.GetProject(), app->metadata.namespace_,
                                  app->metadata.name))) {
    refused(app->spec.project);
    if (!project.empty()) return std::unexpected(AppNotFoundError(name));
    return std::unexpected(PermissionDeniedError());
  }
  if (!project.empty() && project != app->spec.GetProject()) {
    entry.WithFields({{"project", app->spec.project}, {"security", 2}})
        .Warn(gofmt::Sprintf(
            "user tried to %s application in project %s, but the application is in project %s",
            action, project, app->spec.GetProject()));
    return std::unexpected(AppNotFoundError(name));
  }
  auto proj = vorn::GetAppProject(ctx, *app, *o_.project_lister, o_.ns, *o_.settings_mgr, *o_.db);
  if (!proj) {
    if (!kube::IsNotFound(proj.error()) &&
        !vorn::IsErrApplicationNotAllowedToUseProject(proj.error())) {
      entry.WithFields({{"project", app->spec.project}, {"security", 2}})
          .Warn(gofmt::Sprintf("error getting app project: %s", proj.error()));
    }
    return std::unexpected(errors::Error(
        errors::Code::kInvalidArgument,
        gofmt::Sprintf("app is not allowed in project %q, or the project does not exist",
                       app->spec.project)));
  }
  return std::make_pair(std::move(*app), std::move(*proj));
}

errors::Result<v1alpha1::ApplicationList> Server::List(
    const context::Context& ctx, const appsvc::ApplicationQuery& query) const {
  auto selector = kube::ParseSelector(query.selector);
  if (!selector) {
    return std::unexpected(errors::Error::Wrap("error parsing the selector", selector.error()));
  }
  std::vector<kube::Object> objects =
      query.app_namespace.empty() ? o_.app_lister->List(*selector)
                                  : o_.app_lister->Namespace(query.app_namespace).List(*selector);
  std::vector<v1alpha1::Application> apps;
  apps.reserve(objects.size());
  for (const auto& object : objects) {
    auto app = codec::FromJSONValue<v1alpha1::Application>(*object);
    if (!app) {
      return std::unexpected(
          errors::Error::Wrap("error listing apps with selectors", app.error()));
    }
    apps.push_back(std::move(*app));
  }
  std::vector<const v1alpha1::Application*> filtered;
  filtered.reserve(apps.size());
  for (const auto& app : apps) filtered.push_back(&app);
  filtered = vorn::FilterByNameP(std::move(filtered), query.name);
  filtered = vorn::FilterByProjectsP(std::move(filtered), GetProjectsFromApplicationQuery(query));
  filtered = vorn::FilterByRepoP(std::move(filtered), query.repo);

  v1alpha1::ApplicationList out;
  out.items.reserve(filtered.size());
  for (const v1alpha1::Application* app : filtered) {
    if (!IsNamespaceEnabled(app->metadata.namespace_)) continue;
    if (!Enforce(ctx, "get",
                 security::RBACName(o_.ns, app->spec.GetProject(), app->metadata.namespace_,
                                    app->metadata.name))) {
      continue;
    }
    out.items.push_back(std::move(apps[static_cast<std::size_t>(app - apps.data())]));
  }
  std::stable_sort(out.items.begin(), out.items.end(), [](const auto& a, const auto& b) {
    return a.metadata.name < b.metadata.name;
  });
  out.metadata.resource_version = o_.app_informer->LastSyncResourceVersion();
  return out;
}

errors::Result<v1alpha1::Application> Server::Get(const context::Context& ctx,
                                                  const appsvc::ApplicationQuery& query) const {
  const auto& projects = GetProjectsFromApplicationQuery(query);
  if (projects.size() > 1) {
    return std::unexpected(
        errors::Error(errors::Code::kInvalidArgument,
                      "multiple projects specified - the get endpoint accepts either zero or one "
                      "project"));
  }
  const std::string project = projects.empty() ? "" : projects.front();
  const std::string ns = AppNamespaceOrDefault(query.app_namespace);
  auto got = GetAppEnforceRBAC(
      ctx, "get", project, ns, query.name, [&]() -> errors::Result<v1alpha1::Application> {
        if (!IsNamespaceEnabled(ns)) return std::unexpected(security::NamespaceNotPermittedError(ns));
        auto object = o_.appclientset->Resource(kApplications)
                          .Namespace(ns)
                          .Get(ctx, query.name, {.resource_version = query.resource_version});
        if (!object) return std::unexpected(object.error());
        return codec::FromJSONValue<v1alpha1::Application>(*object);
      });
  if (!got) return std::unexpected(got.error());
  if (query.refresh) {
    return std::unexpected(errors::Error(errors::Code::kUnimplemented,
                                         "refreshing an application is not supported by this "
                                         "server"));
  }
  return std::move(got->first);
}

void Server::Register(grpc::Registry& registry) const {
  registry.Unary(appsvc::kList, [this](grpc::ServerCall& call, const appsvc::ApplicationQuery& q) {
    return List(call.context(), q);
  });
  registry.Unary(appsvc::kGet, [this](grpc::ServerCall& call, const appsvc::ApplicationQuery& q) {
    return Get(call.context(), q);
  });
}

}  // namespace vuvedu::server::application
