// The cache client over Redis.
//
//   auto client = std::make_shared<platform::redis::Client>(platform::redis::Options{...});
//   auto cache = cache::NewCache(cache::NewRedisCache(client, 24h,
//   cache::RedisCompressionType::kGZip));
//
// What goes over the wire (shared with the service's components in the cluster):
//   - key: the versioned key, plus ".gz" with gzip compression, so clients with different
//     compression settings never read each other's entries;
//   - value: the JSON text of the object and one newline, gzip-compressed with "gzip";
//   - SET with a time to live (the item's, else the client's default; 0 or under one second
//     becomes one hour; below 0 nothing is written) and NX for disable_overwrite;
//   - PUBLISH and SUBSCRIBE on the versioned key (never with ".gz"), with empty messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/redis/client.h"
#include "util/cache/cache.h"

namespace vuvedu::cache {

enum class RedisCompressionType { kNone, kGZip };

// The gzip level of stored values: the fastest, as values are written far more often than the
// space they take matters; every gzip reader opens any level.
inline constexpr int kRedisGzipLevel = 1;

// "none" or "gzip".
std::string_view CompressionTypeName(RedisCompressionType type);
// Error: "unknown compression type: <text>".
errors::Result<RedisCompressionType> CompressionTypeFromString(std::string_view text);

std::shared_ptr<CacheClient> NewRedisCache(std::shared_ptr<platform::redis::Client> client,
                                           Duration expiration, RedisCompressionType compression);

}  // namespace vuvedu::cache
