/*
 * Builds interceptors that repeat failed calls or put a time limit on them. The unary and
 * stream-opening retries share one loop: call `next`, stop on success or on a code that is not
 * listed, otherwise wait and call again. An opened server stream is wrapped in `RetryingStream`,
 * which remembers what was sent so that a failing receive can open a new stream and replay it.
 * Waits go through `Backoff`, so a context that ends cuts the retrying short.
 */
#include "util/grpc/retry.h"

#include <algorithm>

namespace vuvedu::grpc {

using errors::Error;
using errors::Result;
using errors::Status;

namespace {

bool Retriable(const RetryOptions& options, const Error& err) {
  return std::ranges::find(options.codes, errors::CodeOf(err)) != options.codes.end();
}

// Waits before a further attempt; the context's error when it ends first.
Status Backoff(const RetryOptions& options, const context::Context& ctx) {
  // A true result means the full wait has passed. Otherwise the context's error replaces the
  // failure that led to the retry, so the caller sees, say, DeadlineExceeded instead of
  // Unavailable.
  if (ctx.WaitFor(options.wait)) return {};
  Error err = ctx.Err().value_or(context::Canceled());
  return std::unexpected(StatusError(errors::CodeOf(err), err.message()));
}

class RetryingStream final : public ClientStream {
 public:
  RetryingStream(RetryOptions options, CallInfo info, CallOptions opts, StreamOpener next,
                 std::unique_ptr<ClientStream> stream)
      : options_(std::move(options)),
        method_(info.method),
        kind_(info.kind),
        opts_(std::move(opts)),
        next_(std::move(next)),
        stream_(std::move(stream)) {}

  Status Send(const std::string& message) override {
    // Recorded before it is sent, so a message whose send fails is still replayed by `Reopen`.
    sent_.push_back(message);
    return stream_->Send(message);
  }
  Status CloseSend() override {
    send_closed_ = true;
    return stream_->CloseSend();
  }
  Result<std::optional<std::string>> Recv() override {
    auto got = stream_->Recv();
    // `!got` is true for an error only; the normal end is a result holding an empty optional and
    // leaves the loop at once. The count starts afresh with each receive: with `max_attempts` 3,
    // one call reopens the stream at most twice.
    for (int attempt = 1; !got && attempt < options_.max_attempts; ++attempt) {
      if (!Retriable(options_, got.error())) return got;
      if (auto st = Backoff(options_, opts_.ctx); !st) return std::unexpected(st.error());
      auto reopened = Reopen();
      if (!reopened) {
        // A failed reopening uses up an attempt too, and its own code decides in the next round
        // whether to go on.
        got = std::unexpected(reopened.error());
        continue;
      }
      got = stream_->Recv();
    }
    return got;
  }
  void Cancel() override { stream_->Cancel(); }

 private:
  Status Reopen() {
    auto stream = next_(CallInfo{method_, kind_}, opts_);
    if (!stream) return std::unexpected(stream.error());
    // Replaced only after the opening succeeded; until then the old stream stays in place, so
    // `stream_` is never null.
    stream_ = std::move(*stream);
    for (const auto& m : sent_) {
      // A failed send shows up as the failure of the next receive.
      if (!stream_->Send(m)) return {};
    }
    // The close comes after the replayed messages, since nothing can be sent behind it.
    if (send_closed_) (void)stream_->CloseSend();
    return {};
  }

  RetryOptions options_;
  std::string method_;
  StreamKind kind_;
  CallOptions opts_;
  StreamOpener next_;
  std::unique_ptr<ClientStream> stream_;
  std::vector<std::string> sent_;
  bool send_closed_ = false;
};

}  // namespace

RetryOptions ServiceRetryPolicy() {
  return RetryOptions{.max_attempts = 3,
                      .wait = std::chrono::seconds(1),
                      .codes = {errors::Code::kUnavailable, errors::Code::kResourceExhausted}};
}

UnaryInterceptor RetryUnaryInterceptor(RetryOptions options) {
  return [options](const CallInfo& info, const CallOptions& opts, const std::string& request,
                   const UnaryInvoker& next) -> Result<std::string> {
    auto got = next(info, opts, request);
    // The first call has already been made, so a `max_attempts` of 1 or less means a single call
    // without retry.
    for (int attempt = 1; !got && attempt < options.max_attempts; ++attempt) {
      if (!Retriable(options, got.error())) return got;
      if (auto st = Backoff(options, opts.ctx); !st) return std::unexpected(st.error());
      got = next(info, opts, request);
    }
    return got;
  };
}

StreamInterceptor RetryOnlyForServerStreamInterceptor(RetryOptions options) {
  return [options](const CallInfo& info, const CallOptions& opts,
                   const StreamOpener& next) -> Result<std::unique_ptr<ClientStream>> {
    if (info.kind != StreamKind::kServerStream) return next(info, opts);
    auto stream = next(info, opts);
    for (int attempt = 1; !stream && attempt < options.max_attempts; ++attempt) {
      if (!Retriable(options, stream.error())) return stream;
      if (auto st = Backoff(options, opts.ctx); !st) return std::unexpected(st.error());
      stream = next(info, opts);
    }
    if (!stream) return stream;
    // The wrapper gets its own copies of the options and of `next`, as it needs them for reopening
    // long after this call has returned.
    return std::make_unique<RetryingStream>(options, info, opts, next, std::move(*stream));
  };
}

UnaryInterceptor TimeoutUnaryInterceptor(std::chrono::nanoseconds timeout) {
  return [timeout](const CallInfo& info, const CallOptions& opts, const std::string& request,
                   const UnaryInvoker& next) {
    auto [ctx, cancel] = context::WithTimeout(opts.ctx, timeout);
    // The caller's options are const, so the deadline goes into a copy. `cancel` runs only after
    // `next` has returned; earlier it would end the call in progress.
    CallOptions scoped = opts;
    scoped.ctx = ctx;
    auto got = next(info, scoped, request);
    cancel();
    return got;
  };
}

}  // namespace vuvedu::grpc
