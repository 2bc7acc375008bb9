// The first passwords of an installation: `initial-password` prints the generated password of
// the admin account, `redis-initial-password` makes sure the Redis password secret exists.
//
//   vuvedu admin initial-password -n vorncd
//   vuvedu admin redis-initial-password -n vorncd
//
// Both work in the namespace of their connection flags and end with status 20 on every
// Kubernetes error. The Redis password is never printed.
#pragma once

#include <memory>
#include <string>

#include "platform/cli/command.h"
#include "util/errors/errors.h"

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

// The Redis password secret: its name, type and the data key of the password.
inline constexpr char kRedisSecretName[] = "vuvedu-redis";
inline constexpr char kRedisSecretKey[] = "auth";
// The characters a generated Redis password is made of.
inline constexpr char kRedisPasswordCharset[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
inline constexpr size_t kRedisPasswordLength = 16;

// `initial-password`: the "password" of the secret "vuvedu-initial-admin-secret", then a
// notice that it is for the first login only; nothing when the secret has no such key.
std::unique_ptr<pcli::Command> NewInitialPasswordCommand();

// `redis-initial-password`: creates the secret "vuvedu-redis" (type "Opaque") with a new
// password under "auth" unless it exists (an existing secret is kept as it is), then checks
// that it holds "auth".
std::unique_ptr<pcli::Command> NewRedisInitialPasswordCommand();

// 16 characters of kRedisPasswordCharset, each drawn uniformly from the operating system's
// random source; that source's failure is the error.
errors::Result<std::string> generateRandomPassword();

}  // namespace vuvedu::commands::admin
