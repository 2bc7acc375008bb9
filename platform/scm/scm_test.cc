/*
 * Checks endpoint recognition, Authorization headers and path escaping on plain values, then
 * drives the Bitbucket Cloud client over real HTTP against loopback servers. The fake server notes
 * each request under a mutex before answering, so a test makes its client calls first and then
 * reads what arrived. Tests start the server before they ask for its address, because the client's
 * base URL and the link to the second page are built from it.
 */
#include "platform/scm/scm.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/scm/bitbucketcloud.h"
#include "test/loopback/server.h"

namespace vuvedu::platform::scm {
namespace {

TEST(ScmTest, OnlyThePublicEndpointsSchemeAndHostCount) {
  struct Case {
    std::string url;
    bool want;
  };
  // An explicit ":443" equals the https default and host case does not matter, while the path is
  // ignored. The host must match as a whole: the public name as a prefix of a longer host, or
  // inside the path, does not count, nor does a text without a scheme.
  const Case cases[] = {
      {"https://api.bitbucket.org/2.0", true},
      {"https://API.Bitbucket.org:443/other/path", true},
      {"https://api.bitbucket.org", true},
      {"http://api.bitbucket.org/2.0", false},
      {"https://api.bitbucket.org:8443/2.0", false},
      {"https://api.bitbucket.org.evil.example/2.0", false},
      {"https://evil.example/api.bitbucket.org/2.0", false},
      {"api.bitbucket.org/2.0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OnPublicEndpoint(Service::kBitbucketCloud, c.url), c.want);
  }
  {
    // The override replaces the public endpoint instead of adding to it, so the real host stops
    // matching while this object lives.
    ScopedEndpointOverride fake(Service::kBitbucketCloud, "http://127.0.0.1:4711/2.0");
    EXPECT_EQ(PublicEndpoint(Service::kBitbucketCloud), "http://127.0.0.1:4711/2.0");
    EXPECT_TRUE(OnPublicEndpoint(Service::kBitbucketCloud, "http://127.0.0.1:4711/x"));
    EXPECT_FALSE(OnPublicEndpoint(Service::kBitbucketCloud, "https://api.bitbucket.org/2.0"));
  }
  // The override ended with the block above. Were it to outlive it, later tests in this process
  // would see the loopback address.
  EXPECT_EQ(PublicEndpoint(Service::kBitbucketCloud), "https://api.bitbucket.org/2.0");
}

TEST(ScmTest, AuthHeaders) {
  struct Case {
    Auth auth;
    std::string want;
  };
  // The second password contains a colon: the encoded text is "user:p:ss", joined as it stands. An
  // empty bearer token must leave the header empty, not produce a bare "Bearer ".
  const Case cases[] = {
      {Auth::None(), ""},
      {Auth::Basic("user", "p:ss"), "Basic dXNlcjpwOnNz"},
      {Auth::Bearer("tok"), "Bearer tok"},
      {Auth::Bearer(""), ""},
  };
  for (const auto& c : cases) {
    http::Header header;
    c.auth.Apply(header);
    EXPECT_EQ(http::HeaderGet(header, "Authorization"), c.want);
  }
  // The slash becomes %2F too, so the whole input stays one path segment; ".", "~", "_" and "-"
  // pass through.
  EXPECT_EQ(PathEscape("{a b}/c.d~e_f-g"), "%7Ba%20b%7D%2Fc.d~e_f-g");
}

// A Bitbucket Cloud stand-in: two pages of diff statistics, a repository, and 404 for the rest.
class FakeBitbucket {
 public:
  // The handler captures `this`, so the object must keep its address. Its mutex member already
  // rules out copying and moving.
  FakeBitbucket()
      : server_([this](const loopback::Request& req, loopback::Conn& conn) { Serve(req, conn); }) {}
  errors::Status Start() { return server_.Start(); }
  std::string base() const { return "http://" + server_.address() + "/2.0"; }
  // Returns a copy made under the lock, so a test never holds a reference into a vector that Serve
  // may still grow.
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mu_);
    return authorizations_;
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Serve reads this without taking mu_, so set it before the first request goes out.
  std::string next_page_host;  // where page 1 points for page 2 (empty: this server)

 private:
  void Serve(const loopback::Request& req, loopback::Conn& conn) {
    {
      std::lock_guard lock(mu_);
      auto it = req.headers.find("authorization");
      // A request without the header is recorded as "", which keeps one entry per request and lets
      // tests count requests by the vector's size.
      authorizations_.push_back(it == req.headers.end() ? "" : it->second);
      targets_.push_back(req.target);
    }
    // Targets are compared whole, query included. A client that left out renames=true or doubled a
    // slash would get the 404 below.
    const std::string diffstat = "/2.0/repositories/team/repo/diffstat/a1..b2?renames=true";
    nlohmann::json body;
    if (req.target == diffstat) {
      std::string host = next_page_host.empty() ? server_.address() : next_page_host;
      // The extra pair of braces around the entry makes "values" an array of one object; without
      // it the JSON library would build a bare object.
      body = {{"pagelen", 1},
              {"values",
               {{{"status", "renamed"},
                 {"old", {{"path", "old.yaml"}}},
                 {"new", {{"path", "new.yaml"}}}}}},
              {"page", 1},
              {"next", "http://" + host + diffstat + "&page=2"}};
    } else if (req.target == diffstat + "&page=2") {
      // Having no "next" is what ends the paging. The null "new" is how a removed file appears.
      body = {
          {"pagelen", 1},
          {"values", {{{"status", "removed"}, {"old", {{"path", "gone.yaml"}}}, {"new", nullptr}}}},
          {"page", 2}};
    } else if (req.target == "/2.0/repositories/team/repo") {
      body = {{"full_name", "team/repo"},
              {"name", "repo"},
              {"mainbranch", {{"name", "main"}, {"type", "branch"}}}};
    } else {
      conn.Write(
          loopback::Response(404, "application/json",
                             R"({"type": "error", "error": {"message": "Repository not found"}})"));
      return;
    }
    conn.Write(loopback::Response(200, "application/json", body.dump()));
  }

  loopback::Server server_;
  mutable std::mutex mu_;
  std::vector<std::string> authorizations_;
  std::vector<std::string> targets_;
};

TEST(BitbucketCloudClientTest, FollowsPagesAndSendsItsCredentials) {
  FakeBitbucket fake;
  ASSERT_TRUE(fake.Start());
  auto client = BitbucketCloudClient::NewBasicAuth("user", "secret");
  ASSERT_TRUE(client);
  // The added trailing slash must not show up in request paths, since the server would answer
  // "//repositories" with 404.
  ASSERT_TRUE((*client)->SetApiBaseURL(fake.base() + "/"));
  auto stat = (*client)->GetDiffStat(context::Background(),
                                     {.owner = "team", .repo_slug = "repo", .spec = "a1..b2"});
  ASSERT_TRUE(stat) << stat.error().message();
  ASSERT_EQ(stat->size(), 2u);
  EXPECT_EQ((*stat)[0]["new"]["path"], "new.yaml");
  EXPECT_TRUE((*stat)[1]["new"].is_null());
  auto repo = (*client)->GetRepository(context::Background(), "team", "repo");
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(repo->main_branch, "main");
  EXPECT_EQ(repo->full_name, "team/repo");
  // Three entries: two diff pages and one repository call. The check comes before the failing
  // request below, which would add a fourth.
  EXPECT_EQ(fake.authorizations(), std::vector<std::string>(3, "Basic dXNlcjpzZWNyZXQ="));

  auto missing = (*client)->GetRepository(context::Background(), "team", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  // The text joins method, full URL, status and the message taken from the JSON error body.
  EXPECT_EQ(missing.error().message(), "GET " + fake.base() +
                                           "/repositories/team/nope: 404 Not Found: Repository "
                                           "not found");
}

TEST(BitbucketCloudClientTest, APageOnAnotherHostIsNotFetched) {
  FakeBitbucket fake;
  ASSERT_TRUE(fake.Start());
  fake.next_page_host = "localhost.invalid:1";
  auto client = BitbucketCloudClient::NewOAuthBearerToken("tok");
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SetApiBaseURL(fake.base()));
  auto stat = (*client)->GetDiffStat(context::Background(),
                                     {.owner = "team", .repo_slug = "repo", .spec = "a1..b2"});
  // The foreign link is no error: the call succeeds with the one row of page 1.
  ASSERT_TRUE(stat) << stat.error().message();
  EXPECT_EQ(stat->size(), 1u);
  EXPECT_EQ(fake.authorizations(), std::vector<std::string>{"Bearer tok"});

  auto anonymous = BitbucketCloudClient::NewOAuthBearerToken("");
  ASSERT_TRUE(anonymous);
  ASSERT_TRUE((*anonymous)->SetApiBaseURL(fake.base()));
  ASSERT_TRUE((*anonymous)->GetRepository(context::Background(), "team", "repo"));
  EXPECT_EQ(fake.authorizations().back(), "");
  EXPECT_FALSE((*anonymous)->SetApiBaseURL("ftp://x/2.0"));
  EXPECT_FALSE((*anonymous)->SetApiBaseURL("not a url"));
  // Both refused URLs leave the earlier base in place.
  EXPECT_EQ((*anonymous)->api_base_url(), fake.base());
}

TEST(BitbucketCloudClientTest, CallsEndWithTheirContext) {
  // Never writes a response, but polls Stopping() so that the handler can end when the server
  // shuts down.
  loopback::Server silent([](const loopback::Request&, loopback::Conn& conn) {
    while (!conn.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_TRUE(silent.Start());
  auto client = BitbucketCloudClient::NewOAuthBearerToken("");
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SetApiBaseURL("http://" + silent.address() + "/2.0"));
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(200));
  auto repo = (*client)->GetRepository(ctx, "team", "repo");
  EXPECT_FALSE(repo);
  // Called after the request has returned, so the failure above cannot come from this
  // cancellation.
  cancel();
}

}  // namespace
}  // namespace vuvedu::platform::scm
