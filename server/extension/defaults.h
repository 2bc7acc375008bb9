// The manager's collaborators as the API server provides them: its settings manager, the
// application informer's lister, the project lister with the storage's project clusters, the
// session claim readers and the RBAC enforcer.
//
//   auto mgr = extension::NewManager(
//       log::Entry(&log::Default()), ns,
//       std::make_shared<extension::DefaultSettingsGetter>(&settings_mgr),
//       std::make_shared<extension::DefaultApplicationGetter>(app_lister),
//       std::make_shared<extension::DefaultProjectGetter>(&project_lister, ns, &db), &db,
//       std::make_shared<extension::DefaultRbacEnforcer>(enforcer),
//       std::make_shared<extension::DefaultUserGetter>([pe] { return pe->GetScopes(); }));
//
// The settings manager, lister and storage are borrowed: they must outlive the getters.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/kube/indexer.h"
#include "server/extension/manager.h"

namespace vuvedu::settings {
class SettingsManager;
}
namespace vuvedu::vorn {
class ProjectLister;
}
namespace vuvedu::db {
class VornDB;
}
namespace vuvedu::rbac {
class Enforcer;
}

namespace vuvedu::server::extension {

class DefaultSettingsGetter final : public SettingsGetter {
 public:
  explicit DefaultSettingsGetter(::vuvedu::settings::SettingsManager* mgr) : mgr_(mgr) {}
  errors::Result<std::shared_ptr<const ::vuvedu::settings::VuveDUSettings>> Get() override;

 private:
  ::vuvedu::settings::SettingsManager* mgr_;
};

// Applications from an informer's lister (a missing one is the lister's not-found error).
class DefaultApplicationGetter final : public ApplicationGetter {
 public:
  explicit DefaultApplicationGetter(kube::Lister lister) : lister_(std::move(lister)) {}
  errors::Result<std::optional<v1alpha1::Application>> Get(const std::string& namespace_,
                                                           const std::string& name) override;

 private:
  kube::Lister lister_;
};

// Projects of the control-plane namespace; their clusters from the storage.
class DefaultProjectGetter final : public ProjectGetter {
 public:
  DefaultProjectGetter(const vorn::ProjectLister* projects, std::string namespace_, db::VornDB* db)
      : projects_(projects), namespace_(std::move(namespace_)), db_(db) {}
  errors::Result<std::optional<v1alpha1::AppProject>> Get(const std::string& name) override;
  errors::Result<std::vector<v1alpha1::Cluster>> GetClusters(const std::string& project) override;

 private:
  const vorn::ProjectLister* projects_;
  std::string namespace_;
  db::VornDB* db_;
};

// The caller from the session claims; groups from the claims the scopes name.
class DefaultUserGetter final : public UserGetter {
 public:
  explicit DefaultUserGetter(std::function<std::vector<std::string>()> scopes)
      : scopes_(std::move(scopes)) {}
  std::vector<std::string> GetGroups(const context::Context& ctx) override;
  std::string GetUserId(const context::Context& ctx) override;
  std::string GetUsername(const context::Context& ctx) override;

 private:
  std::function<std::vector<std::string>()> scopes_;
};

class DefaultRbacEnforcer final : public RbacEnforcer {
 public:
  explicit DefaultRbacEnforcer(std::shared_ptr<const rbac::Enforcer> enforcer)
      : enforcer_(std::move(enforcer)) {}
  errors::Status EnforceErr(const nlohmann::json* claims, std::string_view resource,
                            std::string_view action, std::string_view object) override;

 private:
  std::shared_ptr<const rbac::Enforcer> enforcer_;
};

}  // namespace vuvedu::server::extension
