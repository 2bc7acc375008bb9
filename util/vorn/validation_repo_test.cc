// Repository checks through a repository server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test/grpcharness/harness.h"
#include "util/vorn/validation.h"

namespace vuvedu::vorn {
namespace {

namespace api = reposerver::apiclient;

// gRPC's c-ares resolver keeps a few bytes until process exit; use the system resolver.
const bool kNativeResolver = [] { return setenv("GRPC_DNS_RESOLVER", "native", 1) == 0; }();

TEST(TestRepoWithKnownType, SendsTheImpliedTypeAndReportsFailures) {
  grpcharness::Harness server(grpcharness::HarnessOptions{});
  std::vector<v1alpha1::Repository> seen;
  server.registry().Unary(
      api::kTestRepository,
      [&](grpc::ServerCall&,
          const api::TestRepositoryRequest& r) -> errors::Result<api::TestRepositoryResponse> {
        seen.push_back(*r.repo);
        if (r.repo->repo == "https://down") {
          return errors::Fail(errors::Error(errors::Code::kNotFound, "unreachable"));
        }
        return api::TestRepositoryResponse{};
      });
  ASSERT_TRUE(server.Start());
  auto set = api::NewRepoServerClientset(server.address(), 0, {.disable_tls = true});
  auto client = set->NewRepoServerClient();
  ASSERT_TRUE(client);
  auto& [closer, repo_client] = *client;
  auto ctx = context::Background();
  v1alpha1::Repository repo;
  repo.repo = "https://charts";
  ASSERT_TRUE(TestRepoWithKnownType(ctx, repo_client, repo, true, true, false));
  repo.type = "oci";
  ASSERT_TRUE(TestRepoWithKnownType(ctx, repo_client, repo, false, false, false));
  repo.type = "helm";
  ASSERT_TRUE(TestRepoWithKnownType(ctx, repo_client, repo, false, false, false));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, "helm");
  EXPECT_TRUE(seen[0].enable_oci);
  EXPECT_EQ(seen[1].type, "oci");
  EXPECT_EQ(seen[2].type, "git");
  EXPECT_EQ(repo.type, "helm");  // the caller's record is not changed

  repo.repo = "https://down";
  auto failed = TestRepoWithKnownType(ctx, repo_client, repo, false, false, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("repo client error while testing repository: "));
  io::Close(*closer);
}

}  // namespace
}  // namespace vuvedu::vorn
