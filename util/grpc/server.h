// The server side of the RPC layer: a registry of handlers per method, interceptors that wrap
// every handler, and a gRPC server that serves a registry.
//
//   grpc::Registry registry;
//   registry.Unary(version::kVersion, [](grpc::ServerCall& call, const VersionRequest&)
//                                         -> errors::Result<VersionMessage> { ... });
//   registry.ServerStream(application::kWatch,
//       [](grpc::ServerCall& call, const ApplicationQuery& q,
//          grpc::ServerWriter<ApplicationWatchEvent>& out) -> errors::Status { ... });
//   registry.AddInterceptor(grpc::RecoveryInterceptor());
//   auto server = grpc::Server::Start(registry, {.address = "127.0.0.1:0"});
//
// Handlers run on a thread of their own per call and may block; they return errors as values
// (`errors::Error` with a gRPC code; an error without code is sent as Unknown). A handler
// should watch `call.context()`, which ends when the client cancels or the deadline passes.
//
// A server stream that waits long for its next message (a watch) should not hold that thread
// while it waits: its handler sends what it has at hand, then detaches the stream and returns.
// The call stays open; messages are sent later from any thread, and the call ends with Finish:
//
//   registry.ServerStream(kWatch, [&](grpc::ServerCall& call, const Query& q, auto& out) {
//     out.Send(initial);                      // on the handler's thread, blocking
//     auto async = out.Detach();              // from here on: no thread held
//     subscription = Subscribe([async](Event e) { async->Send(e, [](bool ok) { ... }); });
//     call.context().OnDone([async] { async->Finish({}); });
//     return errors::Status();                // the call goes on until Finish
//   });
//
// Interceptors see a detached call end when its handler returns, except on front ends whose
// transport cannot send from other threads: there the handler's thread serves the detached
// stream until Finish, and interceptors see its real end. The detached stream keeps the call's
// context (as the interceptors left it) alive until the call ends; an interceptor that ends a
// context of its own making when its `next` returns would end such streams at once.
// The registry is not tied to gRPC: any front end (gRPC-web, a REST gateway, an in-process
// caller) serves it by implementing `ServerTransport`.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/message.h"

namespace vuvedu::grpc {

// Request and response metadata; keys are lower case.
using Metadata = std::multimap<std::string, std::string>;

// The sending side of a server stream whose handler has returned (ServerWriter::Detach).
class DetachedStream {
 public:
  virtual ~DetachedStream() = default;
  // Starts sending one message. `done(ok)` runs once it was sent (true) or cannot be (false:
  // the call has ended or is finishing), on some thread of the transport, possibly this one
  // before StartSend returns; it must not block. One send at a time: the next StartSend only
  // after `done` ran.
  virtual void StartSend(std::string message, std::function<void(bool ok)> done) = 0;
  // Ends the call with `status`, after the send in flight (if any) is done. Only the first
  // call counts; sends after it fail.
  virtual void Finish(errors::Status status) = 0;
};

// The byte-level side of one call as a front end delivers it.
class ServerTransport {
 public:
  virtual ~ServerTransport() = default;
  // A stream that sends from any thread after the handler returned, or null when this
  // transport sends only from the handler's thread (the default): the handler's thread then
  // serves the detached stream until it finishes.
  virtual std::shared_ptr<DetachedStream> Detach() { return nullptr; }
  // The next request message, nullopt when the client has closed its side, or an error when the
  // call broke.
  virtual errors::Result<std::optional<std::string>> Recv() = 0;
  virtual errors::Status Send(const std::string& message) = 0;
  // Metadata to send before the first message (ignored once a message was sent).
  virtual void AddHeader(const std::string& key, const std::string& value) = 0;
};

// A received request message, as interceptors see it.
class MessageView {
 public:
  virtual ~MessageView() = default;
  virtual nlohmann::json ToJSON() const = 0;
};

// One call being served.
class ServerCall {
 public:
  ServerCall(const MethodInfo& method, context::Context ctx, Metadata metadata, std::string peer,
             ServerTransport* transport);

  const MethodInfo& method() const { return method_; }
  // Ends when the client cancels, the deadline passes or the server stops. Interceptors may
  // replace it (for example with one that carries the caller's claims as a value).
  const context::Context& context() const { return ctx_; }
  void set_context(context::Context ctx) { ctx_ = std::move(ctx); }
  const Metadata& metadata() const { return metadata_; }
  // The first value of a metadata key, or nullopt.
  std::optional<std::string> MetadataValue(std::string_view key) const;
  const std::string& peer() const { return peer_; }

  // Registers a hook that sees every request message after it was received and decoded.
  void OnReceive(std::function<void(const MessageView&)> hook) {
    hooks_.push_back(std::move(hook));
  }
  // Registers a hook called after each response message was sent.
  void OnSend(std::function<void()> hook) { send_hooks_.push_back(std::move(hook)); }
  void AddHeader(const std::string& key, const std::string& value) {
    transport_->AddHeader(key, value);
  }
  // Puts a request message (protobuf bytes) in front of those still to come: the next read
  // returns it. Lets an interceptor read and rewrite a unary call's request before the handler.
  void PushBack(std::string message) { pushed_back_.push_back(std::move(message)); }

  // Byte-level access for the typed readers and writers; handlers use those instead.
  errors::Result<std::optional<std::string>> RecvBytes() {
    if (!pushed_back_.empty()) {
      std::string message = std::move(pushed_back_.back());
      pushed_back_.pop_back();
      return std::optional<std::string>(std::move(message));
    }
    return transport_->Recv();
  }
  errors::Status SendBytes(const std::string& message) {
    auto st = transport_->Send(message);
    if (st) {
      for (const auto& hook : send_hooks_) hook();
    }
    return st;
  }
  void NotifyReceived(const MessageView& message) const {
    for (const auto& hook : hooks_) hook(message);
  }

  // Detaches a server stream from its handler's thread (see the file comment); the send
  // hooks keep running for its messages. Once only, from the handler's thread, after which
  // the handler must not send through the call any more.
  std::shared_ptr<DetachedStream> Detach();
  bool detached() const { return detached_ != nullptr; }
  // Called when the handler returned `status`: a detached call that failed is finished with
  // the failure; a detached call on a transport without Detach is served until it finishes,
  // and its final status returned.
  errors::Status EndHandler(errors::Status status);

 private:
  struct ThreadStream;
  MethodInfo method_;
  context::Context ctx_;
  Metadata metadata_;
  std::string peer_;
  ServerTransport* transport_;
  std::vector<std::function<void(const MessageView&)>> hooks_;
  std::vector<std::function<void()>> send_hooks_;
  std::vector<std::string> pushed_back_;
  std::shared_ptr<DetachedStream> detached_;
  std::shared_ptr<ThreadStream> thread_stream_;  // set when the transport cannot detach
};

namespace internal {
template <Message T>
class TypedView final : public MessageView {
 public:
  explicit TypedView(const T& m) : m_(m) {}
  nlohmann::json ToJSON() const override { return MessageTraits<T>::ToJSON(m_); }

 private:
  const T& m_;
};

errors::Error DecodeError(const errors::Error& err);
errors::Error MissingRequestError();
// Decodes `text` into `record` (of `table`): whole for `field` "*", else into its member of
// that JSON key. Fails when no member has the key.
errors::Status BodyFromJSON(const codec::internal::TableBase& table, std::string_view field,
                            std::string_view text, void* record);
}  // namespace internal

// Reads the request messages of a client stream.
template <Message Req>
class ServerReader {
 public:
  explicit ServerReader(ServerCall& call) : call_(call) {}
  // The next message, nullopt when the client has closed its side, or the call's error.
  errors::Result<std::optional<Req>> Recv() {
    auto bytes = call_.RecvBytes();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::optional<Req>();
    auto msg = MessageTraits<Req>::Decode(**bytes);
    if (!msg) return std::unexpected(internal::DecodeError(msg.error()));
    call_.NotifyReceived(internal::TypedView<Req>(*msg));
    return std::optional<Req>(std::move(*msg));
  }

 private:
  ServerCall& call_;
};

// Sends the messages of a detached server stream, from any thread.
template <Message Resp>
class AsyncServerWriter {
 public:
  explicit AsyncServerWriter(std::shared_ptr<DetachedStream> stream) : stream_(std::move(stream)) {}
  // See DetachedStream::StartSend.
  void Send(const Resp& message, std::function<void(bool ok)> done) {
    stream_->StartSend(MessageTraits<Resp>::Encode(message), std::move(done));
  }
  // See DetachedStream::Finish.
  void Finish(errors::Status status) { stream_->Finish(std::move(status)); }

 private:
  std::shared_ptr<DetachedStream> stream_;
};

// Sends the response messages of a server stream.
template <Message Resp>
class ServerWriter {
 public:
  explicit ServerWriter(ServerCall& call) : call_(call) {}
  // Fails when the call has ended (the client went away or cancelled).
  errors::Status Send(const Resp& message) {
    return call_.SendBytes(MessageTraits<Resp>::Encode(message));
  }
  // Lets the stream go on after the handler returned (see the file comment); Send must not be
  // used afterwards.
  std::shared_ptr<AsyncServerWriter<Resp>> Detach() {
    return std::make_shared<AsyncServerWriter<Resp>>(call_.Detach());
  }

 private:
  ServerCall& call_;
};

// What a caller is told when its handler threw: never the exception's own text, which may
// carry whatever the handler had at hand (it goes to the log).
inline constexpr std::string_view kRecoveredPanicMessage =
    "internal error while handling the request";

// What a client is told of a failed call, by every front end (the gRPC server, gRPC-web, the
// REST gateway): the error's text with the user information of every URL in it hidden
// (http::RedactURLs). A repository URL may be written with a password, and errors pass on the
// URLs of requests, of stored records and of the repository server's answers; here no error
// path can forget to hide it. Answers are sent as they are: records keyed by such a URL keep it.
std::string ClientErrorText(const errors::Error& err);

// Runs the rest of the chain and the handler.
using Next = std::function<errors::Status(ServerCall&)>;
// Wraps every handler: may inspect the call, replace its context, register receive hooks,
// refuse the call, or transform the handler's error. Must call `next` at most once.
using ServerInterceptor = std::function<errors::Status(ServerCall&, const Next& next)>;

// A type-erased handler: reads its requests from and writes its responses to the call.
struct MethodHandler {
  MethodInfo info;
  std::function<errors::Status(ServerCall&)> run;
  // The request as JSON to the request's protobuf bytes, for front ends that speak JSON.
  std::function<errors::Result<std::string>(const nlohmann::json&)> request_from_json;
  // The REST gateway's request: the JSON text `body` decoded as the whole request (`body_field`
  // "*") or as its member of that JSON key (errors name the path inside the body, as the
  // record decoder does), then the members of `fields` decoded over it.
  std::function<errors::Result<std::string>(std::string_view body_field, std::string_view body,
                                            const nlohmann::json& fields)>
      request_from_rest;
  // A response's protobuf bytes to JSON.
  std::function<errors::Result<nlohmann::json>(std::string_view)> response_to_json;
  // A response's protobuf bytes to JSON text, keys in the record's own order (what the REST
  // gateway answers).
  std::function<errors::Result<std::string>(std::string_view)> response_to_json_text;
};

// Handlers per full method name, and the interceptor chain around them. Register everything
// before serving; lookups are safe from many threads afterwards.
class Registry {
 public:
  template <Message Req, Message Resp>
  void Unary(
      const Method<Req, Resp>& method,
      std::type_identity_t<std::function<errors::Result<Resp>(ServerCall&, const Req&)>> handler) {
    Add(Erase(method, [handler = std::move(handler)](ServerCall& call) -> errors::Status {
      auto req = RecvRequest<Req>(call);
      if (!req) return std::unexpected(std::move(req.error()));
      auto resp = handler(call, *req);
      if (!resp) return std::unexpected(std::move(resp.error()));
      return call.SendBytes(MessageTraits<Resp>::Encode(*resp));
    }));
  }

  template <Message Req, Message Resp>
  void ServerStream(const Method<Req, Resp>& method,
                    std::type_identity_t<
                        std::function<errors::Status(ServerCall&, const Req&, ServerWriter<Resp>&)>>
                        handler) {
    Add(Erase(method, [handler = std::move(handler)](ServerCall& call) -> errors::Status {
      auto req = RecvRequest<Req>(call);
      if (!req) return std::unexpected(std::move(req.error()));
      ServerWriter<Resp> writer(call);
      return call.EndHandler(handler(call, *req, writer));
    }));
  }

  template <Message Req, Message Resp>
  void ClientStream(
      const Method<Req, Resp>& method,
      std::type_identity_t<std::function<errors::Result<Resp>(ServerCall&, ServerReader<Req>&)>>
          handler) {
    Add(Erase(method, [handler = std::move(handler)](ServerCall& call) -> errors::Status {
      ServerReader<Req> reader(call);
      auto resp = handler(call, reader);
      if (!resp) return std::unexpected(std::move(resp.error()));
      return call.SendBytes(MessageTraits<Resp>::Encode(*resp));
    }));
  }

  // Adds an interceptor; the first added is the outermost.
  void AddInterceptor(ServerInterceptor interceptor);
  void Add(MethodHandler handler);

  // The handler of a full method name, or null.
  const MethodHandler* Find(std::string_view full_name) const;
  std::vector<std::string> MethodNames() const;

  // Serves one call: finds the handler (Unimplemented when there is none) and runs it inside
  // the interceptor chain.
  errors::Status Dispatch(ServerCall& call) const;

 private:
  // The one request message of a unary or server-streaming call.
  template <Message Req>
  static errors::Result<Req> RecvRequest(ServerCall& call) {
    auto bytes = call.RecvBytes();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::unexpected(internal::MissingRequestError());
    auto req = MessageTraits<Req>::Decode(**bytes);
    if (!req) return std::unexpected(internal::DecodeError(req.error()));
    call.NotifyReceived(internal::TypedView<Req>(*req));
    return req;
  }

  template <Message Req, Message Resp>
  static MethodHandler Erase(const Method<Req, Resp>& method,
                             std::function<errors::Status(ServerCall&)> run) {
    MethodHandler h;
    h.info = method.info;
    h.run = std::move(run);
    h.request_from_json = [](const nlohmann::json& j) -> errors::Result<std::string> {
      auto req = MessageTraits<Req>::FromJSON(j);
      if (!req) return std::unexpected(std::move(req.error()));
      return MessageTraits<Req>::Encode(*req);
    };
    h.request_from_rest = [](std::string_view body_field, std::string_view body,
                             const nlohmann::json& fields) -> errors::Result<std::string> {
      if constexpr (codec::internal::HasCodecTable<Req>) {
        Req req{};
        if (!body_field.empty()) {
          if (auto st = internal::BodyFromJSON(Req::CodecTable(), body_field, body, &req); !st) {
            return std::unexpected(std::move(st.error()));
          }
        }
        if (auto st = codec::FromJSONValue(fields, req); !st) {
          return std::unexpected(std::move(st.error()));
        }
        return MessageTraits<Req>::Encode(req);
      } else {
        auto req = MessageTraits<Req>::FromJSON(fields);
        if (!req) return std::unexpected(std::move(req.error()));
        return MessageTraits<Req>::Encode(*req);
      }
    };
    h.response_to_json = [](std::string_view bytes) -> errors::Result<nlohmann::json> {
      auto resp = MessageTraits<Resp>::Decode(bytes);
      if (!resp) return std::unexpected(std::move(resp.error()));
      return MessageTraits<Resp>::ToJSON(*resp);
    };
    h.response_to_json_text = [](std::string_view bytes) -> errors::Result<std::string> {
      auto resp = MessageTraits<Resp>::Decode(bytes);
      if (!resp) return std::unexpected(std::move(resp.error()));
      if constexpr (codec::internal::HasCodecTable<Resp>) {
        return codec::ToJSON(*resp);
      } else {
        return MessageTraits<Resp>::ToJSON(*resp).dump();
      }
    };
    return h;
  }

  std::map<std::string, MethodHandler, std::less<>> handlers_;
  std::vector<ServerInterceptor> interceptors_;
};

// Serves one call that reached the process by another road than the gRPC server (gRPC-web, the
// REST gateway): finds the handler of `full_method` and runs it inside the registry's chain, as
// the gRPC server does, a thrown exception answered Internal with kRecoveredPanicMessage (the
// detail goes to the log). A method the registry lacks answers Unimplemented. `full_method`
// must outlive the call.
errors::Status ServeCall(const Registry& registry, std::string_view full_method,
                         context::Context ctx, Metadata metadata, std::string peer,
                         ServerTransport& transport);

// The server's own TLS identity.
struct ServerTLS {
  std::string cert_pem;
  std::string key_pem;
};

struct ServerOptions {
  // Listening address; port 0 picks a free port. Unused with `external_connections`.
  std::string address = "127.0.0.1:0";
  // The server opens no port of its own: connections accepted elsewhere (by a listener that
  // sorts them by protocol) are handed to it with Server::ServeConnection.
  bool external_connections = false;
  std::optional<ServerTLS> tls;
  int max_send_message_size = 200 * 1024 * 1024;
  int max_receive_message_size = 200 * 1024 * 1024;
  // Clients may ping no more often than this, and not at all while no call is open; zero
  // leaves the library's own rule.
  std::chrono::milliseconds min_client_ping_interval{0};
  // How long a new connection may take to set itself up; zero leaves the library's default.
  std::chrono::milliseconds connection_timeout{0};
};

// A gRPC server over a registry. The registry must outlive the server.
class Server {
 public:
  // Starts serving; fails when the address cannot be bound.
  static errors::Result<std::unique_ptr<Server>> Start(const Registry& registry,
                                                       ServerOptions options);
  ~Server();

  // The bound port (0 with external connections).
  int port() const { return port_; }
  // Serves an HTTP/2 connection accepted elsewhere (external_connections only): the server
  // takes ownership of the socket `fd` and reads `initial_bytes` (what was read from it
  // already) before anything else. After Shutdown the connection is closed at once.
  void ServeConnection(int fd, std::string_view initial_bytes);
  // Stops accepting calls, cancels those in flight after `grace` and waits for them to end.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

}  // namespace vuvedu::grpc
