// Discovery: what the API server serves, cached, and the mapping from kinds to resources.
//
//   auto discovery = std::make_shared<kube::Discovery>(rest);
//   auto version = discovery->ServerVersion(ctx);            // {"gitVersion": "v1.32.0", ...}
//   kube::RestMapper mapper(discovery);
//   auto mapping = mapper.RESTMapping(ctx, {"apps", "Deployment"});
//   // mapping->resource == {"apps", "v1", "deployments"}, mapping->namespaced == true
//
// Answers are cached until `Invalidate`; the mapper invalidates once and retries when a kind
// or resource is unknown, so kinds registered after the first look-up (custom resources) are
// found.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/object.h"
#include "platform/kube/rest.h"

namespace vuvedu::kube {

// One entry of an APIResourceList.
struct APIResource {
  std::string name;  // "deployments", or "deployments/status" for subresources
  std::string singular_name;
  bool namespaced = false;
  std::string group;    // of the entry's group version
  std::string version;  // of the entry's group version
  std::string kind;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;

  bool IsSubresource() const { return name.find('/') != std::string::npos; }
  // True when `verb` is empty or one of the entry's verbs equals it ignoring case.
  bool SupportsVerb(std::string_view verb) const;
  GroupVersionResource GVR() const { return {group, version, name}; }
  GroupVersionKind GVK() const { return {group, version, kind}; }
};

struct APIResourceList {
  std::string group_version;
  std::vector<APIResource> resources;
};

struct APIGroup {
  std::string name;
  std::vector<std::string> versions;  // group versions in the server's order ("apps/v1")
  std::string preferred_version;      // "apps/v1"
};

class Discovery {
 public:
  explicit Discovery(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}

  // The server's /version document.
  errors::Result<nlohmann::json> ServerVersion(const context::Context& ctx);
  // The API groups, the core group ("", "v1") first.
  errors::Result<std::vector<APIGroup>> ServerGroups(const context::Context& ctx);
  // The resources of one group version ("v1", "apps/v1"). An unknown group version fails with a
  // NotFound error.
  errors::Result<APIResourceList> ServerResourcesForGroupVersion(const context::Context& ctx,
                                                                 const std::string& group_version);
  // The resources of every group version. A group version that fails is skipped and named in
  // `failed` (when given); the call fails only when the group list itself cannot be read.
  errors::Result<std::vector<APIResourceList>> ServerGroupsAndResources(
      const context::Context& ctx, std::vector<std::string>* failed = nullptr);
  // For each group, the resources of its preferred version only (subresources left out).
  errors::Result<std::vector<APIResourceList>> ServerPreferredResources(
      const context::Context& ctx);
  // The OpenAPI v2 document, or an error when the server has none.
  errors::Result<nlohmann::json> OpenAPISchema(const context::Context& ctx);
  // Forgets every cached answer.
  void Invalidate();

 private:
  std::shared_ptr<RestClient> rest_;
  std::mutex mu_;
  std::optional<nlohmann::json> version_;
  std::optional<std::vector<APIGroup>> groups_;
  std::map<std::string, APIResourceList> resources_;
};

struct ResourceMapping {
  GroupVersionResource resource;
  GroupVersionKind kind;
  bool namespaced = false;
};

class RestMapper {
 public:
  explicit RestMapper(std::shared_ptr<Discovery> discovery) : discovery_(std::move(discovery)) {}

  // The resource that serves a kind: in the given versions (first match wins), else in the
  // group's preferred version, else any served version. Fails with `no matches for kind "X" in
  // group "g"` (a NotFound error) when no version serves it.
  errors::Result<ResourceMapping> RESTMapping(const context::Context& ctx, const GroupKind& gk,
                                              const std::vector<std::string>& versions = {});
  // Completes a partly given resource: the name may be plural, singular or a short name, and
  // the group and version may be empty ("deploy" -> apps/v1 deployments).
  errors::Result<GroupVersionResource> ResourceFor(const context::Context& ctx,
                                                   const GroupVersionResource& partial);
  // The kind a resource holds.
  errors::Result<GroupVersionKind> KindFor(const context::Context& ctx,
                                           const GroupVersionResource& resource);
  // Whether a kind is namespaced.
  errors::Result<bool> IsNamespaced(const context::Context& ctx, const GroupKind& gk);

 private:
  errors::Result<ResourceMapping> Find(const context::Context& ctx, const GroupKind& gk,
                                       const std::vector<std::string>& versions);
  errors::Result<GroupVersionResource> FindResource(const context::Context& ctx,
                                                    const GroupVersionResource& partial,
                                                    GroupVersionKind* kind);
  std::shared_ptr<Discovery> discovery_;
};

}  // namespace vuvedu::kube
