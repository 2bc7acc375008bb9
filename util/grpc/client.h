// The client side of the RPC layer: connections and typed calls.
//
// A `Connection` is a gRPC channel to one server (see dial.h for making one). Calls take a
// `CallOptions` with the caller's `Context` (its deadline becomes the call's deadline, its
// cancellation cancels the call) and per-call metadata such as the session token:
//
//   grpc::CallOptions opts{.ctx = ctx, .metadata = {{"token", token}}};
//   auto version = grpc::Invoke(conn, version::kVersion, opts, version::VersionRequest{});
//   if (!version) return errors::Fail(version.error());   // code via errors::CodeOf
//
//   auto stream = grpc::OpenServerStream(conn, application::kWatch, opts, query);
//   while (true) {
//     auto event = stream->Recv();          // Result<std::optional<ApplicationWatchEvent>>
//     if (!event) break;                     // failure, with its gRPC code
//     if (!*event) break;                    // normal end of the stream
//   }
//
// Failed calls return an `errors::Error` with the status code and the text
// "rpc error: code = <Name> desc = <message>"; `StatusMessage` gives the message alone.
// Interceptors (retry, time-outs) wrap the raw byte-level calls of a connection; they are given
// when the connection is made.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/message.h"

namespace vuvedu::grpc {

// Largest message a connection sends or receives unless told otherwise: 200 MB.
inline constexpr int kDefaultMaxMessageSize = 200 * 1024 * 1024;

struct CallOptions {
  // Deadline and cancellation of the call.
  context::Context ctx;
  // Metadata sent with the call; keys are lower case ("token").
  std::vector<std::pair<std::string, std::string>> metadata;
};

// The message of a gRPC status error ("desc" part), or the error's whole text when it holds
// no status.
std::string StatusMessage(const errors::Error& err);

// The client error for a status received from a server.
errors::Error StatusError(errors::Code code, std::string_view message);

// One streaming call at byte level. `Recv` returns the next message, nullopt at the normal end
// of the stream, or the call's error. Not safe for concurrent use except `Cancel`.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual errors::Status Send(const std::string& message) = 0;
  // Tells the server that no more messages follow.
  virtual errors::Status CloseSend() = 0;
  virtual errors::Result<std::optional<std::string>> Recv() = 0;
  // Ends the call early; a pending or later Recv fails with Canceled.
  virtual void Cancel() = 0;
};

// The method being called, as interceptors see it.
struct CallInfo {
  std::string_view method;
  StreamKind kind = StreamKind::kUnary;
};

using UnaryInvoker = std::function<errors::Result<std::string>(
    const CallInfo&, const CallOptions&, const std::string& request)>;
// A unary interceptor calls `next` zero or more times and returns the outcome.
using UnaryInterceptor = std::function<errors::Result<std::string>(
    const CallInfo&, const CallOptions&, const std::string& request, const UnaryInvoker& next)>;

using StreamOpener = std::function<errors::Result<std::unique_ptr<ClientStream>>(
    const CallInfo&, const CallOptions&)>;
using StreamInterceptor = std::function<errors::Result<std::unique_ptr<ClientStream>>(
    const CallInfo&, const CallOptions&, const StreamOpener& next)>;

// Settings of a connection beyond its transport.
struct ConnectionOptions {
  int max_send_message_size = kDefaultMaxMessageSize;
  int max_receive_message_size = kDefaultMaxMessageSize;
  // In chain order: the first wraps all others.
  std::vector<UnaryInterceptor> unary_interceptors;
  std::vector<StreamInterceptor> stream_interceptors;
  // Sent as the "user-agent" prefix of every call when not empty.
  std::string user_agent;
};

namespace internal {
struct ConnectionState;
}

// A channel to one server. Copies share the channel; it closes when `Close` is called or the
// last copy goes away. Safe for concurrent calls.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<internal::ConnectionState> state)
      : state_(std::move(state)) {}

  // A unary call at byte level, through the connection's interceptors.
  errors::Result<std::string> CallUnary(const CallInfo& call, const CallOptions& opts,
                                        const std::string& request) const;
  // Opens a streaming call at byte level, through the connection's interceptors.
  errors::Result<std::unique_ptr<ClientStream>> OpenStream(const CallInfo& call,
                                                           const CallOptions& opts) const;

  // The gRPC connectivity state name ("READY", "IDLE", ...), for diagnostics.
  std::string State() const;
  // Closes the channel; calls in flight fail. Idempotent.
  void Close() const;
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<internal::ConnectionState> state_;
};

// Typed unary call.
template <Message Req, Message Resp>
errors::Result<Resp> Invoke(const Connection& conn, const Method<Req, Resp>& method,
                            const CallOptions& opts, const Req& request) {
  auto reply = conn.CallUnary(CallInfo{method.info.full_name, StreamKind::kUnary}, opts,
                              MessageTraits<Req>::Encode(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return MessageTraits<Resp>::Decode(*reply);
}

// The receiving side of a typed server stream.
template <Message Resp>
class StreamReader {
 public:
  explicit StreamReader(std::unique_ptr<ClientStream> stream) : stream_(std::move(stream)) {}
  // The next message, nullopt at the normal end, or the call's error.
  errors::Result<std::optional<Resp>> Recv() {
    auto bytes = stream_->Recv();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::optional<Resp>();
    auto msg = MessageTraits<Resp>::Decode(**bytes);
    if (!msg) return std::unexpected(std::move(msg.error()));
    return std::optional<Resp>(std::move(*msg));
  }
  void Cancel() { stream_->Cancel(); }

 private:
  std::unique_ptr<ClientStream> stream_;
};

// Opens a typed server stream: sends the one request and closes the sending side.
template <Message Req, Message Resp>
errors::Result<StreamReader<Resp>> OpenServerStream(const Connection& conn,
                                                    const Method<Req, Resp>& method,
                                                    const CallOptions& opts, const Req& request) {
  auto stream = conn.OpenStream(CallInfo{method.info.full_name, StreamKind::kServerStream}, opts);
  if (!stream) return std::unexpected(std::move(stream.error()));
  if (auto st = (*stream)->Send(MessageTraits<Req>::Encode(request)); !st) {
    // A failed send means the call has ended; Recv reports why.
    auto end = (*stream)->Recv();
    if (!end) return std::unexpected(std::move(end.error()));
    return std::unexpected(std::move(st.error()));
  }
  if (auto st = (*stream)->CloseSend(); !st) return std::unexpected(std::move(st.error()));
  return StreamReader<Resp>(std::move(*stream));
}

// The sending side of a typed client stream.
template <Message Req, Message Resp>
class StreamWriter {
 public:
  explicit StreamWriter(std::unique_ptr<ClientStream> stream) : stream_(std::move(stream)) {}
  // Sends one message. After a failure the call has ended: CloseAndRecv tells why.
  errors::Status Send(const Req& message) {
    return stream_->Send(MessageTraits<Req>::Encode(message));
  }
  // Ends the sending side and waits for the one response.
  errors::Result<Resp> CloseAndRecv() {
    (void)stream_->CloseSend();
    auto bytes = stream_->Recv();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) {
      return std::unexpected(StatusError(errors::Code::kInternal,
                                         "cardinality violation: expected a response message"));
    }
    auto msg = MessageTraits<Resp>::Decode(**bytes);
    if (!msg) return msg;
    auto end = stream_->Recv();
    if (!end) return std::unexpected(std::move(end.error()));
    return msg;
  }
  void Cancel() { stream_->Cancel(); }

 private:
  std::unique_ptr<ClientStream> stream_;
};

template <Message Req, Message Resp>
errors::Result<StreamWriter<Req, Resp>> OpenClientStream(const Connection& conn,
                                                         const Method<Req, Resp>& method,
                                                         const CallOptions& opts) {
  auto stream = conn.OpenStream(CallInfo{method.info.full_name, StreamKind::kClientStream}, opts);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return StreamWriter<Req, Resp>(std::move(*stream));
}

}  // namespace vuvedu::grpc
