#include "util/cache/redis.h"

#include <zlib.h>

#include <cstdio>
#include <ctime>

#include "util/duration/duration.h"
#include "util/gofmt/gofmt.h"
#include "util/io/io.h"

namespace vuvedu::cache {

namespace redis = platform::redis;

namespace {

// Fast compression: values are written far more often than the space they take matters, and
// every level reads back with any gzip reader.
constexpr int kGzipLevel = 1;

// A line on standard error in the form of Go's standard logger.
void PlainLog(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
}

class RedisCache : public CacheClient {
 public:
  RedisCache(std::shared_ptr<redis::Client> client, Duration expiration,
             RedisCompressionType compression)
      : client_(std::move(client)), expiration_(expiration), compression_(compression) {}

  std::string StoredKey(const std::string& key) const {
    return compression_ == RedisCompressionType::kGZip ? key + ".gz" : key;
  }

  errors::Status Set(const Item& item) override {
    Duration expiration = item.opts.expiration != Duration::zero() ? item.opts.expiration
                                                                  : expiration_;
    if (expiration < Duration::zero()) return {};
    Duration ttl = expiration;
    if (ttl == Duration::zero()) {
      ttl = std::chrono::hours(1);
    } else if (ttl < std::chrono::seconds(1)) {
      PlainLog(gofmt::Sprintf("too short TTL for key=%q: %s", item.key, ttl));
      ttl = std::chrono::hours(1);
    }
    std::string value = item.object.ToJSON();
    value.push_back('\n');
    if (compression_ == RedisCompressionType::kGZip) value = GzipCompress(value);
    redis::Args args{"SET", StoredKey(item.key), std::move(value)};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl);
    if (ms.count() % 1000 == 0) {
      args.insert(args.end(), {"EX", std::to_string(ms.count() / 1000)});
    } else {
      args.insert(args.end(), {"PX", std::to_string(ms.count())});
    }
    if (item.opts.disable_overwrite) args.push_back("NX");
    auto reply = client_->Do(context::Background(), std::move(args));
    if (!reply && !(item.opts.disable_overwrite && errors::Is(reply.error(), redis::Nil()))) {
      return std::unexpected(reply.error());
    }
    return {};
  }

  errors::Status Get(const std::string& key, const Target& target) override {
    auto reply = client_->Do(context::Background(), {"GET", StoredKey(key)});
    if (!reply) {
      if (errors::Is(reply.error(), redis::Nil())) return std::unexpected(ErrKeyMissing());
      return std::unexpected(reply.error());
    }
    std::string text = std::move(reply->str);
    if (compression_ == RedisCompressionType::kGZip) {
      auto plain = GzipDecompress(text);
      if (!plain) return std::unexpected(plain.error());
      text = std::move(*plain);
    }
    if (auto st = target.FromJSON(text); !st) {
      return std::unexpected(errors::Wrap(st.error(), "failed to decode cached data"));
    }
    return {};
  }

  errors::Status Delete(const std::string& key) override {
    auto reply = client_->Do(context::Background(), {"DEL", StoredKey(key)});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  errors::Status Rename(const std::string& old_key, const std::string& new_key,
                        Duration) override {
    auto reply = client_->Do(context::Background(),
                             {"RENAME", StoredKey(old_key), StoredKey(new_key)});
    if (!reply) {
      if (reply.error().message() == "ERR no such key") return std::unexpected(ErrKeyMissing());
      return std::unexpected(reply.error());
    }
    return {};
  }

  errors::Status NotifyUpdated(const std::string& key) override {
    auto reply = client_->Do(context::Background(), {"PUBLISH", key, ""});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  errors::Status OnUpdated(const context::Context& ctx, const std::string& key,
                           const std::function<errors::Status()>& callback) override {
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
      if (auto st = callback(); !st) {
        io::Close(*closer);
        return st;
      }
    }
  }

 private:
  std::shared_ptr<redis::Client> client_;
  Duration expiration_;
  RedisCompressionType compression_;
};

}  // namespace

std::string_view CompressionTypeName(RedisCompressionType type) {
  return type == RedisCompressionType::kGZip ? "gzip" : "none";
}

errors::Result<RedisCompressionType> CompressionTypeFromString(std::string_view text) {
  if (text == "none") return RedisCompressionType::kNone;
  if (text == "gzip") return RedisCompressionType::kGZip;
  return errors::Fail("unknown compression type: {}", text);
}

std::shared_ptr<CacheClient> NewRedisCache(std::shared_ptr<redis::Client> client,
                                           Duration expiration,
                                           RedisCompressionType compression) {
  return std::make_shared<RedisCache>(std::move(client), expiration, compression);
}

std::string GzipCompress(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

errors::Result<std::string> GzipDecompress(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return errors::Fail("gzip: cannot start a reader");
  std::string out;
  out.resize(std::max<std::size_t>(data.size() * 4, 256));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && zs.avail_in > 0) rc = Z_OK;  // only needed more room
  }
  out.resize(zs.total_out);
  const std::string message = zs.msg != nullptr ? zs.msg : "invalid data";
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR) return errors::Fail("unexpected EOF");
  if (message == "incorrect header check") return errors::Fail("gzip: invalid header");
  return errors::Fail("gzip: {}", message);
}

}  // namespace vuvedu::cache
