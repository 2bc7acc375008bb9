#include "util/context/context.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vuvedu::context {

namespace internal {

struct State {
  // Cancellation (unused on value-only states, which defer to their parent).
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<errors::Error> err;
  std::map<Context::OnDoneHandle, std::function<void()>> callbacks;
  Context::OnDoneHandle next_handle = 1;

  bool value_only = false;
  std::shared_ptr<State> parent;  // null under the background context
  // The registration on the nearest cancellable ancestor that cancels this state.
  std::weak_ptr<State> canceller;
  Context::OnDoneHandle canceller_handle = 0;

  std::optional<Time> deadline;  // effective: the earliest on the chain
  bool own_timer = false;

  std::string key;
  std::any value;
};

}  // namespace internal

using internal::State;

namespace {

// The nearest state that can end (skipping value-only states), or null for background.
State* Cancellable(State* state) {
  while (state != nullptr && state->value_only) state = state->parent.get();
  return state;
}
std::shared_ptr<State> CancellableShared(const std::shared_ptr<State>& state) {
  std::shared_ptr<State> s = state;
  while (s && s->value_only) s = s->parent;
  return s;
}

Context::OnDoneHandle AddCallback(State* state, std::function<void()> callback) {
  std::unique_lock lock(state->mu);
  if (state->done) {
    lock.unlock();
    callback();
    return 0;
  }
  Context::OnDoneHandle handle = state->next_handle++;
  state->callbacks.emplace(handle, std::move(callback));
  return handle;
}

bool RemoveCallback(State* state, Context::OnDoneHandle handle) {
  std::lock_guard lock(state->mu);
  return state->callbacks.erase(handle) > 0;
}

void TimerRemove(Time when, State* state);

// Ends `state` with `err` (first reason wins), wakes its waiters, runs its callbacks (which
// cancel its children) and detaches it from whatever would have cancelled it.
void Cancel(const std::shared_ptr<State>& state, const errors::Error& err) {
  std::map<Context::OnDoneHandle, std::function<void()>> callbacks;
  Context::OnDoneHandle canceller_handle = 0;
  {
    std::lock_guard lock(state->mu);
    if (state->done) return;
    state->done = true;
    state->err = err;
    callbacks.swap(state->callbacks);
    // Read under the lock: NewChild stores it after registering, possibly while this runs.
    canceller_handle = state->canceller_handle;
    state->cv.notify_all();
  }
  for (auto& [handle, callback] : callbacks) callback();
  if (auto canceller = state->canceller.lock())
    RemoveCallback(canceller.get(), canceller_handle);
  if (state->own_timer) TimerRemove(*state->deadline, state.get());
}

// One thread ends every context whose deadline passes.
class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: contexts may still be ending while the program exits.
    static TimerService* service = new TimerService();
    return *service;
  }

  void Add(Time when, const std::shared_ptr<State>& state) {
    std::lock_guard lock(mu_);
    timers_.emplace(when, state);
    if (!started_) {
      started_ = true;
      // Named on its own: it would otherwise carry the name of whichever thread first set a
      // deadline, and live on under it for the rest of the process.
      std::thread([this] {
        pthread_setname_np(pthread_self(), "context-timers");
        Run();
      }).detach();
    }
    cv_.notify_all();
  }

  void Remove(Time when, State* state) {
    std::lock_guard lock(mu_);
    auto [first, last] = timers_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      auto s = it->second.lock();
      if (!s || s.get() == state) {
        timers_.erase(it);
        return;
      }
    }
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (Clock::now() < first->first) {
        // Copy the time: the entry may be removed while we wait.
        const Time next = first->first;
        cv_.wait_until(lock, next);
        continue;
      }
      std::weak_ptr<State> weak = first->second;
      timers_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) Cancel(state, DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Time, std::weak_ptr<State>> timers_;
  bool started_ = false;
};

void TimerRemove(Time when, State* state) { TimerService::Get().Remove(when, state); }

// A new cancellable child of `parent`, cancelled when the parent ends. Everything other
// threads may read is set before the child is registered with its parent.
std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent,
                                std::optional<Time> deadline = std::nullopt) {
  auto child = std::make_shared<State>();
  child->parent = parent;
  if (parent) child->deadline = parent->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) {
    child->deadline = deadline;
    child->own_timer = true;
  }
  std::shared_ptr<State> canceller = CancellableShared(parent);
  if (canceller) {
    std::weak_ptr<State> weak_child = child;
    std::weak_ptr<State> weak_parent = canceller;
    child->canceller = canceller;
    auto handle = AddCallback(canceller.get(), [weak_child, weak_parent] {
      auto c = weak_child.lock();
      auto p = weak_parent.lock();
      if (!c) return;
      errors::Error reason = Canceled();
      if (p) {
        std::lock_guard lock(p->mu);
        if (p->err) reason = *p->err;
      }
      Cancel(c, reason);
    });
    // The parent may be ending on another thread and cancelling the child already; a child
    // ended before this store keeps its (harmless) registration until the parent ends.
    std::lock_guard lock(child->mu);
    child->canceller_handle = handle;
  }
  return child;
}

CancelFunc MakeCancel(const std::shared_ptr<State>& state) {
  std::weak_ptr<State> weak = state;
  return [weak] {
    if (auto s = weak.lock()) Cancel(s, Canceled());
  };
}

}  // namespace

const errors::Error& Canceled() {
  static const errors::Error* err =
      new errors::Error(errors::Error::Sentinel(errors::Code::kCanceled, "context canceled"));
  return *err;
}

const errors::Error& DeadlineExceeded() {
  static const errors::Error* err = new errors::Error(
      errors::Error::Sentinel(errors::Code::kDeadlineExceeded, "context deadline exceeded"));
  return *err;
}

Context::Context() = default;

bool Context::Done() const {
  State* s = Cancellable(state_.get());
  if (s == nullptr) return false;
  std::lock_guard lock(s->mu);
  return s->done;
}

std::optional<errors::Error> Context::Err() const {
  State* s = Cancellable(state_.get());
  if (s == nullptr) return std::nullopt;
  std::lock_guard lock(s->mu);
  return s->err;
}

std::optional<Time> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

bool Context::WaitFor(Duration duration) const {
  // Measured on the steady clock, so that a change of the wall clock does not stretch it.
  State* s = Cancellable(state_.get());
  if (s == nullptr) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  std::unique_lock lock(s->mu);
  s->cv.wait_for(lock, duration, [s] { return s->done; });
  return !s->done;
}

bool Context::WaitUntil(Time time) const {
  State* s = Cancellable(state_.get());
  if (s == nullptr) {
    std::this_thread::sleep_until(time);
    return true;
  }
  std::unique_lock lock(s->mu);
  s->cv.wait_until(lock, time, [s] { return s->done; });
  return !s->done;
}

void Context::Wait() const {
  State* s = Cancellable(state_.get());
  if (s == nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [s] { return s->done; });
}

Context::OnDoneHandle Context::OnDone(std::function<void()> callback) const {
  State* s = Cancellable(state_.get());
  if (s == nullptr) return 0;
  return AddCallback(s, std::move(callback));
}

bool Context::RemoveOnDone(OnDoneHandle handle) const {
  State* s = Cancellable(state_.get());
  if (s == nullptr || handle == 0) return false;
  return RemoveCallback(s, handle);
}

std::any Context::Value(const std::string& key) const {
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->value_only && s->key == key) return s->value;
  }
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = NewChild(parent.state_);
  return {Context(child), MakeCancel(child)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  auto child = NewChild(parent.state_, deadline);
  if (child->own_timer) {
    if (deadline <= Clock::now()) {
      Cancel(child, DeadlineExceeded());
    } else {
      TimerService::Get().Add(deadline, child);
    }
  }
  return {Context(child), MakeCancel(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  const Time now = Clock::now();
  const auto step = std::chrono::duration_cast<Clock::duration>(timeout);
  // A time-out past the clock's range ends at its last instant rather than wrapping into the
  // past.
  if (step > Time::max() - now) return WithDeadline(parent, Time::max());
  return WithDeadline(parent, now + step);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto child = std::make_shared<State>();
  child->value_only = true;
  child->parent = parent.state_;
  if (parent.state_) child->deadline = parent.state_->deadline;
  child->key = std::move(key);
  child->value = std::move(value);
  return Context(child);
}

namespace {

int interrupt_pipe[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto n = write(interrupt_pipe[1], &byte, 1);
  errno = saved;
}

std::atomic<Context*> installed_interrupt{nullptr};

}  // namespace

Context InterruptContext() {
  static Context* context = [] {
    auto state = std::make_shared<State>();
    auto* ctx = new Context(state);
    if (pipe2(interrupt_pipe, O_CLOEXEC) == 0) {
      struct sigaction action {};
      action.sa_handler = OnInterrupt;
      sigemptyset(&action.sa_mask);
      // The default action comes back after the first interrupt: a second Ctrl-C kills.
      action.sa_flags = SA_RESETHAND | SA_RESTART;
      sigaction(SIGINT, &action, nullptr);
      std::thread([state] {
        char byte;
        while (read(interrupt_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        Cancel(state, Canceled());
      }).detach();
    }
    installed_interrupt.store(ctx);
    return ctx;
  }();
  return *context;
}

std::optional<Context> InstalledInterruptContext() {
  Context* ctx = installed_interrupt.load();
  if (ctx == nullptr) return std::nullopt;
  return *ctx;
}

}  // namespace vuvedu::context
