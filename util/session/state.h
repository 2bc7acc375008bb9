// Per-user state of the API server beyond the settings: the revoked token ids, shared by every
// server on one Redis, and the failed login attempts, kept in this server's memory.
//
//   auto storage = session::NewUserStateStorage(redis_client);
//   storage->Init(server_ctx);                        // watcher and 15 s resync start
//   if (auto st = storage->RevokeToken(ctx, jti, remaining); !st) ...   // Redis unreachable
//   if (storage->IsTokenRevoked(jti)) refuse();
//
// Redis layout: the key "revoked-token|<id>" (empty value, expiring when the token would) per
// revoked id, and the channel "new-revoked-token" that announces each new id. Every server
// listens on the channel and rescans the keys every 15 s; what it revoked or heard between two
// scans is kept across the scan. A revocation whose key could not be written is refused by
// this server until the token expires, and written again at each resync until Redis takes it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::platform::redis {
class Client;
}

namespace vuvedu::session {

inline constexpr char kRevokedTokenPrefix[] = "revoked-token|";
inline constexpr char kNewRevokedTokenChannel[] = "new-revoked-token";
// The lifetime of a revocation of a token that never expires.
inline constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

// The failures of one user name.
struct LoginAttempts {
  std::chrono::system_clock::time_point last_failed;
  int fail_count = 0;
  bool operator==(const LoginAttempts&) const = default;
};
using LoginAttemptsMap = std::map<std::string, LoginAttempts>;

class UserStateStorage {
 public:
  virtual ~UserStateStorage() = default;
  // The lock of the revoked sets (for metrics hooks that want to observe it).
  virtual std::shared_mutex& GetLockObject() = 0;
  // The attempt map itself; callers serialise their use of it with a lock of their own.
  virtual LoginAttemptsMap& GetLoginAttempts() = 0;
  // Starts the announcement watcher and the periodic resync; both end with `ctx`.
  virtual void Init(const context::Context& ctx) = 0;
  virtual bool IsTokenRevoked(const std::string& id) const = 0;
  // Records the id as revoked for `ttl` (kForever: a token without expiry, whose key never
  // expires), stores it in Redis and announces it. The id is refused here at once; an error
  // means other servers may not learn of it.
  virtual errors::Status RevokeToken(const context::Context& ctx, const std::string& id,
                                     std::chrono::milliseconds ttl) = 0;
  virtual errors::Status SetLoginAttempts(LoginAttemptsMap attempts) = 0;
};

// A storage over `redis`; with a null client revocations are kept in memory only. `resync` is
// the period of the full rescan, `retry` the wait after a failed one (15 s and 1 min unless a
// test says otherwise).
std::shared_ptr<UserStateStorage> NewUserStateStorage(
    std::shared_ptr<platform::redis::Client> redis,
    std::chrono::milliseconds resync = std::chrono::seconds(15),
    std::chrono::milliseconds retry = std::chrono::minutes(1));

}  // namespace vuvedu::session
