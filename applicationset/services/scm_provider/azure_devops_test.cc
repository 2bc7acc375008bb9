/*
 * Runs the Azure DevOps provider against a fake server and checks its results, the requests it
 * sends and its error texts. SetUp starts a new fake for each test, and Provider() builds
 * providers that talk to it through the test CA's transport. The fake records requests, so the
 * tests clear that record before the step whose requests they inspect.
 */
#include "applicationset/services/scm_provider/azure_devops.h"

#include <gtest/gtest.h>

#include "test/fakescm/fakescm.h"

namespace vuvedu::applicationset::services::scm_provider {
namespace {

namespace scm = ::vuvedu::platform::scm;

class AzureDevOpsProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakescm::Data data;
    // The two branches have different commits, "m1" and "d1", so a result shows which branch it
    // came from.
    data.repos.push_back({.org = "proj",
                          .name = "app",
                          .uuid = "0b0c5e3e-1111-4a4a-9b9b-123456789abc",
                          .default_branch = "main",
                          .branches = {{"main", "m1"}, {"dev", "d1"}},
                          .files = {"apps/a.yaml"},
                          .ssh_url = "git@ssh.h:v3/acme/proj/app",
                          .http_url = "https://acme@h/acme/proj/_git/app"});
    data.repos.push_back({.org = "proj", .name = "empty", .uuid = "e"});  // no default branch
    fake_ = std::make_unique<fakescm::Fake>(*ca_, fakescm::Host::kAzureDevOps, data);
    // A fatal failure in SetUp keeps the test body from running without a server.
    ASSERT_TRUE(fake_->Start());
  }
  // EXPECT is used because ASSERT returns without a value and so cannot appear in a function that
  // returns one.
  std::unique_ptr<AzureDevOpsProvider> Provider(bool all_branches = false) {
    auto p = NewAzureDevOpsProvider("pat", "acme", fake_->api_url(), "proj", all_branches,
                                    ca_->Transport());
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }
  // Declared before fake_, so it exists when SetUp passes it to the fake and is destroyed after
  // the fake.
  std::unique_ptr<fakecloud::TestCA> ca_ =
      std::make_unique<fakecloud::TestCA>(*fakecloud::TestCA::Make());
  std::unique_ptr<fakescm::Fake> fake_;
};

TEST_F(AzureDevOpsProviderTest, OrganizationURLAndToken) {
  // Makes the empty url of the first case resolve to the fake instead of the public service. It
  // must stay alive through the loop, since the override ends with this object.
  scm::ScopedEndpointOverride endpoint(scm::Service::kAzureDevOps, fake_->api_url());
  struct Case {
    std::string token;
    std::string url;
    std::string error;  // "" when it lists
  } cases[] = {
      {"pat", "", ""},
      {"pat", fake_->api_url() + "/", ""},
      {"", fake_->api_url(), "no access token provided"},
      {"pat", "dev.example.com",
       "got an invalid URL for the Azure SCM generator: parse \"dev.example.com/acme\": invalid "
       "URI for request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Drops the previous case's requests, so the counts below belong to this case alone.
    fake_->clear_requests();
    auto provider = NewAzureDevOpsProvider(c.token, "acme", c.url, "proj", false, ca_->Transport());
    if (!c.error.empty()) {
      ASSERT_FALSE(provider);
      EXPECT_EQ(provider.error().message(), c.error);
      // A bad token or URL is refused while the provider is being built, before anything is sent.
      EXPECT_TRUE(fake_->requests().empty());
      continue;
    }
    ASSERT_TRUE(provider) << provider.error().message();
    // Asks for ssh, yet the expected url below is the fake's http_url: the protocol argument has
    // no effect on this provider.
    auto repos = (*provider)->ListRepos({}, "ssh");
    ASSERT_TRUE(repos) << repos.error().message();
    ASSERT_EQ(repos->size(), 1u);  // the repository without a default branch is left out
    EXPECT_EQ((*repos)[0],
              (Repository{.organization = "acme",
                          .repository = "app",
                          .url = "https://acme@h/acme/proj/_git/app",
                          .branch = "refs/heads/main",
                          .repository_id = std::string("0b0c5e3e-1111-4a4a-9b9b-123456789abc")}));
    auto requests = fake_->requests();
    // Building the provider and getting its client send nothing; the single request is the listing
    // itself.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/acme/proj/_apis/git/repositories?api-version=7.1");
    EXPECT_EQ(requests[0].headers["authorization"], "Basic OnBhdA==");
  }
}

TEST_F(AzureDevOpsProviderTest, BranchesAndItems) {
  auto repos = Provider()->ListRepos({}, "");
  ASSERT_TRUE(repos);
  // Without this, at(0) below would be the listing request and not the branch request.
  fake_->clear_requests();
  auto one = Provider()->GetBranches({}, (*repos)[0]);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].branch, "main");
  EXPECT_EQ((*one)[0].sha, "m1");
  // The repository carries "refs/heads/main", but the query must hold the short name "main".
  EXPECT_EQ(fake_->requests().at(0).target,
            "/acme/proj/_apis/git/repositories/app/stats/branches?name=main&api-version=7.1");
  auto all = Provider(true)->GetBranches({}, (*repos)[0]);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  // The fake has no repository of this name. The two modes handle that error in separate branches
  // of the code, so both are tried.
  Repository deleted = (*repos)[0];
  deleted.repository = "deleted";
  for (bool all_branches : {false, true}) {
    auto none = Provider(all_branches)->GetBranches({}, deleted);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
  }
  // Here the repository exists and only the branch is missing, which must fail instead of giving
  // an empty list.
  Repository gone_branch = (*repos)[0];
  gone_branch.branch = "refs/heads/gone";
  auto failed = Provider()->GetBranches({}, gone_branch);
  ASSERT_FALSE(failed);
  // Only the start is compared, up to the service's error code, because the rest is the server's
  // own wording.
  EXPECT_TRUE(failed.error().message().starts_with(
      "could not get default branch gone (refs/heads/gone) from repository app: TF401175"))
      << failed.error().message();

  // The fake holds just the file "apps/a.yaml", so the "apps" case shows that a folder counts as
  // an existing path.
  struct PathCase {
    std::string path;
    bool want;
  } paths[] = {{"apps", true}, {"apps/a.yaml", true}, {"nope", false}};
  for (const auto& c : paths) {
    auto has = Provider()->RepoHasPath({}, (*one)[0], c.path);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_EQ(*has, c.want) << c.path;
  }
  // From here on the fake answers 401, so this has to stay after the path cases. It shows that a
  // refused request gives an error and not "false".
  fake_->set_override([](const loopback::Request&) -> std::optional<std::string> {
    return loopback::Response(401, "text/plain", "");
  });
  auto denied = Provider()->RepoHasPath({}, (*one)[0], "apps");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().message().starts_with(
      "failed to check for path existence in Azure DevOps: GET "));
}

}  // namespace
}  // namespace vuvedu::applicationset::services::scm_provider
