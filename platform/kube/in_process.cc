/*
 * Carries client requests to a handler in the same process and shapes its answers like HTTP
 * responses. Both entry points check the context, translate the request and call the handler on
 * the caller's thread; one returns a whole answer, the other passes pieces to callbacks as the
 * handler writes them. A handler's error status is still a successful call here; errors are
 * returned only for an ended context.
 */
#include "platform/kube/in_process.h"

#include <strings.h>

#include "util/http/http.h"

namespace vuvedu::kube {

namespace {

ApiRequest ToApiRequest(const HttpRequest& request) {
  ApiRequest r;
  r.method = request.method;
  std::string_view target = request.path;
  // The split comes before decoding, so an encoded question mark in the path does not start the
  // query. "/api/v1/pods?watch=1&limit=5" gives the path "/api/v1/pods" and two query entries;
  // without a question mark the whole target is the path.
  auto q = target.find('?');
  r.path = http::QueryUnescape(target.substr(0, q));
  if (q != std::string_view::npos) {
    for (auto& [key, value] : http::ParseQuery(target.substr(q + 1))) {
      r.query.emplace(std::move(key), std::move(value));
    }
  }
  for (const auto& [name, value] : request.headers) {
    // HTTP header names are case-insensitive, hence the comparison without case.
    if (strcasecmp(name.c_str(), "Content-Type") == 0) r.content_type = value;
    if (strcasecmp(name.c_str(), "Accept") == 0) r.accept = value;
  }
  r.body = request.body;
  return r;
}

}  // namespace

bool IsWatchRequest(const ApiRequest& request) {
  if (request.method != "GET") return false;
  if (request.path.find("/watch/") != std::string::npos) return true;
  auto it = request.query.find("watch");
  // Only these two spellings count: watch=1 is a watch, watch=yes is not.
  return it != request.query.end() && (it->second == "true" || it->second == "1");
}

RestConfig InProcessConfig(std::shared_ptr<ApiHandler> handler) {
  RestConfig config;
  config.host = "http://in-memory";
  config.qps = 0;
  config.in_process = std::move(handler);
  return config;
}

namespace in_process_internal {

errors::Result<HttpResponse> Do(ApiHandler& handler, const context::Context& ctx,
                                const HttpRequest& request) {
  // The context is checked only here: once the handler has begun, its answer is returned even if
  // the context ends meanwhile.
  if (auto err = ctx.Err()) return errors::Fail(*err);
  ApiResponse answer = handler.Handle(ToApiRequest(request));
  HttpResponse response;
  response.status = answer.status;
  response.headers["content-type"] = answer.content_type;
  response.body = std::move(answer.body);
  return response;
}

errors::Status Stream(
    const std::shared_ptr<ApiHandler>& handler, const context::Context& ctx,
    const HttpRequest& request,
    const std::function<bool(int status, const std::map<std::string, std::string>&)>& on_status,
    const std::function<bool(std::string_view)>& on_data) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  ApiRequest r = ToApiRequest(request);
  // Set by the callbacks only, on this thread; `alive` reads it on the same thread.
  bool stopped = false;
  // The handler's start callback carries no status or content type, so the status is 200 and the
  // type follows from the kind of request.
  auto start = [&] {
    std::map<std::string, std::string> headers{
        {"content-type", IsWatchRequest(r) ? "application/json" : "text/plain"}};
    if (!on_status(200, headers)) stopped = true;
  };
  // After the client has refused one piece, later pieces are turned away without calling it again.
  auto write = [&](const std::string& data) {
    if (stopped) return false;
    if (!on_data(data)) stopped = true;
    return !stopped;
  };
  auto alive = [&] { return !stopped && !ctx.Done(); };
  // A watch waits inside the handler: ending the context must reach it there. The callback
  // holds the handler, since it may still be running when RemoveOnDone misses it.
  auto wake = ctx.OnDone([handler] { handler->Wake(); });
  auto whole = handler->Stream(r, start, write, alive);
  ctx.RemoveOnDone(wake);
  // A whole answer means that nothing was streamed, so the status callback has not run yet. The
  // body follows only if the client accepts the status and there is something to send.
  if (whole) {
    std::map<std::string, std::string> headers{{"content-type", whole->content_type}};
    if (on_status(whole->status, headers) && !whole->body.empty()) on_data(whole->body);
    return {};
  }
  // A stream the client stopped itself ends without an error, even if the context has ended too.
  if (!stopped && ctx.Done()) return errors::Fail(*ctx.Err());
  return {};
}

}  // namespace in_process_internal

}  // namespace vuvedu::kube
