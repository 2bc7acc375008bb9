/*
 * Encodes commands and decodes replies in the Redis wire format. The reader pulls chunks from the
 * transport into a buffer; Line cuts header lines out of it, and ReadValue turns them into values,
 * calling itself for array elements. pos_ marks the first unread byte, and bytes that follow one
 * reply stay buffered for the next Read. A fill can move the buffer, so a view returned by Line
 * holds only until then.
 */
#include "platform/redis/resp.h"

#include <algorithm>
#include <charconv>

#include "platform/redis/transport.h"

namespace vuvedu::platform::redis {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kMaxDepth = 64;

errors::Error BadReply(std::string_view what) { return errors::New("redis: bad reply: {}", what); }

// The whole text has to be one number: from_chars stops at the first other byte, so "12x" fails
// the end check, while empty or overflowing text fails on ec.
bool ParseInt(std::string_view text, int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}
}  // namespace

void AppendCommand(std::string* out, const std::vector<std::string>& args) {
  std::size_t size = 16;
  for (const auto& a : args) size += a.size() + 16;
  // Sixteen extra bytes per argument leave room for "$", the length digits and two CRLFs: {"GET",
  // "k"} reserves 52 bytes and uses 20.
  out->reserve(out->size() + size);
  out->append("*").append(std::to_string(args.size())).append("\r\n");
  for (const auto& a : args) {
    out->append("$").append(std::to_string(a.size())).append("\r\n");
    out->append(a).append("\r\n");
  }
}

errors::Status ReplyReader::Fill(const context::Context& ctx) {
  // Consumed bytes are dropped only when nothing is unread or more than a chunk lies behind pos_,
  // so small replies do not cost a move of the rest every time.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kChunk) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = transport_->ReadSome(ctx, buf_.data() + old, kChunk);
  // Cut back to what really arrived, or to the old length on failure, so that filler bytes are not
  // parsed as input.
  buf_.resize(old + (n ? *n : 0));
  if (!n) return std::unexpected(n.error());
  return {};
}

errors::Result<std::string_view> ReplyReader::Line(const context::Context& ctx) {
  std::size_t scanned = pos_;
  while (true) {
    auto at = buf_.find("\r\n", scanned);
    if (at != std::string::npos) {
      std::string_view line(buf_.data() + pos_, at - pos_);
      pos_ = at + 2;
      return line;
    }
    // Resume at the last byte, not after it: a "\r" there may have its "\n" in the next chunk.
    scanned = std::max(pos_, buf_.empty() ? 0 : buf_.size() - 1);
    std::size_t offset = scanned - pos_;
    if (auto st = Fill(ctx); !st) return std::unexpected(st.error());
    scanned = pos_ + offset;  // Fill may have moved the unread bytes to the front
  }
}

errors::Status ReplyReader::ReadValue(const context::Context& ctx, Reply* out, int depth) {
  if (depth > kMaxDepth) return std::unexpected(BadReply("nested too deeply"));
  auto line = Line(ctx);
  if (!line) return std::unexpected(line.error());
  if (line->empty()) return std::unexpected(BadReply("empty line"));
  const char type = (*line)[0];
  std::string_view rest = line->substr(1);
  switch (type) {
    case '+':
      out->type = Reply::Type::kStatus;
      out->str.assign(rest);
      return {};
    case '-':
      out->type = Reply::Type::kError;
      out->str.assign(rest);
      return {};
    case ':':
      out->type = Reply::Type::kInteger;
      if (!ParseInt(rest, &out->integer)) return std::unexpected(BadReply("integer"));
      return {};
    case '$': {
      int64_t len = 0;
      if (!ParseInt(rest, &len) || len < -1) return std::unexpected(BadReply("bulk length"));
      if (len == -1) {
        out->type = Reply::Type::kNil;
        return {};
      }
      out->type = Reply::Type::kString;
      const auto size = static_cast<std::size_t>(len);
      // Large values go straight into the reply instead of through the buffer.
      out->str.resize(size);
      // Buffered bytes come first. If they do not complete the value, the buffer is used up, so
      // reading past it skips nothing: with 30 of 100 bytes buffered, the loop below reads the
      // other 70 directly.
      std::size_t filled = std::min(size, buf_.size() - pos_);
      std::copy_n(buf_.data() + pos_, filled, out->str.data());
      pos_ += filled;
      while (filled < size) {
        auto n = transport_->ReadSome(ctx, out->str.data() + filled, size - filled);
        if (!n) return std::unexpected(n.error());
        filled += *n;
      }
      for (std::size_t missing = 2; missing > 0;) {  // the CRLF, possibly split across reads
        if (pos_ == buf_.size()) {
          if (auto st = Fill(ctx); !st) return st;
        }
        std::size_t take = std::min(missing, buf_.size() - pos_);
        pos_ += take;
        missing -= take;
      }
      return {};
    }
    case '*': {
      int64_t count = 0;
      if (!ParseInt(rest, &count) || count < -1) return std::unexpected(BadReply("array length"));
      if (count == -1) {
        out->type = Reply::Type::kNil;
        return {};
      }
      out->type = Reply::Type::kArray;
      out->elements.assign(static_cast<std::size_t>(count), Reply{});
      for (auto& e : out->elements) {
        if (auto st = ReadValue(ctx, &e, depth + 1); !st) return st;
      }
      return {};
    }
    default:
      return std::unexpected(BadReply(fmt::format("unknown type {:?}", type)));
  }
}

errors::Result<Reply> ReplyReader::Read(const context::Context& ctx) {
  Reply reply;
  if (auto st = ReadValue(ctx, &reply, 0); !st) return std::unexpected(st.error());
  return reply;
}

}  // namespace vuvedu::platform::redis
