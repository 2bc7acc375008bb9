// The API behind the fake server: the in-memory Kubernetes API of the program
// (platform/kube/memory_api.h) with what only tests need around it.
//
// `Api` answers API requests from its store of objects exactly as `kube::MemoryApi` does, with
// the schema's rules for strategic merge patches of built-in kinds and server-side apply with
// field owners (managed fields), protobuf request bodies (the typed RBAC clients of kubectl),
// /openapi/v2 (the built-in Kubernetes types compiled into the program, JSON or protobuf, so
// that kubectl validates manifests against them; /openapi/v3 is not served), pod logs, the
// checks of port forwarding and exec (served by the HTTP side), reactors that answer requests
// before the store does, and a log of the requests it answered. The HTTP side lives in
// server.h; tests normally use `Server` and reach the store through `Server::api()` to seed
// objects or inspect them. The store's simplifications (memory_api.h) hold here too.
//
// `Api` is also a `kube::ApiHandler`: a client of `kube::InProcessConfig(api)` reaches it
// without a socket (`Options::in_process` of the server).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/memory_api.h"

namespace vuvedu::fakekube {

// A kind the fake serves.
using Kind = kube::ApiKind;
using kube::BuiltinKinds;

using Request = kube::ApiRequest;
using Response = kube::ApiResponse;
// One watch event as it goes on the wire ({"type": ..., "object": ...}).
using WatchEvent = kube::ApiEvent;

class Api : public kube::ApiHandler {
 public:
  Api();
  ~Api() override;

  // The store itself.
  const std::shared_ptr<kube::MemoryApi>& store() const { return store_; }

  // Registers a kind (replacing one with the same group, version and resource). Creating a
  // CustomResourceDefinition registers its kinds as well.
  void Register(const Kind& kind);

  // Answers a plain request (everything but watch, follow-logs and websocket upgrades).
  Response Handle(const Request& request) override;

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

  // Watches and logs, for clients in process (kube::ApiHandler).
  std::optional<Response> Stream(const Request& request, const std::function<void()>& on_start,
                                 const std::function<bool(const std::string&)>& write,
                                 const std::function<bool()>& alive) override;
  void Wake() override;

  // Checks a pod subresource request (portforward, exec) and returns an error response when the
  // pod does not exist.
  std::optional<Response> CheckPod(const Request& request, std::string* ns, std::string* pod);

  // Ends every watch and log stream.
  void Shutdown();

  // --- Seeding and inspection (no HTTP) -----------------------------------------------------
  // As the store's functions of the same names (kube::MemoryApi).
  nlohmann::json Create(const nlohmann::json& object);
  nlohmann::json Get(const std::string& api_version, const std::string& kind, const std::string& ns,
                     const std::string& name);
  nlohmann::json Update(const nlohmann::json& object);
  std::vector<nlohmann::json> List(const std::string& group_resource);
  size_t Count(const std::string& group_resource);
  void EndWatches();
  void Compact();
  int64_t ResourceVersion();
  void SetCRDEstablishDelay(std::chrono::milliseconds delay);
  // Appends log lines of a pod's container ("" = the pod's first container). Lines are
  // stamped with the current time.
  void AppendLogs(const std::string& ns, const std::string& pod, const std::string& container,
                  const std::vector<std::string>& lines);
  // The same with a time of each line's own (RFC 3339 text, as the stream writes it before the
  // line when timestamps are asked for): {time, text}.
  void AppendTimedLogs(const std::string& ns, const std::string& pod, const std::string& container,
                       const std::vector<std::pair<std::string, std::string>>& lines);
  // Ends following log streams of a pod: those already open (LogStreamsOpened counts them), not
  // one whose request is still on its way.
  void EndLogs(const std::string& ns, const std::string& pod);
  // How many pod log streams have begun: their first lines are chosen, and from now on EndLogs
  // ends those that follow.
  size_t LogStreamsOpened();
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

 private:
  struct LogLine {
    std::string time;
    std::string container;
    std::string text;
  };

  // The pod a subresource path names ("/api/v1/namespaces/ns/pods/p/log"), when it exists.
  std::optional<Response> FindPod(const std::string& path, std::string* ns, std::string* pod);

  const std::shared_ptr<kube::MemoryApi> store_;
  std::mutex mu_;  // guards everything below
  std::condition_variable logs_changed_;
  bool shutdown_ = false;
  std::map<std::string, std::vector<LogLine>> logs_;  // "ns/pod"
  std::map<std::string, bool> logs_ended_;
  size_t log_streams_opened_ = 0;
  std::map<std::string, int> port_map_;
  std::vector<std::string> request_log_;
  std::vector<Reactor> reactors_;
};

}  // namespace vuvedu::fakekube
