#include "util/grpc/server.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/codec/value.h"
#include "util/grpc/client.h"
#include "util/grpc/internal.h"
#include "util/handlerpool/handlerpool.h"
#include "util/http/http.h"
#include "util/log/log.h"

namespace vuvedu::grpc {

using errors::Code;
using errors::Error;
using errors::Result;
using errors::Status;

ServerCall::ServerCall(const MethodInfo& method, context::Context ctx, Metadata metadata,
                       std::string peer, ServerTransport* transport)
    : method_(method),
      ctx_(std::move(ctx)),
      metadata_(std::move(metadata)),
      peer_(std::move(peer)),
      transport_(transport) {}

std::optional<std::string> ServerCall::MetadataValue(std::string_view key) const {
  auto it = metadata_.find(std::string(key));
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

// --- Detached streams -----------------------------------------------------------------------

namespace {

// A detached call as its handler left it: the transport's stream, the call's send hooks (run
// after every message sent) and the call's context, kept alive so that the callbacks the
// handler registered on it still run when the call ends (a cancel function reaches its
// context only while something holds it).
class DetachedCall final : public DetachedStream {
 public:
  DetachedCall(std::shared_ptr<DetachedStream> inner, std::vector<std::function<void()>> hooks,
               context::Context ctx)
      : inner_(std::move(inner)),
        hooks_(std::make_shared<const std::vector<std::function<void()>>>(std::move(hooks))),
        ctx_(std::move(ctx)) {}
  void StartSend(std::string message, std::function<void(bool ok)> done) override {
    // `done` may run after this object is gone: it holds the hooks itself.
    inner_->StartSend(std::move(message), [hooks = hooks_, done = std::move(done)](bool ok) {
      if (ok) {
        for (const auto& hook : *hooks) hook();
      }
      done(ok);
    });
  }
  void Finish(errors::Status status) override { inner_->Finish(std::move(status)); }

 private:
  std::shared_ptr<DetachedStream> inner_;
  std::shared_ptr<const std::vector<std::function<void()>>> hooks_;
  context::Context ctx_;
};

}  // namespace

// The detached stream of a transport that sends only from the handler's thread: sends and the
// end are queued for that thread, which waits for them in Serve.
struct ServerCall::ThreadStream final : DetachedStream {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<std::string, std::function<void(bool)>>> pending;
  std::optional<errors::Status> finish;
  bool serving_ended = false;

  void StartSend(std::string message, std::function<void(bool ok)> done) override {
    {
      std::lock_guard lock(mu);
      if (!finish && !serving_ended && !pending) {
        pending.emplace(std::move(message), std::move(done));
        cv.notify_all();
        return;
      }
    }
    done(false);
  }
  void Finish(errors::Status status) override {
    std::lock_guard lock(mu);
    if (finish) return;
    finish = std::move(status);
    cv.notify_all();
  }
  // Sends what is queued until Finish; returns the status given to Finish.
  errors::Status Serve(ServerCall& call) {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return pending.has_value() || finish.has_value(); });
      if (pending) {
        auto [message, done] = std::move(*pending);
        pending.reset();
        lock.unlock();
        const bool ok = call.SendBytes(message).has_value();
        done(ok);
        lock.lock();
        continue;
      }
      serving_ended = true;
      return *finish;
    }
  }
};

std::shared_ptr<DetachedStream> ServerCall::Detach() {
  if (detached_) return detached_;
  if (auto native = transport_->Detach()) {
    detached_ = std::make_shared<DetachedCall>(std::move(native), send_hooks_, ctx_);
  } else {
    thread_stream_ = std::make_shared<ThreadStream>();
    detached_ = thread_stream_;
  }
  return detached_;
}

Status ServerCall::EndHandler(Status status) {
  if (!detached_) return status;
  if (!status) detached_->Finish(status);
  if (thread_stream_) return thread_stream_->Serve(*this);
  return status;
}

std::string ClientErrorText(const Error& err) { return http::RedactURLs(err.message()); }

namespace internal {
::grpc::Status ToGrpcStatus(const Error& err) {
  return ::grpc::Status(static_cast<::grpc::StatusCode>(errors::CodeOf(err)),
                        FitStatusMessage(ClientErrorText(err)));
}

Error DecodeError(const Error& err) {
  return Error(Code::kInternal,
               fmt::format("grpc: error unmarshalling request: {}", err.message()));
}
Error MissingRequestError() {
  return Error(Code::kInternal, "grpc: client closed the stream without sending a request");
}
Status BodyFromJSON(const codec::internal::TableBase& table, std::string_view field,
                    std::string_view text, void* record) {
  if (field == "*") return codec::internal::RecordFromJSON(table, text, record);
  for (const auto& desc : table.fields()) {
    if (desc.key != field || desc.inline_member) continue;
    return codec::internal::ValueFromJSONText(*desc.type, text, desc.Member(record));
  }
  return errors::Fail("{} has no field {:?}", table.name(), field);
}
}  // namespace internal

void Registry::AddInterceptor(ServerInterceptor interceptor) {
  interceptors_.push_back(std::move(interceptor));
}

void Registry::Add(MethodHandler handler) {
  std::string name(handler.info.full_name);
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

const MethodHandler* Registry::Find(std::string_view full_name) const {
  auto it = handlers_.find(full_name);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::MethodNames() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : handlers_) names.push_back(name);
  return names;
}

Status Registry::Dispatch(ServerCall& call) const {
  const MethodHandler* handler = Find(call.method().full_name);
  if (handler == nullptr) {
    return std::unexpected(
        Error(Code::kUnimplemented, fmt::format("unknown method {}", call.method().full_name)));
  }
  // Build the chain from the inside out: the handler, then each interceptor around it.
  Next next = [handler](ServerCall& c) { return handler->run(c); };
  for (auto it = interceptors_.rbegin(); it != interceptors_.rend(); ++it) {
    next = [inner = std::move(next), ic = *it](ServerCall& c) { return ic(c, inner); };
  }
  return next(call);
}

Status ServeCall(const Registry& registry, std::string_view full_method, context::Context ctx,
                 Metadata metadata, std::string peer, ServerTransport& transport) {
  const MethodHandler* handler = registry.Find(full_method);
  MethodInfo info = handler ? handler->info : MethodInfo{};
  if (!handler) info.full_name = full_method;
  ServerCall call(info, std::move(ctx), std::move(metadata), std::move(peer), &transport);
  try {
    return registry.Dispatch(call);
  } catch (const std::exception& e) {
    log::Error(fmt::format("Recovered from panic: {}\n{}", e.what(), info.full_name));
    return std::unexpected(Error(Code::kInternal, std::string(kRecoveredPanicMessage)));
  }
}

namespace {

// The handler threads of one server that have not ended yet. The server's shutdown waits for
// them, so that nothing a handler touched (the registry, record tables) is torn down under it.
struct HandlerThreads {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void Add() {
    std::lock_guard lock(mu);
    ++running;
  }
  void Done() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return running == 0; });
  }
};

// One call served by grpc++'s callback API. The reactor's callbacks only move data between
// grpc++ and a thread of the handler pool that runs the handler with blocking reads and writes. A
// call whose client sends one request (unary, server stream) has it read before the handler starts,
// and a call that answers with one message (unary, client stream) sends it together with the call's
// end: neither waits for a hand-off between threads.
class CallReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  CallReactor(::grpc::GenericCallbackServerContext* sctx, const Registry& registry,
              std::shared_ptr<HandlerThreads> threads)
      : sctx_(sctx),
        registry_(registry),
        threads_(std::move(threads)),
        shared_(std::make_shared<Shared>()) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    call_ctx_ = ctx;
    auto deadline = sctx->deadline();
    auto now = std::chrono::system_clock::now();
    if (deadline < now + std::chrono::hours(24 * 365 * 100)) {
      auto [dctx, dcancel] = context::WithDeadline(ctx, deadline);
      call_ctx_ = dctx;
      shared_->deadline_cancel = dcancel;
      deadline_ = deadline;
      deadline_slack_ = std::clamp<std::chrono::system_clock::duration>(
          (deadline - now) / 50, std::chrono::milliseconds(100), std::chrono::seconds(1));
    }
    shared_->cancel = cancel;
    method_name_ = sctx->method();
    const MethodHandler* handler = registry.Find(method_name_);
    const StreamKind kind = handler != nullptr ? handler->info.kind : StreamKind::kBidiStream;
    one_response_ = kind == StreamKind::kUnary || kind == StreamKind::kClientStream;
    threads_->Add();
    if (kind == StreamKind::kUnary || kind == StreamKind::kServerStream) {
      prefetching_ = true;
      StartRead(&prefetched_);  // the handler starts once it is here
      return;
    }
    Dispatch();
  }

  void OnReadDone(bool ok) override {
    if (prefetching_) {
      prefetching_ = false;
      prefetch_ok_ = ok;
      Dispatch();
      return;
    }
    op_.Complete(ok);
  }
  void OnWriteDone(bool ok) override {
    if (auto stream = stream_.load()) {
      stream->OnWriteDone(ok);
      return;
    }
    op_.Complete(ok);
  }
  // A client ends its call when its deadline passes, which is about when the server's copy of
  // the deadline passes (the copy travels rounded up by up to 1%). A cancel that close to the
  // deadline is left to the deadline, so that the handler sees DeadlineExceeded as the client
  // does instead of whichever of the two arrives first.
  void OnCancel() override {
    cancelled_ = true;
    if (PastDeadline()) return;
    shared_->cancel();
  }
  void OnDone() override {
    finished_.Acquire();
    if (auto stream = stream_.load()) stream->Detach();
    shared_->cancel();
    if (shared_->deadline_cancel) (*shared_->deadline_cancel)();
    delete this;
  }

 private:
  struct Shared {
    context::CancelFunc cancel;
    std::optional<context::CancelFunc> deadline_cancel;
    std::atomic<bool> detached{false};
  };

  // Runs the handler on a pool thread.
  void Dispatch() {
    Metadata md;
    for (const auto& [k, v] : sctx_->client_metadata()) {
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    handlerpool::Run([this, md = std::move(md), peer = sctx_->peer(), threads = threads_,
                      shared = shared_]() mutable {
      Transport transport(this);
      Status st =
          ServeCall(registry_, method_name_, call_ctx_, std::move(md), std::move(peer), transport);
      // A detached call keeps its deadline and is finished by its stream, which may have done
      // so already: the reactor may be gone, and only what this thread holds is touched.
      if (!shared->detached.load()) {
        if (shared->deadline_cancel) (*shared->deadline_cancel)();
        FinishCall(st ? ::grpc::Status::OK : internal::ToGrpcStatus(st.error()));
      }
      threads->Done();
    });
  }

  // The detached form of the call: writes started from any thread, each completed in
  // OnWriteDone, and a Finish held back until the write in flight is done.
  class ReactorStream final : public DetachedStream {
   public:
    explicit ReactorStream(CallReactor* r) : r_(r) {}
    void StartSend(std::string message, std::function<void(bool ok)> done) override {
      CallReactor* r = nullptr;
      {
        std::lock_guard lock(mu_);
        if (r_ != nullptr && !finishing_ && !writing_) {
          writing_ = true;
          done_ = std::move(done);
          buffer_ = internal::ToByteBuffer(message);
          r = r_;
        }
      }
      if (r == nullptr) {
        done(false);
        return;
      }
      // No Finish happens while a write is in flight, so the reactor stays alive here.
      r->StartWrite(&buffer_);
    }
    void Finish(errors::Status status) override {
      CallReactor* r = nullptr;
      {
        std::lock_guard lock(mu_);
        if (finishing_ || r_ == nullptr) return;
        finishing_ = true;
        final_ = status ? ::grpc::Status::OK : internal::ToGrpcStatus(status.error());
        if (writing_) return;  // OnWriteDone finishes
        r = r_;
      }
      r->FinishCall(final_);
    }
    void OnWriteDone(bool ok) {
      std::function<void(bool)> done;
      CallReactor* finish = nullptr;
      {
        std::lock_guard lock(mu_);
        writing_ = false;
        done = std::move(done_);
        done_ = nullptr;
        if (finishing_) finish = r_;
      }
      if (finish != nullptr) finish->FinishCall(final_);
      if (done) done(ok);
    }
    // The reactor is going away.
    void Detach() {
      std::lock_guard lock(mu_);
      r_ = nullptr;
    }

   private:
    std::mutex mu_;
    CallReactor* r_;
    bool writing_ = false;
    bool finishing_ = false;
    ::grpc::Status final_;
    std::function<void(bool)> done_;
    ::grpc::ByteBuffer buffer_;
  };

  class Transport final : public ServerTransport {
   public:
    explicit Transport(CallReactor* r) : r_(r) {}
    // A read fails both when the client has closed its side and when the call was cancelled
    // or ran out of time; only the first is the normal end of the requests.
    Result<std::optional<std::string>> Recv() override {
      if (r_->read_error_) return std::unexpected(*r_->read_error_);
      if (r_->reads_done_) return std::optional<std::string>();
      bool ok;
      ::grpc::ByteBuffer buffer;
      if (r_->prefetch_ok_.has_value()) {
        ok = *r_->prefetch_ok_;
        r_->prefetch_ok_.reset();
        buffer.Swap(&r_->prefetched_);
      } else {
        r_->StartRead(&buffer);
        ok = r_->op_.Await();
      }
      if (!ok) {
        r_->reads_done_ = true;
        if (r_->cancelled_ || r_->sctx_->IsCancelled()) {
          r_->read_error_ = r_->PastDeadline() ? context::DeadlineExceeded() : context::Canceled();
          return std::unexpected(*r_->read_error_);
        }
        return std::optional<std::string>();
      }
      return std::optional<std::string>(internal::FromByteBuffer(buffer));
    }
    // The one answer of a call that has one goes out with the call's end (FinishCall).
    Status Send(const std::string& message) override {
      if (r_->write_failed_) return std::unexpected(Error(Code::kCanceled, "the call has ended"));
      if (r_->one_response_ && !r_->held_answer_) {
        r_->held_answer_ = internal::ToByteBuffer(message);
        return {};
      }
      ::grpc::ByteBuffer buffer = internal::ToByteBuffer(message);
      r_->StartWrite(&buffer);
      if (!r_->op_.Await()) {
        r_->write_failed_ = true;
        return std::unexpected(Error(Code::kCanceled, "the call has ended"));
      }
      return {};
    }
    void AddHeader(const std::string& key, const std::string& value) override {
      r_->sctx_->AddInitialMetadata(key, value);
    }
    std::shared_ptr<DetachedStream> Detach() override {
      auto stream = std::make_shared<ReactorStream>(r_);
      r_->stream_holder_ = stream;
      r_->stream_.store(stream.get());
      r_->shared_->detached = true;
      return stream;
    }

   private:
    CallReactor* r_;
  };

  void FinishCall(const ::grpc::Status& st) {
    finished_.Release();
    if (held_answer_) {
      StartWriteAndFinish(&*held_answer_, ::grpc::WriteOptions(), st);
      return;
    }
    Finish(st);
  }
  // Whether the deadline has passed, give or take the rounding of its copy.
  bool PastDeadline() const {
    return deadline_ && *deadline_ - std::chrono::system_clock::now() <= deadline_slack_;
  }

  ::grpc::GenericCallbackServerContext* sctx_;
  const Registry& registry_;
  std::shared_ptr<HandlerThreads> threads_;
  std::shared_ptr<Shared> shared_;
  context::Context call_ctx_;
  std::string method_name_;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  std::chrono::system_clock::duration deadline_slack_{0};
  std::atomic<bool> cancelled_{false};
  internal::OpSignal op_;
  // The first request, read before the handler starts (unary and server streams).
  bool prefetching_ = false;
  ::grpc::ByteBuffer prefetched_;
  std::optional<bool> prefetch_ok_;
  // The one answer of a unary or client-streaming call, sent with its end.
  bool one_response_ = false;
  std::optional<::grpc::ByteBuffer> held_answer_;
  bool reads_done_ = false;
  std::optional<Error> read_error_;
  bool write_failed_ = false;
  // Set once the call was detached; the reactor keeps its stream alive until OnDone.
  std::shared_ptr<ReactorStream> stream_holder_;
  std::atomic<ReactorStream*> stream_{nullptr};
  // What the threads that finish the call did, before OnDone deletes the reactor.
  internal::HandOff finished_;
};

// The registry is complete when the service is made; its calls are read on threads that grpc++
// starts (the hand-off below).
class GenericService final : public ::grpc::CallbackGenericService {
 public:
  explicit GenericService(const Registry& registry) : registry_(registry) { published_.Release(); }
  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
    published_.Acquire();
    return new CallReactor(ctx, registry_, threads_);
  }
  // Waits until every handler thread has ended.
  void WaitForHandlers() { threads_->Wait(); }

 private:
  const Registry& registry_;
  std::shared_ptr<HandlerThreads> threads_ = std::make_shared<HandlerThreads>();
  internal::HandOff published_;
};

}  // namespace

struct Server::Impl {
  std::unique_ptr<GenericService> service;
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor;
  std::mutex mu;  // shut_down against ServeConnection
  bool shut_down = false;
};

Server::Server(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Server::~Server() { Shutdown(); }

Result<std::unique_ptr<Server>> Server::Start(const Registry& registry, ServerOptions options) {
  internal::HoldGrpcLibrary();
  auto impl = std::make_unique<Impl>();
  impl->service = std::make_unique<GenericService>(registry);
  ::grpc::ServerBuilder builder;
  std::shared_ptr<::grpc::ServerCredentials> creds;
  if (options.tls) {
    ::grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options.tls->key_pem, options.tls->cert_pem});
    creds = ::grpc::SslServerCredentials(ssl);
  } else {
    creds = ::grpc::InsecureServerCredentials();
  }
  int port = 0;
  if (options.external_connections) {
    impl->acceptor = builder.experimental().AddExternalConnectionAcceptor(
        ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);
  } else {
    builder.AddListeningPort(options.address, creds, &port);
  }
  builder.RegisterCallbackGenericService(impl->service.get());
  builder.SetMaxSendMessageSize(options.max_send_message_size);
  builder.SetMaxReceiveMessageSize(options.max_receive_message_size);
  if (options.min_client_ping_interval.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               static_cast<int>(options.min_client_ping_interval.count()));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  }
  if (options.connection_timeout.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                               static_cast<int>(options.connection_timeout.count()));
  }
  impl->server = builder.BuildAndStart();
  if (!impl->server || (port == 0 && !options.external_connections)) {
    return errors::Fail("failed to listen on {}", options.address);
  }
  return std::unique_ptr<Server>(new Server(std::move(impl), port));
}

void Server::ServeConnection(int fd, std::string_view initial_bytes) {
  std::lock_guard lock(impl_->mu);
  if (impl_->shut_down || !impl_->acceptor) {
    ::close(fd);
    return;
  }
  ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
  params.fd = fd;
  params.read_buffer = internal::ToByteBuffer(std::string(initial_bytes));
  impl_->acceptor->HandleNewConnection(&params);
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shut_down) return;
    impl_->shut_down = true;
  }
  impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
  impl_->server->Wait();
  impl_->service->WaitForHandlers();
}

}  // namespace vuvedu::grpc
