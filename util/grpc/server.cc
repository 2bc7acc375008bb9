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

namespace internal {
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
// grpc++ and a worker thread that runs the handler with blocking reads and writes.
class CallReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  CallReactor(::grpc::GenericCallbackServerContext* sctx, const Registry& registry,
              std::shared_ptr<HandlerThreads> threads)
      : sctx_(sctx), shared_(std::make_shared<Shared>()) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    context::Context call_ctx = ctx;
    auto deadline = sctx->deadline();
    auto now = std::chrono::system_clock::now();
    std::optional<context::CancelFunc> deadline_cancel;
    if (deadline < now + std::chrono::hours(24 * 365 * 100)) {
      auto [dctx, dcancel] = context::WithDeadline(ctx, deadline);
      call_ctx = dctx;
      deadline_cancel = dcancel;
      deadline_ = deadline;
      deadline_slack_ = std::clamp<std::chrono::system_clock::duration>(
          (deadline - now) / 50, std::chrono::milliseconds(100), std::chrono::seconds(1));
    }
    shared_->cancel = cancel;
    Metadata md;
    for (const auto& [k, v] : sctx->client_metadata()) {
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    method_name_ = sctx->method();

    threads->Add();
    std::thread([this, &registry, call_ctx, md = std::move(md), peer = sctx->peer(),
                 deadline_cancel, threads] {
      Transport transport(this);
      Status st = ServeCall(registry, method_name_, call_ctx, md, peer, transport);
      if (deadline_cancel) (*deadline_cancel)();
      FinishCall(st ? ::grpc::Status::OK : internal::ToGrpcStatus(st.error()));
      threads->Done();
    }).detach();
  }

  void OnReadDone(bool ok) override { op_.Complete(ok); }
  void OnWriteDone(bool ok) override { op_.Complete(ok); }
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
    shared_->cancel();
    delete this;
  }

 private:
  struct Shared {
    context::CancelFunc cancel;
  };

  class Transport final : public ServerTransport {
   public:
    explicit Transport(CallReactor* r) : r_(r) {}
    // A read fails both when the client has closed its side and when the call was cancelled
    // or ran out of time; only the first is the normal end of the requests.
    Result<std::optional<std::string>> Recv() override {
      if (r_->read_error_) return std::unexpected(*r_->read_error_);
      if (r_->reads_done_) return std::optional<std::string>();
      ::grpc::ByteBuffer buffer;
      r_->StartRead(&buffer);
      if (!r_->op_.Await()) {
        r_->reads_done_ = true;
        if (r_->cancelled_ || r_->sctx_->IsCancelled()) {
          r_->read_error_ = r_->PastDeadline() ? context::DeadlineExceeded() : context::Canceled();
          return std::unexpected(*r_->read_error_);
        }
        return std::optional<std::string>();
      }
      return std::optional<std::string>(internal::FromByteBuffer(buffer));
    }
    Status Send(const std::string& message) override {
      if (r_->write_failed_) return std::unexpected(Error(Code::kCanceled, "the call has ended"));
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

   private:
    CallReactor* r_;
  };

  void FinishCall(const ::grpc::Status& st) { Finish(st); }
  // Whether the deadline has passed, give or take the rounding of its copy.
  bool PastDeadline() const {
    return deadline_ && *deadline_ - std::chrono::system_clock::now() <= deadline_slack_;
  }

  ::grpc::GenericCallbackServerContext* sctx_;
  std::shared_ptr<Shared> shared_;
  std::string method_name_;
  std::optional<std::chrono::system_clock::time_point> deadline_;
  std::chrono::system_clock::duration deadline_slack_{0};
  std::atomic<bool> cancelled_{false};
  internal::OpSignal op_;
  bool reads_done_ = false;
  std::optional<Error> read_error_;
  bool write_failed_ = false;
};

class GenericService final : public ::grpc::CallbackGenericService {
 public:
  explicit GenericService(const Registry& registry) : registry_(registry) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
    return new CallReactor(ctx, registry_, threads_);
  }
  // Waits until every handler thread has ended.
  void WaitForHandlers() { threads_->Wait(); }

 private:
  const Registry& registry_;
  std::shared_ptr<HandlerThreads> threads_ = std::make_shared<HandlerThreads>();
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
