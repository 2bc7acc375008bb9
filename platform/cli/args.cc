/*
 * Ready-made checks for a command's positional words, where an empty status accepts and an error
 * refuses. Some are plain functions; the others are factories whose lambdas hold their limits by
 * value, so the check stays valid after the factory returns. Command runs the check after flag
 * parsing and before its hooks.
 */
#include "platform/cli/args.h"

#include <algorithm>

namespace vuvedu::platform::cli {

using errors::Fail;
using errors::Status;

Status ArbitraryArgs(const Command&, const Args&) { return {}; }

Status NoArgs(const Command& cmd, const Args& args) {
  if (!args.empty()) {
    return Fail("unknown command \"{}\" for \"{}\"", args[0], cmd.CommandPath());
  }
  return {};
}

Status OnlyValidArgs(const Command& cmd, const Args& args) {
  // A command that lists no valid arguments accepts whatever it is given.
  if (cmd.valid_args.empty()) return {};
  for (const auto& arg : args) {
    if (std::find(cmd.valid_args.begin(), cmd.valid_args.end(), arg) == cmd.valid_args.end()) {
      return Fail("invalid argument \"{}\" for \"{}\"", arg, cmd.CommandPath());
    }
  }
  return {};
}

PositionalArgs MinimumNArgs(size_t n) {
  return [n](const Command&, const Args& args) -> Status {
    if (args.size() < n) {
      return Fail("requires at least {} arg(s), only received {}", n, args.size());
    }
    return {};
  };
}

PositionalArgs MaximumNArgs(size_t n) {
  return [n](const Command&, const Args& args) -> Status {
    if (args.size() > n) return Fail("accepts at most {} arg(s), received {}", n, args.size());
    return {};
  };
}

PositionalArgs ExactArgs(size_t n) {
  return [n](const Command&, const Args& args) -> Status {
    if (args.size() != n) return Fail("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

PositionalArgs RangeArgs(size_t min, size_t max) {
  return [min, max](const Command&, const Args& args) -> Status {
    // Both ends are included: RangeArgs(1, 2) accepts one or two words and refuses none or three.
    // With min above max, no count passes.
    if (args.size() < min || args.size() > max) {
      return Fail("accepts between {} and {} arg(s), received {}", min, max, args.size());
    }
    return {};
  };
}

PositionalArgs MatchAll(std::vector<PositionalArgs> checks) {
  return [checks = std::move(checks)](const Command& cmd, const Args& args) -> Status {
    // Later checks are not called once one fails, and an empty list accepts everything.
    for (const auto& check : checks) {
      if (auto st = check(cmd, args); !st) return st;
    }
    return {};
  };
}

}  // namespace vuvedu::platform::cli
