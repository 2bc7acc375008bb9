// The REST client: builds API paths and query strings, sends requests through the transport
// and turns the answers into JSON values or classifiable errors (status.h).
//
//   auto rest = kube::RestClient::New(config);
//   auto pod = (*rest)->Get().Namespace("ns").Resource("pods").Name("web").Do(ctx);
//   auto logs = (*rest)->Get().Namespace("ns").Resource("pods").Name("web")
//                   .SubResource("log").Param("follow", "true").Stream(ctx);
//
// Every request waits for the client-side rate limit first. Answers that are not 2xx become
// errors: a `Status` body gives its message and reason, anything else a message built from the
// HTTP status. A 2xx answer that is not JSON fails with "unable to decode the server's
// response as JSON: ...".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kube/config.h"
#include "platform/kube/object.h"
#include "platform/kube/transport.h"
#include "platform/kube/watch.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {

enum class PatchType { kJSON, kMerge, kStrategicMerge, kApply };

// "application/json-patch+json", "application/merge-patch+json",
// "application/strategic-merge-patch+json", "application/apply-patch+yaml".
std::string_view PatchContentType(PatchType type);

// A body read piece by piece (pod logs and other streams).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next piece of the body; nullopt at its end. Fails when the connection breaks or `ctx`
  // ends.
  virtual errors::Result<std::optional<std::string>> Read(const context::Context& ctx) = 0;
  // The next line without its "\n"; a last line without newline is returned too; nullopt at
  // the end.
  errors::Result<std::optional<std::string>> ReadLine(const context::Context& ctx);
  // Reads everything that is left.
  errors::Result<std::string> ReadAll(const context::Context& ctx);
  // Ends the stream (closes the connection). Idempotent.
  virtual void Close() = 0;

 private:
  std::string buffered_;
  bool ended_ = false;
};

// A body handed to callbacks as it arrives (Request::StreamTo), on a thread of the stream's own.
class StreamHandle {
 public:
  // Cancels, then waits for the stream's thread to end (unless called on that thread, whose
  // remaining work then ends on its own).
  virtual ~StreamHandle() = default;
  // Ends the transfer without waiting for it; `on_end` then gets the context's error.
  virtual void Cancel() = 0;
};

class RestClient;

class Request {
 public:
  Request(std::shared_ptr<Transport> transport, std::string method);

  // A path of its own instead of the resource path ("/version", "/apis").
  Request& AbsPath(std::string path);
  // API group and version; the core group ("") uses /api, others /apis/<group>.
  Request& GroupVersion(std::string group, std::string version);
  // A namespace or name that cannot stand as one path segment (ValidatePathSegmentName) makes
  // the request fail with that error, before anything is sent.
  Request& Namespace(std::string ns);
  Request& Resource(std::string resource);
  Request& Name(std::string name);
  Request& SubResource(std::string subresource);
  // Adds a query parameter (repeatable).
  Request& Param(std::string key, std::string value);
  Request& Header(std::string key, std::string value);
  // Sets the body; an empty content type keeps the one already set (Patch) or uses JSON.
  Request& Body(std::string body, std::string content_type = "");
  Request& Body(const nlohmann::json& body) { return Body(body.dump()); }
  Request& Timeout(std::chrono::nanoseconds timeout);

  // The path and query the request goes to.
  std::string URLPath() const;

  // Sends the request and decodes the JSON answer.
  errors::Result<nlohmann::json> Do(const context::Context& ctx) const;
  // Sends the request and returns the raw body of a 2xx answer.
  errors::Result<std::string> DoRaw(const context::Context& ctx) const;
  // Opens the answer as a stream; HTTP errors are reported here, before any data.
  errors::Result<std::unique_ptr<ByteStream>> Stream(const context::Context& ctx) const;
  // Opens the answer as a stream whose body goes to `on_data`, piece by piece, on the stream's
  // own thread (returning false stops the transfer); `on_end` runs once on that thread when the
  // transfer is over: success at the end of the body or when `on_data` stopped it, the error of
  // a broken connection, or the context's error after `ctx` ended or Cancel. A slow `on_data`
  // slows the transfer: nothing is buffered beyond the piece being handed over. HTTP errors are
  // reported here, before any data (`on_end` is then not called).
  errors::Result<std::unique_ptr<StreamHandle>> StreamTo(
      const context::Context& ctx, std::function<bool(std::string_view)> on_data,
      std::function<void(const errors::Status&)> on_end) const;
  // Opens the answer as a watch (adds watch=true).
  errors::Result<std::unique_ptr<Watcher>> Watch(const context::Context& ctx) const;

 private:
  HttpRequest Build() const;

  std::shared_ptr<Transport> transport_;
  std::string method_;
  std::string abs_path_;
  std::string group_;
  std::string version_ = "v1";
  std::string namespace_;
  std::string resource_;
  std::string name_;
  std::string subresource_;
  // A name or namespace that cannot stand in a path: the request fails before it is sent.
  std::optional<errors::Error> err_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::chrono::nanoseconds timeout_{0};
  bool has_body_ = false;
};

class RestClient {
 public:
  static errors::Result<std::shared_ptr<RestClient>> New(const RestConfig& config);
  explicit RestClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  Request Verb(std::string method) const { return Request(transport_, std::move(method)); }
  Request Get() const { return Verb("GET"); }
  Request Post() const { return Verb("POST"); }
  Request Put() const { return Verb("PUT"); }
  Request Delete() const { return Verb("DELETE"); }
  // A PATCH whose body has the content type of `type`.
  Request Patch(PatchType type) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  const RestConfig& config() const { return transport_->config(); }

 private:
  std::shared_ptr<Transport> transport_;
};

// Percent-encodes a query value or path segment.
std::string QueryEscape(std::string_view value);

// Checks a 2xx answer and decodes it; otherwise returns the API error it carries.
errors::Result<nlohmann::json> DecodeResponse(const HttpResponse& response,
                                              std::string_view method);
errors::Error ErrorOfResponse(int status, std::string_view body, std::string_view method);

}  // namespace vuvedu::kube
