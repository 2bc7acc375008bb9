// Hooks on the Redis client: request metrics, and a new connection after a failed name lookup.
//
//   cache::CollectMetrics(*client, registry);                      // counts and times commands
//   client->AddHook(cache::NewVornRedisHook([client] { ... }));    // see config.h for the builder
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>

#include "platform/redis/client.h"
#include "util/cache/cache.h"

namespace vuvedu::cache {

// Where Redis request metrics go; the API server's metrics implement it.
class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  // One command ran; `failed` when it returned an error other than the nil reply.
  virtual void IncRedisRequest(bool failed) = 0;
  virtual void ObserveRedisRequestDuration(Duration duration) = 0;
};

// Counts and times every command but "hello" and "client" (the name trimmed and lower-cased);
// pipelines and dialing are not observed. With `lock`, it is held for writing while the hook is
// added.
void CollectMetrics(platform::redis::Client& client, std::shared_ptr<MetricsRegistry> registry,
                    std::shared_mutex* lock = nullptr);

// Whether the metrics hook leaves a command out.
bool ShouldIgnoreRedisCmd(std::string_view name);

// Runs a command; when it failed because a host name did not resolve, logs the warning
// `Reconnect to redis because error: "<error>"` and calls `reconnect`. The command's result is
// returned unchanged (it is not repeated).
std::shared_ptr<platform::redis::Hook> NewVornRedisHook(std::function<void()> reconnect);

}  // namespace vuvedu::cache
