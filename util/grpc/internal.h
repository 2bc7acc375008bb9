// Pieces of the RPC layer that speak grpc++ types. Included only by this folder's .cc files and
// by code that must hand a grpc++ channel to the layer; never by widely included headers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/grpc/client.h"

namespace vuvedu::grpc::internal {

struct ConnectionState {
  ConnectionOptions options;
  std::mutex mu;
  std::shared_ptr<::grpc::Channel> channel;
  std::shared_ptr<::grpc::GenericStub> stub;
  // Run once when the connection closes (for example to stop a TLS relay).
  std::vector<std::function<void()>> closers;

  ~ConnectionState();
  void Close();
  std::shared_ptr<::grpc::GenericStub> Stub();
};

// Keeps the grpc library initialised for the rest of the process. Without it grpc shuts down
// when its last object goes away, and that shutdown joins grpc's background threads, which may
// sit in a poll for up to 10 s: closing the last connection or stopping the last server would
// hang that long.
void HoldGrpcLibrary();

// A connection over an existing grpc++ channel; `on_close` (may be empty) runs when it closes.
Connection MakeConnection(std::shared_ptr<::grpc::Channel> channel, ConnectionOptions options,
                          std::function<void()> on_close = {});

// Channel arguments that carry the message limits and the user agent of `options`.
::grpc::ChannelArguments ChannelArgs(const ConnectionOptions& options);

::grpc::ByteBuffer ToByteBuffer(const std::string& bytes);
std::string FromByteBuffer(const ::grpc::ByteBuffer& buffer);

// How long a status message may be, percent-encoded as it travels: room for it and the other
// trailers within the metadata limit gRPC peers keep by default (8 KiB); a longer message would
// make the peer drop the connection instead of reading the status.
inline constexpr std::size_t kMaxStatusMessageEncoded = 7 * 1024;

// `message`, or when its encoded form is longer than `max_encoded`, its beginning followed by
// "\n... (N more bytes not shown: too long for a gRPC status)".
std::string FitStatusMessage(const std::string& message,
                             std::size_t max_encoded = kMaxStatusMessageEncoded);

// A server-side status for an error: its gRPC code (Unknown when it has none) and its
// ClientErrorText (server.h), cut by FitStatusMessage.
::grpc::Status ToGrpcStatus(const errors::Error& err);

// Cancels a client call when a Context ends, for as long as the guard lives.
class CancelGuard {
 public:
  CancelGuard(const context::Context& ctx, ::grpc::ClientContext* call);
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  struct Shared {
    std::mutex mu;
    ::grpc::ClientContext* call;
  };
  context::Context ctx_;
  std::shared_ptr<Shared> shared_;
  context::Context::OnDoneHandle handle_ = 0;
};

// The hand-off between a callback reactor's thread and the thread that started one read or
// write: Complete(ok) reports the operation's result, Await() waits for it and makes ready for
// the next operation.
class OpSignal {
 public:
  void Complete(bool ok) {
    std::lock_guard lock(mu_);
    done_ = true;
    ok_ = ok;
    cv_.notify_one();
  }
  bool Await() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    done_ = false;
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

// What a thread did before handing something to grpc++ (a reactor's Finish, a service made
// before its server starts), ordered before what grpc++'s threads do with it next (OnDone,
// CreateReactor). grpc++ orders the two itself, with synchronisation that the thread sanitizer
// cannot see into its uninstrumented library; this states the order in the program's own
// terms: Release before the hand-off, Acquire where grpc++ gives it back.
class HandOff {
 public:
  void Release() { flag_.store(true, std::memory_order_release); }
  void Acquire() const { (void)flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace vuvedu::grpc::internal
