/*
 * Keeps a set of revoked token ids in memory and brings it in line with Redis along two paths.
 * Watch adds ids as they are announced, while ResyncLoop periodically replaces the set with the
 * keys a full scan finds, which also drops ids whose keys have expired. RevokeToken updates memory
 * first and Redis second, so the local answer never waits for the network. Both loops run on
 * threads started by Init and share the id sets under lock_, which is not held during Redis calls.
 */
#include "util/session/state.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "util/log/log.h"

namespace vuvedu::session {
namespace {

namespace redis = platform::redis;
using Clock = std::chrono::system_clock;

class RedisUserStateStorage final : public UserStateStorage {
 public:
  RedisUserStateStorage(std::shared_ptr<redis::Client> redis, std::chrono::milliseconds resync,
                        std::chrono::milliseconds retry)
      : redis_(std::move(redis)), resync_(resync), retry_(retry) {}

  // The tasks use this object through a raw pointer, so no member may go away until both have
  // ended. cancel_ is empty if Init started nothing, and the wait then ends at once.
  ~RedisUserStateStorage() override {
    if (cancel_) cancel_();
    std::unique_lock lock(tasks_mu_);
    tasks_done_.wait(lock, [this] { return tasks_ == 0; });
  }

  std::shared_mutex& GetLockObject() override { return lock_; }
  LoginAttemptsMap& GetLoginAttempts() override { return attempts_; }
  errors::Status SetLoginAttempts(LoginAttemptsMap attempts) override {
    attempts_ = std::move(attempts);
    return {};
  }

  void Init(const context::Context& ctx) override {
    // A non-empty cancel_ marks the tasks as started, so a repeated call does not start a second
    // pair.
    if (!redis_ || cancel_) return;
    auto [run_ctx, cancel] = context::WithCancel(ctx);
    cancel_ = cancel;
    StartTask([this, c = run_ctx] { Watch(c); });
    StartTask([this, c = run_ctx] { ResyncLoop(c); });
  }

  bool IsTokenRevoked(const std::string& id) const override {
    std::shared_lock lock(lock_);
    // Both sets count: a rescan rebuilds revoked_ from the keys in Redis, so an id that Redis
    // never took may remain only in unstored_.
    return revoked_.contains(id) || unstored_.contains(id);
  }

  errors::Status RevokeToken(const context::Context& ctx, const std::string& id,
                             std::chrono::milliseconds ttl) override {
    {
      std::unique_lock lock(lock_);
      revoked_.insert(id);
      recent_.insert(id);
    }
    // Without a client no rescan runs, so the id stays revoked for the life of this object,
    // whatever its ttl.
    if (!redis_) return {};
    if (auto st = Store(ctx, id, ttl); !st) {
      // Kept until Redis takes it, so that this server goes on refusing the token.
      std::unique_lock lock(lock_);
      // Adding kForever to the current time would overflow, so the largest time point stands for
      // "no expiry"; RetryUnstored turns it back into kForever.
      unstored_[id] = ttl == kForever ? Clock::time_point::max() : Clock::now() + ttl;
      return st;
    }
    return {};
  }

 private:
  errors::Status Store(const context::Context& ctx, const std::string& id,
                       std::chrono::milliseconds ttl) {
    std::vector<std::string> set = {"SET", kRevokedTokenPrefix + id, ""};
    if (ttl != kForever) {
      // Redis rejects an expiry of zero, so anything below 1 ms is sent as 1; a ttl of 60 s
      // becomes "60000".
      set.insert(set.end(), {"PX", std::to_string(std::max<int64_t>(ttl.count(), 1))});
    }
    if (auto r = redis_->Do(ctx, set); !r) return std::unexpected(r.error());
    // The key is written before the announcement, so a server that misses the message still finds
    // the id at its next scan. If only this step fails, the caller sees an error and the later
    // retry repeats both commands, which merely sets the key again.
    if (auto r = redis_->Do(ctx, {"PUBLISH", kNewRevokedTokenChannel, id}); !r) {
      return std::unexpected(r.error());
    }
    return {};
  }

  void Watch(const context::Context& ctx) {
    std::unique_ptr<redis::PubSub> sub;
    while (!ctx.Done()) {
      if (!sub) {
        auto s = redis_->Subscribe(ctx, {kNewRevokedTokenChannel});
        if (!s) {
          if (!ctx.WaitFor(std::chrono::seconds(1))) break;
          continue;
        }
        sub = std::move(*s);
      }
      auto msg = sub->Receive(ctx);
      if (!msg) {
        if (!ctx.WaitFor(std::chrono::milliseconds(200))) break;
        continue;
      }
      if (msg->resubscribed || msg->payload.empty()) continue;
      std::unique_lock lock(lock_);
      revoked_.insert(msg->payload);
      // A scan in progress may already have passed the place of this key, so the id is also noted
      // for the merge at the end of that scan.
      recent_.insert(msg->payload);
    }
    if (sub) (void)sub->Close();
  }

  void ResyncLoop(const context::Context& ctx) {
    while (!ctx.Done()) {
      while (true) {
        auto st = LoadRevokedTokens(ctx);
        if (st) break;
        log::Warnf("Failed to resync revoked tokens. retrying again in 1 minute: %v",
                   st.error().message());
        if (!ctx.WaitFor(retry_)) return;
      }
      if (!ctx.WaitFor(resync_)) return;
    }
  }

  // Writes again the revocations that Redis refused before; drops those that expired.
  void RetryUnstored(const context::Context& ctx) {
    // Works on a copy, so that lookups are not blocked while Redis is being called.
    std::map<std::string, Clock::time_point> pending;
    {
      std::shared_lock lock(lock_);
      pending = unstored_;
    }
    const auto now = Clock::now();
    for (const auto& [id, until] : pending) {
      bool done = until <= now;
      if (!done) {
        auto left = until == Clock::time_point::max()
                        ? kForever
                        : std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        done = Store(ctx, id, left).has_value();
      }
      if (done) {
        std::unique_lock lock(lock_);
        unstored_.erase(id);
      }
    }
  }

  errors::Status LoadRevokedTokens(const context::Context& ctx) {
    std::set<std::string> fresh;
    std::string cursor = "0";
    const std::string pattern = std::string(kRevokedTokenPrefix) + "*";
    do {
      auto r = redis_->Do(ctx, {"SCAN", cursor, "MATCH", pattern, "COUNT", "10000"});
      // Leaving here keeps revoked_ and recent_ as they were: a partial scan never replaces the
      // known ids.
      if (!r) return std::unexpected(r.error());
      if (r->elements.size() != 2) return std::unexpected(errors::Error("unexpected SCAN reply"));
      cursor = r->elements[0].str;
      for (const auto& key : r->elements[1].elements) {
        // Exactly one bar is accepted. In "revoked-token|t2" it is at index 13 and the id is "t2";
        // "revoked-token|a|b" has a second one at 15 and is skipped.
        const auto bar = key.str.find('|');
        if (bar == std::string::npos || key.str.find('|', bar + 1) != std::string::npos) {
          log::Warnf(
              "Unexpected redis key prefixed with '%s'. Must have token id after the prefix but "
              "got: '%s'.",
              kRevokedTokenPrefix, key.str);
          continue;
        }
        fresh.insert(key.str.substr(bar + 1));
      }
    } while (cursor != "0");
    {
      std::unique_lock lock(lock_);
      // Merge, swap and clear happen under one lock, so no reader sees the set without the recent
      // ids. An id that came only from recent_ lasts until the next successful scan, which must
      // find its key to keep it.
      fresh.insert(recent_.begin(), recent_.end());
      revoked_ = std::move(fresh);
      recent_.clear();
    }
    // Must follow the release of lock_, which RetryUnstored takes itself and which is not
    // recursive.
    RetryUnstored(ctx);
    return {};
  }

  std::shared_ptr<redis::Client> redis_;
  std::chrono::milliseconds resync_;
  std::chrono::milliseconds retry_;
  LoginAttemptsMap attempts_;
  mutable std::shared_mutex lock_;
  std::set<std::string> revoked_;
  std::set<std::string> recent_;
  // Revocations Redis has not taken yet, with the time the token expires.
  std::map<std::string, Clock::time_point> unstored_;
  // The background work runs on detached threads that the destructor waits for: a storage may
  // live as long as the process (core mode), and its threads, ended with its context, must not
  // be left unjoined then.
  void StartTask(std::function<void()> task) {
    {
      std::lock_guard lock(tasks_mu_);
      // Counted before the thread exists, so the destructor cannot see zero while a task is about
      // to start.
      ++tasks_;
    }
    std::thread([this, task = std::move(task)]() mutable {
      task();
      // Frees what the task captured, its context included, before the count drops and the
      // destructor may go on.
      task = nullptr;
      std::lock_guard lock(tasks_mu_);
      --tasks_;
      tasks_done_.notify_all();  // under the lock: the destructor waits for its release
    }).detach();
  }

  context::CancelFunc cancel_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_done_;
  int tasks_ = 0;
};

}  // namespace

// Starts no thread; revocations made by other servers become known only after Init.
std::shared_ptr<UserStateStorage> NewUserStateStorage(std::shared_ptr<redis::Client> redis,
                                                      std::chrono::milliseconds resync,
                                                      std::chrono::milliseconds retry) {
  return std::make_shared<RedisUserStateStorage>(std::move(redis), resync, retry);
}

}  // namespace vuvedu::session
