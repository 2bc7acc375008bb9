// The sync engine's gateway to Kubernetes clusters: discovery, the OpenAPI schema, single-object
// reads and writes, version conversion, and the apply/create/replace operations of the sync.
// Every call names its cluster by its client configuration, so one `KubectlCmd` serves any
// number of clusters; every call builds its own clients and nothing is cached between calls.
// All of it runs in this process over the REST client; no kubectl program is run.
//
//   kubectl::KubectlCmd cmd(log::NewServiceLoggerAdapter(log::Default()), tracing::Nop());
//   auto resources = cmd.GetAPIResources(config, /*preferred=*/true, kubectl::NoopFilter());
//   auto live = cmd.GetResource(ctx, config, {"apps", "v1", "Deployment"}, "web", "prod");
//   auto managed = cmd.ManageResources(config, nullptr);
//   auto out = managed->operations->ApplyResource(ctx, obj, kube::DryRunMode::kNone, false,
//                                                 false, false, "");
//   managed->cleanup();                    // removes the temporary kubeconfig
//
// Errors of the Kubernetes API come back as status errors (kube::IsNotFound and so on work
// through the wrapping).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "engine/pkg/utils/kube/gvk_parser.h"
#include "engine/pkg/utils/kube/kubectl/resource_operations.h"
#include "engine/pkg/utils/tracing/tracing.h"
#include "platform/kube/config.h"
#include "platform/kube/discovery.h"
#include "platform/kube/dynamic.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/log/log.h"

namespace vuvedu::engine::kubectl {

// One served API resource.
struct APIResourceInfo {
  vuvedu::kube::GroupKind group_kind;
  vuvedu::kube::APIResource meta;
  vuvedu::kube::GroupVersionResource group_version_resource;
};

// Drops resources from discovery results (resource exclusions of the settings).
class ResourceFilter {
 public:
  virtual ~ResourceFilter() = default;
  virtual bool IsExcludedResource(const std::string& group, const std::string& kind,
                                  const std::string& cluster_url) const = 0;
};

// The filter that excludes nothing.
const ResourceFilter& NoopFilter();

// A cluster's OpenAPI document and the parser of its types.
struct OpenAPISchema {
  std::shared_ptr<const nlohmann::json> document;
  std::shared_ptr<const kube::GVKParser> parser;
};

// The resource operations of one cluster and the cleanup that removes their temporary
// kubeconfig; call it once the operations are no longer needed.
template <typename T>
struct Managed {
  std::shared_ptr<const T> operations;
  CleanupFunc cleanup;
};

class Kubectl {
 public:
  virtual ~Kubectl() = default;

  // Converts a built-in object to another version of its group; a copy when the version is
  // the object's own. Kinds without a conversion fail with "failed to convert to version ...".
  virtual errors::Result<nlohmann::json> ConvertToVersion(const nlohmann::json& object,
                                                          const std::string& group,
                                                          const std::string& version) const = 0;
  virtual errors::Result<nlohmann::json> CreateResource(
      const context::Context& ctx, const vuvedu::kube::RestConfig& config,
      const vuvedu::kube::GroupVersionKind& gvk, const std::string& name, const std::string& ns,
      const nlohmann::json& object, const vuvedu::kube::WriteOptions& options,
      const std::string& subresource = "") const = 0;
  // Without a propagation policy in `options`, "Foreground" is used; the other settings (grace
  // period, preconditions, dry run) are kept.
  virtual errors::Status DeleteResource(const context::Context& ctx,
                                        const vuvedu::kube::RestConfig& config,
                                        const vuvedu::kube::GroupVersionKind& gvk,
                                        const std::string& name, const std::string& ns,
                                        const vuvedu::kube::DeleteOptions& options) const = 0;
  // The resources that support list and watch, in discovery order, without those `filter`
  // excludes. Groups that fail are logged and left out; the call fails only when nothing is
  // returned at all.
  virtual errors::Result<std::vector<APIResourceInfo>> GetAPIResources(
      const vuvedu::kube::RestConfig& config, bool preferred,
      const ResourceFilter& filter) const = 0;
  virtual errors::Result<nlohmann::json> GetResource(const context::Context& ctx,
                                                     const vuvedu::kube::RestConfig& config,
                                                     const vuvedu::kube::GroupVersionKind& gvk,
                                                     const std::string& name,
                                                     const std::string& ns) const = 0;
  // "v1.31.4" for a server reporting v1.31.4+k3s1.
  virtual errors::Result<std::string> GetServerVersion(
      const vuvedu::kube::RestConfig& config) const = 0;
  virtual errors::Result<OpenAPISchema> LoadOpenAPISchema(
      const vuvedu::kube::RestConfig& config) const = 0;
  virtual errors::Result<Managed<ResourceOperations>> ManageResources(
      const vuvedu::kube::RestConfig& config,
      std::shared_ptr<const nlohmann::json> schema) const = 0;
  virtual errors::Result<Managed<ServerSideDiffDryRunApplier>> ManageServerSideDiffDryRuns(
      const vuvedu::kube::RestConfig& config,
      std::shared_ptr<const nlohmann::json> schema) const = 0;
  virtual errors::Result<std::shared_ptr<vuvedu::kube::DynamicClient>> NewDynamicClient(
      const vuvedu::kube::RestConfig& config) const = 0;
  virtual errors::Result<nlohmann::json> PatchResource(
      const context::Context& ctx, const vuvedu::kube::RestConfig& config,
      const vuvedu::kube::GroupVersionKind& gvk, const std::string& name, const std::string& ns,
      vuvedu::kube::PatchType type, const std::string& patch,
      const std::string& subresource = "") const = 0;
  // Replaces the callback; operations handed out before keep the one they copied. Call before
  // the value is shared.
  virtual void SetOnKubectlRun(OnKubectlRunFunc callback) = 0;
};

class KubectlCmd : public Kubectl {
 public:
  KubectlCmd(log::StructuredLogger log, std::shared_ptr<const tracing::Tracer> tracer,
             OnKubectlRunFunc on_kubectl_run = nullptr)
      : log_(std::move(log)),
        tracer_(std::move(tracer)),
        on_kubectl_run_(std::move(on_kubectl_run)) {}

  errors::Result<nlohmann::json> ConvertToVersion(const nlohmann::json& object,
                                                  const std::string& group,
                                                  const std::string& version) const override;
  errors::Result<nlohmann::json> CreateResource(const context::Context& ctx,
                                                const vuvedu::kube::RestConfig& config,
                                                const vuvedu::kube::GroupVersionKind& gvk,
                                                const std::string& name, const std::string& ns,
                                                const nlohmann::json& object,
                                                const vuvedu::kube::WriteOptions& options,
                                                const std::string& subresource = "") const override;
  errors::Status DeleteResource(const context::Context& ctx, const vuvedu::kube::RestConfig& config,
                                const vuvedu::kube::GroupVersionKind& gvk, const std::string& name,
                                const std::string& ns,
                                const vuvedu::kube::DeleteOptions& options) const override;
  errors::Result<std::vector<APIResourceInfo>> GetAPIResources(
      const vuvedu::kube::RestConfig& config, bool preferred,
      const ResourceFilter& filter) const override;
  errors::Result<nlohmann::json> GetResource(const context::Context& ctx,
                                             const vuvedu::kube::RestConfig& config,
                                             const vuvedu::kube::GroupVersionKind& gvk,
                                             const std::string& name,
                                             const std::string& ns) const override;
  errors::Result<std::string> GetServerVersion(
      const vuvedu::kube::RestConfig& config) const override;
  errors::Result<OpenAPISchema> LoadOpenAPISchema(
      const vuvedu::kube::RestConfig& config) const override;
  errors::Result<Managed<ResourceOperations>> ManageResources(
      const vuvedu::kube::RestConfig& config,
      std::shared_ptr<const nlohmann::json> schema) const override;
  errors::Result<Managed<ServerSideDiffDryRunApplier>> ManageServerSideDiffDryRuns(
      const vuvedu::kube::RestConfig& config,
      std::shared_ptr<const nlohmann::json> schema) const override;
  errors::Result<std::shared_ptr<vuvedu::kube::DynamicClient>> NewDynamicClient(
      const vuvedu::kube::RestConfig& config) const override;
  errors::Result<nlohmann::json> PatchResource(const context::Context& ctx,
                                               const vuvedu::kube::RestConfig& config,
                                               const vuvedu::kube::GroupVersionKind& gvk,
                                               const std::string& name, const std::string& ns,
                                               vuvedu::kube::PatchType type,
                                               const std::string& patch,
                                               const std::string& subresource = "") const override;
  void SetOnKubectlRun(OnKubectlRunFunc callback) override {
    on_kubectl_run_ = std::move(callback);
  }

 private:
  // The temporary kubeconfig of a Manage operation, and the shared fields of its object.
  errors::Result<OperationsFields> Manage(const vuvedu::kube::RestConfig& config,
                                          std::shared_ptr<const nlohmann::json> schema) const;

  log::StructuredLogger log_;
  std::shared_ptr<const tracing::Tracer> tracer_;
  OnKubectlRunFunc on_kubectl_run_;
};

// Runs `action(0)` ... `action(count - 1)`, started in index order, and returns the first error.
// Once an action has failed no further action is started; the started ones are waited for. With
// `parallelism` above 0 at most that many run at once, each thread taking the next index when
// its action ends (for many short actions, or actions that wait on a shared limit anyway);
// otherwise each runs on a thread of its own.
errors::Status RunAllAsync(int count, const std::function<errors::Status(int)>& action,
                           int parallelism = 0);

}  // namespace vuvedu::engine::kubectl
