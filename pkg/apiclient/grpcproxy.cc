/*
 * Runs a local gRPC server that forwards calls to a gRPC-web endpoint. Use starts the server on a
 * fresh Unix socket for the first hold and counts later ones; Release stops it when the count
 * returns to zero. ForwardService makes one ForwardReactor per call, and the reactor's thread
 * reads one request, sends it through grpcweb::ExecuteRequest and writes each message frame back
 * until the trailer frame gives the final status. The reactor deletes itself once gRPC reports the
 * call done and its thread has handed over.
 */
#include "pkg/apiclient/grpcproxy.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/common.h"
#include "pkg/apiclient/headers.h"
#include "util/grpc/client.h"
#include "util/grpc/internal.h"
#include "util/io/cleanup.h"
#include "util/rand/rand.h"

namespace vuvedu::apiclient {

using errors::Error;
using errors::Result;

namespace {

// Shared as const by the service and its reactors, so call threads read it without a lock.
struct ForwardSettings {
  grpcweb::Target target;
  std::vector<std::string> extra_headers;
};

::grpc::Status ToStatus(const Error& err) {
  // An error without a code becomes kUnknown. The cast relies on errors::Code using gRPC's
  // numbers.
  auto code = err.code().value_or(errors::Code::kUnknown);
  return ::grpc::Status(static_cast<::grpc::StatusCode>(code), grpc::StatusMessage(err));
}

// One forwarded call. grpc++ delivers its events to the reactor; a thread of its own runs the
// blocking exchange and waits for each read and write to complete.
class ForwardReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  ForwardReactor(::grpc::GenericCallbackServerContext* sctx,
                 std::shared_ptr<const ForwardSettings> settings)
      : sctx_(sctx), settings_(std::move(settings)) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // A call without a deadline reports a time point in the far future, so anything 100 years or
    // more away is taken as "none" and adds no timer to the context.
    auto deadline = sctx->deadline();
    if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 100)) {
      auto [dctx, dcancel] = context::WithDeadline(ctx, deadline);
      ctx_ = dctx;
      deadline_cancel_ = dcancel;
    }
    // The thread is detached, so nothing joins it; finished_ is what keeps OnDone from deleting
    // the reactor while Run still uses it. Release comes before Finish because OnDone may follow
    // as soon as Finish is called.
    std::thread([this] {
      ::grpc::Status status = Run();
      finished_.Release();
      Finish(status);
    }).detach();
  }

  // One signal serves reads and writes, which works because Run awaits each operation before it
  // starts the next.
  void OnReadDone(bool ok) override { op_.Complete(ok); }
  void OnWriteDone(bool ok) override { op_.Complete(ok); }
  // Cancelling the context also ends an exchange that Run is blocked in, which gRPC itself could
  // not interrupt.
  void OnCancel() override { cancel_(); }
  void OnDone() override {
    // Waits for the thread's hand-over before the members it used are destroyed.
    finished_.Acquire();
    cancel_();
    if (deadline_cancel_) deadline_cancel_();
    delete this;
  }

 private:
  ::grpc::Status Run() {
    const std::string method = sctx_->method();
    if (method.empty()) {
      return ::grpc::Status(::grpc::StatusCode::UNKNOWN,
                            "unable to get method name from stream context");
    }
    ::grpc::ByteBuffer request;
    StartRead(&request);
    // A failed read means that the client sent no message or that the call has ended.
    if (!op_.Await()) return ::grpc::Status(::grpc::StatusCode::UNKNOWN, "EOF");

    std::vector<std::pair<std::string, std::string>> metadata;
    bool unary = false;
    for (const auto& [k, v] : sctx_->client_metadata()) {
      // The marker only tells the forwarder that the call is unary; it is dropped here and not
      // sent on as a header.
      if (std::string_view(k.data(), k.size()) == grpcweb::kUnaryCallKey) {
        unary = true;
        continue;
      }
      metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // The entries are parsed for each call, so a malformed one fails the calls and not Use.
    auto extra = ParseGRPCHeaders(settings_->extra_headers);
    if (!extra) return ToStatus(extra.error());
    // Appended last because ExecuteRequest lets the last value of a name win.
    metadata.insert(metadata.end(), extra->begin(), extra->end());

    auto resp = grpcweb::ExecuteRequest(ctx_, settings_->target, method,
                                        grpc::internal::FromByteBuffer(request), metadata, unary);
    if (!resp) return ToStatus(resp.error());
    auto body = resp->body;
    // Closes the body on every way out of the loop, so that a transfer still running is told to
    // stop.
    struct CloseBody {
      std::shared_ptr<grpcweb::Body> body;
      ~CloseBody() { body->Close(); }
    } close_body{body};
    while (true) {
      auto frame = body->ReadFrame();
      if (!frame) return ToStatus(frame.error());
      if (frame->trailer()) {
        if (auto err = grpcweb::TrailerStatus(frame->payload)) return ToStatus(*err);
        return ::grpc::Status::OK;
      }
      ::grpc::ByteBuffer out = grpc::internal::ToByteBuffer(frame->payload);
      // `out` must stay alive until the write completes, hence the wait within the same iteration.
      StartWrite(&out);
      if (!op_.Await()) return ::grpc::Status(::grpc::StatusCode::CANCELLED, "the call has ended");
    }
  }


  ::grpc::GenericCallbackServerContext* sctx_;
  std::shared_ptr<const ForwardSettings> settings_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  context::CancelFunc deadline_cancel_;
  grpc::internal::OpSignal op_;
  // What the call's thread did, before OnDone deletes the reactor.
  grpc::internal::HandOff finished_;
};

class ForwardService final : public ::grpc::CallbackGenericService {
 public:
  explicit ForwardService(std::shared_ptr<const ForwardSettings> settings)
      : settings_(std::move(settings)) {
    // Pairs with the Acquire in CreateReactor, which runs on gRPC's threads.
    published_.Release();
  }
  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
    published_.Acquire();
    return new ForwardReactor(ctx, settings_);
  }

 private:
  std::shared_ptr<const ForwardSettings> settings_;
  grpc::internal::HandOff published_;
};

}  // namespace

// Everything that belongs to one run of the server. `server` is declared after `service` and so is
// destroyed first, while the service it refers to still exists.
struct GRPCWebProxy::Running {
  std::string dir;
  std::string path;
  std::unique_ptr<ForwardService> service;
  std::unique_ptr<::grpc::Server> server;
  // Removes the folder when the program ends before Stop runs (a fatal error, an interrupt).
  io::RemoveOnExitGuard at_exit;

  void Stop() {
    if (server) {
      // A deadline of now cancels the calls in flight instead of letting them finish. Wait then
      // returns once the server has shut down, and only after that is the folder removed.
      server->Shutdown(std::chrono::system_clock::now());
      server->Wait();
      server.reset();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    at_exit.Done();
  }
};

GRPCWebProxy::GRPCWebProxy(grpcweb::Target target, std::vector<std::string> extra_headers)
    : target_(std::move(target)), extra_headers_(std::move(extra_headers)) {}

// Each unreleased hold owns a reference to the proxy, so this runs only after the holds are
// released or destroyed. A hold destroyed without Release leaves the server running, and it is
// stopped here.
GRPCWebProxy::~GRPCWebProxy() {
  if (running_) running_->Stop();
}

Result<GRPCWebProxy::Hold> GRPCWebProxy::Use() {
  // The lock is held throughout the start, so concurrent first callers get one server between
  // them.
  std::lock_guard lock(mu_);
  if (!running_) {
    auto name = rand::String(16);
    if (!name) return std::unexpected(Error::Wrap("failed to generate random socket filename", name.error()));
    auto run = std::make_unique<Running>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vuvedu-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return errors::Fail("listen unix: {}", std::strerror(errno));
    }
    ::chmod(tmpl.c_str(), 0700);
    run->dir = tmpl;
    run->path = fmt::format("{}/vuvedu-{}.sock", tmpl, *name);
    // Registered before the server binds its socket, so an exit during the start also cleans up.
    run->at_exit = io::RemoveOnExit(run->dir, {run->path});
    auto settings = std::make_shared<ForwardSettings>(ForwardSettings{target_, extra_headers_});
    run->service = std::make_unique<ForwardService>(settings);
    ::grpc::ServerBuilder builder;
    int selected = 0;
    // `selected` stays 0 when the address could not be bound, which is checked besides the null
    // server below.
    builder.AddListeningPort("unix:" + run->path, ::grpc::InsecureServerCredentials(), &selected);
    builder.RegisterCallbackGenericService(run->service.get());
    auto min_ping = std::chrono::duration_cast<std::chrono::milliseconds>(
        common::GetGRPCKeepAliveEnforcementMinimum());
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                               static_cast<int>(min_ping.count()));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
    // -1 lifts gRPC's own size limits; responses are bounded by the target's max_frame_size
    // instead.
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    run->server = builder.BuildAndStart();
    if (!run->server || selected == 0) {
      run->server.reset();
      // With the server already reset, Stop only removes the folder and ends the exit guard.
      run->Stop();
      return errors::Fail("listen unix {}: failed to start the local gRPC server", run->path);
    }
    running_ = std::move(run);
  }
  // Counted only after a successful start, so a failed Use leaves nothing to release.
  ++users_;
  return Hold(running_->path, [self = shared_from_this()] { self->Release(); });
}

void GRPCWebProxy::Release() {
  std::unique_ptr<Running> stopped;
  {
    std::lock_guard lock(mu_);
    if (users_ == 0) return;
    // Moving running_ out under the lock lets a concurrent Use start a new server, in a folder of
    // its own, while the old one is still stopping.
    if (--users_ == 0) stopped = std::move(running_);
  }
  // Stopping waits for the calls in flight to end, which must not happen under the lock.
  if (stopped) stopped->Stop();
}

int GRPCWebProxy::users() const {
  std::lock_guard lock(mu_);
  return users_;
}

std::string GRPCWebProxy::socket_path() const {
  std::lock_guard lock(mu_);
  return running_ ? running_->path : std::string();
}

}  // namespace vuvedu::apiclient
