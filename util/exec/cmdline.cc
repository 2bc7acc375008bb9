// How a command is written in logs, errors and reports, and the masking of secrets in them.

#include <cstdint>

#include "util/exec/exec.h"
#include "util/gofmt/gofmt.h"
#include "util/gofmt/rune.h"

namespace vuvedu::exec {
namespace {

// Whether `text` holds a white-space code point. Bytes that are not valid UTF-8 count as
// non-space.
bool HasSpace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [r, len] = gofmt::DecodeRune(text.substr(i));
    if (gofmt::IsSpaceRune(r)) return true;
    i += static_cast<std::size_t>(len);
  }
  return false;
}

}  // namespace

std::string CommandLine(const Cmd& cmd) {
  std::string line = cmd.program;
  for (const auto& a : cmd.args) {
    line += ' ';
    line += a;
  }
  return line;
}

std::string GetCommandArgsToLog(const Cmd& cmd) {
  auto piece = [](std::string_view arg) {
    if (arg.empty()) return std::string("\"\"");
    if (HasSpace(arg)) return gofmt::Quote(arg);
    return std::string(arg);
  };
  std::string line = piece(cmd.program);
  for (const auto& a : cmd.args) {
    line += ' ';
    line += piece(a);
  }
  return line;
}

Redactor Redact(std::vector<std::string> secrets) {
  if (secrets.empty()) return {};
  return [secrets = std::move(secrets)](std::string_view text) {
    std::string out(text);
    for (const auto& secret : secrets) {
      if (secret.empty()) continue;
      std::string next;
      size_t from = 0;
      for (size_t at; (at = out.find(secret, from)) != std::string::npos;
           from = at + secret.size()) {
        next.append(out, from, at - from);
        next += "******";
      }
      next.append(out, from);
      out = std::move(next);
    }
    return out;
  };
}

}  // namespace vuvedu::exec
