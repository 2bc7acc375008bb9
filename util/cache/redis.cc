/*
 * Turns cache operations into Redis commands. A write encodes the object as JSON, compresses it if
 * configured and sends it with a time to live; a read runs the same steps backwards in Decode,
 * which Get and GetMany share. Both borrow a text buffer kept per thread, so large values do not
 * allocate a new one each time. Update announcements use the bare key as channel, while stored
 * values live under StoredKey.
 */
#include "util/cache/redis.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "util/duration/duration.h"
#include "util/gofmt/gofmt.h"
#include "util/gzip/gzip.h"
#include "util/io/io.h"

namespace vuvedu::cache {

namespace redis = platform::redis;

namespace {

// A line on standard error in the form of Go's standard logger.
void PlainLog(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's own struct, unlike localtime, whose result is shared between threads.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
}

// A text buffer of this thread, lent for one encoding or decoding and kept for the next (up to
// a size, above which it is released).
class ScratchBuffer {
 public:
  // Taking moves the string out of the thread's slot, so a second ScratchBuffer alive on the same
  // thread starts with a string of its own instead of overwriting this one.
  ScratchBuffer() : buf(Take()) {}
  ~ScratchBuffer() {
    // 64 << 20 is 67108864 bytes, or 64 MiB, the most a thread keeps between uses. A larger buffer
    // is not put back and is freed with this object.
    constexpr std::size_t kKeep = 64 << 20;
    buf.clear();
    if (buf.capacity() <= kKeep) Slot() = std::move(buf);
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  std::string buf;

 private:
  static std::string& Slot() {
    thread_local std::string slot;
    return slot;
  }
  static std::string Take() {
    std::string s = std::move(Slot());
    s.clear();
    return s;
  }
};

class RedisCache : public CacheClient {
 public:
  RedisCache(std::shared_ptr<redis::Client> client, Duration expiration,
             RedisCompressionType compression)
      : client_(std::move(client)), expiration_(expiration), compression_(compression) {}

  // With gzip "a|1.8.3" becomes "a|1.8.3.gz". Every command that touches a stored value must use
  // this name, or it would miss what Set wrote.
  std::string StoredKey(const std::string& key) const {
    return compression_ == RedisCompressionType::kGZip ? key + ".gz" : key;
  }

  errors::Status Set(const Item& item) override {
    // Any item expiration other than 0 replaces the default, a negative one included, which then
    // ends the write below.
    Duration expiration =
        item.opts.expiration != Duration::zero() ? item.opts.expiration : expiration_;
    if (expiration < Duration::zero()) return {};
    Duration ttl = expiration;
    // An expiration of 0 becomes one hour silently, 500ms becomes one hour with a log line, and
    // 1500ms is kept.
    if (ttl == Duration::zero()) {
      ttl = std::chrono::hours(1);
    } else if (ttl < std::chrono::seconds(1)) {
      PlainLog(gofmt::Sprintf("too short TTL for key=%q: %s", item.key, ttl));
      ttl = std::chrono::hours(1);
    }
    std::string value;
    if (compression_ == RedisCompressionType::kGZip) {
      // The text goes into a buffer this thread keeps: a fresh one for every large value
      // costs more in page faults than the encoding itself.
      ScratchBuffer text;
      item.object.AppendJSON(&text.buf);
      text.buf.push_back('\n');
      value = gzip::Compress(text.buf, kRedisGzipLevel);
    } else {
      item.object.AppendJSON(&value);
      value.push_back('\n');
    }
    redis::Args args{"SET", StoredKey(item.key), std::move(value)};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl);
    // Whole seconds go out as EX and others as PX: 2s gives "EX 2", 1500ms gives "PX 1500". The
    // time is at least one second here, so neither number can be 0, which Redis would reject.
    if (ms.count() % 1000 == 0) {
      args.insert(args.end(), {"EX", std::to_string(ms.count() / 1000)});
    } else {
      args.insert(args.end(), {"PX", std::to_string(ms.count())});
    }
    if (item.opts.disable_overwrite) args.push_back("NX");
    auto reply = client_->Do(context::Background(), std::move(args));
    // With NX, Redis answers nil when the key already exists. The kept entry is the wanted
    // outcome, so that counts as success.
    if (!reply && !(item.opts.disable_overwrite && errors::Is(reply.error(), redis::Nil()))) {
      return std::unexpected(reply.error());
    }
    return {};
  }

  errors::Status Get(const std::string& key, const Target& target) override {
    return Decode(client_->Do(context::Background(), {"GET", StoredKey(key)}), target);
  }

  // The same GETs, sent in pipelines of a few hundred: a round trip costs far more than a
  // read.
  std::vector<errors::Status> GetMany(const std::vector<std::string>& keys,
                                      const std::vector<Target>& targets) override {
    // 1200 keys are sent as batches of 500, 500 and 200. The result has one status per key in the
    // order of `keys`, and `targets` must be at least as long.
    constexpr size_t kBatch = 500;
    std::vector<errors::Status> out;
    out.reserve(keys.size());
    for (size_t start = 0; start < keys.size(); start += kBatch) {
      const size_t end = std::min(keys.size(), start + kBatch);
      std::vector<redis::Args> gets;
      gets.reserve(end - start);
      for (size_t i = start; i < end; ++i) gets.push_back({"GET", StoredKey(keys[i])});
      auto replies = client_->Pipeline(context::Background(), std::move(gets));
      for (size_t i = start; i < end; ++i) {
        // A failed pipeline gives its error to each key of its batch, and later batches are still
        // sent. Replies are numbered within the batch: key 700 is reply 200 of the second one.
        if (!replies) {
          out.push_back(std::unexpected(replies.error()));
        } else {
          out.push_back(Decode(std::move((*replies)[i - start]), targets[i]));
        }
      }
    }
    return out;
  }

  errors::Status Delete(const std::string& key) override {
    // Redis answers 0 for a key that does not exist, which is no error, so deleting an absent key
    // succeeds.
    auto reply = client_->Do(context::Background(), {"DEL", StoredKey(key)});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  // The duration is ignored: RENAME carries the remaining time to live over to the new key.
  errors::Status Rename(const std::string& old_key, const std::string& new_key, Duration) override {
    auto reply =
        client_->Do(context::Background(), {"RENAME", StoredKey(old_key), StoredKey(new_key)});
    if (!reply) {
      // The absent key is recognised by the exact text of the server's error.
      if (reply.error().message() == "ERR no such key") return std::unexpected(ErrKeyMissing());
      return std::unexpected(reply.error());
    }
    return {};
  }

  errors::Status NotifyUpdated(const std::string& key) override {
    // Uses the key without ".gz", so that subscribers with another compression setting hear it
    // too.
    auto reply = client_->Do(context::Background(), {"PUBLISH", key, ""});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  errors::Status OnUpdated(const context::Context& ctx, const std::string& key,
                           const std::function<errors::Status()>& callback) override {
    // Blocks the caller from here on, running the callback once per received message, until the
    // context ends, receiving fails or the callback returns an error. The end of the context is
    // the normal way to stop and gives success.
    auto sub = client_->Subscribe(ctx, {key});
    if (!sub) {
      if (ctx.Done()) return {};
      return std::unexpected(sub.error());
    }
    std::shared_ptr<redis::PubSub> pubsub = std::move(*sub);
    auto closer = io::NewCloser([pubsub] { return pubsub->Close(); });
    while (true) {
      auto msg = pubsub->Receive(ctx);
      if (!msg) {
        io::Close(*closer);
        if (ctx.Done()) return {};
        return std::unexpected(msg.error());
      }
      // A renewed subscription (msg->resubscribed) calls back as well: announcements made
      // while it was down are lost.
      if (auto st = callback(); !st) {
        io::Close(*closer);
        return st;
      }
    }
  }

 private:
  // The value of a GET's reply, decoded into `target`.
  errors::Status Decode(errors::Result<redis::Reply> reply, const Target& target) const {
    // A miss can show as a nil error or as a nil reply; both must become ErrKeyMissing, so that
    // callers can tell it from a failure.
    if (!reply) {
      if (errors::Is(reply.error(), redis::Nil())) return std::unexpected(ErrKeyMissing());
      return std::unexpected(reply.error());
    }
    if (reply->IsNil()) return std::unexpected(ErrKeyMissing());
    // Declared outside the branch because `text` points into it until the JSON has been decoded.
    ScratchBuffer plain;
    std::string_view text = reply->str;
    if (compression_ == RedisCompressionType::kGZip) {
      if (auto st = gzip::DecompressInto(text, &plain.buf); !st) return st;
      text = plain.buf;
    }
    if (auto st = target.FromJSON(text); !st) {
      return std::unexpected(errors::Wrap(st.error(), "failed to decode cached data"));
    }
    return {};
  }

  std::shared_ptr<redis::Client> client_;
  Duration expiration_;
  RedisCompressionType compression_;
};

}  // namespace

std::string_view CompressionTypeName(RedisCompressionType type) {
  return type == RedisCompressionType::kGZip ? "gzip" : "none";
}

errors::Result<RedisCompressionType> CompressionTypeFromString(std::string_view text) {
  // The match is exact: "GZIP" or an empty text is an error.
  if (text == "none") return RedisCompressionType::kNone;
  if (text == "gzip") return RedisCompressionType::kGZip;
  return errors::Fail("unknown compression type: {}", text);
}

std::shared_ptr<CacheClient> NewRedisCache(std::shared_ptr<redis::Client> client,
                                           Duration expiration, RedisCompressionType compression) {
  return std::make_shared<RedisCache>(std::move(client), expiration, compression);
}

}  // namespace vuvedu::cache
