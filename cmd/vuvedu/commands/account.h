// The `account` family: passwords, the signed-in identity, permission questions, local accounts
// and their API tokens, the current session token, and bcrypt hashes.
//
//   root.AddCommand(initialize::InitCommand(commands::NewAccountCommand(opts)));
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "cmd/vuvedu/commands/app.h"
#include "util/errors/errors.h"

namespace vuvedu::commands {

// The `account` group; run alone it prints its help and ends with status 1.
std::unique_ptr<pcli::Command> NewAccountCommand(ClientOptionsPtr opts);

// A token lifetime "<digits><unit>" with the unit s, m, h or d, in seconds. Error "invalid since
// format '%s', expected format <duration><unit> (e.g. 3h)"; a number past 64 bits is a separate
// error whose message starts with "invalid duration".
errors::Result<std::int64_t> ParseTokenDuration(std::string_view text);

}  // namespace vuvedu::commands
