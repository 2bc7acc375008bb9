// The Redis serialization protocol (RESP2): commands out, replies in.
//
//   std::string wire;
//   redis::AppendCommand(&wire, {"SET", "k", "v"});
//   ReplyReader reader(transport);
//   auto reply = reader.Read(ctx);     // +OK -> Reply{kStatus, "OK"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::platform::redis {

class Transport;

// One reply. Error replies are values here; the client turns them into errors.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // status text, bulk string, or the error text ("ERR no such key")
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::kNil; }
  bool operator==(const Reply&) const = default;
};

// Appends one command as an array of bulk strings.
void AppendCommand(std::string* out, const std::vector<std::string>& args);

// Reads replies from a transport through a buffer of its own.
class ReplyReader {
 public:
  explicit ReplyReader(Transport* transport) : transport_(transport) {}

  // The next whole reply. Errors: the transport's, or "redis: bad reply: ..." for bytes that
  // are not RESP (the connection must then be dropped).
  errors::Result<Reply> Read(const context::Context& ctx);

 private:
  errors::Result<std::string_view> Line(const context::Context& ctx);
  errors::Status Fill(const context::Context& ctx);
  errors::Status ReadValue(const context::Context& ctx, Reply* out, int depth);

  Transport* transport_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace vuvedu::platform::redis
