/*
 * Turns calls on Kubernetes resources into REST requests and hands the objects back as plain JSON.
 * A ResourceClient holds a shared REST client, a group, version and resource, and a namespace;
 * each call builds a fresh Request from them, adds its options as query parameters or body, and
 * sends it. Its request methods are const, so one client can be used for many calls. ListPages
 * builds on List and follows continue tokens until the last page.
 */
#include "platform/kube/dynamic.h"

#include "platform/kube/status.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::kube {

// Fields that are not set are left out, so the server applies its own defaults. The grace period
// is tested for presence, not value: 0 is sent, and asks for immediate deletion.
nlohmann::json DeleteOptions::Body() const {
  nlohmann::json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (!propagation_policy.empty()) body["propagationPolicy"] = propagation_policy;
  if (grace_period_seconds) body["gracePeriodSeconds"] = *grace_period_seconds;
  // The braces build a JSON array, ["All"], because the body field is a list; the query parameter
  // of the same name takes the bare word.
  if (dry_run) body["dryRun"] = {"All"};
  // The server refuses the deletion if the live object's uid or resource version differs, which
  // protects a newer object that has the same name.
  if (!precondition_uid.empty() || !precondition_resource_version.empty()) {
    nlohmann::json pre = nlohmann::json::object();
    if (!precondition_uid.empty()) pre["uid"] = precondition_uid;
    if (!precondition_resource_version.empty())
      pre["resourceVersion"] = precondition_resource_version;
    body["preconditions"] = pre;
  }
  return body;
}

void AddListOptions(Request& request, const ListOptions& o) {
  if (!o.label_selector.empty()) request.Param("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) request.Param("fieldSelector", o.field_selector);
  if (!o.resource_version.empty()) request.Param("resourceVersion", o.resource_version);
  if (!o.resource_version_match.empty())
    request.Param("resourceVersionMatch", o.resource_version_match);
  // A limit of 0 or less is not sent, which asks for everything in one answer; ListPages relies on
  // this after a token expires.
  if (o.limit > 0) request.Param("limit", std::to_string(o.limit));
  if (!o.continue_token.empty()) request.Param("continue", o.continue_token);
  if (o.timeout_seconds) request.Param("timeoutSeconds", std::to_string(*o.timeout_seconds));
  if (o.allow_watch_bookmarks) request.Param("allowWatchBookmarks", "true");
}

namespace {

void AddWriteOptions(Request& request, const WriteOptions& o) {
  if (o.dry_run) request.Param("dryRun", "All");
  if (!o.field_manager.empty()) request.Param("fieldManager", o.field_manager);
  if (!o.field_validation.empty()) request.Param("fieldValidation", o.field_validation);
}

}  // namespace

ResourceClient::ResourceClient(std::shared_ptr<RestClient> rest, GroupVersionResource gvr,
                               std::string ns)
    : rest_(std::move(rest)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}

// The new client shares the REST client, and the one it is called on keeps its own namespace.
ResourceClient ResourceClient::Namespace(std::string ns) const {
  return ResourceClient(rest_, gvr_, std::move(ns));
}

// With an empty `ns_` the path has no namespace part. Cluster-scoped resources need that; for
// namespaced ones, a list or watch then spans all namespaces.
Request ResourceClient::Base(std::string method) const {
  Request r = rest_->Verb(std::move(method));
  r.GroupVersion(gvr_.group, gvr_.version).Resource(gvr_.resource);
  if (!ns_.empty()) r.Namespace(ns_);
  return r;
}

errors::Result<nlohmann::json> ResourceClient::Get(const context::Context& ctx,
                                                   const std::string& name,
                                                   const GetOptions& options,
                                                   const std::string& subresource) const {
  // Without a name the path is that of the collection, and a GET there would return a list instead
  // of one object.
  if (name.empty()) return errors::Fail("resource name may not be empty");
  Request r = Base("GET");
  r.Name(name);
  if (!subresource.empty()) r.SubResource(subresource);
  if (!options.resource_version.empty()) r.Param("resourceVersion", options.resource_version);
  return r.Do(ctx);
}

errors::Result<nlohmann::json> ResourceClient::List(const context::Context& ctx,
                                                    const ListOptions& options) const {
  Request r = Base("GET");
  AddListOptions(r, options);
  auto list = r.Do(ctx);
  if (!list) return list;
  // The code below writes by key, and nlohmann::json throws when that is done on an array or a
  // plain value.
  if (!list->is_object())
    return errors::Fail("the server answered a list with {}", list->type_name());
  // Typed lists carry kind and apiVersion only on the list; give every item its own.
  std::string api_version = jsonread::String(*list, "apiVersion");
  // "DeploymentList" loses its last 4 letters and gives "Deployment" for the items. A kind or
  // apiVersion that an item already has is kept.
  std::string kind = jsonread::String(*list, "kind");
  if (kind.ends_with("List")) kind.resize(kind.size() - 4);
  // A missing or null "items" becomes an empty array, so callers can loop over it without a check.
  if (auto items = list->find("items"); items != list->end() && items->is_array()) {
    for (auto& item : *items) {
      if (!item.is_object()) continue;
      if (!item.contains("apiVersion")) item["apiVersion"] = api_version;
      if (!item.contains("kind")) item["kind"] = kind;
    }
  } else {
    (*list)["items"] = nlohmann::json::array();
  }
  return list;
}

errors::Result<nlohmann::json> ResourceClient::Create(const context::Context& ctx,
                                                      const nlohmann::json& object,
                                                      const WriteOptions& options,
                                                      const std::string& subresource) const {
  Request r = Base("POST");
  // A plain create may lack a name, since the server can make one from generateName. A subresource
  // sits below a named object, as in pods/web/eviction, so its path needs the name.
  if (!subresource.empty()) {
    std::string name = NameOf(object);
    if (name.empty()) return errors::Fail("name is required");
    r.Name(name).SubResource(subresource);
  }
  AddWriteOptions(r, options);
  return r.Body(object).Do(ctx);
}

// The name in the path comes from `object` itself. PUT replaces the stored object, so `object`
// must be complete; if it carries a resourceVersion that is no longer current, the server answers
// with a conflict.
errors::Result<nlohmann::json> ResourceClient::Update(const context::Context& ctx,
                                                      const nlohmann::json& object,
                                                      const WriteOptions& options,
                                                      const std::string& subresource) const {
  std::string name = NameOf(object);
  if (name.empty()) return errors::Fail("name is required");
  Request r = Base("PUT");
  r.Name(name);
  if (!subresource.empty()) r.SubResource(subresource);
  AddWriteOptions(r, options);
  return r.Body(object).Do(ctx);
}

errors::Result<nlohmann::json> ResourceClient::UpdateStatus(const context::Context& ctx,
                                                            const nlohmann::json& object,
                                                            const WriteOptions& options) const {
  return Update(ctx, object, options, "status");
}

errors::Status ResourceClient::Delete(const context::Context& ctx, const std::string& name,
                                      const DeleteOptions& options,
                                      const std::string& subresource) const {
  // A DELETE on the path without a name addresses the whole collection, so an empty name must stop
  // here.
  if (name.empty()) return errors::Fail("resource name may not be empty");
  Request r = Base("DELETE");
  r.Name(name);
  if (!subresource.empty()) r.SubResource(subresource);
  if (options.dry_run) r.Param("dryRun", "All");
  // Only success or failure is passed on, so the answer is read raw and need not be JSON.
  auto result = r.Body(options.Body()).DoRaw(ctx);
  if (!result) return std::unexpected(result.error());
  return {};
}

// The list options choose the objects through the query, while the delete options travel in the
// body. With empty selectors no filter is sent, and the request addresses every object in the
// collection.
errors::Status ResourceClient::DeleteCollection(const context::Context& ctx,
                                                const DeleteOptions& options,
                                                const ListOptions& list_options) const {
  Request r = Base("DELETE");
  AddListOptions(r, list_options);
  if (options.dry_run) r.Param("dryRun", "All");
  auto result = r.Body(options.Body()).DoRaw(ctx);
  if (!result) return std::unexpected(result.error());
  return {};
}

errors::Result<nlohmann::json> ResourceClient::Patch(const context::Context& ctx,
                                                     const std::string& name, PatchType type,
                                                     const std::string& data,
                                                     const PatchOptions& options,
                                                     const std::string& subresource) const {
  if (name.empty()) return errors::Fail("resource name may not be empty");
  // The request has to start from the REST client's Patch, which takes the patch type, so Base is
  // not used and the path is built again here. A change to the path in Base must be repeated.
  Request r = rest_->Patch(type);
  r.GroupVersion(gvr_.group, gvr_.version).Resource(gvr_.resource).Name(name);
  if (!ns_.empty()) r.Namespace(ns_);
  if (!subresource.empty()) r.SubResource(subresource);
  if (options.dry_run) r.Param("dryRun", "All");
  if (!options.field_manager.empty()) r.Param("fieldManager", options.field_manager);
  // Unset sends nothing, which differs from "false": Kubernetes rejects the parameter on patches
  // other than apply.
  if (options.force) r.Param("force", *options.force ? "true" : "false");
  return r.Body(data).Do(ctx);
}

// Server-side apply creates the object if it does not exist and records which manager owns each
// field, hence the required name. JSON can be sent as it is because an apply patch is YAML, which
// includes JSON. `force` is sent even when false; an empty `name` is caught by Patch.
errors::Result<nlohmann::json> ResourceClient::Apply(const context::Context& ctx,
                                                     const std::string& name,
                                                     const nlohmann::json& object,
                                                     const std::string& field_manager, bool force,
                                                     const std::string& subresource) const {
  if (field_manager.empty()) return errors::Fail("fieldManager is required for apply patch");
  PatchOptions options;
  options.field_manager = field_manager;
  options.force = force;
  return Patch(ctx, name, PatchType::kApply, object.dump(), options, subresource);
}

// Uses the same path and filters as List, and the caller owns the Watcher. Starting from the
// resource version of an earlier list, such as the one ListPages returns, avoids a gap between the
// two.
errors::Result<std::unique_ptr<Watcher>> ResourceClient::Watch(const context::Context& ctx,
                                                               const ListOptions& options) const {
  Request r = Base("GET");
  AddListOptions(r, options);
  return r.Watch(ctx);
}

errors::Result<std::shared_ptr<DynamicClient>> DynamicClient::New(const RestConfig& config) {
  auto rest = RestClient::New(config);
  if (!rest) return std::unexpected(rest.error());
  return std::make_shared<DynamicClient>(std::move(*rest));
}

errors::Result<std::string> ListPages(const context::Context& ctx, const ResourceClient& client,
                                      ListOptions options, int64_t page_size,
                                      const std::function<bool(nlohmann::json&)>& visit,
                                      bool full_on_expiry) {
  // `options` is a local copy whose limit gives way to `page_size`. Five items with a page size of
  // 2 arrive as pages of 2, 2 and 1; the last has no continue token, which ends the loop.
  options.limit = page_size;
  std::string rv;
  while (true) {
    auto page = client.List(ctx, options);
    if (!page) {
      // If the token expires after 4 of 5 items, the restart delivers all 5 again, so `visit` must
      // cope with repeats. Clearing the token also makes a second expiry return as an error
      // instead of looping.
      if (IsResourceExpired(page.error()) && full_on_expiry && !options.continue_token.empty()) {
        options.continue_token.clear();
        options.limit = 0;
        continue;  // the snapshot is gone: take everything at once from now
      }
      return std::unexpected(page.error());
    }
    rv = jsonread::String(*page, {"metadata", "resourceVersion"});
    // List has made sure that this is an array. Items are passed by reference, so `visit` may
    // change them or move them out.
    for (auto& item : (*page)["items"]) {
      // Stopping early counts as success and returns the resource version of the page in hand.
      if (!visit(item)) return rv;
    }
    options.continue_token = jsonread::String(*page, {"metadata", "continue"});
    if (options.continue_token.empty()) return rv;
  }
}

}  // namespace vuvedu::kube
