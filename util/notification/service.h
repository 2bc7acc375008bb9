// The template data service: what notification templates learn about an application beyond
// its own object (its repository's details and commits through the repository server, its
// project), and the informers through which the notifications toolkit watches its settings.
//
//   auto service = notification::NewVuveDUService(kube, dynamic, "vorncd", repo_clientset);
//   auto details = (*service)->GetAppDetails(ctx, app);          // through the repository server
//   auto project = (*service)->GetAppProject(ctx, "", "vorncd"); // the project "default"
//
// A service is shared by every notification and safe for concurrent calls: each call opens its
// own storage view; the repository-server connection is opened on first use and kept.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/notification/shared.h"

namespace vuvedu::kube {
class DynamicClient;
class SharedIndexInformer;
}  // namespace vuvedu::kube
namespace vuvedu::reposerver::apiclient {
class Clientset;
}
namespace vuvedu::application::v1alpha1 {
struct Application;
}

namespace vuvedu::notification {

class Service {
 public:
  virtual ~Service() = default;

  // The repository server's details of the application's first source, asked with the stored
  // repository for its URL and project (credentials from templates included), the Helm
  // repositories, and the Kustomize and Helm settings; `HelmParameterOverrides` are the Helm
  // parameters of the source itself. Storage, settings and repository-server errors pass
  // through unchanged.
  virtual errors::Result<AppDetail> GetAppDetails(const context::Context& ctx,
                                                  const v1alpha1::Application& app) = 0;

  // The project `name` ("default" when empty) of `ns`, as an object. Error: "cannot get
  // application project <cause>".
  virtual errors::Result<nlohmann::json> GetAppProject(const context::Context& ctx,
                                                       const std::string& name,
                                                       const std::string& ns) = 0;

  // What the repository server says of commit `sha` of the repository stored for `repo_url`
  // and `project`.
  virtual errors::Result<CommitMetadata> GetCommitMetadata(const context::Context& ctx,
                                                           const std::string& repo_url,
                                                           const std::string& sha,
                                                           const std::string& project) = 0;
};

// The service over the Kubernetes client (storage and settings), the untyped client (projects),
// the service's namespace and the repository-server client set. It has a settings manager of
// its own, whose watches run until the service goes. The repository-server connection is
// opened by the first call that needs it (so that a forwarded repository server is reached
// only when a template asks), and closed when the service goes; a failure to open it fails
// that call and the next call tries again. Never fails today; the result type leaves room.
errors::Result<std::shared_ptr<Service>> NewVuveDUService(
    std::shared_ptr<kube::DynamicClient> clientset, std::shared_ptr<kube::DynamicClient> dynamic,
    std::string ns, std::shared_ptr<reposerver::apiclient::Clientset> repo_clientset);

// Informers over the one secret (config map) named `name` of `ns`: list and watch carry the
// field selector "metadata.name=<name>"; everything is resynced every 3 minutes; no indexes.
// The caller runs them.
std::shared_ptr<kube::SharedIndexInformer> NewSecretInformer(const kube::DynamicClient& client,
                                                             const std::string& ns,
                                                             const std::string& name);
std::shared_ptr<kube::SharedIndexInformer> NewConfigMapInformer(const kube::DynamicClient& client,
                                                                const std::string& ns,
                                                                const std::string& name);

}  // namespace vuvedu::notification
