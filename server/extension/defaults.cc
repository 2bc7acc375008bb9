/*
 * Adapters that answer the extension manager's interfaces from the API server's own settings,
 * listers, storage, sessions and enforcer. They keep no results between calls, so each call asks
 * its source again. Errors from the source are passed on without added context; the manager wraps
 * them.
 */
#include "server/extension/defaults.h"

#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/apis/application/v1alpha1/project.h"
#include "pkg/codec/codec.h"
#include "util/db/db.h"
#include "util/rbac/enforcer.h"
#include "util/session/session.h"
#include "util/settings/settings.h"
#include "util/vorn/project.h"

namespace vuvedu::server::extension {

errors::Result<std::shared_ptr<const ::vuvedu::settings::VuveDUSettings>>
DefaultSettingsGetter::Get() {
  // The error travels inside the returned value, so it has to be checked before settings is used.
  auto current = mgr_->GetSettings();
  if (current.err) return std::unexpected(*current.err);
  return current.settings;
}

errors::Result<std::optional<v1alpha1::Application>> DefaultApplicationGetter::Get(
    const std::string& namespace_, const std::string& name) {
  auto object = lister_.Namespace(namespace_).Get(name);
  if (!object) return std::unexpected(object.error());
  // A lookup that succeeds without an object becomes an empty optional, which Manager::Authorize
  // reports differently from a lister error.
  if (!*object) return std::optional<v1alpha1::Application>();
  auto app = codec::FromJSONValue<v1alpha1::Application>(**object);
  if (!app) return std::unexpected(app.error());
  return std::optional<v1alpha1::Application>(std::move(*app));
}

errors::Result<std::optional<v1alpha1::AppProject>> DefaultProjectGetter::Get(
    const std::string& name) {
  auto project = projects_->Get(namespace_, name);
  if (!project) return std::unexpected(project.error());
  // A successful result here is never an empty optional.
  return std::optional<v1alpha1::AppProject>(std::move(*project));
}

errors::Result<std::vector<v1alpha1::Cluster>> DefaultProjectGetter::GetClusters(
    const std::string& project) {
  // The interface hands over no context, so this lookup does not follow the request's
  // cancellation.
  return db_->GetProjectClusters(context::Background(), project);
}

std::vector<std::string> DefaultUserGetter::GetGroups(const context::Context& ctx) {
  // Scopes are read on each call, so a changed list applies to the next request.
  return session::Groups(ctx, scopes_ ? scopes_() : std::vector<std::string>{"groups"});
}

std::string DefaultUserGetter::GetUserId(const context::Context& ctx) {
  return session::GetUserIdentifier(ctx);
}

std::string DefaultUserGetter::GetUsername(const context::Context& ctx) {
  return session::Username(ctx);
}

errors::Status DefaultRbacEnforcer::EnforceErr(const nlohmann::json* claims,
                                               std::string_view resource, std::string_view action,
                                               std::string_view object) {
  // Without claims the enforcer is still asked, with an empty subject.
  const rbac::Value subject = claims != nullptr ? rbac::Value::Claims(*claims) : rbac::Value();
  const rbac::Value values[] = {subject, resource, action, object};
  return enforcer_->EnforceErr(std::span<const rbac::Value>(values));
}

}  // namespace vuvedu::server::extension
