// The in-memory Kubernetes API: a store of objects that answers API requests the way the
// Kubernetes API server does, for the parts of the program that run server-side code over a
// handful of objects without a cluster, and (behind the fake server of the tests) for tests.
//
//   auto api = kube::MemoryApi::New();
//   api->Create(config_map);                       // seeding: as if created through the API
//   auto client = kube::DynamicClient::New(kube::InProcessConfig(api));
//   // ... informers, listers, the settings manager work over `client` as over a cluster
//
// `MemoryApi` stores objects of every registered kind by group, resource, namespace and name,
// and answers: discovery documents (/api, /apis, the group and resource lists, /version),
// get, list (label and field selectors, `limit`/`continue` paging, tables for kubectl), create
// (generated names, uids, creation timestamps, generation), update with resource-version
// conflicts, the status and scale subresources, JSON, merge, strategic merge and apply patches,
// delete with finalizers, propagation policy, preconditions and dry run, delete collection,
// and watch from a resource version. Errors come back as `Status` bodies.
//
// Simplifications a caller may rely on: the status given at creation is kept (a running pod
// can be created in one step); namespaces need not exist before objects are put in them
// ("default", "kube-system" and "kube-public" exist from the start); deletion of dependents
// (owner references, namespace contents) is immediate whatever the propagation policy, except
// Orphan. Without options of its own, a strategic merge patch merges lists of objects by their
// "name" (or a similar identifying) key and replaces other lists, and an apply patch is a
// strategic merge of the applied object without field owners; options can give both the
// schema's rules. Pod logs, exec and port forwarding are not served; /openapi answers 404.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/in_process.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {

class DynamicClient;

// A kind the store serves.
struct ApiKind {
  std::string group;
  std::string version;
  std::string kind;
  std::string resource;  // plural, lower case ("deployments")
  bool namespaced = true;
  std::vector<std::string> short_names;
  bool status = true;  // has a status subresource
  bool scale = false;  // has a scale subresource
  std::vector<std::string> verbs = {"create", "delete", "deletecollection", "get",
                                    "list",   "patch",  "update",           "watch"};
  std::string singular() const;
  std::string group_version() const { return group.empty() ? version : group + "/" + version; }
};

// The built-in kinds registered with every store: core (namespaces, pods, config maps, secrets,
// services, service accounts, events, endpoints, nodes, persistent volume claims), apps,
// batch, rbac, networking, custom resource definitions and self subject access reviews.
std::vector<ApiKind> BuiltinKinds();

// How the store merges patches; each empty function keeps the store's own rule.
struct MemoryApiOptions {
  // A strategic merge patch on `live`: the merged object, or the error answered as Invalid.
  // Return nullopt to leave the object to the store's own rule.
  std::function<std::optional<errors::Result<nlohmann::json>>(const nlohmann::json& live,
                                                              const nlohmann::json& patch)>
      strategic_merge;
  // Server-side apply of `applied` by `manager` over `live` (null when the object does not
  // exist yet); `now` is the RFC 3339 time of the request. A Conflict error (IsConflict) is
  // answered with 409, other errors with 422.
  std::function<errors::Result<nlohmann::json>(
      const nlohmann::json& live, const nlohmann::json& applied, const std::string& manager,
      bool force, const std::string& now)>
      apply;
};

class MemoryApi : public ApiHandler, public std::enable_shared_from_this<MemoryApi> {
 public:
  static std::shared_ptr<MemoryApi> New(MemoryApiOptions options = {});
  ~MemoryApi() override;
  MemoryApi(const MemoryApi&) = delete;
  MemoryApi& operator=(const MemoryApi&) = delete;

  // A dynamic client reaching this store in process.
  std::shared_ptr<DynamicClient> Client();

  // Registers a kind (replacing one with the same group, version and resource). Creating a
  // CustomResourceDefinition registers its kinds as well.
  void Register(const ApiKind& kind);

  // --- ApiHandler ---------------------------------------------------------------------------
  // Answers a plain request.
  ApiResponse Handle(const ApiRequest& request) override;
  // Serves watches (as Watch, one JSON document a line); any other request is answered whole.
  std::optional<ApiResponse> Stream(const ApiRequest& request,
                                    const std::function<void()>& on_start,
                                    const std::function<bool(const std::string&)>& write,
                                    const std::function<bool()>& alive) override;
  void Wake() override;

  // Serves a watch: `emit` is called for every event (initial ADDED events first when no
  // resource version or "0" is given) until it returns false, `alive` returns false, the
  // watch's `timeoutSeconds` passes, EndWatches is called or the store is shut down. A
  // resource version older than the compacted history gives one ERROR event with a 410
  // "Expired" status. Errors before the stream starts (unknown kind, bad selector) come back as
  // a response; nullopt once streamed. `on_start` runs once the request is known to be good,
  // before the first event. `alive` is looked at after every event and at least every 200 ms.
  std::optional<ApiResponse> Watch(const ApiRequest& request, const std::function<void()>& on_start,
                                   const std::function<bool(const ApiEvent&)>& emit,
                                   const std::function<bool()>& alive);

  // The kind, namespace, name and subresource a path names ("/api/v1/namespaces/x/pods/p/log"),
  // or nullopt when it names no registered resource.
  struct ResourcePath {
    ApiKind kind;
    std::string ns;
    std::string name;
    std::string subresource;
  };
  std::optional<ResourcePath> Resolve(const std::string& path);

  // Ends every watch, now and for good.
  void Shutdown();

  // --- Seeding and inspection (no request) --------------------------------------------------
  // Stores an object as if it had been created through the API (the kind must be registered);
  // returns the stored object or the Status body of the failure.
  nlohmann::json Create(const nlohmann::json& object);
  // The stored object, or null.
  nlohmann::json Get(const std::string& api_version, const std::string& kind, const std::string& ns,
                     const std::string& name);
  // Replaces a stored object as an update through the API would (a new resource version, a
  // MODIFIED event); returns the stored object or the Status body of the failure.
  nlohmann::json Update(const nlohmann::json& object);
  // The stored objects of a resource ("secrets", "deployments.apps") in every namespace.
  std::vector<nlohmann::json> List(const std::string& group_resource);
  // The number of stored objects of a resource ("pods", "deployments.apps").
  size_t Count(const std::string& group_resource);
  // Ends every open watch (as a server restart or a dropped connection would).
  void EndWatches();
  // Forgets the watch history up to now: older resource versions then give 410 Expired, and an
  // open watch that had not delivered every forgotten event yet ends with that ERROR event.
  void Compact();
  // The latest resource version.
  int64_t ResourceVersion();

  // CustomResourceDefinitions created from now on become Established, and their kinds served,
  // only this long after their creation (checked on every request); 0, the default, establishes
  // them at once.
  void SetCRDEstablishDelay(std::chrono::milliseconds delay);

 private:
  explicit MemoryApi(MemoryApiOptions options);

  struct Event {
    int64_t rv;
    std::string group_resource;
    std::string type;
    nlohmann::json object;
    nlohmann::json old;  // previous state for MODIFIED, for selector transitions
  };
  struct Target;  // a parsed resource path

  std::optional<Target> SeedTargetLocked(const nlohmann::json& object,
                                         nlohmann::json* failure) const;
  std::optional<Target> ParsePath(const std::string& path, std::string* error) const;
  const ApiKind* FindKindLocked(const std::string& group, const std::string& version,
                                const std::string& resource) const;
  const ApiKind* FindKindByKindLocked(const std::string& group, const std::string& kind) const;
  ApiResponse Discovery(const ApiRequest& request, bool* handled);
  ApiResponse HandleResource(const ApiRequest& request, const Target& target);
  ApiResponse GetLocked(const ApiRequest& request, const Target& target);
  ApiResponse ListLocked(const ApiRequest& request, const Target& target);
  ApiResponse CreateLocked(const Target& target, nlohmann::json object, bool dry_run);
  ApiResponse UpdateLocked(const Target& target, nlohmann::json object, bool dry_run);
  ApiResponse PatchLocked(const ApiRequest& request, const Target& target);
  // The options' strategic merge, else the store's own rule.
  errors::Result<nlohmann::json> StrategicMergeOf(const nlohmann::json& live,
                                                  const nlohmann::json& patch) const;
  ApiResponse DeleteLocked(const ApiRequest& request, const Target& target);
  ApiResponse DeleteCollectionLocked(const ApiRequest& request, const Target& target);
  ApiResponse ReviewLocked(const Target& target, nlohmann::json object);
  void DeleteObjectLocked(const std::string& gr, const std::string& key, nlohmann::json object,
                          const std::string& propagation, bool dry_run, nlohmann::json* result);
  void CascadeLocked(const std::string& gr, const nlohmann::json& object,
                     const std::string& propagation);
  void RecordLocked(const std::string& gr, const std::string& type, const nlohmann::json& object,
                    const nlohmann::json& old);
  int64_t NextVersionLocked() { return ++rv_; }
  void RegisterCRDLocked(const nlohmann::json& crd);
  void EstablishDueCRDsLocked();
  static std::string NamespaceOrDefault(const nlohmann::json& object);

  const MemoryApiOptions options_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool shutdown_ = false;
  std::deque<ApiKind> kinds_;  // grows as definitions register; requests keep pointers into it
  // group_resource -> "ns/name" -> object (ns empty for cluster-scoped)
  std::map<std::string, std::map<std::string, nlohmann::json>> objects_;
  std::deque<Event> events_;
  int64_t rv_ = 1;
  int64_t compacted_ = 0;
  // The version of the last event Compact forgot: a watch whose cursor lies below it missed some.
  int64_t dropped_through_ = 0;
  int64_t watch_generation_ = 0;
  std::chrono::milliseconds crd_delay_{0};
  // Due time and name of each CustomResourceDefinition not yet established.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> pending_crds_;
};

}  // namespace vuvedu::kube
