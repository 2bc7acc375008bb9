// The dynamic client: every verb on any resource, with objects as JSON values.
//
//   auto client = kube::DynamicClient::New(config);
//   auto deployments = (*client)->Resource({"apps", "v1", "deployments"}).Namespace("prod");
//   auto list = deployments.List(ctx, {.label_selector = "app=web", .limit = 500});
//   auto obj = deployments.Patch(ctx, "web", kube::PatchType::kMerge,
//                                R"({"spec":{"replicas":3}})");
//   if (!obj && kube::IsConflict(obj.error())) ...
//
// A `ResourceClient` is a cheap value; it can be kept or made per call. List results are the
// server's list objects ({"items": [...], "metadata": {"continue": ...}}); every item carries
// `apiVersion` and `kind`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/object.h"
#include "platform/kube/rest.h"
#include "platform/kube/watch.h"

namespace vuvedu::kube {

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  std::string resource_version_match;  // NotOlderThan, Exact
  int64_t limit = 0;
  std::string continue_token;
  std::optional<int64_t> timeout_seconds;
  bool allow_watch_bookmarks = false;
};

struct GetOptions {
  std::string resource_version;
};

// Options of create and update.
struct WriteOptions {
  bool dry_run = false;  // dryRun=All: validated and answered, not stored
  std::string field_manager;
  std::string field_validation;  // Ignore, Warn, Strict
};

struct PatchOptions {
  bool dry_run = false;
  std::string field_manager;
  std::optional<bool> force;  // apply patches only
};

struct DeleteOptions {
  std::string propagation_policy;  // Orphan, Background, Foreground; "" = the server's default
  std::optional<int64_t> grace_period_seconds;
  bool dry_run = false;
  std::string precondition_uid;
  std::string precondition_resource_version;
  // The DeleteOptions body sent with the request.
  nlohmann::json Body() const;
};

class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<RestClient> rest, GroupVersionResource gvr, std::string ns = "");

  // The same resource in a namespace ("" = all namespaces / cluster scope).
  ResourceClient Namespace(std::string ns) const;

  errors::Result<nlohmann::json> Get(const context::Context& ctx, const std::string& name,
                                     const GetOptions& options = {},
                                     const std::string& subresource = "") const;
  errors::Result<nlohmann::json> List(const context::Context& ctx,
                                      const ListOptions& options = {}) const;
  errors::Result<nlohmann::json> Create(const context::Context& ctx, const nlohmann::json& object,
                                        const WriteOptions& options = {},
                                        const std::string& subresource = "") const;
  errors::Result<nlohmann::json> Update(const context::Context& ctx, const nlohmann::json& object,
                                        const WriteOptions& options = {},
                                        const std::string& subresource = "") const;
  errors::Result<nlohmann::json> UpdateStatus(const context::Context& ctx,
                                              const nlohmann::json& object,
                                              const WriteOptions& options = {}) const;
  errors::Status Delete(const context::Context& ctx, const std::string& name,
                        const DeleteOptions& options = {},
                        const std::string& subresource = "") const;
  errors::Status DeleteCollection(const context::Context& ctx, const DeleteOptions& options,
                                  const ListOptions& list_options) const;
  errors::Result<nlohmann::json> Patch(const context::Context& ctx, const std::string& name,
                                       PatchType type, const std::string& data,
                                       const PatchOptions& options = {},
                                       const std::string& subresource = "") const;
  // Server-side apply of `object` under `field_manager` (required).
  errors::Result<nlohmann::json> Apply(const context::Context& ctx, const std::string& name,
                                       const nlohmann::json& object,
                                       const std::string& field_manager, bool force = false,
                                       const std::string& subresource = "") const;
  errors::Result<std::unique_ptr<Watcher>> Watch(const context::Context& ctx,
                                                 const ListOptions& options = {}) const;

  const GroupVersionResource& gvr() const { return gvr_; }
  const std::string& namespace_() const { return ns_; }

 private:
  Request Base(std::string method) const;

  std::shared_ptr<RestClient> rest_;
  GroupVersionResource gvr_;
  std::string ns_;
};

class DynamicClient {
 public:
  static errors::Result<std::shared_ptr<DynamicClient>> New(const RestConfig& config);
  explicit DynamicClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}

  ResourceClient Resource(const GroupVersionResource& gvr) const {
    return ResourceClient(rest_, gvr);
  }
  const std::shared_ptr<RestClient>& rest() const { return rest_; }

 private:
  std::shared_ptr<RestClient> rest_;
};

// Adds list options to a request as query parameters.
void AddListOptions(Request& request, const ListOptions& options);

// Walks every item of a list in pages of `page_size` (0 = the server's choice, one request),
// following `continue` tokens. `visit` returning false stops the walk. When the continue token
// expires (410) in the middle, the walk starts again with one full list (so `visit` sees the
// earlier items again) unless `full_on_expiry` is false. Returns the list's resource version.
errors::Result<std::string> ListPages(const context::Context& ctx, const ResourceClient& client,
                                      ListOptions options, int64_t page_size,
                                      const std::function<bool(nlohmann::json&)>& visit,
                                      bool full_on_expiry = true);

// Common resources.
inline const GroupVersionResource kNamespaces{"", "v1", "namespaces"};
inline const GroupVersionResource kPods{"", "v1", "pods"};
inline const GroupVersionResource kSecrets{"", "v1", "secrets"};
inline const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
inline const GroupVersionResource kServices{"", "v1", "services"};
inline const GroupVersionResource kEvents{"", "v1", "events"};
inline const GroupVersionResource kDeployments{"apps", "v1", "deployments"};
inline const GroupVersionResource kCustomResourceDefinitions{"apiextensions.k8s.io", "v1",
                                                             "customresourcedefinitions"};

}  // namespace vuvedu::kube
