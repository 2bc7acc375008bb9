// Argument checks for `Command::args`.
//
//   cmd->args = cli::ExactArgs(1);          // "accepts 1 arg(s), received 2"
//   cmd->args = cli::RangeArgs(1, 2);
#pragma once

#include <cstddef>
#include <vector>

#include "platform/cli/command.h"

namespace vuvedu::platform::cli {

// Any arguments.
errors::Status ArbitraryArgs(const Command& cmd, const Args& args);
// No arguments: `unknown command "x" for "path"`.
errors::Status NoArgs(const Command& cmd, const Args& args);
// Every argument must be one of the command's `valid_args`:
// `invalid argument "x" for "path"`.
errors::Status OnlyValidArgs(const Command& cmd, const Args& args);

// "requires at least %d arg(s), only received %d"
PositionalArgs MinimumNArgs(size_t n);
// "accepts at most %d arg(s), received %d"
PositionalArgs MaximumNArgs(size_t n);
// "accepts %d arg(s), received %d"
PositionalArgs ExactArgs(size_t n);
// "accepts between %d and %d arg(s), received %d"
PositionalArgs RangeArgs(size_t min, size_t max);
// All checks in order; the first error wins.
PositionalArgs MatchAll(std::vector<PositionalArgs> checks);

}  // namespace vuvedu::platform::cli
