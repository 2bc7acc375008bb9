// The server's side of the Redis protocol: requests in, replies out.
//
//   RequestParser parser(16 << 20);
//   parser.Feed(bytes);
//   while (auto next = parser.Next()) {
//     if (!*next) break;                       // a request is incomplete: feed more
//     Execute(**next);                         // std::vector<std::string>
//   }
//   if (parser.error()) Reply(...), close;     // malformed or too large: drop the connection
//
// Requests come as arrays of bulk strings ("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n") or as inline
// commands (one line of words, as typed into a terminal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vuvedu::platform::redisserver {

using Request = std::vector<std::string>;

class RequestParser {
 public:
  explicit RequestParser(std::size_t max_request_bytes) : max_(max_request_bytes) {}

  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole request; nullopt inside when more bytes are needed. Once error() is set,
  // always returns nullopt outside.
  std::optional<std::optional<Request>> Next();
  // The protocol error that ended parsing ("Protocol error: ..."), or empty.
  const std::string& error() const { return error_; }
  // Bytes received and not yet consumed by a whole request.
  std::size_t Buffered() const { return buf_.size() - pos_; }

 private:
  // The position after the next "\r\n" from `from`, or npos.
  std::size_t LineEnd(std::size_t from) const;
  std::optional<std::optional<Request>> Fail(std::string message);
  std::optional<std::optional<Request>> NextInline();
  std::optional<std::optional<Request>> NextArray();

  std::size_t max_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Reply writers; each appends one reply to `out`.
void AppendStatus(std::string* out, std::string_view text);          // +OK
void AppendError(std::string* out, std::string_view text);           // -ERR ...
void AppendInteger(std::string* out, std::int64_t n);                // :1
void AppendBulk(std::string* out, std::string_view bytes);           // $3 abc
void AppendNil(std::string* out);                                    // $-1
void AppendArrayHeader(std::string* out, std::size_t n);             // *n

// Whether `text` matches the Redis glob `pattern` (*, ?, [abc], [^a-z], \x).
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace vuvedu::platform::redisserver
