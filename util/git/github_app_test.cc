/*
 * Runs the GitHub App credentials against a fake GitHub server and checks the URL helpers with
 * tables of cases. The server tests share one RSA key and one test authority, and each starts a
 * server that knows a chosen app ID and its installations. They mostly judge caching from outside,
 * by the server's request counts: a count that stays put means that a cached ID or token was used.
 * Some tests replace chosen answers of the server to provoke failures. Because the caches outlast
 * a test, app IDs must go through App, or an earlier entry could hide a missing request.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/oauth2/oauth2.h"
#include "test/fakecloud/fakecloud.h"
#include "util/git/creds.h"
#include "util/log/log.h"
#include "util/git/recording_store_test.h"

namespace vuvedu::git {
namespace {

// The installation caches live for the whole process: every test uses app IDs of its own, and
// every run of a test new ones (App).
class GitHubAppTest : public ::testing::Test {
 protected:
  // Runs before each test, and the static counter goes on through repeated runs in one process.
  // The first test gets offset 1000, so App(101) is 1101; the next gets 2000. The IDs passed in
  // must stay below 1000, or two runs could overlap.
  void SetUp() override {
    static int runs = 0;
    offset_ = 1000 * ++runs;
  }
  // The app ID `id` of this run.
  int64_t App(int64_t id) const { return id + offset_; }

  // Runs before the first test of the suite. A failed ASSERT leaves this function before ca_ is
  // set, and the tests dereference ca_.
  static void SetUpTestSuite() {
    key_ = new std::string(fakecloud::NewRSAKeyPEM());
    auto ca = fakecloud::TestCA::Make();
    ASSERT_TRUE(ca);
    ca_ = new fakecloud::TestCA(*ca);
    // Discovery takes no client of the credentials: it goes through the default transport.
    platform::oauth2::SetDefaultTransport(ca_->Transport());
  }

  // The caller keeps the returned server for as long as its test sends requests.
  std::unique_ptr<fakecloud::GitHub> StartGitHub(
      int64_t app_id, std::vector<fakecloud::GitHub::Installation> installations) {
    auto github = std::make_unique<fakecloud::GitHub>(
        *ca_,
        fakecloud::GitHub::Options{
            .app_id = app_id, .private_key_pem = *key_, .installations = std::move(installations)});
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_TRUE(github->Start());
    return github;
  }

  static std::string* key_;
  static fakecloud::TestCA* ca_;
  // Stays 0 until SetUp runs, so App is meant for test bodies and not for static setup.
  int64_t offset_ = 0;
};
std::string* GitHubAppTest::key_ = nullptr;
fakecloud::TestCA* GitHubAppTest::ca_ = nullptr;

TEST_F(GitHubAppTest, DiscoveryListsAllPagesOnceForEveryOrganisation) {
  std::vector<fakecloud::GitHub::Installation> installations;
  // With the two entries added below there are 232 installations, which makes three pages of at
  // most 100. Acme-Corp is near the end, so finding it takes all three.
  for (int i = 1; i <= 230; ++i) installations.push_back({i, "org-" + std::to_string(i)});
  installations.push_back({9001, "Acme-Corp"});
  installations.push_back({9002, ""});  // an installation without an account is skipped
  auto github = StartGitHub(App(101), installations);

  // The spelling differs in case from the listed "Acme-Corp" on purpose, to exercise the
  // lower-cased key.
  auto id = DiscoverGitHubAppInstallationID(context::Background(), App(101), *key_,
                                            github->api_url(), "ACME-corp");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 9001);
  // The server records the page numbers in order, which shows that each page was fetched once.
  EXPECT_EQ(github->GetStats().pages, (std::vector<int>{1, 2, 3}));

  // Every organisation of the listing is now known: no further listing.
  id = DiscoverGitHubAppInstallationID(context::Background(), App(101), *key_, github->api_url(),
                                       "Org-7");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 7);
  // Still the three requests of the first call: org-7 was stored along with Acme-Corp.
  EXPECT_EQ(github->GetStats().list_requests, 3);

  // An unknown organisation lists again (under the lock) and is not found.
  id = DiscoverGitHubAppInstallationID(context::Background(), App(101), *key_, github->api_url(),
                                       "Nobody");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "installation not found for org: nobody");
  // Three earlier requests and three for the new listing. The miss itself is not stored.
  EXPECT_EQ(github->GetStats().list_requests, 6);
}

TEST_F(GitHubAppTest, DiscoveryFailuresStoreNothing) {
  std::vector<fakecloud::GitHub::Installation> installations;
  // 150 installations make two pages, with org-1 on the first. The wanted entry has therefore been
  // received before the second page fails.
  for (int i = 1; i <= 150; ++i) installations.push_back({i, "org-" + std::to_string(i)});
  auto github = StartGitHub(App(102), installations);
  github->set_override([](const loopback::Request& req) -> std::optional<std::string> {
    // An empty optional leaves the request to the normal server. The "per_page=100" of the query
    // does not match "page=2", so only the second page is hit.
    if (req.target.find("page=2") == std::string::npos) return std::nullopt;
    return fakecloud::ErrorResponse(502, R"({"message":"upstream failed"})");
  });
  auto id = DiscoverGitHubAppInstallationID(context::Background(), App(102), *key_,
                                            github->api_url(), "org-1");
  ASSERT_FALSE(id);
  // An rfind at position 0 that returns 0 is a prefix check. The URL that follows differs between
  // runs, so the full text is not compared.
  EXPECT_EQ(id.error().message().rfind("failed to list installations: GET ", 0), 0u)
      << id.error().message();
  EXPECT_NE(id.error().message().find("502 Bad Gateway: upstream failed"), std::string::npos)
      << id.error().message();

  // The first page was not kept: once the service recovers, the next call lists again (the
  // overridden answer is not counted).
  github->set_override(nullptr);
  id = DiscoverGitHubAppInstallationID(context::Background(), App(102), *key_, github->api_url(),
                                       "org-1");
  ASSERT_TRUE(id) << id.error().message();
  // The first 1 comes from the failed listing; 1 and 2 come from the repeated one. Had page 1 been
  // cached, the second call would have sent nothing.
  EXPECT_EQ(github->GetStats().pages, (std::vector<int>{1, 1, 2}));

  // A key the service rejects.
  auto other_key = fakecloud::NewRSAKeyPEM();
  // App(103) has no cached entries. With App(102) the lookup of org-1 would be answered from the
  // cache and the rejected key would never be sent.
  id = DiscoverGitHubAppInstallationID(context::Background(), App(103), other_key,
                                       github->api_url(), "org-1");
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("401 Unauthorized"), std::string::npos);

  // This fails while the key is parsed, before any request, so the whole message is fixed and can
  // be compared.
  id = DiscoverGitHubAppInstallationID(context::Background(), App(104), "not a key",
                                       github->api_url(), "org-1");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(),
            "failed to create GitHub app transport: failed to initialize GitHub installation "
            "transport: private key is not a PEM-encoded RSA key");
}

TEST_F(GitHubAppTest, EnvironWithStoredInstallationFetchesTokenWithoutDiscovery) {
  auto github = StartGitHub(App(201), {{55, "acme"}});
  // Records what is added and removed, so the test can see the token registered and later
  // withdrawn.
  auto store = std::make_shared<RecordingStore>();
  // The repository URL is not looked at when the installation is known.
  auto creds = NewGitHubAppCreds(App(201), 55, *key_, github->api_url(), "", "", /*insecure=*/true,
                                 "", "", store, "");
  auto environ = creds->Environ();
  ASSERT_TRUE(environ) << environ.error().message();
  // The first entry comes from insecure being true, the second from the store, whose first ID is
  // "id1".
  EXPECT_EQ(environ->env, (std::vector<std::string>{"GIT_SSL_NO_VERIFY=true", "STORE_ID=id1"}));
  ASSERT_EQ(github->tokens().size(), 1u);
  EXPECT_EQ(store->added, (std::vector<std::string>{"x-access-token:" + github->tokens()[0]}));
  // Installation 55 was given, so no listing may happen.
  EXPECT_EQ(github->GetStats().list_requests, 0);
  // Closing the result is what removes the token from the store.
  ASSERT_TRUE(environ->closer->Close());
  EXPECT_EQ(store->removed, (std::vector<std::string>{"id1"}));

  // The cached transport still holds a valid token.
  ASSERT_TRUE(creds->Environ());
  // The second Environ call reaches the same cached transport and reuses its token, so the count
  // stays at 1.
  EXPECT_EQ(github->GetStats().token_requests, 1);
}

TEST_F(GitHubAppTest, EnvironDiscoversTheInstallationOfTheRepositoryOrganisation) {
  // Acme is second in the listing, so taking simply the first installation would give 66 and fail
  // the test.
  auto github = StartGitHub(App(202), {{66, "Other"}, {77, "Acme"}});
  auto creds =
      NewGitHubAppCreds(App(202), 0, *key_, github->api_url(), "", "", true, "", "",
                        std::make_shared<NoopCredsStore>(), "git@github.example.com:ACME/app.git");
  std::ostringstream logs;
  // The log goes to a local stream and is set back before the first ASSERT. An ASSERT that
  // returned earlier would leave the logger with a destroyed stream.
  log::SetOutput(&logs);
  auto environ = creds->Environ();
  log::SetOutput(&std::cerr);
  ASSERT_TRUE(environ) << environ.error().message();
  EXPECT_EQ(environ->env, (std::vector<std::string>{"GIT_SSL_NO_VERIFY=true"}));
  EXPECT_NE(logs.str().find("Auto-discovered GitHub App installation ID 77 for org acme"),
            std::string::npos);
  ASSERT_EQ(github->tokens().size(), 1u);
  // The fake server puts the installation ID into its tokens, so the prefix proves that the token
  // belongs to 77.
  EXPECT_EQ(github->tokens()[0].rfind("ghs_77_", 0), 0u);
  EXPECT_EQ(logs.str().find(github->tokens()[0]), std::string::npos);
  ASSERT_TRUE(environ->closer->Close());

  // The path holds a single segment, so this fails while the organisation is extracted, before
  // discovery starts.
  auto bad = NewGitHubAppCreds(App(202), 0, *key_, github->api_url(), "", "", true, "", "", nullptr,
                               "https://github.example.com/single");
  auto failed = bad->Environ();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to create GitHub app installation transport: failed to extract organization "
            "from repository URL https://github.example.com/single for GitHub App installation "
            "discovery: could not extract organization from repository URL "
            "\"https://github.example.com/single\": path \"single\" does not contain org/repo "
            "format");

  // Here the organisation can be extracted, but the listing has no such account. The expected text
  // shows the order of wrapping, from the outermost step to the cause.
  auto missing = NewGitHubAppCreds(App(202), 0, *key_, github->api_url(), "", "", true, "", "",
                                   nullptr, "https://github.example.com/nobody/app");
  failed = missing->Environ();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to create GitHub app installation transport: failed to discover GitHub App "
            "installation ID for organization nobody: ensure the GitHub App (ID: " +
                std::to_string(App(202)) +
                ") is installed for this organization: installation not found for org: nobody");
}

// A transport serves only credentials that reach the API the same way.
TEST_F(GitHubAppTest, TransportCacheKeyCoversConnectionSettings) {
  auto github = StartGitHub(App(203), {{88, "acme"}});
  std::string api = github->api_url();
  // Varies just the settings under test. The installation ID is fixed at 88, so no listing takes
  // part.
  auto make = [&](std::string base, bool insecure, std::string no_proxy) {
    return NewGitHubAppCreds(App(203), 88, *key_, std::move(base), "", "", insecure, "",
                             std::move(no_proxy), nullptr, "");
  };
  ASSERT_TRUE(make(api, true, "")->Environ());
  ASSERT_TRUE(make(api, true, "")->Environ());
  // A new transport has no token and must request one, so the number of token requests equals the
  // number of transports used so far. Two equal sets of credentials give 1.
  EXPECT_EQ(github->GetStats().token_requests, 1);
  // Same API URL, different stored text: an entry of its own.
  ASSERT_TRUE(make(api + "/", true, "")->Environ());
  EXPECT_EQ(github->GetStats().token_requests, 2);
  // A different no-proxy list: an entry of its own.
  ASSERT_TRUE(make(api, true, "example.com")->Environ());
  EXPECT_EQ(github->GetStats().token_requests, 3);
  // Verification on: the server's authority is not trusted, and the transport that skipped
  // verification for the other repositories is not handed out.
  auto verified = make(api, false, "")->Environ();
  ASSERT_FALSE(verified);
  // The TLS handshake fails before a token request can arrive, so the count does not move.
  EXPECT_EQ(github->GetStats().token_requests, 3);
}

TEST_F(GitHubAppTest, GetUserInfoAddressesTheBaseURL) {
  auto github = StartGitHub(App(204), {{99, "acme"}});
  auto creds =
      NewGitHubAppCreds(App(204), 99, *key_, github->api_url(), "", "", true, "", "", nullptr, "");
  auto info = creds->GetUserInfo(context::Background());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "vuvedu-app[bot]");
  // The number before the plus sign is the ID of the bot user as the server reports it, not the
  // app ID.
  EXPECT_EQ(info->email, "41898282+vuvedu-app[bot]@users.noreply.github.com");
  auto stats = github->GetStats();
  // One request made as the app to learn its slug, and one made as the installation to look up the
  // bot user.
  EXPECT_EQ(stats.app_requests, 1);
  EXPECT_EQ(stats.user_requests, 1);
}

// Whatever the API answers, the installation token and the app's key stay out of the texts.
TEST_F(GitHubAppTest, TokensNeverAppearInErrors) {
  auto github = StartGitHub(App(205), {{111, "acme"}});
  // Planted in the server's answers below, so that any part of an answer copied into an error or
  // log can be found by searching for it.
  const std::string secret = "ghs_leaked_secret_token";
  struct Case {
    std::string name;
    std::string path_part;
    std::string response;
  } cases[] = {
      {"token endpoint error", "access_tokens",
       fakecloud::ErrorResponse(
           500, R"({"message":"issued )" + secret + R"(","token":")" + secret + R"("})")},
      {"token without expiry", "access_tokens",
       fakecloud::ErrorResponse(201, R"({"token":")" + secret + R"(","expires_at":"soon"})")},
      {"token body not JSON", "access_tokens", fakecloud::ErrorResponse(201, "token=" + secret)},
  };
  // Each case makes the token request fail in another way: an error status, an expiry that is not
  // a time, and a body that cannot be parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    github->set_override([&](const loopback::Request& req) -> std::optional<std::string> {
      if (req.target.find(c.path_part) == std::string::npos) return std::nullopt;
      return c.response;
    });
    // The case name in the base URL gives each case its own cache key and so a transport without a
    // token. The request path still contains "access_tokens", which the override looks for.
    auto creds = NewGitHubAppCreds(App(205), 111, *key_, github->api_url() + "/" + c.name, "", "",
                                   true, "", "", nullptr, "");
    std::ostringstream logs;
    log::SetOutput(&logs);
    auto environ = creds->Environ();
    log::SetOutput(&std::cerr);
    ASSERT_FALSE(environ);
    // Only the absence of the secret matters here, not the exact wording.
    EXPECT_EQ(environ.error().message().find(secret), std::string::npos)
        << environ.error().message();
    EXPECT_EQ(logs.str().find(secret), std::string::npos);
  }

  // The user call echoes the credential it was sent.
  github->set_override([](const loopback::Request& req) -> std::optional<std::string> {
    // Only the user lookup is overridden. The app and token requests get normal answers, so a real
    // token is issued and sent back in the error message.
    if (req.target.find("/users/") == std::string::npos) return std::nullopt;
    return fakecloud::ErrorResponse(
        401, R"({"message":"bad credentials: )" + req.headers.at("authorization") + R"("})");
  });
  auto creds =
      NewGitHubAppCreds(App(205), 111, *key_, github->api_url(), "", "", true, "", "", nullptr, "");
  auto info = creds->GetUserInfo(context::Background());
  ASSERT_FALSE(info);
  // Without this check the loop below could pass by having no token to look for.
  ASSERT_FALSE(github->tokens().empty());
  for (const auto& token : github->tokens()) {
    EXPECT_EQ(info.error().message().find(token), std::string::npos) << info.error().message();
  }
  // Confirms that the failure came from the user lookup and not from an earlier step that never
  // sent the token.
  EXPECT_NE(info.error().message().find("failed to get app user info: "), std::string::npos);

  // The API cannot be reached at all.
  auto unreachable = NewGitHubAppCreds(App(205), 111, *key_, "https://127.0.0.1:1", "", "", true,
                                       "", "", nullptr, "");
  auto environ = unreachable->Environ();
  ASSERT_FALSE(environ);
  // These words stand in the first line of a PEM private key, so finding them would mean that key
  // text got into the message.
  EXPECT_EQ(environ.error().message().find("PRIVATE KEY"), std::string::npos);
}

TEST(ExtractOrgFromRepoURLTest, Forms) {
  struct Case {
    std::string url;
    std::string want;  // the organisation, or the error
    bool ok;
  } cases[] = {
      {"https://github.com/Acme/repo.git", "acme", true},
      {"https://github.com/Acme/repo/", "acme", true},
      {"git@github.com:Acme/repo.git", "acme", true},
      {"ssh://git@github.com/Acme/repo.git", "acme", true},
      {"ssh://git@github.com:22/Acme/repo.git", "acme", true},
      {"ssh://git@github.com:Acme/repo.git", "acme", true},
      {"https://ghe.example.com:8443/ACME/sub/repo", "acme", true},
      {"", "repo URL is empty", false},
      {"https://github.com/repo",
       "could not extract organization from repository URL \"https://github.com/repo\": path "
       "\"repo\" does not contain org/repo format",
       false},
      {"https://github.com", "repository URL \"https://github.com\" does not contain a path",
       false},
      {"https://github.com/.git",
       "repository URL \"https://github.com/.git\" does not contain a path", false},
      {"https://github.com:port/a/b", "failed to parse repository URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The input with ":port" fails inside the URL parser, while the other failing inputs are
    // rejected by the function's own checks.
    auto org = ExtractOrgFromRepoURL(c.url);
    if (c.ok) {
      ASSERT_TRUE(org) << org.error().message();
      EXPECT_EQ(*org, c.want);
    } else {
      ASSERT_FALSE(org);
      // Errors are compared by prefix, because the text after "failed to parse repository URL"
      // comes from the parser.
      EXPECT_EQ(org.error().message().rfind(c.want, 0), 0u) << org.error().message();
    }
  }
}

// Covers bare hosts, full URLs and the scp-like form. Rows with a port expect the host alone.
TEST(DomainFromBaseURLTest, Forms) {
  struct Case {
    std::string base_url;
    std::string want;
    bool ok;
  } cases[] = {
      {"", "github.com", true},
      {"ghe.example.com", "ghe.example.com", true},
      {"ghe.example.com:8443", "ghe.example.com", true},
      {"https://ghe.example.com/api/v3", "ghe.example.com", true},
      {"https://ghe.example.com:8443/api/v3/", "ghe.example.com", true},
      {"git@ghe.example.com:org/repo.git", "ghe.example.com", true},
      {"ssh://git@ghe.example.com:22/org", "ghe.example.com", true},
      {"git@:org/repo", "failed to extract host from SSH-style URL: \"git@:org/repo\"", false},
      {"https://", "URL \"https://\" parsed but host is empty", false},
      {"https://bad host/", "failed to parse URL \"https://bad host/\": ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto domain = domainFromBaseURL(c.base_url);
    if (c.ok) {
      ASSERT_TRUE(domain) << domain.error().message();
      EXPECT_EQ(*domain, c.want);
    } else {
      ASSERT_FALSE(domain);
      // A prefix match again, so that the last row need not repeat the parser's own wording.
      EXPECT_EQ(domain.error().message().rfind(c.want, 0), 0u) << domain.error().message();
    }
  }
}

}  // namespace
}  // namespace vuvedu::git
