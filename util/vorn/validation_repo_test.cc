// Repository checks through a repository server on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "engine/pkg/utils/kube/kubectl/kubectl.h"
#include "test/grpcharness/harness.h"
#include "util/db/test_fixture.h"
#include "util/vorn/validation.h"

namespace vuvedu::vorn {
namespace {

namespace api = reposerver::apiclient;

// gRPC's c-ares resolver keeps a few bytes until process exit; use the system resolver.
const bool kNativeResolver = [] { return setenv("GRPC_DNS_RESOLVER", "native", 1) == 0; }();

// The stored type and the three flags (is_helm, is_helm_oci, is_oci) together decide the type that
// is sent. The handler records what arrives, so the expectations are on the request as the server
// saw it.
TEST(TestRepoWithKnownType, SendsTheImpliedTypeAndReportsFailures) {
  grpcharness::Harness server(grpcharness::HarnessOptions{});
  std::vector<v1alpha1::Repository> seen;
  server.registry().Unary(
      api::kTestRepository,
      [&](grpc::ServerCall&,
          const api::TestRepositoryRequest& r) -> errors::Result<api::TestRepositoryResponse> {
        seen.push_back(*r.repo);
        // Only this URL fails, so the same server covers both the successful calls and the error
        // path.
        if (r.repo->repo == "https://down") {
          return errors::Fail(errors::Error(errors::Code::kNotFound, "unreachable"));
        }
        return api::TestRepositoryResponse{};
      });
  ASSERT_TRUE(server.Start());
  auto set = api::NewRepoServerClientset(server.address(), 0, {.disable_tls = true});
  auto client = set->NewRepoServerClient();
  ASSERT_TRUE(client);
  // The names refer into client, which must stay alive until the closer has been used at the end.
  auto& [closer, repo_client] = *client;
  auto ctx = context::Background();
  v1alpha1::Repository repo;
  repo.repo = "https://charts";
  // Helm over OCI goes out as type "helm" with enable_oci set, not as type "oci".
  ASSERT_TRUE(TestRepoWithKnownType(ctx, repo_client, repo, true, true, false));
  repo.type = "oci";
  // With no flag set, a stored type of "oci" is kept.
  ASSERT_TRUE(TestRepoWithKnownType(ctx, repo_client, repo, false, false, false));
  repo.type = "helm";
  // With no flag set, a stored type of "helm" is not kept: the request goes out as "git".
  ASSERT_TRUE(TestRepoWithKnownType(ctx, repo_client, repo, false, false, false));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, "helm");
  EXPECT_TRUE(seen[0].enable_oci);
  EXPECT_EQ(seen[1].type, "oci");
  EXPECT_EQ(seen[2].type, "git");
  EXPECT_EQ(repo.type, "helm");  // the caller's record is not changed

  // The type is still "helm" from the last call, but the handler decides by URL alone.
  repo.repo = "https://down";
  auto failed = TestRepoWithKnownType(ctx, repo_client, repo, false, false, false);
  ASSERT_FALSE(failed);
  // Only the prefix is compared, because what follows it is the error as it came back through
  // gRPC.
  EXPECT_TRUE(failed.error().message().starts_with("repo client error while testing repository: "));
  io::Close(*closer);
}

// A repository server whose answers are set per repository URL (tests) and per source path
// (manifest generation); it records the requests it gets.
class FakeRepoServer {
 public:
  // The order matters: both handlers are registered before the server starts, and the client set
  // is built last because it needs the address of the running server.
  FakeRepoServer() {
    harness_.registry().Unary(
        api::kTestRepository,
        [this](grpc::ServerCall&,
               const api::TestRepositoryRequest& r) -> errors::Result<api::TestRepositoryResponse> {
          // Handlers run on the server's threads while the test thread sets failures and reads the
          // records, so both sides take the mutex.
          std::lock_guard lock(mu_);
          // Recorded before the error lookup, so Tested() also lists repositories whose test
          // failed.
          tested_.push_back(r.repo->repo);
          if (auto it = test_errors_.find(r.repo->repo); it != test_errors_.end()) {
            return errors::Fail(it->second);
          }
          return api::TestRepositoryResponse{.verified_repository = true};
        });
    harness_.registry().Unary(
        api::kGenerateManifest,
        [this](grpc::ServerCall&,
               const api::ManifestRequest& r) -> errors::Result<api::ManifestResponse> {
          std::lock_guard lock(mu_);
          // The whole request is kept, which lets tests check fields that do not influence the
          // fake's answer.
          generated_.push_back(r);
          // The source is optional in the request; without one the lookup uses an empty path.
          const std::string path = r.application_source ? r.application_source->path : "";
          if (auto it = manifest_errors_.find(path); it != manifest_errors_.end()) {
            return errors::Fail(it->second);
          }
          return api::ManifestResponse{};
        });
    EXPECT_TRUE(harness_.Start());
    clientset_ = api::NewRepoServerClientset(harness_.address(), 0, {.disable_tls = true});
  }

  // A second call for the same URL replaces the earlier error. It stays in force over several
  // validations until Reset.
  void FailTest(const std::string& url, errors::Error err) {
    std::lock_guard lock(mu_);
    test_errors_.insert_or_assign(url, std::move(err));
  }
  void FailManifests(const std::string& path, errors::Error err) {
    std::lock_guard lock(mu_);
    manifest_errors_.insert_or_assign(path, std::move(err));
  }
  // Returns a copy made under the lock, so the caller can inspect it while the server goes on
  // recording.
  std::vector<std::string> Tested() {
    std::lock_guard lock(mu_);
    return tested_;
  }
  std::vector<api::ManifestRequest> Generated() {
    std::lock_guard lock(mu_);
    return generated_;
  }
  // Drops the configured failures as well as the records, so a test that still needs a failure
  // must set it again.
  void Reset() {
    std::lock_guard lock(mu_);
    tested_.clear();
    generated_.clear();
    test_errors_.clear();
    manifest_errors_.clear();
  }
  api::Clientset& clientset() { return *clientset_; }

 private:
  grpcharness::Harness harness_;
  std::unique_ptr<api::Clientset> clientset_;
  std::mutex mu_;
  std::vector<std::string> tested_;
  std::vector<api::ManifestRequest> generated_;
  std::map<std::string, errors::Error> test_errors_;
  std::map<std::string, errors::Error> manifest_errors_;
};

// Storage and settings on one fake API server; the destination cluster is a second one,
// reached over TLS with a bearer token stored in its cluster record.
struct ValidateRepoEnv {
  // Members are initialized before this body runs, so the destination server already has a URL and
  // a CA certificate to put into the cluster record. The result is a valid single-source
  // application; tests then change the part they are about.
  ValidateRepoEnv() {
    v1alpha1::Cluster cluster{.server = destination.URL(), .name = "dest"};
    // Must equal the token given to the destination server below, which stands for the cluster's
    // own check.
    cluster.config.bearer_token = "t0ken";
    cluster.config.tls_client_config.ca_data = codec::Bytes(destination.CAPem());
    EXPECT_TRUE(env.db.CreateCluster(env.ctx, cluster));
    project.metadata.name = "team";
    // Any repository is permitted, so these tests are not affected by the project's source
    // patterns.
    project.spec.source_repos = {"*"};
    project.spec.destinations = {{.server = destination.URL(), .namespace_ = "*"}};
    app.metadata.name = "web";
    app.metadata.annotations[std::string(v1alpha1::kAnnotationKeyManifestGeneratePaths)] = ".";
    app.spec.project = "team";
    app.spec.destination = {.server = destination.URL(), .namespace_ = "prod"};
    app.spec.source = v1alpha1::ApplicationSource{
        .repo_url = "https://git.example.com/app", .path = "deploy", .target_revision = "main"};
  }

  // Runs the validation on the current app and project, so tests can edit them between calls.
  // Conditions are reduced to their messages after a check of their type; an error is passed on,
  // which keeps the two outcomes apart.
  errors::Result<std::vector<std::string>> Validate() {
    auto got =
        ValidateRepo(env.ctx, app, repo_server.clientset(), env.db, kubectl, project, env.settings);
    if (!got) return std::unexpected(got.error());
    std::vector<std::string> out;
    for (const auto& c : *got) {
      EXPECT_EQ(c.type, "InvalidSpecError");
      out.push_back(c.message);
    }
    return out;
  }

  // A label key set explicitly here, so that finding it in the request shows it was read from the
  // settings.
  db::testing::Env env{{{"application.instanceLabelKey", "team.example/app"}}};
  fakekube::Server destination{{.tls = true, .token = "t0ken"}};
  FakeRepoServer repo_server;
  engine::kubectl::KubectlCmd kubectl{log::NewServiceLoggerAdapter(log::Default()),
                                      engine::tracing::Nop()};
  v1alpha1::AppProject project;
  v1alpha1::Application app;
};

// Follows one source through the whole path and checks that the manifest request combines values
// from the application, the project, the settings and the live cluster.
TEST(ValidateRepo, AsksTheRepositoryServerForEachSource) {
  ValidateRepoEnv e;
  auto got = e.Validate();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  // One source means one reachability test.
  EXPECT_EQ(e.repo_server.Tested(), std::vector<std::string>{"https://git.example.com/app"});
  auto generated = e.repo_server.Generated();
  ASSERT_EQ(generated.size(), 1u);
  const auto& r = generated[0];
  EXPECT_EQ(r.repo->repo, "https://git.example.com/app");
  EXPECT_EQ(r.revision, "main");
  EXPECT_EQ(r.app_name, "web");
  EXPECT_EQ(r.namespace_, "prod");
  EXPECT_EQ(r.app_label_key, "team.example/app");
  EXPECT_EQ(r.tracking_method, "annotation");
  // Comes from the destination server's version answer, not from the cluster record created above.
  EXPECT_EQ(r.kube_version, "v1.32.0");
  EXPECT_TRUE(r.no_revision_cache);
  EXPECT_FALSE(r.no_cache);
  EXPECT_FALSE(r.has_multiple_sources);
  EXPECT_EQ(r.project_name, "team");
  EXPECT_EQ(r.project_source_repos, std::vector<std::string>{"*"});
  EXPECT_EQ(r.annotation_manifest_generate_paths, ".");
  EXPECT_TRUE(r.helm_options.has_value());
  EXPECT_TRUE(r.kustomize_options.has_value());
  EXPECT_FALSE(r.enabled_source_types.empty());
  // The core group has no group prefix, so "v1" and "v1/Pod" are expected where the apps group
  // gives "apps/v1/Deployment".
  auto has = [&](const std::string& v) {
    return std::find(r.api_versions.begin(), r.api_versions.end(), v) != r.api_versions.end();
  };
  EXPECT_TRUE(has("v1") && has("v1/Pod") && has("apps/v1/Deployment"));

  // A hydrated application generates from its dry source alone.
  e.repo_server.Reset();
  // The plain source is removed so that the hydrator is the only origin of sources. The records
  // were reset just before, otherwise the request count below would be two.
  e.app.spec.source.reset();
  e.app.spec.source_hydrator =
      v1alpha1::SourceHydrator{.dry_source = {.repo_url = "https://git.example.com/dry",
                                              .target_revision = "HEAD",
                                              .path = "base"},
                               .sync_source = {.target_branch = "env/prod", .path = "prod"}};
  got = e.Validate();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  generated = e.repo_server.Generated();
  ASSERT_EQ(generated.size(), 1u);
  // "base" and "HEAD" belong to the dry source; the sync source's path "prod" must not show up.
  EXPECT_EQ(generated[0].application_source->path, "base");
  EXPECT_EQ(generated[0].revision, "HEAD");
}

// Three sources share one repository and differ by path, which is the key the fake uses to pick
// its answer. Each path stands for one way of failing.
TEST(ValidateRepo, ManifestGenerationFailures) {
  ValidateRepoEnv e;
  e.app.spec.source.reset();
  e.app.spec.sources = {
      {.repo_url = "https://git.example.com/a", .path = "empty", .target_revision = "main"},
      {.repo_url = "https://git.example.com/a", .path = "missing", .target_revision = "main"},
      {.repo_url = "https://git.example.com/a", .path = "broken", .target_revision = "main"},
  };
  // Code and text both match, so this failure is taken as a directory without manifests and gives
  // no condition.
  e.repo_server.FailManifests(
      "empty", errors::Error(errors::Code::kNotFound, "path: matched no files in deploy"));
  e.repo_server.FailManifests("missing",
                              errors::Error(errors::Code::kNotFound, "revision not found"));
  // The text matches but the code is not NotFound, so it must still be reported.
  e.repo_server.FailManifests("broken", errors::Error(errors::Code::kInternal, "matched no files"));
  auto got = e.Validate();
  ASSERT_TRUE(got) << got.error().message();
  // Three failures leave two conditions, in the order of the sources: "missing" first, then
  // "broken".
  ASSERT_EQ(got->size(), 2u) << ::testing::PrintToString(*got);
  EXPECT_TRUE((*got)[0].starts_with("Unable to generate manifests in missing: ")) << (*got)[0];
  EXPECT_NE((*got)[0].find("revision not found"), std::string::npos);
  EXPECT_TRUE((*got)[1].starts_with("Unable to generate manifests in broken: ")) << (*got)[1];
  // A failing source does not stop the loop, so all three were requested.
  EXPECT_EQ(e.repo_server.Generated().size(), 3u);
  EXPECT_TRUE(e.repo_server.Generated()[0].has_multiple_sources);
}

// Covers the three ways to end before manifest generation: an unreachable repository gives a
// condition, while conflicting tool sections and duplicate refs give errors.
TEST(ValidateRepo, UnreachableRepositoriesAndBadSources) {
  ValidateRepoEnv e;
  e.app.spec.source.reset();
  e.app.spec.sources = {
      {.repo_url = "https://git.example.com/down", .path = "a"},
      {.repo_url = "https://git.example.com/up", .path = "b"},
  };
  e.repo_server.FailTest("https://git.example.com/down",
                         errors::Error(errors::Code::kPermissionDenied, "authentication required"));
  auto got = e.Validate();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  // The doubled wording is the real message: the inner text is wrapped once more when the
  // condition is built.
  EXPECT_TRUE((*got)[0].starts_with(
      "repository not accessible: repositories not accessible: &Repository{Repo: "
      "\"https://git.example.com/down\""))
      << (*got)[0];
  EXPECT_NE((*got)[0].find("authentication required"), std::string::npos);
  EXPECT_EQ(e.repo_server.Tested().size(), 1u);  // later sources are not looked at
  EXPECT_TRUE(e.repo_server.Generated().empty());

  // Two tool sections fail the call, even when the repository is unreachable.
  e.app.spec.sources[0].helm = v1alpha1::ApplicationSourceHelm{.release_name = "r"};
  e.app.spec.sources[0].kustomize = v1alpha1::ApplicationSourceKustomize{.name_prefix = "p-"};
  // The failure set for the first URL is still in force, as Reset has not been called. Getting an
  // error instead of a condition shows that the source type is checked before the return for an
  // unreachable repository.
  auto failed = e.Validate();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("error verifying source type: "))
      << failed.error().message();

  // Duplicate refs among reachable sources fail the ref-source step.
  e.repo_server.Reset();
  // The URLs differ and only the ref is shared, so the ref alone causes the failure. Both
  // repositories must pass their test first, as refs are looked at afterwards.
  e.app.spec.sources = {
      {.repo_url = "https://git.example.com/a", .path = "a", .ref = "values"},
      {.repo_url = "https://git.example.com/b", .path = "b", .ref = "values"},
  };
  failed = e.Validate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "error getting ref sources: invalid sources: multiple sources had the same `ref` key");
}

// Separates a destination without a cluster record, which is a condition, from a registered
// cluster that cannot be queried, which is an error.
TEST(ValidateRepo, DestinationProblems) {
  ValidateRepoEnv e;
  e.app.spec.destination = {.server = "https://nowhere.example.com", .namespace_ = "prod"};
  auto got = e.Validate();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].starts_with("Unable to get cluster: ")) << (*got)[0];
  // The cluster is resolved before the sources are looked at, so no repository was tested.
  EXPECT_TRUE(e.repo_server.Tested().empty());

  // A cluster that refuses the stored credentials is a lookup failure, not a spec problem.
  v1alpha1::Cluster wrong{.server = "https://127.0.0.1:1", .name = "closed"};
  // With a record in place the destination resolves, and the failure moves on to the version
  // query.
  ASSERT_TRUE(e.env.db.CreateCluster(e.env.ctx, wrong));
  e.app.spec.destination = {.server = wrong.server, .namespace_ = "prod"};
  auto failed = e.Validate();
  ASSERT_FALSE(failed);
  // The prefix pins the step: the REST config was built, and the first call to the cluster failed.
  EXPECT_TRUE(failed.error().message().starts_with("error getting k8s server version: "))
      << failed.error().message();
}

}  // namespace
}  // namespace vuvedu::vorn
