// The in-memory Kubernetes API behind the fake server.
//
// `Api` stores objects of every registered kind by group, resource, namespace and name, and
// answers API requests the way the Kubernetes API server does: discovery documents, get, list
// (label and field selectors, `limit`/`continue` paging, tables for kubectl), create (generated
// names, uids, creation timestamps), update with resource-version conflicts, the status
// subresource, JSON, merge, strategic merge and apply patches, delete with finalizers,
// propagation policy and dry run, watch from a resource version, and pod logs. Errors come back
// as `Status` bodies. The HTTP side lives in server.h; tests normally use `Server` and reach the
// store through `Server::api()` to seed objects or inspect them.
//
// Simplifications a test may rely on: the status given at creation is kept (so a test can create
// a running pod in one step); namespaces need not exist before objects are put in them ("default",
// "kube-system" and "kube-public" exist from the start); deletion of dependents (owner references,
// namespace contents) is immediate whatever the propagation policy, except Orphan; a strategic
// merge patch merges lists of objects by their "name" (or similar identifying) key and replaces
// other lists; an apply patch is a strategic merge of the applied object, without field owners.
// /openapi/v2 serves the built-in Kubernetes types compiled into the program (JSON, or protobuf
// when asked), so kubectl validates manifests against them; /openapi/v3 is not served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vuvedu::fakekube {

// A kind the fake serves.
struct Kind {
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

// The built-in kinds registered with every Api: core (namespaces, pods, config maps, secrets,
// services, service accounts, events, endpoints, nodes, persistent volume claims), apps,
// batch, rbac, networking, custom resource definitions and self subject access reviews.
std::vector<Kind> BuiltinKinds();

struct Request {
  std::string method;
  std::string path;                               // without the query
  std::multimap<std::string, std::string> query;  // decoded
  std::string content_type;
  std::string accept;
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// One watch event as it goes on the wire ({"type": ..., "object": ...}).
struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  nlohmann::json object;
};

class Api {
 public:
  Api();

  // Registers a kind (replacing one with the same group, version and resource). Creating a
  // CustomResourceDefinition registers its kinds as well.
  void Register(const Kind& kind);

  // Answers a plain request (everything but watch, follow-logs and websocket upgrades).
  Response Handle(const Request& request);

  // What a request is, for the HTTP side to decide how to serve it.
  enum class Mode { kPlain, kWatch, kLogs, kPortForward, kExec };
  Mode ModeOf(const Request& request) const;

  // Serves a watch: `emit` is called for every event (initial ADDED events first when no
  // resource version or "0" is given) until it returns false, `alive` returns false, the
  // watch's `timeoutSeconds` passes, or the Api is shut down. A resource version older than the
  // compacted history gives one ERROR event with a 410 "Expired" status. Errors before the
  // stream starts (unknown kind, bad selector) come back as a Response; nullopt once streamed.
  // `on_start` runs once the request is known to be good, before the first event.
  std::optional<Response> Watch(const Request& request, const std::function<void()>& on_start,
                                const std::function<bool(const WatchEvent&)>& emit,
                                const std::function<bool()>& alive);

  // Serves pod logs: `write` gets the text; with follow=true it keeps waiting for appended lines
  // until the pod is gone, EndLogs is called, `alive` returns false or Shutdown. sinceSeconds and
  // sinceTime leave out the lines stamped earlier; tailLines keeps the last lines.
  std::optional<Response> Logs(const Request& request, const std::function<void()>& on_start,
                               const std::function<bool(const std::string&)>& write,
                               const std::function<bool()>& alive);

  // Checks a pod subresource request (portforward, exec) and returns an error response when the
  // pod does not exist.
  std::optional<Response> CheckPod(const Request& request, std::string* ns, std::string* pod);

  // Ends every watch and log stream.
  void Shutdown();

  // --- Seeding and inspection (no HTTP) -----------------------------------------------------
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
  // Appends log lines of a pod's container ("" = the pod's first container). Lines are
  // stamped with the current time.
  void AppendLogs(const std::string& ns, const std::string& pod, const std::string& container,
                  const std::vector<std::string>& lines);
  // The same with a time of each line's own (RFC 3339 text, as the stream writes it before the
  // line when timestamps are asked for): {time, text}.
  void AppendTimedLogs(const std::string& ns, const std::string& pod, const std::string& container,
                       const std::vector<std::pair<std::string, std::string>>& lines);
  // Ends following log streams of a pod.
  void EndLogs(const std::string& ns, const std::string& pod);
  // Ends every open watch (as a server restart or a dropped connection would).
  void EndWatches();
  // Forgets the watch history up to now: older resource versions then give 410 Expired.
  void Compact();
  // The latest resource version.
  int64_t ResourceVersion();
  // Redirects port forwards to a pod's port to a local port ("ns/pod:port" -> local port).
  void MapPort(const std::string& ns, const std::string& pod, int pod_port, int local_port);
  // The local port a pod port forwards to: the mapped one, or the pod port itself.
  int LocalPort(const std::string& ns, const std::string& pod, int pod_port);
  // The number of requests answered so far, and the log of "METHOD path?query" lines.
  std::vector<std::string> RequestLog();
  // How many requests of `method` ("PUT", "WATCH", ...) the log holds whose path contains
  // `path_part`.
  size_t CountRequests(std::string_view method, std::string_view path_part);

  // Answers plain requests before the stored objects do: the first reactor that returns a
  // response ends the request with it (tests inject failures, such as a 409 on the next update
  // of a secret). Reactors run under the Api's lock and must not call back into it.
  using Reactor = std::function<std::optional<Response>(const Request& request)>;
  void AddReactor(Reactor reactor);
  void ClearReactors();

  // CustomResourceDefinitions created from now on become Established, and their kinds served,
  // only this long after their creation (checked on every request); 0, the default, establishes
  // them at once.
  void SetCRDEstablishDelay(std::chrono::milliseconds delay);

 private:
  struct StoredKind {
    Kind kind;
  };
  struct Event {
    int64_t rv;
    std::string group_resource;
    std::string type;
    nlohmann::json object;
    nlohmann::json old;  // previous state for MODIFIED, for selector transitions
  };
  struct LogLine {
    std::string time;
    std::string container;
    std::string text;
  };
  struct Target;  // a parsed resource path

  std::optional<Target> SeedTargetLocked(const nlohmann::json& object,
                                         nlohmann::json* failure) const;
  std::optional<Target> ParsePath(const std::string& path, std::string* error) const;
  const Kind* FindKindLocked(const std::string& group, const std::string& version,
                             const std::string& resource) const;
  const Kind* FindKindByKindLocked(const std::string& group, const std::string& kind) const;
  Response Discovery(const Request& request, bool* handled);
  Response HandleResource(const Request& request, const Target& target);
  Response GetLocked(const Request& request, const Target& target);
  Response ListLocked(const Request& request, const Target& target);
  Response CreateLocked(const Request& request, const Target& target, nlohmann::json object,
                        bool dry_run);
  Response UpdateLocked(const Request& request, const Target& target, nlohmann::json object,
                        bool dry_run);
  Response PatchLocked(const Request& request, const Target& target);
  Response DeleteLocked(const Request& request, const Target& target);
  Response DeleteCollectionLocked(const Request& request, const Target& target);
  Response ReviewLocked(const Target& target, nlohmann::json object);
  void RemoveLocked(const std::string& gr, const std::string& key, const nlohmann::json& object);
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

  std::mutex mu_;
  std::condition_variable changed_;
  bool shutdown_ = false;
  std::deque<Kind> kinds_;  // grows as definitions register; requests keep pointers into it
  // group_resource -> "ns/name" -> object (ns empty for cluster-scoped)
  std::map<std::string, std::map<std::string, nlohmann::json>> objects_;
  std::deque<Event> events_;
  int64_t rv_ = 1;
  int64_t compacted_ = 0;
  int64_t watch_generation_ = 0;
  std::map<std::string, std::vector<LogLine>> logs_;  // "ns/pod"
  std::map<std::string, bool> logs_ended_;
  std::map<std::string, int> port_map_;
  std::vector<std::string> request_log_;
  std::vector<Reactor> reactors_;
  std::chrono::milliseconds crd_delay_{0};
  // Due time and name of each CustomResourceDefinition not yet established.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> pending_crds_;
};

}  // namespace vuvedu::fakekube
