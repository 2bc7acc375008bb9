/*
 * Retries a step at a fixed interval by putting the poll methods through one private Loop. Each
 * method wraps its caller's callback in a check that returns nullopt to go round again or a status
 * to stop, while Loop owns the deadline, the sleep and the cancellation. The getter variants also
 * keep the getter's last error outside the loop, so that once it ends they can choose between that
 * error and the wait's own.
 */
#include "pkg/kubeclient/poller.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

#include "runtime/log/log.h"

namespace vuvedu::kubeclient {
namespace {

using Clock = std::chrono::steady_clock;

// Text for error messages. The empty case must come first, since the type of an empty any is void;
// string and int get short names instead of their demangled ones.
std::string AnyTypeName(const std::any& value) {
  if (!value.has_value()) return "<nil>";
  if (value.type() == typeid(std::string)) return "string";
  if (value.type() == typeid(int)) return "int";
  int status = 0;
  char* name = abi::__cxa_demangle(value.type().name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : value.type().name();
  // The demangler allocates with malloc, so the copy in out is made before the buffer is freed. On
  // failure the pointer is null and free does nothing.
  std::free(name);
  return out;
}

class poller : public Poller {
 public:
  explicit poller(std::optional<context::Context> ctx) : ctx_(std::move(ctx)) {}

  errors::Status PollImmediate(Duration interval, Duration timeout,
                               const ConditionFunc& condition) override {
    // The deadline is fixed once, before the first check, so time spent inside the condition
    // counts against the timeout.
    return Loop(interval, Clock::now() + timeout, true, [&]() -> std::optional<errors::Status> {
      auto done = condition(Context());
      if (!done) return errors::Status(std::unexpected(done.error()));
      if (*done) return errors::Status();
      return std::nullopt;
    });
  }

  errors::Status PollImmediateInfinite(Duration interval, const ConditionFunc& condition) override {
    // The far-off deadline is only a filler: with timed false, Loop neither compares against it
    // nor computes with it.
    return Loop(interval, Clock::time_point::max(), false, [&]() -> std::optional<errors::Status> {
      auto done = condition(Context());
      if (!done) return errors::Status(std::unexpected(done.error()));
      if (*done) return errors::Status();
      return std::nullopt;
    });
  }

  errors::Status PollImmediateInfiniteWithGetter(Duration interval,
                                                 const GetterFunc& getter) override {
    std::optional<errors::Error> last;
    auto st =
        Loop(interval, Clock::time_point::max(), false, [&]() -> std::optional<errors::Status> {
          GetterResult r = getter();
          // The pointer form of any_cast gives null instead of throwing, and it wants exactly
          // bool: std::any(1) ends the poll with "got int". This test precedes the error test, so
          // an error with an empty value stops the poll with "got <nil>".
          const bool* keep_waiting = std::any_cast<bool>(&r.value);
          if (keep_waiting == nullptr) {
            return errors::Status(
                errors::Fail("invalid return type from getterFunc: expected bool, got {}",
                             AnyTypeName(r.value)));
          }
          if (r.error) {
            last = r.error;
            runtime::log::V(6).Infof("%s, retrying", r.error->message());
            if (*keep_waiting) return errors::Status(std::unexpected(*r.error));
            return std::nullopt;
          }
          if (!*keep_waiting) return errors::Status();
          return std::nullopt;
        });
    // After an interrupt the context's error stands. Otherwise an earlier getter error takes the
    // place of a final error that differs from it.
    if (!st && !Interrupted() && last && !errors::Is(st.error(), *last)) {
      return std::unexpected(*last);
    }
    return st;
  }

  errors::Result<std::any> PollImmediateWithGetter(Duration interval, Duration timeout,
                                                   const GetterFunc& getter) override {
    std::any value;
    std::optional<errors::Error> last;
    auto st = Loop(interval, Clock::now() + timeout, true, [&]() -> std::optional<errors::Status> {
      GetterResult r = getter();
      value = std::move(r.value);
      if (!r.error) return errors::Status();
      last = r.error;
      runtime::log::V(6).Infof("%s, retrying", r.error->message());
      return std::nullopt;
    });
    if (st) return value;
    // A timeout is reported as the getter's last error, which tells the caller why the step kept
    // failing. ErrWaitTimeout appears only if the getter never failed, as with a zero timeout,
    // where Loop ends before the first call.
    if (last && !Interrupted()) return std::unexpected(*last);
    return std::unexpected(st.error());
  }

 private:
  context::Context Context() const { return ctx_ ? *ctx_ : context::InterruptContext(); }
  bool Interrupted() const { return Context().Done(); }

  // Runs `check` at once and then every `interval` until it returns a status, the deadline
  // passes (ErrWaitTimeout when `timed`) or the context ends (its error).
  errors::Status Loop(Duration interval, Clock::time_point deadline, bool timed,
                      const std::function<std::optional<errors::Status>()>& check) {
    context::Context ctx = Context();
    while (true) {
      // Tested before the check, so a context that has already ended never starts another attempt.
      if (auto err = ctx.Err()) return std::unexpected(*err);
      if (timed && Clock::now() >= deadline) return std::unexpected(ErrWaitTimeout());
      if (auto result = check()) return *result;
      // Measured after the check returns: with a 3s interval and checks that take 2s, attempts
      // start 5s apart.
      auto wake = Clock::now() + interval;
      // With a 3s interval, a 10s timeout and quick checks, attempts run at 0, 3, 6 and 9s. The
      // next would be at 12s, so the loop sleeps the last second and times out without another
      // attempt.
      if (timed && wake > deadline) {
        // The deadline comes before the next check.
        if (!ctx.WaitFor(deadline - Clock::now())) return std::unexpected(*ctx.Err());
        return std::unexpected(ErrWaitTimeout());
      }
      if (!ctx.WaitFor(interval)) return std::unexpected(*ctx.Err());
    }
  }

  std::optional<context::Context> ctx_;
};

}  // namespace

const errors::Error& ErrWaitTimeout() {
  // Allocated once and never freed, so the returned reference stays valid even while other statics
  // are being destroyed at exit.
  static const errors::Error* err =
      new errors::Error(errors::Error::Sentinel("timed out waiting for the condition"));
  return *err;
}

std::shared_ptr<Poller> NewPoller() { return std::make_shared<poller>(std::nullopt); }

std::shared_ptr<Poller> NewPollerWithContext(context::Context ctx) {
  return std::make_shared<poller>(std::move(ctx));
}

}  // namespace vuvedu::kubeclient
