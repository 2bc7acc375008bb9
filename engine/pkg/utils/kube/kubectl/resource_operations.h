// Apply, create, replace and update of one object, as an operator would run them with the
// Kubernetes command line, but in process: client-side apply (three-way strategic merge with the
// last-applied annotation), server-side apply, create, replace (optionally delete and create),
// update, and the RBAC reconcile that runs before an RBAC object is applied. Each operation
// returns the printed lines of the command ("deployment.apps/web configured") joined with ". ",
// or an error whose text is the cleaned command error.
//
// The objects are made by KubectlCmd::ManageResources and ManageServerSideDiffDryRuns (see
// kubectl.h), which write the temporary kubeconfig the commands read.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/pkg/diff/options.h"
#include "engine/pkg/utils/kube/dry_run_mode.h"
#include "engine/pkg/utils/tracing/tracing.h"
#include "platform/kube/config.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/log/log.h"

namespace vuvedu::engine::kubectl {

using kube::DryRunMode;

// "none", "client" or "server".
std::string_view DryRunModeName(DryRunMode mode);

using CleanupFunc = std::function<void()>;
// Told the name of each command ("apply", "create", "replace", "auth") before it runs; an error
// aborts the command; the cleanup runs once the command has finished. Must be thread-safe.
using OnKubectlRunFunc = std::function<errors::Result<CleanupFunc>(const std::string& command)>;

// What the commands build their clients from: the temporary kubeconfig, the configuration's
// impersonation (user, uid and groups) and its rate limits.
struct CommandFactory {
  std::string kubeconfig_path;
  vuvedu::kube::Impersonation impersonate;
  float qps = 5;
  int burst = 10;
  errors::Result<vuvedu::kube::RestConfig> ToRESTConfig() const;

  // The discovery answers the commands of this factory (and its copies) share, read once and
  // read again when a kind is not found, so kinds created meanwhile are still mapped.
  struct SharedDiscovery;
  std::shared_ptr<SharedDiscovery> discovery = NewSharedDiscovery();
  static std::shared_ptr<SharedDiscovery> NewSharedDiscovery();
};

// The fields shared by the operation objects of one Manage call.
struct OperationsFields {
  vuvedu::kube::RestConfig config;
  log::StructuredLogger log;
  std::shared_ptr<const tracing::Tracer> tracer;
  OnKubectlRunFunc on_kubectl_run;
  CommandFactory fact;
  std::shared_ptr<const nlohmann::json> openapi_schema;  // held, not read
};

// What the caller already knows of the object on the cluster from a cache that follows it (the
// live state cache): the object as last seen, or null when it was not there. A client-side apply
// then reads nothing first: it creates the object at once (and reads it and patches after all
// when the cluster answers that it exists), or patches it naming the version seen (and reads it
// and patches again when the cluster answers that it has changed since). An empty patch against
// what the cache saw is checked against the cluster before it counts as "unchanged"; a client
// dry run reads nothing.
struct KnownLive {
  const nlohmann::json* object = nullptr;
};

class ResourceOperations {
 public:
  virtual ~ResourceOperations() = default;
  // `known` (may be null: read the object first, as the command does) is used by client-side
  // apply only.
  virtual errors::Result<std::string> ApplyResource(const context::Context& ctx,
                                                    const nlohmann::json& object,
                                                    DryRunMode dry_run, bool force, bool validate,
                                                    bool server_side, const std::string& manager,
                                                    const KnownLive* known = nullptr) const = 0;
  virtual errors::Result<std::string> CreateResource(const context::Context& ctx,
                                                     const nlohmann::json& object,
                                                     DryRunMode dry_run, bool validate) const = 0;
  virtual errors::Result<std::string> ReplaceResource(const context::Context& ctx,
                                                      const nlohmann::json& object,
                                                      DryRunMode dry_run, bool force) const = 0;
  // Sends the object as an update (dryRun=All in either dry-run mode) and returns the cluster's
  // answer; API errors are returned unchanged.
  virtual errors::Result<nlohmann::json> UpdateResource(const context::Context& ctx,
                                                        const nlohmann::json& object,
                                                        DryRunMode dry_run) const = 0;
};

// The server-side dry run of the diff: a server-side apply with forced conflicts in server
// dry-run mode, answering the JSON of the object as the cluster would store it.
using ServerSideDiffDryRunApplier = diff::KubeApplier;

std::shared_ptr<const ResourceOperations> NewResourceOperations(OperationsFields fields);
std::shared_ptr<const ServerSideDiffDryRunApplier> NewServerSideDiffDryRunApplier(
    OperationsFields fields);

// The short message of a command error: the manifest path prefixes, Go map dumps and the
// validation hint removed.
std::string CleanKubectlOutput(std::string_view text);

}  // namespace vuvedu::engine::kubectl
