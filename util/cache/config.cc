/*
 * Turns command-line flags, environment variables and mounted credential files into a cache over
 * Redis. AddCacheFlagsToCmd registers the flags and returns a factory; the factory collects the
 * settings, builds a client from them, hands it to an optional callback and wraps it in a cache.
 * The settings describe either a single server or a sentinel group. An optional prefix lets one
 * command carry several sets of these flags and variables. The client gets a hook that swaps in a
 * new connection state after a failed name lookup.
 */
#include "util/cache/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "util/cache/redis_hook.h"
#include "util/cert/cert.h"
#include "util/cert/parse.h"
#include "util/env/env.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/tls/tls.h"

namespace vuvedu::cache {

namespace redis = platform::redis;
using platform::cli::Command;
using platform::cli::FlagSet;

namespace {

// The storage behind the flags of one registration.
struct FlagValues {
  std::string redis;
  int redisdb = 0;
  std::vector<std::string> sentinel;
  std::string sentinelmaster;
  Duration default_cache_expiration{0};
  bool use_tls = false;
  std::string client_certificate;
  std::string client_key;
  bool insecure_skip_verify = false;
  std::string ca_certificate;
  std::string compress;
};

// The flag `name`, or its prefixed form when that was given on the command line (or when the
// command has only the prefixed form).
std::string FlagName(const FlagSet& flags, const Options& options, const std::string& name) {
  if (options.flag_prefix.empty()) return name;
  const std::string prefixed = options.flag_prefix + name;
  // With the prefix "repo-" and the name "redis", a given --repo-redis wins. When it is not given
  // and the command also has --redis, the plain flag is read, even if the prefixed one has a
  // default from the environment.
  if (flags.Changed(prefixed) || flags.Lookup(name) == nullptr) return prefixed;
  return name;
}

template <typename T, typename Read>
errors::Result<T> GetFlagVal(const Command& cmd, const Options& options, const std::string& name,
                             Read read) {
  const FlagSet& flags = cmd.Flags();
  return (flags.*read)(FlagName(flags, options, name));
}

// The variable P+name when set and non-empty, else name.
std::string PrefixedEnv(const Options& options, const std::string& name) {
  std::string prefix = GetEnvPrefix(options);
  if (!prefix.empty()) {
    std::string value = env::StringFromEnv(prefix + name, "");
    // A prefixed variable that is set but empty counts as unset: with the prefix REPO_, an empty
    // REPO_REDIS_PASSWORD falls back to REDIS_PASSWORD.
    if (!value.empty()) return value;
  }
  return env::StringFromEnv(name, "");
}

std::string Trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  // base() of the reverse hit points one past the last character to keep, so "pw\n" becomes "pw".
  // A string of blanks is already empty after the line above.
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

errors::Result<std::string> ReadAuthDetailsFromFile(const std::string& dir,
                                                    const std::string& name) {
  const std::string path = (std::filesystem::path(dir) / name).string();
  std::error_code ec;
  // An absent file is not an error and gives an empty credential. When the check itself fails, ec
  // is set and the code goes on to ReadFile, so the caller gets an error with the path if the read
  // fails too.
  if (!std::filesystem::exists(path, ec) && !ec) {
    log::Infof("Redis credential file %s not found; using empty value for Redis credential %s",
               path, name);
    return std::string();
  }
  auto text = io::ReadFile(path);
  if (!text)
    return std::unexpected(
        errors::Wrap(text.error(), "failed to access Redis credential file {}", path));
  return Trim(std::move(*text));
}

std::shared_ptr<redis::Client> NewBareClient(const RedisSettings& settings) {
  // One of the two optionals must be set, because it is dereferenced unchecked; ReadRedisSettings
  // fills exactly one.
  return settings.failover ? std::make_shared<redis::Client>(*settings.failover)
                           : std::make_shared<redis::Client>(*settings.single);
}

// A reconnect hook for the client `holder`: after a failed name lookup it builds a client with
// the same settings (with a hook of its own for `holder`) and moves it into `holder`.
std::shared_ptr<redis::Hook> ReconnectHookFor(std::weak_ptr<redis::Client> holder,
                                              const RedisSettings& settings) {
  // The client holds its hook, so the hook refers to the client weakly; a shared pointer here
  // would keep the client alive through itself. The settings are copied because the hook can
  // outlive the caller's reference.
  return NewVornRedisHook([holder, settings] {
    auto target = holder.lock();
    if (!target) return;
    auto fresh = NewBareClient(settings);
    // The new hook names the holder and not fresh, which is dropped when this callback ends;
    // callers go on using target, and a later failed lookup must renew that one.
    fresh->AddHook(ReconnectHookFor(holder, settings));
    target->TakeState(*fresh);
  });
}

}  // namespace

Options MergeOptions(const std::vector<Options>& options) {
  Options merged;
  for (const auto& o : options) {
    // Later entries win field by field, and an unset field leaves the earlier value: prefixes "a-"
    // then "b-" give "b-", and a following entry with just a callback keeps "b-".
    if (!o.flag_prefix.empty()) merged.flag_prefix = o.flag_prefix;
    if (o.on_client_created) merged.on_client_created = o.on_client_created;
  }
  return merged;
}

std::string GetEnvPrefix(const Options& options) {
  std::string p = options.flag_prefix;
  // The prefix "repo-server-" becomes "REPO_SERVER_". No separator is added, so the flag prefix
  // has to bring its own final dash.
  for (auto& c : p)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return p;
}

errors::Result<RedisCreds> LoadRedisCreds(const std::string& dir, const Options& options) {
  RedisCreds creds;
  // A directory and the environment are never mixed: once a directory is given, a file absent from
  // it means an empty value, not a look at the variables.
  if (!dir.empty()) {
    log::Infof("Loading Redis credentials from mounted directory: %s", dir);
    std::error_code ec;
    auto status = std::filesystem::status(dir, ec);
    if (ec || !std::filesystem::exists(status)) {
      errors::Error cause(ec ? ec.message() : std::string("no such file or directory"));
      return errors::Fail(errors::Wrap(
          errors::Error(fmt::format("stat {}: {}", dir, cause.message())),
          "failed to access Redis credentials: mount path {} does not exist or is inaccessible",
          gofmt::Quote(dir)));
    }
    struct File {
      const char* name;
      std::string* into;
    } files[] = {{"auth", &creds.password},
                 {"auth_username", &creds.username},
                 {"sentinel_username", &creds.sentinel_username},
                 {"sentinel_auth", &creds.sentinel_password}};
    for (const auto& f : files) {
      auto value = ReadAuthDetailsFromFile(dir, f.name);
      if (!value) return std::unexpected(value.error());
      *f.into = std::move(*value);
    }
    return creds;
  }
  log::Info("Loading Redis credentials from environment variables");
  // Each variable is resolved on its own, so a prefixed username can go with an unprefixed
  // password.
  creds.username = PrefixedEnv(options, "REDIS_USERNAME");
  creds.password = PrefixedEnv(options, "REDIS_PASSWORD");
  creds.sentinel_username = PrefixedEnv(options, "REDIS_SENTINEL_USERNAME");
  creds.sentinel_password = PrefixedEnv(options, "REDIS_SENTINEL_PASSWORD");
  return creds;
}

errors::Result<RedisSettings> ReadRedisSettings(const Command& cmd, const Options& options) {
  auto str = [&](const char* name) {
    return GetFlagVal<std::string>(cmd, options, name, &FlagSet::GetString);
  };
  auto boolean = [&](const char* name) {
    return GetFlagVal<bool>(cmd, options, name, &FlagSet::GetBool);
  };
  auto address = str("redis");
  auto db = GetFlagVal<int64_t>(cmd, options, "redisdb", &FlagSet::GetInt);
  auto sentinels =
      GetFlagVal<std::vector<std::string>>(cmd, options, "sentinel", &FlagSet::GetStringSlice);
  auto master = str("sentinelmaster");
  auto expiration =
      GetFlagVal<Duration>(cmd, options, "default-cache-expiration", &FlagSet::GetDuration);
  auto use_tls = boolean("redis-use-tls");
  auto insecure = boolean("redis-insecure-skip-tls-verify");
  auto cert_path = str("redis-client-certificate");
  auto key_path = str("redis-client-key");
  auto ca_path = str("redis-ca-certificate");
  auto compress = str("redis-compress");
  std::optional<errors::Error> failed;
  // note keeps the first failure in the order of the calls below, so with several bad flags the
  // same one is reported each time.
  auto note = [&failed](const auto& result) {
    if (!result && !failed) failed = result.error();
  };
  note(address), note(db), note(sentinels), note(master), note(expiration), note(use_tls);
  note(insecure), note(cert_path), note(key_path), note(ca_path), note(compress);
  if (failed) return std::unexpected(*failed);

  std::optional<tls::ClientConfig> tls_config;
  if (*use_tls) {
    tls::ClientConfig config;
    if (!cert_path->empty()) {
      auto cert = io::ReadFile(*cert_path);
      if (!cert) return std::unexpected(cert.error());
      auto key = io::ReadFile(*key_path);
      if (!key) return std::unexpected(key.error());
      // The parsed pair is used just to reject a certificate and key that cannot be loaded
      // together; the configuration takes the PEM text itself.
      if (auto pair = tls::ParseX509KeyPair(*cert, *key); !pair) {
        return std::unexpected(pair.error());
      }
      config.client_cert_pem = std::move(*cert);
      config.client_key_pem = std::move(*key);
    }
    // Skipping verification comes first, so a CA path given with it is not read. The pool built
    // for a CA path starts empty and holds that path's certificates alone, without the system's.
    if (*insecure) {
      config.insecure_skip_verify = true;
    } else if (!ca_path->empty()) {
      auto blocks = cert::ParseTLSCertificatesFromPath(*ca_path);
      if (!blocks) return std::unexpected(blocks.error());
      tls::CertPool pool;
      for (const auto& pem : *blocks) {
        for (auto& der : tls::ParsePEMCertificates(pem))
          pool.certificates.push_back(std::move(der));
      }
      config.roots = std::move(pool);
    } else {
      config.roots = tls::BestEffortSystemCertPool();
    }
    tls_config = std::move(config);
  }

  std::string creds_dir = env::StringFromEnv("REDIS_CREDS_DIR_PATH", "");
  // A non-empty prefixed variable replaces the plain one. With both empty, LoadRedisCreds turns to
  // the environment.
  if (std::string prefix = GetEnvPrefix(options); !prefix.empty()) {
    std::string prefixed = env::StringFromEnv(prefix + "REDIS_CREDS_DIR_PATH", "");
    if (!prefixed.empty()) creds_dir = prefixed;
  }
  auto creds = LoadRedisCreds(creds_dir, options);
  if (!creds) return std::unexpected(creds.error());

  const int retries = static_cast<int>(env::ParseNumFromEnv("REDIS_RETRY_COUNT", 3, 0, INT32_MAX));
  auto compression = CompressionTypeFromString(*compress);
  if (!compression) return std::unexpected(compression.error());

  RedisSettings settings;
  settings.compression = *compression;
  settings.expiration = *expiration;
  redis::ConnOptions conn;
  conn.username = creds->username;
  conn.password = creds->password;
  conn.db = static_cast<int>(*db);
  conn.max_retries = retries;
  conn.tls = std::move(tls_config);
  // Sentinels decide the mode: with at least one, the redis address flag is ignored, and the
  // sentinel credentials are used in this mode alone.
  if (!sentinels->empty()) {
    redis::FailoverOptions failover;
    static_cast<redis::ConnOptions&>(failover) = conn;
    failover.master_name = *master;
    failover.sentinel_addrs = *sentinels;
    failover.sentinel_username = creds->sentinel_username;
    failover.sentinel_password = creds->sentinel_password;
    settings.failover = std::move(failover);
  } else {
    redis::Options single;
    static_cast<redis::ConnOptions&>(single) = conn;
    single.addr = address->empty() ? std::string(kDefaultRedisAddress) : *address;
    settings.single = std::move(single);
  }
  return settings;
}

std::shared_ptr<redis::Client> BuildRedisClient(const RedisSettings& settings) {
  auto client = NewBareClient(settings);
  client->AddHook(ReconnectHookFor(client, settings));
  return client;
}

CacheFactory AddCacheFlagsToCmd(Command& cmd, const std::vector<Options>& list) {
  Options options = MergeOptions(list);
  const std::string& p = options.flag_prefix;
  // The flag set keeps pointers into this storage for as long as the command lives, which may
  // be longer than the factory: it lives for the process, as commands do.
  static std::mutex storage_mu;
  // Each block is held by unique_ptr so that its address stays the same when the vector grows,
  // since flags registered earlier still point into it.
  static std::vector<std::unique_ptr<FlagValues>> storage;
  FlagValues* values = nullptr;
  {
    std::lock_guard lock(storage_mu);
    values = storage.emplace_back(std::make_unique<FlagValues>()).get();
  }
  FlagSet& flags = cmd.Flags();
  // Environment defaults are taken at registration, so a variable changed after this has no effect
  // on the flags.
  flags.StringVar(&values->redis, p + "redis",
                  env::StringFromEnv(GetEnvPrefix(options) + "REDIS_SERVER", ""),
                  fmt::format("Redis server hostname and port (e.g. {}). ", kDefaultRedisAddress));
  flags.IntVar(
      &values->redisdb, p + "redisdb",
      static_cast<int>(env::ParseNumFromEnv(GetEnvPrefix(options) + "REDISDB", 0, 0, INT32_MAX)),
      "Redis database.");
  flags.StringArrayVar(&values->sentinel, p + "sentinel", {},
                       "Redis sentinel hostname and port (e.g. vuvedu-redis-ha-announce-0:6379). ");
  flags.StringVar(&values->sentinelmaster, p + "sentinelmaster", "master",
                  "Redis sentinel master group name.");
  // The flag takes the prefix but this variable does not, so prefixed and plain registrations
  // share one default.
  flags.DurationVar(
      &values->default_cache_expiration, p + "default-cache-expiration",
      env::ParseDurationFromEnv("VUVEDU_DEFAULT_CACHE_EXPIRATION", std::chrono::hours(24),
                                Duration::zero(), Duration::max()),
      "Cache expiration default");
  flags.BoolVar(&values->use_tls, p + "redis-use-tls", false, "Use TLS when connecting to Redis. ");
  flags.StringVar(&values->client_certificate, p + "redis-client-certificate", "",
                  "Path to Redis client certificate (e.g. /etc/certs/redis/client.crt).");
  flags.StringVar(&values->client_key, p + "redis-client-key", "",
                  "Path to Redis client key (e.g. /etc/certs/redis/client.crt).");
  flags.BoolVar(&values->insecure_skip_verify, p + "redis-insecure-skip-tls-verify", false,
                "Skip Redis server certificate validation.");
  flags.StringVar(&values->ca_certificate, p + "redis-ca-certificate", "",
                  "Path to Redis server CA certificate (e.g. /etc/certs/redis/ca.crt). If not "
                  "specified, system trusted CAs will be used for server certificate validation.");
  flags.StringVar(&values->compress, p + "redis-compress",
                  env::StringFromEnv(GetEnvPrefix(options) + "REDIS_COMPRESSION", "gzip"),
                  "Enable compression for data sent to Redis with the required compression "
                  "algorithm. (possible values: gzip, none)");
  // The factory keeps a pointer to the command, so the command must outlive it.
  Command* command = &cmd;
  // Flags, files and credentials are read when the factory is called, so it has to run after the
  // command line is parsed. Each successful call builds its own client and cache.
  return [command, options]() -> errors::Result<std::shared_ptr<Cache>> {
    auto settings = ReadRedisSettings(*command, options);
    if (!settings) return std::unexpected(settings.error());
    auto client = BuildRedisClient(*settings);
    if (options.on_client_created) options.on_client_created(client);
    return NewCache(NewRedisCache(client, settings->expiration, settings->compression));
  };
}

}  // namespace vuvedu::cache
