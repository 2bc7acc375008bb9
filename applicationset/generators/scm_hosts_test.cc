// The SCM provider and pull request generators over each hosting service's fake, through the
// section builders: tokens from secrets in the cluster, CA certificates from a config map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applicationset/generators/pull_request.h"
#include "applicationset/generators/scm_provider.h"
#include "applicationset/generators/test_appsets.h"
#include "platform/scm/aws.h"
#include "platform/scm/scm.h"
#include "test/env/scoped_env.h"
#include "test/env/temp_dir.h"
#include "test/fakekube/server.h"
#include "test/fakescm/aws.h"
#include "test/fakescm/fakescm.h"
#include "util/base64/base64.h"

namespace vuvedu::applicationset::generators {
namespace {

using fakescm::Host;
using nlohmann::json;
using testing::AppSet;
using testing::Entry;
namespace scm = ::vuvedu::platform::scm;

// Builds one repository with one branch, one file and one open pull request, so each generator
// must return exactly one parameter set for any host. The organisation is "proj" for Azure DevOps
// because its sections below name teamProject and project proj, while the others use team.
fakescm::Data HostData(Host host) {
  fakescm::Data data;
  fakescm::Repo repo{.org = host == Host::kAzureDevOps ? "proj" : "team",
                     .name = "api",
                     .id = 7,
                     .uuid = "5d0e2c1a-0000-4000-8000-000000000007",
                     .default_branch = "main",
                     .branches = {{"main", "0123456789abcdef0123456789abcdef01234567"}},
                     .files = {"deploy/app.yaml"},
                     .ssh_url = "ssh://git@git.example.com/team/api.git",
                     .http_url = "https://git.example.com/team/api.git"};
  // Branch names and states take each host's own form. Azure DevOps gets full refs such as
  // refs/heads/feature/x, yet the test expects the slug "feature-x" and the target "main" for
  // every host, so the prefix has to be gone before the parameters are built.
  repo.pulls.push_back({.number = 12,
                        .title = "Add it",
                        .branch = host == Host::kAzureDevOps ? "refs/heads/feature/x" : "feature/x",
                        .target = host == Host::kAzureDevOps ? "refs/heads/main" : "main",
                        .sha = "89abcdef0123456789abcdef0123456789abcdef",
                        .author = "ann",
                        .labels = {"preview"},
                        .state = host == Host::kGitLab ? "opened" : "open"});
  data.repos.push_back(repo);
  return data;
}

// Runs both generators against one fake per host, then looks at the request headers to see that
// the secret's token arrived in the form that host uses.
TEST(SCMHostsGenerators, EveryHostThroughItsSection) {
  auto ca = fakecloud::TestCA::Make();
  ASSERT_TRUE(ca);
  fakekube::Server kube;
  // SectionEnv looks references up in the application set's namespace, so this namespace has to be
  // the one AppSet(false) gives its set. Secret data is base64 in the Kubernetes API; the headers
  // checked at the end show the decoded token.
  kube.api().Create({{"apiVersion", "v1"},
                     {"kind", "Secret"},
                     {"metadata",
                      {{"name", "scm"},
                       {"namespace", "vorncd"},
                       {"labels", {{"zuzure.redodire.re/secret-type", "scm-creds"}}}}},
                     {"data", {{"token", base64::Encode("s3cret")}}}});
  // Config map data is plain text, so the PEM goes in unencoded. It belongs to the same CA that
  // each fake is constructed with.
  kube.api().Create({{"apiVersion", "v1"},
                     {"kind", "ConfigMap"},
                     {"metadata", {{"name", "ca"}, {"namespace", "vorncd"}}},
                     {"data", {{"ca.crt", ca->ca_cert_pem}}}});
  // Hosts without a CA reference use the shared transport; here it trusts the fakes.
  scm::ScopedTransportOverride trust(ca->Transport());
  // No allow-list is set, so ScmProviderAllowed accepts the fake's address, which is known only
  // once the fake runs.
  SCMConfig config{.enable_scm_providers = true, .token_ref_strict_mode = true};
  const std::string token = "{secretName: scm, key: token}";
  const std::string ca_ref = "{configMapName: ca, key: ca.crt}";

  // An empty authorization marks the hosts with a branch of their own in the header checks: GitLab
  // uses another header, and Bitbucket Server uses a different scheme in each of its two sections.
  struct Case {
    Host host;
    std::string scm;  // the section, with API for the fake's address
    std::string pulls;
    std::string authorization;  // what the fake saw
  } cases[] = {
      {Host::kGitLab,
       "gitlab: {group: team, api: API, tokenRef: " + token + ", caRef: " + ca_ref + "}",
       "gitlab: {project: team/api, api: API, tokenRef: " + token + ", caRef: " + ca_ref +
           ", labels: [preview], pullRequestState: opened}",
       ""},
      {Host::kGitea, "gitea: {owner: team, api: API, tokenRef: " + token + "}",
       "gitea: {owner: team, repo: api, api: API, tokenRef: " + token + ", labels: [preview]}",
       "token s3cret"},
      {Host::kBitbucketServer,
       "bitbucketServer: {project: team, api: API, caRef: " + ca_ref +
           ", bearerToken: {tokenRef: " + token + "}}",
       "bitbucketServer: {project: team, repo: api, api: API, caRef: " + ca_ref +
           ", basicAuth: {username: u, passwordRef: " + token + "}}",
       ""},
      {Host::kBitbucketCloud, "bitbucket: {owner: team, user: u, appPasswordRef: " + token + "}",
       "bitbucket: {owner: team, repo: api, api: API, bearerToken: {tokenRef: " + token + "}}",
       "Bearer s3cret"},
      {Host::kAzureDevOps,
       "azureDevOps: {organization: acme, api: API, teamProject: proj, accessTokenRef: " + token +
           "}",
       "azuredevops: {organization: acme, project: proj, repo: api, api: API, tokenRef: " + token +
           "}",
       "Basic OnMzY3JldA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scm);
    // A fresh fake for each case keeps requests() to this host alone. The provider generator runs
    // first, so front() is its request and back() is the pull request generator's.
    fakescm::Fake fake(*ca, c.host, HostData(c.host));
    ASSERT_TRUE(fake.Start());
    // The Bitbucket Cloud provider section has no api field to carry the fake's address, so the
    // service's endpoint is overridden instead.
    scm::ScopedEndpointOverride cloud(scm::Service::kBitbucketCloud, fake.api_url());
    // The search is case-sensitive, so in "api: API" only the value is replaced, with the address
    // in quotes to keep it one YAML scalar. It restarts from the beginning after each replacement
    // and therefore ends only while the address itself contains no "API".
    auto with_api = [&](std::string text) {
      for (auto at = text.find("API"); at != std::string::npos; at = text.find("API")) {
        text.replace(at, 3, "'" + fake.api_url() + "'");
      }
      return text;
    };
    // The https protocol must select the repository's http_url rather than its ssh_url, which the
    // url check below tells apart. The pathsExist filter names the directory deploy, present
    // through deploy/app.yaml.
    auto scm_entry = Entry("scmProvider: {" + with_api(c.scm) +
                           ", cloneProtocol: https, filters: [{pathsExist: [deploy]}]}");
    auto repos = NewSCMProviderGenerator(kube.Client(), config)
                     ->GenerateParams(&scm_entry, AppSet(false), nullptr);
    ASSERT_TRUE(repos) << repos.error().message();
    // This has to be an ASSERT, because the lines below index element 0.
    ASSERT_EQ(repos->size(), 1u);
    EXPECT_EQ((*repos)[0]["repository"], "api");
    EXPECT_EQ((*repos)[0]["branch"], "main");
    EXPECT_EQ((*repos)[0]["sha"], "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ((*repos)[0]["url"], "https://git.example.com/team/api.git");

    auto pr_entry = Entry("pullRequest: {" + with_api(c.pulls) + "}");
    auto pulls = NewPullRequestGenerator(kube.Client(), config)
                     ->GenerateParams(&pr_entry, AppSet(false), nullptr);
    ASSERT_TRUE(pulls) << pulls.error().message();
    ASSERT_EQ(pulls->size(), 1u);
    // The number is the string "12" although the fake's data holds the integer 12. The short SHA
    // is the first eight characters of the pull request's sha.
    EXPECT_EQ((*pulls)[0]["number"], "12");
    EXPECT_EQ((*pulls)[0]["branch_slug"], "feature-x");
    EXPECT_EQ((*pulls)[0]["target_branch"], "main");
    EXPECT_EQ((*pulls)[0]["head_short_sha"], "89abcdef");

    auto requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    if (c.host == Host::kGitLab) {
      EXPECT_EQ(requests.back().headers["private-token"], "s3cret");
    } else if (c.host == Host::kBitbucketServer) {
      // The provider section uses bearerToken and the pull request section basicAuth, so the first
      // and last requests must carry different schemes for the same secret.
      EXPECT_EQ(requests.front().headers["authorization"], "Bearer s3cret");
      EXPECT_EQ(requests.back().headers["authorization"], "Basic dTpzM2NyZXQ=");
    } else {
      EXPECT_EQ(requests.back().headers["authorization"], c.authorization);
    }
  }
}

// AWS CodeCommit through its section: environment credentials, the section's region and tag
// filters, every request signed (the fake checks each with aws4); no commit IDs.
TEST(SCMHostsGenerators, AWSCodeCommitThroughItsSection) {
  if (!fakescm::HaveAWSPeer()) GTEST_SKIP() << fakescm::kNoAWSPeer;
  testenv::TempDir dir;
  fakescm::AWSFake fake;
  // The region and key pair must agree with the section and the environment variables below. Only
  // api has team "a" and a file under deploy; web has team "b" and no files, so one repository is
  // left.
  ASSERT_TRUE(fake.Start({{"region", "eu-west-1"},
                          {"account", "123456789012"},
                          {"keys", {{"AKIDENV", {{"secret", "env-secret"}}}}},
                          {"repos", json::array({{{"name", "api"},
                                                  {"id", "id-api"},
                                                  {"defaultBranch", "main"},
                                                  {"branches", {"main"}},
                                                  {"files", {"deploy/app.yaml"}},
                                                  {"tags", {{"team", "a"}}}},
                                                 {{"name", "web"},
                                                  {"id", "id-web"},
                                                  {"defaultBranch", "main"},
                                                  {"branches", {"main"}},
                                                  {"tags", {{"team", "b"}}}}})}},
                         dir.root()));
  scm::ScopedAWSEndpointOverride endpoint(fake.url());
  testenv::ScopedEnv id("AWS_ACCESS_KEY_ID", "AKIDENV");
  testenv::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "env-secret");
  testenv::ScopedEnv token("AWS_SESSION_TOKEN", nullptr);
  fakekube::Server kube;
  SCMConfig config{.enable_scm_providers = true};
  // The https-fips protocol is what puts the git-codecommit-fips host into the expected url.
  auto entry = Entry(
      "scmProvider: {awsCodeCommit: {region: eu-west-1, tagFilters: [{key: team, value: a}]}, "
      "cloneProtocol: https-fips, filters: [{pathsExist: [deploy]}]}");
  auto repos = NewSCMProviderGenerator(kube.Client(), config)
                   ->GenerateParams(&entry, AppSet(false), nullptr);
  ASSERT_TRUE(repos) << repos.error().message();
  ASSERT_EQ(repos->size(), 1u);
  // The section names no organisation; the value expected is the fake's account number.
  EXPECT_EQ((*repos)[0]["organization"], "123456789012");
  EXPECT_EQ((*repos)[0]["repository"], "api");
  EXPECT_EQ((*repos)[0]["branch"], "main");
  EXPECT_EQ((*repos)[0]["sha"], "");
  EXPECT_EQ((*repos)[0]["url"], "https://git-codecommit-fips.eu-west-1.amazonaws.com/v1/repos/api");
  for (const auto& r : fake.Requests()) EXPECT_EQ(r["verdict"], "ok") << r.dump();

  // The region becomes part of a host name, as in the url above, so text with a slash must be
  // refused. The expected message joins the builder's prefix to the provider's own error.
  auto bad = Entry("scmProvider: {awsCodeCommit: {region: 'eu-west-1.example.com/'}}");
  auto refused =
      NewSCMProviderGenerator(kube.Client(), config)->GenerateParams(&bad, AppSet(false), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              ::testing::HasSubstr("error initializing AWS codecommit service: error loading "
                                   "default config: invalid AWS region"));
}

}  // namespace
}  // namespace vuvedu::applicationset::generators
