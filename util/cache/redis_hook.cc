/*
 * Provides two hooks that wrap the processing of a Redis command: one counts and times commands,
 * the other asks for a reconnect after a failed name lookup. Both run the command first, then look
 * at its status and return it unchanged, so a caller still sees the original error.
 */
#include "util/cache/redis_hook.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "util/log/log.h"

namespace vuvedu::cache {

namespace redis = platform::redis;

namespace {

class MetricsHook : public redis::Hook {
 public:
  explicit MetricsHook(std::shared_ptr<MetricsRegistry> registry)
      : registry_(std::move(registry)) {}

  redis::ProcessFn ProcessHook(redis::ProcessFn next) override {
    auto registry = registry_;
    // Captures the registry itself rather than `this`, so the function does not depend on how long
    // the hook object lives.
    return [registry, next](const context::Context& ctx, redis::Cmd& cmd) {
      auto start = std::chrono::steady_clock::now();
      auto st = next(ctx, cmd);
      if (!ShouldIgnoreRedisCmd(cmd.Name())) {
        // Nil only says that the key is absent. Counting it as a failure would turn ordinary cache
        // misses into errors.
        const bool failed = !st && !errors::Is(st.error(), redis::Nil());
        registry->IncRedisRequest(failed);
        registry->ObserveRedisRequestDuration(std::chrono::steady_clock::now() - start);
      }
      return st;
    };
  }

 private:
  std::shared_ptr<MetricsRegistry> registry_;
};

class ReconnectHook : public redis::Hook {
 public:
  explicit ReconnectHook(std::function<void()> reconnect) : reconnect_(std::move(reconnect)) {}

  redis::ProcessFn ProcessHook(redis::ProcessFn next) override {
    auto reconnect = reconnect_;
    return [reconnect, next](const context::Context& ctx, redis::Cmd& cmd) {
      auto st = next(ctx, cmd);
      if (!st && errors::Is(st.error(), redis::ErrLookup())) {
        log::Warnf("Reconnect to redis because error: \"%v\"", st.error());
        // The failed command is not sent again; only commands after it can profit from the
        // reconnect.
        if (reconnect) reconnect();
      }
      return st;
    };
  }

 private:
  std::function<void()> reconnect_;
};

}  // namespace

bool ShouldIgnoreRedisCmd(std::string_view name) {
  // The cast matters because isspace is undefined for negative char values. " Hello\t" is trimmed
  // and lowered to "hello", and so ignored.
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())))
    name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
    name.remove_suffix(1);
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "hello" || lower == "client";
}

void CollectMetrics(redis::Client& client, std::shared_ptr<MetricsRegistry> registry,
                    std::shared_mutex* lock) {
  auto hook = std::make_shared<MetricsHook>(std::move(registry));
  if (lock != nullptr) {
    // Held exclusively while the hook is added, which keeps out other holders of the same lock.
    std::unique_lock guard(*lock);
    client.AddHook(std::move(hook));
    return;
  }
  client.AddHook(std::move(hook));
}

std::shared_ptr<redis::Hook> NewVornRedisHook(std::function<void()> reconnect) {
  return std::make_shared<ReconnectHook>(std::move(reconnect));
}

}  // namespace vuvedu::cache
