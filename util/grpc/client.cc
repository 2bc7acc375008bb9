/*
 * Carries byte-level unary and streaming calls over grpc++'s generic stub. A connection wraps its
 * interceptors around a raw call, which takes the stub from the shared state, refuses an ended
 * context or unsendable metadata, and only then starts the operation. Each raw call has its own
 * client context and completion queue, and waits on that queue for its result. A guard passes the
 * caller's cancellation on to grpc while the call lives. Closing empties the shared state under
 * its mutex, so later calls find no stub and fail as canceled.
 */
#include "util/grpc/client.h"

#include <grpc/grpc.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "util/gofmt/gofmt.h"
#include "util/grpc/ascii.h"
#include "util/grpc/internal.h"

namespace vuvedu::grpc {

using errors::Code;
using errors::Error;
using errors::Result;
using errors::Status;

namespace {
// StatusError writes this prefix and StatusMessage looks for it, so the two must change together,
// as must the " desc = " separator.
constexpr std::string_view kStatusPrefix = "rpc error: code = ";
}

Error StatusError(Code code, std::string_view message) {
  return Error(code, fmt::format("{}{} desc = {}", kStatusPrefix, errors::CodeName(code), message));
}

std::string StatusMessage(const Error& err) {
  const std::string& text = err.message();
  if (text.starts_with(kStatusPrefix)) {
    // The first separator counts, so a message that itself contains " desc = " stays whole. The 8
    // is the separator's length: "rpc error: code = NotFound desc = no such echo" gives "no such
    // echo".
    auto pos = text.find(" desc = ");
    if (pos != std::string::npos) return text.substr(pos + 8);
  }
  return text;
}

namespace internal {

ConnectionState::~ConnectionState() { Close(); }

// Swapping the closers out under the lock lets each run once, however often Close is called. They
// run after the lock is released, so a closer may itself use the state without deadlocking.
void ConnectionState::Close() {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard lock(mu);
    stub.reset();
    channel.reset();
    to_run.swap(closers);
  }
  for (auto& f : to_run) f();
}

// Returns a shared copy, so a Close on another thread cannot free the stub while a call uses it.
// Null after Close.
std::shared_ptr<::grpc::GenericStub> ConnectionState::Stub() {
  std::lock_guard lock(mu);
  return stub;
}

// The static local makes grpc_init run once, even with concurrent callers. No shutdown is paired
// with it here, so the library stays initialised when the last channel goes away.
void HoldGrpcLibrary() {
  static const bool held = (grpc_init(), true);
  (void)held;
}

Connection MakeConnection(std::shared_ptr<::grpc::Channel> channel, ConnectionOptions options,
                          std::function<void()> on_close) {
  HoldGrpcLibrary();
  auto state = std::make_shared<ConnectionState>();
  state->options = std::move(options);
  // The stub takes its copy of the channel before the next line moves the pointer away; swapped,
  // it would get a null channel.
  state->stub = std::make_shared<::grpc::GenericStub>(channel);
  state->channel = std::move(channel);
  if (on_close) state->closers.push_back(std::move(on_close));
  return Connection(std::move(state));
}

::grpc::ChannelArguments ChannelArgs(const ConnectionOptions& options) {
  ::grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(options.max_send_message_size);
  // Without this, grpc refuses received messages above its own default of 4 MB.
  args.SetMaxReceiveMessageSize(options.max_receive_message_size);
  if (!options.user_agent.empty()) args.SetUserAgentPrefix(options.user_agent);
  return args;
}

::grpc::ByteBuffer ToByteBuffer(const std::string& bytes) {
  ::grpc::Slice slice(bytes);
  // The slice holds a copy of the bytes, so the caller's string need not outlive the write.
  return ::grpc::ByteBuffer(&slice, 1);
}

std::string FromByteBuffer(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  // A received message may be split over several slices; joined in order they give the original
  // bytes.
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Returns the message unchanged if its encoded size fits, else the longest prefix that leaves 128
// bytes for the note. With a limit of 200, a message of 300 plain letters keeps 72 (72 + 128 =
// 200) and the note reports 228 more bytes. With a limit below 128 only the note remains.
std::string FitStatusMessage(const std::string& message, std::size_t max_encoded) {
  // The message travels percent-encoded: every byte outside " " to "~", and "%", takes three.
  auto encoded_size = [](unsigned char c) { return c < 0x20 || c > 0x7E || c == '%' ? 3 : 1; };
  std::size_t size = 0;
  std::size_t fits = 0;  // bytes of the message that fit beside the note
  constexpr std::size_t kNoteRoom = 128;
  for (std::size_t i = 0; i < message.size(); ++i) {
    size += encoded_size(static_cast<unsigned char>(message[i]));
    // The size only grows, so the last index to pass this test marks the longest prefix.
    if (size + kNoteRoom <= max_encoded) fits = i + 1;
  }
  if (size <= max_encoded) return message;
  // Not inside a UTF-8 sequence.
  while (fits > 0 && (static_cast<unsigned char>(message[fits]) & 0xC0) == 0x80) --fits;
  return message.substr(0, fits) +
         fmt::format("\n... ({} more bytes not shown: too long for a gRPC status)",
                     message.size() - fits);
}

CancelGuard::CancelGuard(const context::Context& ctx, ::grpc::ClientContext* call)
    : ctx_(ctx), shared_(std::make_shared<Shared>()) {
  shared_->call = call;
  // The callback holds only a weak pointer, so one that fires after the guard is gone finds
  // nothing to cancel.
  std::weak_ptr<Shared> weak = shared_;
  handle_ = ctx_.OnDone([weak] {
    if (auto s = weak.lock()) {
      // The lock is held across TryCancel, so the guard's destructor cannot finish, and the call
      // cannot be destroyed, in the middle of it.
      std::lock_guard lock(s->mu);
      if (s->call != nullptr) s->call->TryCancel();
    }
  });
}

CancelGuard::~CancelGuard() {
  ctx_.RemoveOnDone(handle_);
  std::lock_guard lock(shared_->mu);
  // A callback that already holds the shared part sees null here and leaves the call alone. The
  // guard must therefore be destroyed before the client context it points to.
  shared_->call = nullptr;
}

}  // namespace internal

namespace {

// The client error for a finished call; a call ended by our own context reports the context's
// reason, as callers compare against it.
Error CallError(const ::grpc::Status& st, const context::Context& ctx) {
  // Only these two codes can stem from our context. A NotFound from the server is kept even if the
  // context has ended in the meantime.
  if (auto err = ctx.Err(); err && (st.error_code() == ::grpc::StatusCode::CANCELLED ||
                                    st.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return StatusError(errors::CodeOf(*err), err->message());
  }
  // The cast relies on Code using the same numbers as grpc's status codes.
  return StatusError(static_cast<Code>(st.error_code()), st.error_message());
}

Error ClosedError() {
  return StatusError(Code::kCanceled, "grpc: the client connection is closing");
}

// grpc ends the process on metadata it cannot send, so the call is refused first: keys of
// [0-9a-z-_.] (upper case is lowered) and, except for binary "-bin" keys, printable ASCII values.
Status CheckMetadata(const CallOptions& opts) {
  for (const auto& [k, v] : opts.metadata) {
    std::string key = AsciiLower(k);
    bool key_ok = !key.empty() && std::ranges::all_of(key, [](unsigned char c) {
      return std::isdigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
    });
    if (!key_ok) {
      return std::unexpected(StatusError(
          Code::kInternal,
          gofmt::Sprintf("header key %q contains illegal characters not in [0-9a-z-_.]", key)));
    }
    // Binary values may hold any byte, since grpc encodes them for the wire itself.
    if (key.ends_with("-bin")) continue;
    if (!std::ranges::all_of(v, [](unsigned char c) { return c >= 0x20 && c <= 0x7e; })) {
      return std::unexpected(StatusError(
          Code::kInternal,
          gofmt::Sprintf("header key %q contains value with non-printable ASCII characters", key)));
    }
  }
  return {};
}

// Needs metadata that passed CheckMetadata. Keys are lowered again because the check lowers only
// its own copy.
void PrepareContext(::grpc::ClientContext& cc, const CallOptions& opts) {
  if (auto deadline = opts.ctx.Deadline()) cc.set_deadline(*deadline);
  for (const auto& [k, v] : opts.metadata) cc.AddMetadata(AsciiLower(k), v);
}

Result<std::string> RawUnary(internal::ConnectionState& state, const CallInfo& info,
                             const CallOptions& opts, const std::string& request) {
  auto stub = state.Stub();
  if (!stub) return std::unexpected(ClosedError());
  // An ended context fails here with its own reason, and no request is sent.
  if (auto err = opts.ctx.Err())
    return std::unexpected(StatusError(errors::CodeOf(*err), err->message()));
  if (auto st = CheckMetadata(opts); !st) return std::unexpected(st.error());
  ::grpc::ClientContext cc;
  PrepareContext(cc, opts);
  ::grpc::CompletionQueue cq;
  ::grpc::ByteBuffer reply;
  ::grpc::Status st;
  {
    // The guard's scope ends before the client context is destroyed, and covers the whole wait, so
    // a cancellation wakes the Next below.
    internal::CancelGuard guard(opts.ctx, &cc);
    auto call =
        stub->PrepareUnaryCall(&cc, std::string(info.method), internal::ToByteBuffer(request), &cq);
    call->StartCall();
    call->Finish(&reply, &st, &cc);
    void* tag;
    bool ok;
    // Finish is the only operation with a tag on this queue, so one event means the call is over.
    // The outcome is in st, so ok is not looked at.
    cq.Next(&tag, &ok);
  }
  // grpc requires a completion queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  if (!st.ok()) return std::unexpected(CallError(st, opts.ctx));
  return internal::FromByteBuffer(reply);
}

// A streaming call over grpc++'s generic async API with a completion queue of its own; each
// operation waits for its own completion, so the call is driven like a blocking stream.
class GrpcClientStream final : public ClientStream {
 public:
  // Expects metadata already checked and blocks until the start completes. A failed start is not
  // reported here: Send or Recv then fetches the call's status.
  GrpcClientStream(std::shared_ptr<::grpc::GenericStub> stub, const CallInfo& info,
                   const CallOptions& opts)
      : stub_(std::move(stub)), ctx_(opts.ctx) {
    PrepareContext(cc_, opts);
    guard_.emplace(opts.ctx, &cc_);
    call_ = stub_->PrepareCall(&cc_, std::string(info.method), &cq_);
    call_->StartCall(Tag());
    started_ = Wait();
  }

  ~GrpcClientStream() override {
    // Cancelling first keeps Finish from waiting for a server that is still streaming.
    if (!finished_) {
      cc_.TryCancel();
      Finish();
    }
    // Dropped before the members are destroyed, so that no late cancellation reaches cc_.
    guard_.reset();
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  Status Send(const std::string& message) override {
    if (finished_) return std::unexpected(Ended());
    if (!started_ || send_closed_) return std::unexpected(Broken());
    call_->Write(internal::ToByteBuffer(message), Tag());
    if (!Wait()) return std::unexpected(Broken());
    return {};
  }

  Status CloseSend() override {
    if (send_closed_ || finished_) return {};
    send_closed_ = true;
    // A caller whose context has ended has not finished sending: the server must see the call
    // cancelled, not a complete stream of requests (the context's cancel may not have reached
    // the call yet).
    if (auto err = ctx_.Err()) {
      cc_.TryCancel();
      return std::unexpected(StatusError(errors::CodeOf(*err), err->message()));
    }
    call_->WritesDone(Tag());
    if (!Wait()) return std::unexpected(Broken());
    return {};
  }

  Result<std::optional<std::string>> Recv() override {
    // Once finished, the stored status answers every further Recv, because grpc allows only one
    // Finish per call.
    if (finished_) {
      if (status_.ok()) return std::optional<std::string>();
      return std::unexpected(Ended());
    }
    ::grpc::ByteBuffer buffer;
    if (started_) {
      call_->Read(&buffer, Tag());
      // A failed read means no more messages, at a normal end as well as after an error; only the
      // status from Finish tells which.
      if (Wait()) return std::optional<std::string>(internal::FromByteBuffer(buffer));
    }
    Finish();
    if (status_.ok()) return std::optional<std::string>();
    return std::unexpected(Ended());
  }

  void Cancel() override { cc_.TryCancel(); }

 private:
  // One operation is outstanding at a time, so the tag need not tell them apart.
  void* Tag() { return this; }
  bool Wait() {
    void* tag;
    bool ok = false;
    // Blocks until the outstanding operation completes; ok is false when it did not succeed, such
    // as a read at the end of the stream.
    if (!cq_.Next(&tag, &ok)) return false;
    return ok;
  }
  // Callers must check finished_ first, since this may run only once per call. It blocks until the
  // status has arrived.
  void Finish() {
    finished_ = true;
    call_->Finish(&status_, Tag());
    Wait();
  }
  Error Ended() const { return CallError(status_, ctx_); }
  // A write that failed means the call is over; its status tells why.
  Error Broken() {
    if (!finished_) Finish();
    // The server may end a call with OK before reading everything. The sender still needs an
    // error, as its message was not taken.
    if (status_.ok()) return StatusError(Code::kInternal, "stream closed by the server");
    return Ended();
  }

  std::shared_ptr<::grpc::GenericStub> stub_;
  context::Context ctx_;
  ::grpc::ClientContext cc_;
  ::grpc::CompletionQueue cq_;
  std::optional<internal::CancelGuard> guard_;
  std::unique_ptr<::grpc::GenericClientAsyncReaderWriter> call_;
  ::grpc::Status status_;
  bool started_ = false;
  bool send_closed_ = false;
  bool finished_ = false;
};

}  // namespace

Result<std::string> Connection::CallUnary(const CallInfo& call, const CallOptions& opts,
                                          const std::string& request) const {
  if (!state_) return std::unexpected(ClosedError());
  // The copy, also captured by the invoker, keeps the state and its interceptor list alive for the
  // whole call, even if the last Connection goes away meanwhile.
  auto state = state_;
  UnaryInvoker invoker = [state](const CallInfo& c, const CallOptions& o, const std::string& r) {
    return RawUnary(*state, c, o, r);
  };
  const auto& chain = state->options.unary_interceptors;
  // Wrapping from the back leaves the first interceptor outermost: with {A, B}, B wraps the raw
  // call, then A wraps B, so the call runs A, B, raw.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    invoker = [inner = std::move(invoker), ic = *it](const CallInfo& c, const CallOptions& o,
                                                     const std::string& r) {
      // An interceptor may call inner repeatedly, as for a retry: each raw call builds a fresh
      // client context, which grpc allows to serve only one call.
      return ic(c, o, r, inner);
    };
  }
  return invoker(call, opts, request);
}

Result<std::unique_ptr<ClientStream>> Connection::OpenStream(const CallInfo& call,
                                                             const CallOptions& opts) const {
  if (!state_) return std::unexpected(ClosedError());
  auto state = state_;
  StreamOpener opener = [state](const CallInfo& c,
                                const CallOptions& o) -> Result<std::unique_ptr<ClientStream>> {
    auto stub = state->Stub();
    if (!stub) return std::unexpected(ClosedError());
    if (auto err = o.ctx.Err()) {
      return std::unexpected(StatusError(errors::CodeOf(*err), err->message()));
    }
    if (auto st = CheckMetadata(o); !st) return std::unexpected(st.error());
    // Each run of the opener makes a new stream. A call that failed to start still returns one,
    // and its error appears at the first Send or Recv.
    return std::make_unique<GrpcClientStream>(std::move(stub), c, o);
  };
  const auto& chain = state->options.stream_interceptors;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    opener = [inner = std::move(opener), ic = *it](const CallInfo& c, const CallOptions& o) {
      return ic(c, o, inner);
    };
  }
  return opener(call, opts);
}

std::string Connection::State() const {
  if (!state_) return "SHUTDOWN";
  std::shared_ptr<::grpc::Channel> channel;
  {
    std::lock_guard lock(state_->mu);
    // Copied under the lock, so a concurrent Close cannot free the channel while it is queried
    // below.
    channel = state_->channel;
  }
  if (!channel) return "SHUTDOWN";
  // The false argument only asks for the state and does not make an idle channel connect.
  switch (channel->GetState(false)) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

void Connection::Close() const {
  if (state_) state_->Close();
}

}  // namespace vuvedu::grpc
