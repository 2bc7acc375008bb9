/*
 * Parses client requests out of a growing byte buffer, writes replies, and matches glob patterns.
 * Next picks the array or the inline form by the first unread byte and hands out one request per
 * call. pos_ moves only once a request is whole, so an incomplete one is parsed again from its
 * start after more bytes are fed. The first protocol error is kept in error_ and ends parsing for
 * good.
 */
#include "platform/redisserver/protocol.h"

#include <charconv>

namespace vuvedu::platform::redisserver {

namespace {

// More arguments than this in one request is taken for garbage, whatever their size.
constexpr std::int64_t kMaxArguments = 1024 * 1024;

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

// Counts the CRLF itself: for "*2\r\n" from 0 the result is 4, so the digits lie between from + 1
// and the result minus 2.
std::size_t RequestParser::LineEnd(std::size_t from) const {
  auto at = buf_.find("\r\n", from);
  return at == std::string::npos ? std::string::npos : at + 2;
}

std::optional<std::optional<Request>> RequestParser::Fail(std::string message) {
  error_ = "Protocol error: " + std::move(message);
  return std::nullopt;
}

std::optional<std::optional<Request>> RequestParser::Next() {
  if (!error_.empty()) return std::nullopt;
  // Drop consumed bytes once they are the larger part of the buffer.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (pos_ < buf_.size()) {
    auto next = buf_[pos_] == '*' ? NextArray() : NextInline();
    if (!next) return next;                      // error
    if (!*next) return next;                     // need more bytes
    // A count below zero also ends up here, as the element loop does not run for it.
    if ((*next)->empty()) continue;              // blank line or "*0": nothing to run
    return next;
  }
  return std::optional<Request>();
}

// A line ends at "\n" and the "\r" before it is optional. Runs of spaces and tabs separate words,
// so "GET  k\r\n" gives {"GET", "k"} and a blank line gives an empty request.
std::optional<std::optional<Request>> RequestParser::NextInline() {
  auto end = buf_.find('\n', pos_);
  if (end == std::string::npos) {
    // Without this a line that never ends would keep growing the buffer; the second check covers a
    // line that arrived complete but too long.
    if (Buffered() > max_) return Fail("too big inline request");
    return std::optional<Request>();
  }
  if (end + 1 - pos_ > max_) return Fail("too big inline request");
  std::string_view line(buf_.data() + pos_, end - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ = end + 1;
  Request req;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) req.emplace_back(line.substr(start, i - start));
  }
  return std::optional<Request>(std::move(req));
}

std::optional<std::optional<Request>> RequestParser::NextArray() {
  std::size_t at = pos_;
  std::size_t line_end = LineEnd(at);
  if (line_end == std::string::npos) {
    // A count has at most 19 digits, so a header this long without a line end cannot become valid.
    if (Buffered() > 64) return Fail("invalid multibulk length");
    return std::optional<Request>();
  }
  auto count = ParseInt(std::string_view(buf_).substr(at + 1, line_end - 2 - at - 1));
  if (!count || *count > kMaxArguments) return Fail("invalid multibulk length");
  // The declared size of the whole request, checked before its bytes are waited for.
  std::size_t declared = line_end - at;
  at = line_end;
  Request req;
  if (*count > 0) req.reserve(static_cast<std::size_t>(*count));
  for (std::int64_t i = 0; i < *count; ++i) {
    if (at >= buf_.size()) return std::optional<Request>();
    if (buf_[at] != '$') return Fail(std::string("expected '$', got '") + buf_[at] + "'");
    line_end = LineEnd(at);
    if (line_end == std::string::npos) {
      if (buf_.size() - at > 32) return Fail("invalid bulk length");
      return std::optional<Request>();
    }
    auto len = ParseInt(std::string_view(buf_).substr(at + 1, line_end - 2 - at - 1));
    if (!len || *len < 0) return Fail("invalid bulk length");
    declared += (line_end - at) + static_cast<std::size_t>(*len) + 2;
    if (declared > max_) return Fail("request larger than the server accepts");
    at = line_end;
    std::size_t need = static_cast<std::size_t>(*len) + 2;
    // Checked before the compare and the copy below, which both rely on the value and its CRLF
    // being in the buffer.
    if (buf_.size() - at < need) return std::optional<Request>();
    if (buf_.compare(at + *len, 2, "\r\n") != 0) return Fail("bulk string not ended by CRLF");
    req.emplace_back(buf_, at, static_cast<std::size_t>(*len));
    at += need;
  }
  pos_ = at;
  return std::optional<Request>(std::move(req));
}

// The text has to be free of CRLF, because the first one ends the reply.
void AppendStatus(std::string* out, std::string_view text) {
  out->push_back('+');
  out->append(text);
  out->append("\r\n");
}

void AppendError(std::string* out, std::string_view text) {
  out->push_back('-');
  out->append(text);
  out->append("\r\n");
}

void AppendInteger(std::string* out, std::int64_t n) {
  out->push_back(':');
  out->append(std::to_string(n));
  out->append("\r\n");
}

// The length goes in front, so the bytes may hold anything, CRLF included. An empty value gives
// "$0\r\n\r\n", which differs from the nil reply.
void AppendBulk(std::string* out, std::string_view bytes) {
  out->push_back('$');
  out->append(std::to_string(bytes.size()));
  out->append("\r\n");
  out->append(bytes);
  out->append("\r\n");
}

void AppendNil(std::string* out) { out->append("$-1\r\n"); }

// The caller has to append exactly n replies afterwards, or the client takes later replies for
// elements.
void AppendArrayHeader(std::string* out, std::size_t n) {
  out->push_back('*');
  out->append(std::to_string(n));
  out->append("\r\n");
}

bool GlobMatch(std::string_view p, std::string_view s) {
  // Iterative matcher with one backtracking point for the last "*".
  std::size_t pi = 0, si = 0;
  // Only the last "*" is remembered, as it can absorb whatever an earlier one could. For "a*b"
  // against "acbb" it first takes nothing, then "c", then "cb", and the final "b" matches.
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        star_p = pi++;
        star_s = si;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (c == '[') {
        std::size_t j = pi + 1;
        bool negate = j < p.size() && p[j] == '^';
        if (negate) ++j;
        bool matched = false;
        while (j < p.size() && p[j] != ']') {
          if (p[j] == '\\' && j + 1 < p.size()) {
            matched |= p[j + 1] == s[si];
            j += 2;
          } else if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            // The ends of a range may come in either order, so [z-a] equals [a-z].
            char lo = std::min(p[j], p[j + 2]), hi = std::max(p[j], p[j + 2]);
            matched |= s[si] >= lo && s[si] <= hi;
            j += 3;
          } else {
            matched |= p[j] == s[si];
            ++j;
          }
        }
        if (matched != negate) {
          // A class without its "]" runs to the end of the pattern, and there is then no bracket
          // to step over.
          pi = j < p.size() ? j + 1 : j;
          ++si;
          continue;
        }
      } else {
        // An escaped character stands for itself; a backslash at the very end matches a backslash.
        if (c == '\\' && pi + 1 < p.size()) c = p[++pi];
        if (c == s[si]) {
          ++pi;
          ++si;
          continue;
        }
      }
    }
    // On a mismatch the star takes one more byte and matching restarts right after it; with no
    // star seen there is nothing left to try.
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace vuvedu::platform::redisserver
