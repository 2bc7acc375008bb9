// How a command is written in logs, errors and reports, and the masking of secrets in them.

#include <cstdint>

#include "util/exec/exec.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::exec {
namespace {

// Unicode white space, as the display form of arguments counts it.
bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Whether `text` holds a white-space code point. Bytes that are not valid UTF-8 count as
// non-space.
bool HasSpace(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    uint32_t r = c;
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0) {
      len = 2;
      r = c & 0x1F;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3;
      r = c & 0x0F;
    } else if (c >= 0xF0 && c < 0xF8) {
      len = 4;
      r = c & 0x07;
    }
    if (len > 1) {
      bool valid = i + len <= text.size();
      for (size_t k = 1; valid && k < len; ++k) {
        auto cont = static_cast<unsigned char>(text[i + k]);
        valid = (cont & 0xC0) == 0x80;
        r = (r << 6) | (cont & 0x3F);
      }
      if (!valid) {
        len = 1;
        r = 0xFFFD;
      }
    }
    if (IsUnicodeSpace(r)) return true;
    i += len;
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
