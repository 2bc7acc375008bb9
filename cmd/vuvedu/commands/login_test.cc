// The session commands run as a child process: what `login`, `relogin`, `logout`, `context`
// and `configure` write to the local configuration file, the TLS questions, and the logout
// request as a loopback HTTPS server receives it.
#include "cmd/vuvedu/commands/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/vuvedu/commands/testdata/testdata.h"
#include "pkg/apiclient/session/session.h"
#include "pkg/apiclient/settings/settings.h"
#include "test/e2e/program.h"
#include "test/fakeoidc/provider.h"
#include "test/grpcharness/harness.h"
#include "test/loopback/server.h"
#include "util/base64/base64.h"
#include "util/localconfig/localconfig.h"
#include "util/tls/tls.h"

namespace vuvedu::commands {
namespace {

namespace sessionsvc = ::vuvedu::apiclient::session;
namespace settingssvc = ::vuvedu::apiclient::settings;
using ::testing::HasSubstr;
using ::testing::Not;

// A token with these claims (the signature is not checked by the client).
std::string SessionToken(const nlohmann::json& claims) {
  // The first two parts are unpadded base64url, the form a JWT uses; the third is a fixed text.
  // Equal claims therefore give equal tokens, which lets a test compare the stored token with the
  // served one.
  return base64::EncodeRawURL(R"({"alg":"HS256","typ":"JWT"})") + "." +
         base64::EncodeRawURL(claims.dump()) + ".c2ln";
}

// Gives each test a child program with its own configuration path and two servers, one plain and
// one with TLS, that answer from the same fields. A test sets those fields, runs a command to its
// end, then reads the configuration file and the recorded logins.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
    program_ = std::make_unique<e2e::Program>();
    config_path_ = program_->home() + "/.config/vuvedu/config";
    // Both servers get the same handlers, and get them before Start. A login through either one
    // ends up in the same logins_ list.
    for (auto* h : {&plain_, &tls_}) Register(h->registry());
    ASSERT_TRUE(plain_.Start());
    ASSERT_TRUE(tls_.Start());
  }

  // The handlers run while the test body is free to touch the same members, so each one takes mu_
  // before it reads or writes them.
  void Register(grpc::Registry& r) {
    r.Unary(sessionsvc::kCreate,
            [this](grpc::ServerCall&, const sessionsvc::SessionCreateRequest& q)
                -> errors::Result<sessionsvc::SessionResponse> {
              std::lock_guard lock(mu_);
              // Recorded as one text, "admin/pw" for user admin with password pw, so that a test
              // can compare order and content in one matcher.
              logins_.push_back(q.username + "/" + q.password);
              return sessionsvc::SessionResponse{.token = served_token_};
            });
    r.Unary(settingssvc::kGet,
            [this](grpc::ServerCall&,
                   const settingssvc::SettingsQuery&) -> errors::Result<settingssvc::Settings> {
              std::lock_guard lock(mu_);
              return settings_;
            });
    ServeVersion(r, "v9.9.9");
  }

  // The input comes before the environment here, while Program::Run takes them the other way
  // round. Most tests give only arguments, some add an answer for stdin.
  e2e::Result Run(std::vector<std::string> args, const std::string& input = "",
                  std::map<std::string, std::string> env = {}) {
    return program_->Run(args, env, input);
  }

  // The read has two layers: an error if the file cannot be read, and an empty optional if there
  // is no configuration. Either one marks the test as failed and yields an empty configuration,
  // since a function that returns a value cannot use ASSERT.
  localconfig::LocalConfig Config() {
    auto read = localconfig::ReadLocalConfig(config_path_);
    EXPECT_TRUE(read.has_value() && read->has_value()) << "no readable config";
    return read.has_value() ? read->value_or(localconfig::LocalConfig{})
                            : localconfig::LocalConfig{};
  }

  // A failed ASSERT leaves only this helper; the test that called it runs on, already marked as
  // failed.
  void WriteConfig(const localconfig::LocalConfig& config) {
    ASSERT_TRUE(localconfig::WriteLocalConfig(config, config_path_));
  }

  // A configuration with one context, "first".
  static localconfig::LocalConfig Sample() {
    localconfig::LocalConfig config;
    config.UpsertServer({.server = "first.example"});
    config.UpsertUser({.name = "first"});
    // The context refers to its server by address and to its user by name, so both entries have to
    // carry exactly these texts for the context to resolve.
    config.UpsertContext("first", "first.example", "first");
    config.current_context = "first";
    return config;
  }

  // Hands out a copy made under the lock, so the caller can compare it while a handler may still
  // append.
  std::vector<std::string> Logins() {
    std::lock_guard lock(mu_);
    return logins_;
  }

  std::unique_ptr<e2e::Program> program_;
  std::string config_path_;
  grpcharness::Harness plain_;
  // Its certificate is not one the client accepts by itself: without --insecure, login asks about
  // it, as TLSQuestions shows.
  grpcharness::Harness tls_{{.tls = true}};
  // Guards what the server handlers share with the test body: logins_, settings_, served_token_
  // and, in LogoutTest, received_.
  std::mutex mu_;
  std::vector<std::string> logins_;
  settingssvc::Settings settings_;
  // Has to stay above served_token_, which is initialised from it: members are initialised in the
  // order of their declaration.
  const std::string local_token_ = SessionToken({{"iss", "vuvedu"}, {"sub", "admin:login"}});
  std::string served_token_ = local_token_;  // what the session service answers (under mu_)
};

// A core login has no server to ask, so the entry is called "kubernetes" and no token is stored.
// The root path joins the name without its outer slashes: "/x/" gives the context "kubernetes/x",
// while the server entry stays "kubernetes".
TEST_F(SessionTest, CoreLoginRecordsAContextWithoutContactingAnything) {
  auto run = Run({"login", "--core", "--grpc-web-root-path", "/x/"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Context 'kubernetes/x' updated\n");
  auto config = Config();
  EXPECT_EQ(config.current_context, "kubernetes/x");
  ASSERT_EQ(config.servers.size(), 1u);
  EXPECT_EQ(config.servers[0].server, "kubernetes");
  EXPECT_TRUE(config.servers[0].core);
  ASSERT_EQ(config.users.size(), 1u);
  EXPECT_EQ(config.users[0].auth_token, "");
  EXPECT_EQ(config.users[0].refresh_token, "");

  // With neither a server nor --core there is nothing to log in to: the usage goes to stdout and
  // the status is 1.
  auto missing = Run({"login"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("Usage:"));
}

// Writers of the local configuration at the same time each keep what the others wrote.
TEST_F(SessionTest, ParallelLoginsKeepEveryContext) {
  constexpr int kLogins = 20;
  std::vector<std::future<e2e::Result>> runs;
  for (int i = 0; i < kLogins; ++i) {
    // launch::async forces a thread for each login. With the default policy the calls could be
    // deferred to get() and run one after another, and the test would no longer see writers that
    // overlap. The index is captured by value because the loop moves on.
    runs.push_back(std::async(std::launch::async, [this, i] {
      return Run({"login", "--core", "--name", "ctx" + std::to_string(i)});
    }));
  }
  for (auto& run : runs) {
    auto done = run.get();
    EXPECT_EQ(done.status, 0) << done.err;
  }
  auto config = Config();
  // Sets fold duplicates, so a size of 20 means that ctx0 to ctx19 are all there. A login that
  // wrote back an old copy of the file would drop a name that another had just added.
  std::set<std::string> contexts, users;
  for (const auto& c : config.contexts) contexts.insert(c.name);
  for (const auto& u : config.users) users.insert(u.name);
  EXPECT_EQ(contexts.size(), static_cast<size_t>(kLogins));
  EXPECT_EQ(users, contexts);
  // An empty name resolves the current context. Which login finished last is not fixed, so the
  // test only asks that the current one has its server and user.
  EXPECT_TRUE(config.ResolveContext("").has_value());
}

// A configuration path that is a symbolic link: the file it leads to is changed, the link stays.
// A lock that cannot be had is an error, and the file stays as it was.
TEST_F(SessionTest, TheConfigFileThroughALinkAndItsLock) {
  const std::string home = program_->home();
  const std::string target = home + "/real/config";
  ASSERT_TRUE(localconfig::WriteLocalConfig(Sample(), target));
  // The link text is relative, so it is resolved from the folder of the link itself, here home,
  // and leads to home/real/config.
  std::filesystem::create_symlink("real/config", home + "/link");
  auto run = Run({"login", "--core", "--name", "linked", "--config", home + "/link"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/link"));
  // Read through the target's own path, so the check cannot be met by a new file put in the link's
  // place. "first" shows that the earlier content was merged and not replaced.
  auto read = localconfig::ReadLocalConfig(target);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_TRUE((*read)->ResolveContext("linked").has_value());
  EXPECT_TRUE((*read)->ResolveContext("first").has_value());

  // The lock file's place is taken by a folder: the lock cannot be had.
  std::filesystem::remove(target + ".lock");
  // The remove before this clears a lock file that the first login may have left, as a folder
  // cannot be created where a file stands.
  std::filesystem::create_directory(target + ".lock");
  auto locked = Run({"login", "--core", "--name", "other", "--config", target});
  // A lock failure ends with 20, unlike a usage error, which ends with 1. The message names the
  // configuration file and not the lock file.
  EXPECT_EQ(locked.status, 20);
  EXPECT_THAT(locked.err, HasSubstr("cannot lock the local config " + target));
  auto after = localconfig::ReadLocalConfig(target);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_FALSE((*after)->ResolveContext("other").has_value());
}

// The claims of a token are the server's text: what would act on a terminal is not printed.
TEST_F(SessionTest, ControlCharactersOfTheServersTextAreNotPrinted) {
  {
    // The lock is released at the end of this block, before the login runs; the session handler
    // needs it to answer.
    std::lock_guard lock(mu_);
    // The email is shown in place of the subject. Escape, bell, carriage return, line feed, delete
    // and U+009B are dropped, while the printable rest of the colour sequence stays, which gives
    // "a[31mevilbcd". The literal is split after \x07 because a hex escape takes in every hex
    // digit that follows, and "b" is one.
    served_token_ = SessionToken({{"iss", "vuvedu"},
                                  {"sub", "admin:login"},
                                  {"email",
                                   "a\x1b[31mevil\x07"
                                   "b\r\nc\x7f\u009b"
                                   "d"}});
  }
  auto run = Run({"login", plain_.address(), "--plaintext", "--username", "admin", "--password",
                  "pw", "--name", "local"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "'a[31mevilbcd' logged in successfully\nContext 'local' updated\n");
  // relogin takes the name from the stored token and not from a fresh answer, so the same filter
  // has to work on this path too.
  auto relogin = Run({"relogin", "--password", "pw"});
  ASSERT_EQ(relogin.status, 0) << relogin.err;
  EXPECT_THAT(relogin.out, HasSubstr("Relogging in as 'a[31mevilbcd'\n"));
}

// With no email among the claims, the subject "admin:login" is the name shown. The stored entry
// has to keep the address, the plain-text choice and the token, because relogin is run without any
// of them.
TEST_F(SessionTest, PasswordLoginAndRelogin) {
  auto run = Run({"login", plain_.address(), "--plaintext", "--username", "admin", "--password",
                  "pw", "--name", "local"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string context = "local";
  EXPECT_EQ(run.out, "'admin:login' logged in successfully\nContext '" + context + "' updated\n");
  auto config = Config();
  EXPECT_EQ(config.current_context, context);
  auto resolved = config.ResolveContext("");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->server.server, plain_.address());
  EXPECT_TRUE(resolved->server.plain_text);
  EXPECT_EQ(resolved->user.auth_token, local_token_);
  // A password login brings only a session token, so there is nothing to store for a refresh.
  EXPECT_EQ(resolved->user.refresh_token, "");

  // A local account's token: relogin asks only for the password (given here on stdin).
  auto relogin = Run({"relogin"}, "newpw\n");
  ASSERT_EQ(relogin.status, 0) << relogin.err;
  EXPECT_THAT(relogin.out, HasSubstr("Relogging in as 'admin:login'"));
  // The second login reaches the server as user "admin", though relogin was given no name and
  // prints "admin:login". The password read from stdin arrives without its line end.
  EXPECT_THAT(Logins(), testing::ElementsAre("admin/pw", "admin/newpw"));
}

// Runs login against both servers and checks when a question is asked, and that the choice,
// whether typed or given as a flag, ends up in the stored server entry.
TEST_F(SessionTest, TLSQuestions) {
  struct Case {
    std::string name;
    grpcharness::Harness* server;
    std::vector<std::string> flags;
    // Fed to stdin; empty where a flag has already settled the matter and no question should come.
    std::string answer;
    std::string question;  // empty: none asked
    int status;
    bool insecure;
    bool plain_text;
  };
  // A yes to the certificate question stores insecure, a yes to the plain server question stores
  // plain_text, and the matching flag stores the same value without asking. A no ends with status
  // 1.
  const Case cases[] = {
      {"self-signed, yes",
       &tls_,
       {},
       "y\n",
       "WARNING: server certificate had error:",
       0,
       true,
       false},
      {"self-signed, --insecure", &tls_, {"--insecure"}, "", "", 0, true, false},
      {"plain, no",
       &plain_,
       {},
       "n\n",
       "WARNING: server is not configured with TLS. Proceed (y/n)? ",
       1,
       false,
       false},
      {"plain, yes",
       &plain_,
       {},
       "yes\n",
       "WARNING: server is not configured with TLS.",
       0,
       false,
       true},
      {"plain, --plaintext", &plain_, {"--plaintext"}, "", "", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file. Otherwise the entry of an earlier case would break the
    // count of one server, and the declined case would find a file it did not write.
    std::filesystem::remove(config_path_);
    std::vector<std::string> args{"login", c.server->address(), "--username",
                                  "u",     "--password",        "p"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = Run(args, c.answer);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.question.empty()) {
      EXPECT_THAT(run.out, Not(HasSubstr("WARNING")));
    } else {
      EXPECT_THAT(run.out, HasSubstr(c.question));
    }
    // A refused question must leave no trace, so the file must not even exist; there is no
    // configuration to check after that.
    if (c.status != 0) {
      EXPECT_FALSE(std::filesystem::exists(config_path_));
      continue;
    }
    auto config = Config();
    ASSERT_EQ(config.servers.size(), 1u);
    EXPECT_EQ(config.servers[0].insecure, c.insecure);
    EXPECT_EQ(config.servers[0].plain_text, c.plain_text);
  }
}

// The whole SSO login through the command: the server names the fake provider, the "browser"
// is curl following the provider's redirect to the callback.
TEST_F(SessionTest, SSOLoginStoresIDAndRefreshTokens) {
  fakeoidc::Provider idp;
  ASSERT_TRUE(idp.Start());
  {
    // The provider's address is known only after Start, so the settings are filled here and not in
    // SetUp. The command learns the issuer and the client id by asking the server for them.
    std::lock_guard lock(mu_);
    settings_.oidc_config =
        settingssvc::OIDCConfig{.name = "Fake", .issuer = idp.issuer(), .cli_client_id = "cli"};
  }
  const std::string browser = program_->home() + "/browser";
  // The URL to open arrives as the script's first argument. -L follows the provider's redirect to
  // the callback and -f turns an HTTP error into a failed exit. The stream is a temporary, closed
  // at the end of this statement, so the script is complete before it is run.
  std::ofstream(browser) << "#!/bin/sh\nexec curl -sfL -o /dev/null \"$1\"\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  // Port 0 leaves the choice of the callback port to the system, so tests that run at the same
  // time do not compete for one. BROWSER makes the command start the script.
  auto run = Run({"login", plain_.address(), "--plaintext", "--sso", "--sso-port", "0"}, "",
                 {{"BROWSER", browser}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Performing authorization_code flow login: " + idp.issuer()));
  EXPECT_THAT(run.out, HasSubstr("Authentication successful\n"));
  EXPECT_THAT(run.out, HasSubstr("'alice@example.com' logged in successfully\n"));
  auto resolved = Config().ResolveContext("");
  ASSERT_TRUE(resolved.has_value());
  // The provider's ID token is what gets stored as auth_token. Unlike a password login, a refresh
  // token is stored next to it.
  EXPECT_EQ(resolved->user.auth_token, idp.last_id_token());
  EXPECT_THAT(resolved->user.refresh_token, testing::StartsWith("refresh-"));
  EXPECT_THAT(idp.client_ids(), testing::Contains("cli"));
}

// Tests logout against a small HTTP server that records what it receives, since the revocation is
// a plain POST and not a gRPC call. The stored configuration is written directly, so no login has
// to run first.
class LogoutTest : public SessionTest {
 protected:
  struct Received {
    std::string method, target, cookie;
  };

  std::unique_ptr<loopback::Server> Recorder(int status, bool tls) {
    loopback::ServerOptions options;
    if (tls) {
      auto pair = tls::GenerateX509KeyPair({.hosts = {"127.0.0.1"}, .organization = "test"});
      EXPECT_TRUE(pair.has_value());
      std::tie(options.tls_cert_pem, options.tls_key_pem) = tls::EncodeX509KeyPair(*pair);
      cert_pem_ = options.tls_cert_pem;
    }
    return std::make_unique<loopback::Server>(
        [this, status](const loopback::Request& req, loopback::Conn& conn) {
          {
            std::lock_guard lock(mu_);
            // A request without a cookie is recorded with an empty one, so that a missing token
            // shows up as a mismatch and not as an exception from at().
            received_.push_back({req.method, req.target,
                                 req.headers.count("cookie") ? req.headers.at("cookie") : ""});
          }
          conn.Write(loopback::Response(status, "text/plain", ""));
        },
        options);
  }

  // Replaces the whole file with one context "c1" that holds the token "tok". The certificate is
  // stored as base64 over its PEM text, the form RevokeServerToken decodes.
  void Login(const std::string& server, bool plain_text, bool trust_cert) {
    localconfig::LocalConfig config;
    config.UpsertServer(
        {.server = server,
         .ca_certificate_authority_data = trust_cert ? base64::Encode(cert_pem_) : "",
         .plain_text = plain_text});
    config.UpsertUser({.name = "c1", .auth_token = "tok", .refresh_token = "r"});
    config.UpsertContext("c1", server, "c1");
    config.current_context = "c1";
    WriteConfig(config);
  }

  std::vector<Received> received_;
  std::string cert_pem_;
};

// In every case the command succeeds and the local tokens go. The cases differ only in what
// reaches the server and what is logged on stderr.
TEST_F(LogoutTest, RevokesAtTheStoredServerWithItsTLSSettings) {
  struct Case {
    std::string name;
    bool tls;         // the recorder speaks HTTPS
    bool plain_text;  // the stored entry says plain HTTP
    int status;
    bool received;
    std::string log;
  };
  // In the no-downgrade case the entry does not say plain, so the request is made with https. The
  // handshake fails at a server that speaks only HTTP, and nothing is recorded: the token never
  // travels in the clear.
  const Case cases[] = {
      {"https, stored authority", true, false, 200, true, "token successfully invalidated"},
      {"303 counts as success", true, false, 303, true, "token successfully invalidated"},
      {"unexpected status", true, false, 500, true,
       "server returned unexpected status code 500 during logout"},
      {"plain server, entry not plain: no downgrade", false, false, 200, false,
       "failed to invalidate token on server"},
      {"plain entry", false, true, 200, true, "token successfully invalidated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    received_.clear();
    auto server = Recorder(c.status, c.tls);
    ASSERT_TRUE(server->Start());
    Login(server->address(), c.plain_text, c.tls);
    auto run = Run({"logout", "c1"});
    server->Stop();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Logged out from 'c1'\n");
    EXPECT_THAT(run.err, HasSubstr(c.log));
    std::lock_guard lock(mu_);
    if (c.received) {
      ASSERT_EQ(received_.size(), 1u);
      EXPECT_EQ(received_[0].method, "POST");
      EXPECT_EQ(received_[0].target, "/auth/logout");
      EXPECT_EQ(received_[0].cookie, "vuvedu.token=tok");
    } else {
      EXPECT_TRUE(received_.empty()) << received_[0].method << " " << received_[0].target;
    }
    // Only the two tokens are blanked. The user and the context stay, so the name "c1" can still
    // be used.
    auto config = Config();
    ASSERT_EQ(config.users.size(), 1u);
    EXPECT_EQ(config.users[0].auth_token, "");
    EXPECT_EQ(config.users[0].refresh_token, "");
    EXPECT_EQ(config.contexts.size(), 1u);
  }
}

// Goes through three ways in which logout changes nothing: no configuration file, an unknown
// context, and a question answered with no.
TEST_F(LogoutTest, Refusals) {
  auto nothing = Run({"logout", "c1"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_THAT(nothing.err, HasSubstr("Nothing to logout from"));
  // Nothing has to listen at this address. The unknown context finds no server entry to call, and
  // the declined logout returns before the request.
  Login("127.0.0.1:1", false, false);
  auto unknown = Run({"logout", "other"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Context other does not exist"));
  // Declining is not a failure: the status is 0 and the token is still in the file.
  auto declined = Run({"logout", "c1", "--prompts-enabled"}, "n\n");
  EXPECT_EQ(declined.status, 0);
  EXPECT_THAT(declined.err, HasSubstr("Logout from 'c1' cancelled"));
  EXPECT_EQ(Config().users[0].auth_token, "tok");
}

// Works on three contexts over two servers: a and c share "sa", while b has "sb" to itself. The
// deletion test depends on that sharing.
class ContextTest : public SessionTest {
 protected:
  void SetUp() override {
    // The base has to run first, as it sets the config_path_ that WriteConfig uses.
    SessionTest::SetUp();
    localconfig::LocalConfig config;
    for (const char* s : {"sa", "sb"}) config.UpsertServer({.server = s});
    for (const char* u : {"a", "b", "c"}) config.UpsertUser({.name = u, .auth_token = "t"});
    config.UpsertContext("a", "sa", "a");
    config.UpsertContext("b", "sb", "b");
    config.UpsertContext("c", "sa", "c");
    config.current_context = "a";
    WriteConfig(config);
  }

  // The name of the context left last is kept in a file of its own beside the configuration.
  // Without that file the result is empty.
  std::string Previous() {
    std::ifstream in(program_->home() + "/.config/vuvedu/.prev-ctx");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ContextTest, ListAndSwitchBack) {
  auto early = Run({"context", "-"});
  EXPECT_EQ(early.status, 20) << "no previous context yet";

  auto list = Run({"context"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The first column is as wide as "CURRENT" plus two spaces, nine characters, so rows that are
  // not current start with nine spaces.
  EXPECT_EQ(list.out,
            "CURRENT  NAME  SERVER\n*        a     sa\n         b     sb\n         c     sa\n");

  // Each switch records the context it leaves. From a to b stores "a"; "-" then goes back to a and
  // stores "b", so repeating "-" swaps between the two.
  EXPECT_EQ(Run({"ctx", "b"}).out, "Switched to context 'b'\n");
  EXPECT_EQ(Previous(), "a");
  EXPECT_EQ(Run({"context", "-"}).out, "Switched to context 'a'\n");
  EXPECT_EQ(Config().current_context, "a");
  EXPECT_EQ(Previous(), "b");
  // Choosing the current context is no switch. If it were recorded, "a" would replace "b" and "-"
  // would lead nowhere.
  EXPECT_EQ(Run({"context", "a"}).out, "Already at context 'a'\n");
  EXPECT_EQ(Previous(), "b");

  auto missing = Run({"context", "zz"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("Context 'zz' undefined"));
}

// Entries another context still names survive a deletion; an unknown context changes nothing.
TEST_F(ContextTest, DeleteKeepsSharedEntries) {
  auto before = Config();
  auto unknown = Run({"context", "--delete", "zz"});
  EXPECT_EQ(unknown.status, 20);
  EXPECT_THAT(unknown.err, HasSubstr("context zz does not exist"));

  auto run = Run({"context", "--delete", "a"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Context 'a' deleted\n");
  auto config = Config();
  // Deleting the current context leaves none selected; no other one is picked in its place.
  EXPECT_EQ(config.current_context, "");
  EXPECT_EQ(config.servers.size(), 2u) << "server sa is still named by context c";
  EXPECT_FALSE(config.GetUser("a").has_value());
  EXPECT_TRUE(config.ResolveContext("c").has_value());

  // With c gone nothing names "sa" any more, so one server is left. Deleting b then removes "sb",
  // the last one, and the file with it.
  ASSERT_EQ(Run({"context", "--delete", "c"}).status, 0);
  EXPECT_EQ(Config().servers.size(), 1u);
  ASSERT_EQ(Run({"context", "--delete", "b"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(config_path_)) << "no server left: the file goes";
  auto none = Run({"context"});
  EXPECT_EQ(none.status, 1);
  // Without a file the listing ends with status 1, and its message goes to stdout, not stderr.
  EXPECT_EQ(none.out, "No local configuration found\n");
}

TEST_F(ContextTest, ConfigureStoresThePromptsSwitch) {
  auto on = Run({"configure", "--prompts-enabled"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_TRUE(Config().prompts_enabled);
  // Without the flag, configure keeps the stored value and only reports it; a default of false
  // must not overwrite it.
  auto keep = Run({"configure"});
  EXPECT_EQ(keep.out,
            "Successfully updated the following configuration settings:\nprompts-enabled: true\n");
  auto off = Run({"configure", "--prompts-enabled=false"});
  EXPECT_THAT(off.out, HasSubstr("prompts-enabled: false\n"));
  EXPECT_FALSE(Config().prompts_enabled);
}

}  // namespace
}  // namespace vuvedu::commands
