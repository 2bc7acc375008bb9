/*
 * Checks the path from command-line arguments and environment variables to Redis settings, and
 * from settings to caches that store values. Cases about settings alone call ReadRedisSettings and
 * look at the struct it returns, so they need no server; the TLS, sentinel and hook cases start
 * real servers and inspect the stored keys through the server's own Cli. Each test that reads
 * flags or credentials creates a CleanEnv first, and the ScopedEnv objects declared after it then
 * set single variables for their scope.
 */
#include "util/cache/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test/env/scoped_env.h"
#include "test/redisserver/server.h"
#include "util/cache/redis_hook.h"

namespace vuvedu::cache {
namespace {

using namespace std::chrono_literals;
using testenv::ScopedEnv;

// A command with the cache flags, parsed from `args`.
struct Cmd {
  // Held by pointer so that the command keeps its address: the factory reads the flags from it
  // when called, and may be called only while it lives.
  std::unique_ptr<platform::cli::Command> cmd = std::make_unique<platform::cli::Command>();
  CacheFactory factory;
  explicit Cmd(const std::vector<std::string>& args, std::vector<Options> options = {}) {
    cmd->use = "report";
    factory = AddCacheFlagsToCmd(*cmd, options);
    auto rest = cmd->Flags().Parse(args);
    // ASSERT_TRUE cannot be used in a constructor, because it returns from the function, so a
    // parse failure is recorded here and the test goes on.
    EXPECT_TRUE(rest) << rest.error().message();
  }
};

// The variables these tests read, unset for the duration of a test.
struct CleanEnv {
  // A null value stands for an unset variable. Declared first in a test, this is destroyed last,
  // after the ScopedEnv objects that set the same variables again.
  ScopedEnv vars[11] = {{"REDIS_SERVER", nullptr},
                        {"REDISDB", nullptr},
                        {"REDIS_COMPRESSION", nullptr},
                        {"REDIS_CREDS_DIR_PATH", nullptr},
                        {"REDIS_USERNAME", nullptr},
                        {"REDIS_PASSWORD", nullptr},
                        {"REDIS_SENTINEL_USERNAME", nullptr},
                        {"REDIS_SENTINEL_PASSWORD", nullptr},
                        {"REDIS_RETRY_COUNT", nullptr},
                        {"VUVEDU_DEFAULT_CACHE_EXPIRATION", nullptr},
                        {"CACHE_REDIS_SERVER", nullptr}};
};

TEST(CacheConfigTest, DefaultsAndEnvironment) {
  CleanEnv clean;
  {
    Cmd c({});
    // Neither a flag nor a variable is given, so the values below are the built-in defaults.
    auto s = ReadRedisSettings(*c.cmd, {});
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->single);
    EXPECT_EQ(s->single->addr, "vuvedu-redis:6379");
    EXPECT_EQ(s->single->db, 0);
    EXPECT_FALSE(s->single->tls);
    EXPECT_EQ(s->single->password, "");
    EXPECT_EQ(s->single->max_retries, 3);
    EXPECT_EQ(s->compression, RedisCompressionType::kGZip);
    EXPECT_EQ(s->expiration, 24h);
  }
  struct Case {
    const char* db;
    int want;
  };
  // "7" is in range. "seven" is not a number and 2147483648 is one above the largest index
  // accepted, 2147483647; both fall back to 0 without an error.
  for (const auto& c : {Case{"7", 7}, Case{"seven", 0}, Case{"2147483648", 0}}) {
    // The variables are set before the command is built, so the case holds whether a value is
    // picked up when the flags are registered or when they are read.
    ScopedEnv db("REDISDB", c.db);
    ScopedEnv retries("REDIS_RETRY_COUNT", "5");
    ScopedEnv server("REDIS_SERVER", "cache:6380");
    // "2d" means two days of 24 hours, hence the 48h expected below.
    ScopedEnv exp("VUVEDU_DEFAULT_CACHE_EXPIRATION", "2d");
    ScopedEnv user("REDIS_USERNAME", "u");
    ScopedEnv pass("REDIS_PASSWORD", "p");
    Cmd cmd({});
    auto s = ReadRedisSettings(*cmd.cmd, {});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->single->db, c.want) << c.db;
    EXPECT_EQ(s->single->addr, "cache:6380");
    EXPECT_EQ(s->single->max_retries, 5);
    EXPECT_EQ(s->single->username, "u");
    EXPECT_EQ(s->single->password, "p");
    EXPECT_EQ(s->expiration, 48h);
  }

  // One sentinel is enough; --redis is then not used.
  Cmd sentinel({"--sentinel", "s1:26379", "--sentinel", "s2:26379,x", "--redis", "r:1",
                "--sentinelmaster", "main", "--redisdb", "2"});
  auto s = ReadRedisSettings(*sentinel.cmd, {});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->failover);
  EXPECT_FALSE(s->single);
  // Each use of --sentinel adds exactly one address, in the order given. The comma in "s2:26379,x"
  // does not split it, so two uses give two entries.
  EXPECT_EQ(s->failover->sentinel_addrs, (std::vector<std::string>{"s1:26379", "s2:26379,x"}));
  EXPECT_EQ(s->failover->master_name, "main");
  EXPECT_EQ(s->failover->db, 2);

  Cmd bad({"--redis-compress", "lz4"});
  // Goes through the factory rather than ReadRedisSettings, which shows that an error in the
  // settings comes out of the factory unchanged. No server is needed.
  auto err = bad.factory();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "unknown compression type: lz4");
}

TEST(CacheConfigTest, PrefixedFlagsAndVariables) {
  CleanEnv clean;
  ScopedEnv prefixed("CACHE_REDIS_SERVER", "prefixed:1");
  EXPECT_EQ(GetEnvPrefix({.flag_prefix = "cache-"}), "CACHE_");
  Options a{.flag_prefix = "x-"};
  Options b{.flag_prefix = "cache-"};
  Options c{.on_client_created = [](auto&) {}};
  // The prefix comes from b, as the two later options have an empty one and b follows a. The
  // callback comes from c, as the last option has none to replace it.
  Options merged = MergeOptions({a, b, c, Options{}});
  EXPECT_EQ(merged.flag_prefix, "cache-");
  EXPECT_TRUE(merged.on_client_created);

  auto cmd = std::make_unique<platform::cli::Command>();
  AddCacheFlagsToCmd(*cmd);
  // Both sets of flags can live on one command because their names differ by the prefix. The
  // settings are then read with b, which looks at the prefixed flags and can fall back to the
  // plain ones.
  AddCacheFlagsToCmd(*cmd, {b});
  ASSERT_TRUE(cmd->Flags().Parse({"--redis", "plain:1", "--cache-redisdb", "4", "--redisdb", "1"}));
  auto s = ReadRedisSettings(*cmd, b);
  ASSERT_TRUE(s) << s.error().message();
  // CACHE_REDIS_SERVER is set to "prefixed:1" and still loses: a plain flag given on the command
  // line outranks the prefixed variable.
  EXPECT_EQ(s->single->addr, "plain:1") << "an unset prefixed flag yields to the plain one";
  EXPECT_EQ(s->single->db, 4) << "a prefixed flag given wins";
}

TEST(CacheConfigTest, CredentialsDirectory) {
  CleanEnv clean;
  // The process id and the test name keep runs that share the temporary directory apart.
  auto dir = std::filesystem::temp_directory_path() /
             ("vuvedu-creds-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  // Only the password file exists. Its blanks and newline must be trimmed off, and the other three
  // files must count as empty values rather than as errors.
  std::ofstream(dir / "auth") << "  s3cret\n";
  // A competing value, which shows that the directory wins over the environment when both offer a
  // password.
  ScopedEnv env_pass("REDIS_PASSWORD", "from-env");
  auto creds = LoadRedisCreds(dir.string(), {});
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->password, "s3cret");
  EXPECT_EQ(creds->username, "");
  EXPECT_EQ(creds->sentinel_password, "");

  auto missing = LoadRedisCreds((dir / "absent").string(), {});
  ASSERT_FALSE(missing);
  // Only the start is compared, since the message ends with the wrapped system error.
  EXPECT_TRUE(missing.error().message().starts_with(
      "failed to access Redis credentials: mount path \"" + (dir / "absent").string() +
      "\" does not exist or is inaccessible: "))
      << missing.error().message();

  {
    ScopedEnv empty("REDIS_CREDS_DIR_PATH", "");
    Cmd cmd({});
    auto s = ReadRedisSettings(*cmd.cmd, {});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->single->password, "from-env")
        << "an empty directory variable means the environment";
  }
  {
    ScopedEnv set("REDIS_CREDS_DIR_PATH", dir.string());
    Cmd cmd({});
    auto s = ReadRedisSettings(*cmd.cmd, {});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->single->password, "s3cret");
  }
  std::filesystem::remove_all(dir);
}

TEST(CacheConfigTest, TLSFromFlagsAgainstARealServer) {
  CleanEnv clean;
  auto server = testredis::Server::Start({.tls = true, .password = "pw"});
  ASSERT_TRUE(server) << server.error().message();
  const auto& srv = **server;
  ScopedEnv pass("REDIS_PASSWORD", "pw");

  Cmd cmd({"--redis", "localhost:" + std::to_string(srv.port()), "--redis-use-tls",
           "--redis-ca-certificate", srv.ca_cert(), "--redis-client-certificate", srv.client_cert(),
           "--redis-client-key", srv.client_key(), "--redis-compress", "none"});
  std::shared_ptr<platform::redis::Client> created;
  auto cache = cmd.factory();
  ASSERT_TRUE(cache) << cache.error().message();
  // Building the cache sends nothing, so this write is the first proof that the certificates and
  // the password are accepted.
  ASSERT_TRUE((*cache)->SetItem("over-tls", std::string("yes"), nullptr));
  // Without compression the key has no ".gz" ending. The stored value is the JSON text and one
  // newline, and the command line tool prints another newline after it, hence two.
  EXPECT_EQ(srv.Cli({"GET", "over-tls|1.8.3"}), "\"yes\"\n\n");

  // With the skip flag a CA path is not even read.
  Cmd skip({"--redis", srv.addr(), "--redis-use-tls", "--redis-insecure-skip-tls-verify",
            "--redis-ca-certificate", "/nonexistent/ca.crt", "--redis-client-certificate",
            srv.client_cert(), "--redis-client-key", srv.client_key()});
  auto skipped = skip.factory();
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_TRUE((*skipped)->SetItem("skipped", std::string("yes"), nullptr));

  Cmd no_ca({"--redis-use-tls", "--redis-ca-certificate", "/nonexistent/ca.crt"});
  // The CA file is read while the settings are made, so the factory itself fails and no server has
  // to listen at the default address.
  auto failed = no_ca.factory();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open /nonexistent/ca.crt: no such file or directory");

  // The CA certificate stands in the place of the key: the path can be read, so the failure comes
  // from the content not matching.
  Cmd no_key({"--redis-use-tls", "--redis-client-certificate", srv.client_cert(),
              "--redis-client-key", srv.ca_cert()});
  EXPECT_FALSE(no_key.factory()) << "a certificate without its key";
}

TEST(CacheConfigTest, SentinelFromFlags) {
  CleanEnv clean;
  auto master = testredis::Server::Start({});
  ASSERT_TRUE(master) << master.error().message();
  // The name must equal the default of --sentinelmaster, as the command below does not set that
  // flag.
  auto sentinel = testredis::Sentinel::Start(**master, "master");
  ASSERT_TRUE(sentinel) << sentinel.error().message();
  std::shared_ptr<platform::redis::Client> created;
  Cmd cmd({"--sentinel", (*sentinel)->addr()},
          {Options{.on_client_created = [&](const auto& c) { created = c; }}});
  auto cache = cmd.factory();
  ASSERT_TRUE(cache);
  EXPECT_TRUE(created);
  ASSERT_TRUE((*cache)->SetItem("ha", std::string("v"), nullptr));
  // The key is looked up on the master directly, which shows that the sentinel led the client
  // there. It ends in ".gz" because gzip is the default.
  EXPECT_EQ((*master)->Cli({"EXISTS", "ha|1.8.3.gz"}), "1\n");
}

// Plain integers are enough here, as the test sends its commands one after another.
class CountingRegistry : public MetricsRegistry {
 public:
  void IncRedisRequest(bool failed) override { (failed ? failed_ : ok_)++; }
  void ObserveRedisRequestDuration(Duration) override { ++observed_; }
  int ok_ = 0, failed_ = 0, observed_ = 0;
};

TEST(RedisHookTest, MetricsAndReconnectAfterALookupFailure) {
  auto server = testredis::Server::Start({});
  ASSERT_TRUE(server) << server.error().message();
  auto ctx = context::Background();

  // The first dial fails to resolve; every later one reaches the server.
  auto dials = std::make_shared<std::atomic<int>>(0);
  RedisSettings settings;
  settings.single = platform::redis::Options{};
  settings.single->addr = (*server)->addr();
  // With a retry the first PING would dial again, reach the server and hide the lookup error this
  // test is about.
  settings.single->max_retries = 0;
  // The count sits behind a shared pointer because the reconnect builds a client from the same
  // settings, with a copy of this dialer. With a count of its own, that copy would fail its first
  // dial too.
  settings.single->dialer = [dials](const context::Context& c, const std::string& addr)
      -> errors::Result<std::unique_ptr<platform::redis::Transport>> {
    if ((*dials)++ == 0) {
      // The kind is what the reconnect hook tests with errors::Is; the message text alone would
      // not trigger it.
      return std::unexpected(errors::Error("dial tcp: lookup redis: no such host")
                                 .AsKind(platform::redis::ErrLookup()));
    }
    auto hp = platform::redis::SplitHostPort(addr);
    return platform::redis::Transport::Dial(c, {.host = hp->first, .port = hp->second});
  };
  auto client = BuildRedisClient(settings);
  auto registry = std::make_shared<CountingRegistry>();
  std::shared_mutex lock;
  CollectMetrics(*client, registry, &lock);

  auto first = client->Do(ctx, {"PING"});
  ASSERT_FALSE(first) << "the failed command is not repeated";
  EXPECT_TRUE(errors::Is(first.error(), platform::redis::ErrLookup()));
  EXPECT_EQ(registry->failed_, 1);

  // The hook reconnected while the PING was failing, so this command runs on the new state. Its
  // dial finds the count above 0 and reaches the server.
  ASSERT_TRUE(client->Do(ctx, {"SET", "after", "reconnect"}));
  EXPECT_EQ((*server)->Cli({"GET", "after"}), "reconnect\n");
  EXPECT_EQ(registry->ok_ + registry->failed_, 1) << "the metrics hook stays with the old state";

  // On a client that keeps its hooks: nil is a success, hello and client are not counted.
  auto plain = std::make_shared<platform::redis::Client>(
      platform::redis::Options{.addr = (*server)->addr()});
  auto counts = std::make_shared<CountingRegistry>();
  CollectMetrics(*plain, counts);
  // Of the four commands below, the GET of an absent key counts as a success although Do returns
  // an error, CLIENT and HELLO are left out, and the unknown command counts as failed. That makes
  // one success, one failure and two durations.
  EXPECT_FALSE(plain->Do(ctx, {"GET", "nothing"}));
  EXPECT_TRUE(plain->Do(ctx, {"CLIENT", "SETNAME", "x"}));
  EXPECT_FALSE(plain->Do(ctx, {"HELLO", "9"}));
  EXPECT_FALSE(plain->Do(ctx, {"NOSUCHCOMMAND"}));
  EXPECT_EQ(counts->ok_, 1);
  EXPECT_EQ(counts->failed_, 1);
  EXPECT_EQ(counts->observed_, 2);
  EXPECT_TRUE(ShouldIgnoreRedisCmd(" Hello\t"));
  EXPECT_FALSE(ShouldIgnoreRedisCmd("get"));
}

}  // namespace
}  // namespace vuvedu::cache
