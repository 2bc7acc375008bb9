// The in-process transport: clients whose requests are answered by a handler inside the
// process instead of an API server reached over HTTP.
//
// Everything built on the REST client works over it unchanged (the dynamic client, list with
// paging, watches, informers and listers, streams); only the websocket protocols (pod exec,
// attach and port forwarding) need a real server. The usual handler is the in-memory API
// (memory_api.h):
//
//   auto api = kube::MemoryApi::New();
//   api->Create(config_map);                                   // seed objects directly
//   auto client = kube::DynamicClient::New(kube::InProcessConfig(api));
//   auto cm = (*client)->Resource(kube::kConfigMaps).Namespace("default").Get(ctx, "x");
//
// A handler sees requests as the API server would: method, path, decoded query, content type,
// accept header and body; it answers with a status, a content type and a body. Requests are
// not rate-limited, carry no credentials and cannot fail in transport; the configuration keeps
// the handler alive as long as some client made from it exists.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/kube/config.h"
#include "platform/kube/transport.h"

namespace vuvedu::kube {

// An API request as a handler sees it.
struct ApiRequest {
  std::string method;
  std::string path;                               // without the query, percent-decoded
  std::multimap<std::string, std::string> query;  // decoded
  std::string content_type;
  std::string accept;
  std::string body;
};

// The whole answer to a request.
struct ApiResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// One watch event as it goes on the wire ({"type": ..., "object": ...}).
struct ApiEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  nlohmann::json object;
};

// Answers API requests inside the process. Implementations are safe to call from any thread.
class ApiHandler {
 public:
  virtual ~ApiHandler() = default;

  // Answers a request whose answer comes whole (everything but watches and followed logs).
  virtual ApiResponse Handle(const ApiRequest& request) = 0;

  // Serves a request whose answer is a stream: `on_start` runs once the request is known to
  // be good, then `write` gets the body piece by piece (one JSON document a line for watches)
  // until the stream ends, `write` returns false or `alive` returns false. Returns the whole
  // answer instead (nothing streamed, `on_start` not called) for a request that fails before
  // streaming or that is not a stream at all; nullopt once streamed.
  virtual std::optional<ApiResponse> Stream(const ApiRequest& request,
                                            const std::function<void()>& on_start,
                                            const std::function<bool(const std::string&)>& write,
                                            const std::function<bool()>& alive) = 0;

  // Makes every waiting stream look at its `alive` again soon (a client has gone).
  virtual void Wake() = 0;
};

// Whether a request asks for a watch ("/watch/" in the path, or watch=true).
bool IsWatchRequest(const ApiRequest& request);

// A configuration whose clients send their requests to `handler` (host "http://in-memory", no
// rate limit, no credentials).
RestConfig InProcessConfig(std::shared_ptr<ApiHandler> handler);

// What the transport does with a configuration that names a handler (transport.h has the
// contracts of Do and Stream).
namespace in_process_internal {
errors::Result<HttpResponse> Do(ApiHandler& handler, const context::Context& ctx,
                                const HttpRequest& request);
errors::Status Stream(
    const std::shared_ptr<ApiHandler>& handler, const context::Context& ctx,
    const HttpRequest& request,
    const std::function<bool(int status, const std::map<std::string, std::string>&)>& on_status,
    const std::function<bool(std::string_view)>& on_data);
}  // namespace in_process_internal

}  // namespace vuvedu::kube
