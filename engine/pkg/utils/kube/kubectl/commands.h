// The commands behind the resource operations: apply (client-side and server-side), create,
// replace and RBAC reconcile, each reading its object from a manifest file and printing to
// in-memory streams. Internal to this folder.
#pragma once

#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/pkg/utils/kube/kubectl/resource_operations.h"
#include "platform/kube/discovery.h"
#include "platform/kube/dynamic.h"

namespace vuvedu::engine::kubectl::internal {

// Output and error streams of one command.
struct Streams {
  std::string out;
  std::string err;
};

// The clients of one command, built from the factory.
struct Clients {
  std::shared_ptr<vuvedu::kube::RestClient> rest;
  std::shared_ptr<vuvedu::kube::DynamicClient> dynamic;
  std::shared_ptr<vuvedu::kube::Discovery> discovery;
  std::unique_ptr<vuvedu::kube::RestMapper> mapper;
};
errors::Result<Clients> NewClients(const CommandFactory& fact);

// The manifest's one object ("error reading manifest ..." style errors).
errors::Result<nlohmann::json> ReadManifest(const std::string& path);

// The resource label of the name printer: "deployment.apps", "configmap".
std::string ResourceLabel(const vuvedu::kube::GroupVersionKind& gvk);
// "<label>/<name> <operation>[ (dry run)| (server dry run)]".
std::string NameLine(const nlohmann::json& object, std::string_view operation, DryRunMode mode);

// The handle of the object's resource in its namespace (the default namespace "default" when it
// has none and the resource is namespaced).
errors::Result<vuvedu::kube::ResourceClient> HandleFor(const context::Context& ctx,
                                                       Clients& clients,
                                                       const nlohmann::json& object);

struct ApplyOptions {
  DryRunMode mode = DryRunMode::kNone;
  bool server_side = false;
  bool force_conflicts = false;
  bool force = false;
  bool validate = false;
  std::string field_manager;
  // Print the applied object as JSON with its managed fields instead of the name line.
  bool print_object = false;
  // Set when a cache told what the cluster holds (null: nothing there); see KnownLive.
  std::optional<const nlohmann::json*> known_live;
};
// The option checks of the apply command ("--force-conflicts only works with --server-side"
// and so on).
errors::Status ValidateApplyOptions(const ApplyOptions& options);
errors::Status RunApply(const context::Context& ctx, const CommandFactory& fact,
                        const std::string& manifest, const ApplyOptions& options, Streams& io);

errors::Status RunCreate(const context::Context& ctx, const CommandFactory& fact,
                         const std::string& manifest, DryRunMode mode, bool validate, Streams& io);
errors::Status RunReplace(const context::Context& ctx, const CommandFactory& fact,
                          const std::string& manifest, DryRunMode mode, bool force, Streams& io);

// RBAC reconcile: creates a missing role or binding, adds missing rules or subjects, removes
// nothing. With `dry_run` nothing is written.
errors::Status RunReconcile(const context::Context& ctx, const CommandFactory& fact,
                            const std::string& manifest, bool dry_run, Streams& io);

}  // namespace vuvedu::engine::kubectl::internal
