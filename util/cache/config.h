// The Redis flags of a command and the factory that builds a cache from them.
//
//   auto new_cache = cache::AddCacheFlagsToCmd(*cmd);
//   ...  // when the command runs:
//   auto c = new_cache();                 // Result<std::shared_ptr<Cache>>
//
// Flags (each name preceded by Options::flag_prefix; P is that prefix upper-cased with "-" as
// "_", used in front of the prefixed environment variables):
//   --redis                    P+REDIS_SERVER, else the installation's Redis ("vuvedu-redis:6379")
//   --redisdb                  P+REDISDB (0..2147483647), else 0
//   --sentinel                 one address per use; any makes the client ask the sentinels
//   --sentinelmaster           "master"
//   --default-cache-expiration VUVEDU_DEFAULT_CACHE_EXPIRATION, else 24h
//   --redis-use-tls, --redis-client-certificate, --redis-client-key,
//   --redis-insecure-skip-tls-verify, --redis-ca-certificate
//   --redis-compress           P+REDIS_COMPRESSION, else "gzip"
// Credentials come from the files "auth", "auth_username", "sentinel_username" and
// "sentinel_auth" of the directory REDIS_CREDS_DIR_PATH (P+REDIS_CREDS_DIR_PATH wins), or else
// from REDIS_USERNAME, REDIS_PASSWORD, REDIS_SENTINEL_USERNAME and REDIS_SENTINEL_PASSWORD
// (each P-prefixed variable winning when set). REDIS_RETRY_COUNT (default 3) bounds retries.
// The factory sends nothing to the server: an unreachable server shows on the first command.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "platform/redis/client.h"
#include "util/cache/cache.h"
#include "util/cache/redis.h"

namespace vuvedu::cache {

struct Options {
  std::string flag_prefix;
  // Called with every client the factory builds.
  std::function<void(const std::shared_ptr<platform::redis::Client>&)> on_client_created;
};

// The last non-empty prefix and the last present callback win.
Options MergeOptions(const std::vector<Options>& options);
// The prefix upper-cased with "-" as "_"; empty for no prefix.
std::string GetEnvPrefix(const Options& options);

// The four credentials of a Redis connection.
struct RedisCreds {
  std::string username;
  std::string password;
  std::string sentinel_username;
  std::string sentinel_password;
};

// From the directory when `dir` is not empty (which must exist: "failed to access Redis
// credentials: mount path %q does not exist or is inaccessible: %w"; a missing file gives an
// empty value and an info line), else from the environment.
errors::Result<RedisCreds> LoadRedisCreds(const std::string& dir, const Options& options);

// What the flags and the environment ask for, before anything is dialled.
struct RedisSettings {
  // Exactly one of the two is set.
  std::optional<platform::redis::Options> single;
  std::optional<platform::redis::FailoverOptions> failover;
  RedisCompressionType compression = RedisCompressionType::kGZip;
  Duration expiration{0};
};

// Reads the flags registered by AddCacheFlagsToCmd on `cmd` and the environment. Errors: the
// client key pair, the CA file, the credentials, the compression type.
errors::Result<RedisSettings> ReadRedisSettings(const platform::cli::Command& cmd,
                                                const Options& options);

// A client of the settings, with a reconnect hook that, after a failed name lookup, builds a
// client with the same settings and moves it into this one.
std::shared_ptr<platform::redis::Client> BuildRedisClient(const RedisSettings& settings);

using CacheFactory = std::function<errors::Result<std::shared_ptr<Cache>>()>;

// Registers the flags on the command's own flag set and returns the factory. The factory reads
// the flags when called; call it only while `cmd` lives. The flags' storage lives for the
// process.
CacheFactory AddCacheFlagsToCmd(platform::cli::Command& cmd,
                                const std::vector<Options>& options = {});

// The address used when --redis is empty.
inline constexpr std::string_view kDefaultRedisAddress = "vuvedu-redis:6379";

}  // namespace vuvedu::cache
