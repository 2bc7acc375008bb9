// Client creation against real peers: the gRPC harness, the gRPC-web test endpoint and the fake
// OIDC provider, with local configuration files written to a temporary directory.
#include "pkg/apiclient/apiclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/grpcproxy.h"
#include "pkg/apiclient/settings/settings.h"
#include "pkg/apiclient/version/version.h"
#include "test/env/ports.h"
#include "test/env/scoped_env.h"
#include "test/fakeoidc/provider.h"
#include "test/grpcharness/harness.h"
#include "test/grpcweb/endpoint.h"
#include "util/localconfig/localconfig.h"
#include "util/log/log.h"

namespace vuvedu::apiclient {
namespace {

namespace webpeer = ::vuvedu::grpcweb;

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using ::testing::HasSubstr;

// Gives each test its own temporary directory with a configuration path inside it, and keeps out
// the two environment variables a client would otherwise pick up. No configuration file exists
// until a test calls Write, so tests that skip it run on options alone.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string, and dir_
    // is taken from it only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "apiclient-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    config_path_ = dir_ + "/config";
    // Clients in these tests are created with deps_, so this one value applies to all of them,
    // including those aimed at a port that refuses connections.
    deps_.ready_timeout = std::chrono::milliseconds(1500);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A configuration with one context "work" on `server`, whose user is "alice".
  localconfig::LocalConfig OneContext(localconfig::Server server, localconfig::User user = {}) {
    localconfig::LocalConfig cfg;
    cfg.current_context = "work";
    // The name is forced here so that callers can fill in the token fields alone and still match
    // the context's user reference.
    user.name = "alice";
    // A context refers to its server by address and to its user by name. The address must be read
    // before the next line moves `server` away.
    cfg.contexts.push_back({"work", server.server, "alice"});
    cfg.servers.push_back(std::move(server));
    cfg.users.push_back(std::move(user));
    return cfg;
  }
  // A failed write is recorded as a fatal failure, but ASSERT_TRUE returns from this helper alone;
  // the calling test goes on.
  void Write(const localconfig::LocalConfig& cfg) {
    ASSERT_TRUE(localconfig::WriteLocalConfig(cfg, config_path_));
  }

  std::string dir_;
  std::string config_path_;
  // Held for the whole life of the fixture, so a variable set in the developer's shell can't
  // override what a test configures. Tests that need a value put their own ScopedEnv on top.
  testenv::ScopedEnv no_server_{"VUVEDU_SERVER", nullptr};
  testenv::ScopedEnv no_token_{"VUVEDU_AUTH_TOKEN", nullptr};
  // Tests may change it before creating a client, as the address test does with port_forward.
  ClientDeps deps_;
};

// Goes through the address sources from weakest to strongest. Each case adds one source to the
// last, so the expected value also shows that the weaker ones lost.
TEST_F(ClientTest, ServerAddressPrecedence) {
  struct Case {
    const char* name;
    const char* env;
    bool port_forward;
    std::string flag;
    std::string want;
    // Follows port forwarding, not the winning address: the last case still expects true although
    // the flag supplies the address.
    bool insecure;
  } cases[] = {
      {"context", nullptr, false, "", "ctx.example:1", false},
      {"environment over context", "env.example:2", false, "", "env.example:2", false},
      {"port forward over environment", "env.example:2", true, "", "127.0.0.1:4242", true},
      {"flag over port forward", "env.example:2", true, "flag.example:3", "flag.example:3", true},
  };
  Write(OneContext({.server = "ctx.example:1", .grpc_web = true}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::ScopedEnv env("VUVEDU_SERVER", c.env);
    std::vector<std::string> forwarded;
    // The closure holds a reference to this iteration's `forwarded`, so it is assigned anew in
    // each pass, before NewClient can call it.
    deps_.port_forward = [&](int port, const std::string& ns, const kube::ConfigOverrides&,
                             const std::vector<std::string>& selectors) -> errors::Result<int> {
      forwarded.push_back(fmt::format("{} {} {}", port, ns, fmt::join(selectors, ",")));
      return 4242;
    };
    ClientOptions opts{.server_addr = c.flag, .config_path = config_path_,
                       .port_forward = c.port_forward, .server_name = "vorn-server"};
    auto client = NewClient(opts, deps_);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((*client)->server_addr(), c.want);
    EXPECT_EQ((*client)->ClientOptions().insecure, c.insecure);
    if (c.port_forward) {
      // The two spaces surround an empty namespace: port 8080, "", then the selector built from
      // server_name. One entry means one forward, which is expected even where the flag wins.
      EXPECT_EQ(forwarded, std::vector<std::string>{"8080  app.kubernetes.io/name=vorn-server"});
    }
  }
}

// No configuration file is written, as the options name the server. A bare host gets port 443 for
// gRPC, an explicit port is kept, and a gRPC-web address stays as given.
TEST_F(ClientTest, PortIsAddedOnlyForGRPCWithoutOne) {
  testenv::RefusedPort refused;
  struct Case {
    std::string server;
    bool grpc_web;
    // Empty means the address must come back unchanged, which spares the second case from
    // repeating a port known only at run time.
    std::string want;
  } cases[] = {
      {"127.0.0.1", false, "127.0.0.1:443"},
      {"127.0.0.1:" + std::to_string(refused.port()), false, ""},
      {"127.0.0.1", true, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    ClientOptions opts{.server_addr = c.server, .plain_text = true,
                       .config_path = config_path_, .grpc_web = c.grpc_web};
    auto client = NewClient(opts, deps_);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((*client)->server_addr(), c.want.empty() ? c.server : c.want);
  }
}

// Context, environment and option are tried in rising order of strength. The option is also
// trimmed: "  flag-token\n" has to come out as "flag-token".
TEST_F(ClientTest, TokenPrecedence) {
  struct Case {
    const char* name;
    const char* env;
    std::string flag;
    std::string want;
  } cases[] = {
      {"context user", nullptr, "", "ctx-token"},
      {"environment over context", "env-token", "", "env-token"},
      {"flag over environment, trimmed", "env-token", "  flag-token\n", "flag-token"},
  };
  // This user has no refresh token, so "ctx-token" can be used as it stands although it is not a
  // JWT.
  Write(OneContext({.server = "cd.example", .grpc_web = true}, {.auth_token = "ctx-token"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::ScopedEnv env("VUVEDU_AUTH_TOKEN", c.env);
    auto client = NewClient({.auth_token = c.flag, .config_path = config_path_}, deps_);
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((*client)->auth_token(), c.want);
  }
}

TEST_F(ClientTest, OptionsSwitchContextSettingsOnButNeverOff) {
  Write(OneContext({.server = "cd.example", .insecure = true, .grpc_web = true, .plain_text = true}));
  // The options leave the three switches unset, and the context's true values must survive that.
  auto client = NewClient({.config_path = config_path_}, deps_);
  ASSERT_TRUE(client) << client.error().message();
  auto got = (*client)->ClientOptions();
  EXPECT_TRUE(got.plain_text);
  EXPECT_TRUE(got.insecure);
  EXPECT_TRUE((*client)->grpc_web());
}

TEST_F(ClientTest, CreationErrors) {
  localconfig::LocalConfig no_current = OneContext({.server = "cd.example"});
  no_current.current_context.clear();
  // Only the certificate half is set; the key data stays empty.
  localconfig::LocalConfig half_cert =
      OneContext({.server = "cd.example", .client_certificate_data = "Zm9v"});
  struct Case {
    const char* name;
    // nullopt means that the case runs with no configuration file at all.
    std::optional<localconfig::LocalConfig> config;
    ClientOptions opts;
    std::string want;
  } cases[] = {
      {"nothing names a server", std::nullopt, {}, "Vorn CD server address unspecified"},
      {"no current context, even with a server flag", no_current,
       {.server_addr = "cd.example:443"}, "local config: current-context unset"},
      {"half a client certificate in the context", half_cert, {},
       "ClientCertificateData and ClientCertificateKeyData must always be specified together"},
      {"client certificate without key", std::nullopt,
       {.server_addr = "cd.example", .client_cert_file = "/nonexistent.crt", .grpc_web = true},
       "--client-crt and --client-crt-key must always be specified together"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, which a nullopt case would otherwise read. Removing a file
    // that isn't there just returns false, which covers the first pass.
    std::filesystem::remove(config_path_);
    if (c.config) Write(*c.config);
    // The table leaves the path out and it is filled in here, which is why the loop variable is
    // not const.
    c.opts.config_path = config_path_;
    auto client = NewClient(c.opts, deps_);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.want);
  }
}

// The options don't ask for gRPC-web, so the client has to find out during creation that the
// endpoint speaks nothing else, and switch by itself.
TEST_F(ClientTest, ServerSpeakingOnlyGRPCWebIsUsedOverTheForwarderAfterOneWarning) {
  grpc::Registry registry;
  registry.Unary(version::kVersion, [](grpc::ServerCall&, const grpc::Empty&)
                                        -> errors::Result<version::VersionMessage> {
    return version::VersionMessage{.version = "v9.9.9"};
  });
  // `registry` is declared first and so outlives the endpoint built from it.
  webpeer::Endpoint endpoint(registry);
  ASSERT_TRUE(endpoint.Start());
  std::ostringstream log_out;
  // Captures what NewClient logs. Output goes back to stderr before the next assertion, so an
  // early return can't leave the logger pointing at a destroyed stream.
  log::SetOutput(&log_out);
  auto client = NewClient({.server_addr = endpoint.address(), .plain_text = true,
                           .auth_token = "tok", .config_path = config_path_},
                          deps_);
  log::SetOutput(&std::cerr);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*client)->grpc_web());
  std::string logged = log_out.str();
  EXPECT_THAT(logged, HasSubstr(std::string(kGRPCWebWarning).substr(0, 40)));
  // The first and last positions agree when the text occurs no more than once, so a second warning
  // would fail here.
  EXPECT_EQ(logged.find("Failed to invoke"), logged.rfind("Failed to invoke"));

  auto conn = (*client)->NewVersionClient();
  ASSERT_TRUE(conn) << conn.error().message();
  auto reply = conn->Call(context::Background(), version::kVersion, grpc::Empty{});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->version, "v9.9.9");
  auto seen = endpoint.requests();
  ASSERT_FALSE(seen.empty());
  // The last request is the one checked, since creation may have sent requests of its own before
  // it.
  EXPECT_EQ(seen.back().target, "/version.VersionService/Version");
  EXPECT_EQ(seen.back().headers["token"], "tok");
  // The count follows open connections: one after NewVersionClient, none once Close has run.
  EXPECT_EQ((*client)->proxy()->users(), 1);
  conn->Close();
  EXPECT_EQ((*client)->proxy()->users(), 0);
}

TEST_F(ClientTest, ServerAnsweringNeitherProtocolFailsAtTheFirstConnection) {
  testenv::RefusedPort refused;
  std::string address = "127.0.0.1:" + std::to_string(refused.port());
  auto client = NewClient({.server_addr = address, .plain_text = true,
                           .config_path = config_path_},
                          deps_);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_FALSE((*client)->grpc_web());
  // EXPECT_EXIT runs the statement in a child process, so its exit with code 1 doesn't end the
  // test run. The text is a regular expression matched against the child's stderr.
  EXPECT_EXIT((*client)->NewVersionClientOrDie(), ::testing::ExitedWithCode(1),
              "Failed to establish connection to " + address);
}

// Adds a gRPC server and an identity provider to the base fixture. The server's handlers record
// what they receive, and tests compare those records with what the client was told to send.
class HarnessTest : public ClientTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, for the directory and the configuration path. The provider is
    // started before the harness, whose settings reply names its issuer.
    ClientTest::SetUp();
    ASSERT_TRUE(idp_.Start());
    auto& r = harness_.registry();
    // Keeps the metadata of each version call in order of arrival, so a test can tell the creation
    // probe from later calls.
    r.Unary(version::kVersion, [this](grpc::ServerCall& call, const grpc::Empty&)
                                   -> errors::Result<version::VersionMessage> {
      std::lock_guard lock(mu_);
      seen_.push_back(call.metadata());
      return version::VersionMessage{.version = "v1"};
    });
    r.Unary(settings::kGet, [this](grpc::ServerCall&, const settings::SettingsQuery&)
                                -> errors::Result<settings::Settings> {
      settings::Settings s;
      s.url = "https://cd.example";
      // Two different client ids are offered so that a test can see which one a renewal uses;
      // "cli" is the expected one.
      s.oidc_config = settings::OIDCConfig{.issuer = idp_.issuer(), .client_id = "web",
                                           .cli_client_id = "cli"};
      return s;
    });
    // The first watch sends versions 1 and 2 and ends; later ones send 3 and stay open.
    r.ServerStream(application::kWatch,
                   [this](grpc::ServerCall& call, const application::ApplicationQuery& q,
                          grpc::ServerWriter<v1alpha1::ApplicationWatchEvent>& out) -> errors::Status {
                     int attempt;
                     {
                       // The lock covers just the record and the count. Held through the Wait
                       // below, it would block a test that reads watches_ while the stream is
                       // open.
                       std::lock_guard lock(mu_);
                       watches_.push_back(q.app_namespace + "/" + q.name + "@" + q.resource_version);
                       // Counted after the push, so the first watch is attempt 1.
                       attempt = static_cast<int>(watches_.size());
                     }
                     auto send = [&](const std::string& rv) {
                       v1alpha1::ApplicationWatchEvent e;
                       e.type = "MODIFIED";
                       e.application.metadata.resource_version = rv;
                       return out.Send(e);
                     };
                     if (attempt == 1) {
                       if (auto st = send("1"); !st) return st;
                       return send("2");
                     }
                     if (auto st = send("3"); !st) return st;
                     // Keeps the stream open until the call's context ends. Returning here would
                     // end the stream and invite another watch.
                     call.context().Wait();
                     return {};
                   });
    ASSERT_TRUE(harness_.Start());
  }

  fakeoidc::Provider idp_;
  grpcharness::Harness harness_;
  // Guards seen_ and watches_, which handlers append to and tests read.
  std::mutex mu_;
  std::vector<grpc::Metadata> seen_;
  std::vector<std::string> watches_;
};

TEST_F(HarnessTest, CallsCarryTheTokenAndTheExtraHeadersButTheProbeNoHeaders) {
  auto client = NewClient({.server_addr = harness_.address(), .plain_text = true,
                           .auth_token = "tok", .config_path = config_path_,
                           .headers = {"X-Team:a"}},
                          deps_);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_FALSE((*client)->grpc_web());
  auto conn = (*client)->NewVersionClient();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->Call(context::Background(), version::kVersion, grpc::Empty{}));
  {
    // The lock must be released before the second NewClient below, whose probe reaches the version
    // handler and takes the same mutex.
    std::lock_guard lock(mu_);
    // One entry is the probe made by NewClient, the other the explicit call.
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[0].count("x-team"), 0u);
    EXPECT_EQ(seen_[0].find("token")->second, "tok");
    // Metadata keys are lower case, so the option "X-Team:a" is looked up as "x-team".
    EXPECT_EQ(seen_[1].find("x-team")->second, "a");
    EXPECT_EQ(seen_[1].find("token")->second, "tok");
    EXPECT_THAT(seen_[1].find("user-agent")->second, HasSubstr("vuvedu-client/"));
  }

  auto bad = NewClient({.server_addr = harness_.address(), .plain_text = true,
                        .config_path = config_path_, .headers = {":nope"}},
                       deps_);
  // Creation succeeds despite the malformed header, as the probe carries none of the extra
  // headers; the error comes with the first connection.
  ASSERT_TRUE(bad);
  auto failed = (*bad)->NewVersionClient();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "additional headers must be colon(:)-separated: :nope");
}

TEST_F(HarnessTest, WatchResumesFromTheLastVersionAfterTheStreamEnds) {
  auto client = NewClient({.server_addr = harness_.address(), .plain_text = true,
                           .config_path = config_path_},
                          deps_);
  ASSERT_TRUE(client) << client.error().message();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto events = (*client)->WatchApplicationWithRetry(ctx, "team/guestbook", "0");
  std::vector<std::string> got;
  // Separate from the watch's own context: 20 seconds for all receives together, so a stalled
  // stream fails the test instead of hanging it.
  auto [rctx, rcancel] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  // Versions 1 and 2 come from the first stream and 3 from the second, so the third event proves a
  // reconnection.
  for (int i = 0; i < 3; ++i) {
    auto e = events->Recv(rctx);
    ASSERT_TRUE(e);
    got.push_back(e->application.metadata.resource_version);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
  {
    std::lock_guard lock(mu_);
    // The second watch has to ask from 2, the last version delivered, and not from the initial 0.
    EXPECT_EQ(watches_, (std::vector<std::string>{"team/guestbook@0", "team/guestbook@2"}));
  }
  cancel();
  EXPECT_FALSE(events->Recv(rctx));
  // Recv also gives up when rctx expires, so this check tells a closed channel from a timeout.
  EXPECT_FALSE(rctx.Done()) << "the channel was not closed after cancellation";
}

TEST_F(HarnessTest, ExpiredTokenIsRenewedAndWrittenToTheContextsUser) {
  std::string old_refresh = idp_.AddRefreshToken("alice");
  // The negative lifetime issues a token that ran out an hour ago, next to a refresh token the
  // provider knows.
  Write(OneContext({.server = harness_.address(), .plain_text = true},
                   {.auth_token = idp_.IssueIDToken("alice", -std::chrono::hours(1)),
                    .refresh_token = old_refresh}));
  // A token is passed in the options as well, yet the renewed one is expected to win.
  auto client = NewClient({.auth_token = "flag-token", .config_path = config_path_}, deps_);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(idp_.refreshes(), 1);
  EXPECT_EQ(idp_.client_ids(), std::vector<std::string>{"cli"});
  EXPECT_EQ((*client)->auth_token(), idp_.last_id_token());
  // The provider hands out a new refresh token on renewal, so the old one must not be kept.
  EXPECT_NE((*client)->refresh_token(), old_refresh);

  auto stored = localconfig::ReadLocalConfig(config_path_);
  // Two layers are checked: the read succeeded, and it found a configuration.
  ASSERT_TRUE(stored && *stored);
  auto user = (*stored)->GetUser("alice");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->auth_token, idp_.last_id_token());
  EXPECT_EQ(user->refresh_token, (*client)->refresh_token());
  EXPECT_FALSE((*stored)->GetUser("work")) << "tokens went to an entry nobody reads";

  // The renewed token is valid: the next creation leaves it alone.
  auto again = NewClient({.config_path = config_path_}, deps_);
  ASSERT_TRUE(again);
  EXPECT_EQ(idp_.refreshes(), 1);
}

TEST_F(HarnessTest, StoredTokenThatIsNotAJWT) {
  struct Case {
    const char* name;
    std::string refresh;
    bool ok;
  } cases[] = {{"with a refresh token: the parser's error", "rt", false},
               {"without: used as it is", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(OneContext({.server = harness_.address(), .plain_text = true},
                     {.auth_token = "not-a-jwt", .refresh_token = c.refresh}));
    auto client = NewClient({.config_path = config_path_}, deps_);
    // A refresh token makes the client parse the stored token, and the parse error then fails
    // creation. Without one, the text is passed through unchanged.
    EXPECT_EQ(client.has_value(), c.ok);
    if (client) {
      EXPECT_EQ((*client)->auth_token(), "not-a-jwt");
    }
  }
  // Neither case may reach the provider: the parse error comes before any renewal.
  EXPECT_EQ(idp_.refreshes(), 0);
}

}  // namespace
}  // namespace vuvedu::apiclient
