/*
 * Checks what the two manifest methods send to the repository server and what they hand back. A
 * test repository server records each request and returns manifests that the tests can add to.
 * Most tests call the service directly with the context of a named user, while the streaming test
 * goes through a gRPC connection. The recorded requests pile up over a test, so later assertions
 * look at the last one. A test that needs other answers starts the repository server with new
 * options first and creates the service after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/application/internal.h"
#include "server/application/test_fixture.h"
#include "test/env/eventually.h"
#include "test/env/temp_dir.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"
#include "util/manifeststream/stream.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The two Secrets differ in nothing but the group in apiVersion, so a difference in masking can
// come from the group alone.
const std::string kCoreSecret =
    R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"creds"},"data":{"password":"c2VjcmV0"}})";
const std::string kOtherSecret =
    R"({"apiVersion":"example.com/v1","kind":"Secret","metadata":{"name":"creds"},"data":{"password":"c2VjcmV0"}})";

class ManifestsTest : public ServiceFixture {
 protected:
  // Revisions in the order in which the repository server got the requests, one per rendered
  // source and across all calls made so far in the test.
  std::vector<std::string> GeneratedRevisions() {
    std::vector<std::string> out;
    for (const auto& r : repo_server_->Received().generated) out.push_back(r.revision);
    return out;
  }
};

// Several sources render all of them, the positions asked at their revisions; one source
// renders at the query's revision. The instance name names an application outside the
// control-plane namespace.
TEST_F(ManifestsTest, SourcesPositionsAndRevisions) {
  StoreApp("multi", json::parse(R"({"source":null,"sources":[
      {"repoURL":"https://example.com/a.git","path":"a","targetRevision":"t1"},
      {"repoURL":"https://example.com/b.git","path":"b","targetRevision":"t2"},
      {"repoURL":"https://example.com/c.git","path":"c","targetRevision":"t3"}]})"));
  // Position 3 is index 2, so t3 becomes v3 while t1 and t2 stay. The single revision must not
  // show up, because an application with several sources does not read it.
  auto got = service().GetManifests(
      As("alice"),
      {.name = "multi", .revision = "ignored", .source_positions = {3}, .revisions = {"v3"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->manifests.size(), 3u);
  EXPECT_THAT(GeneratedRevisions(), ElementsAre("t1", "t2", "v3"));
  const auto generated = repo_server_->Received().generated;
  EXPECT_TRUE(generated[0].has_multiple_sources);
  EXPECT_EQ(generated[2].application_source->path, "c");
  EXPECT_EQ(generated[2].app_name, "multi");
  EXPECT_FALSE(generated[0].kube_version.empty());
  EXPECT_THAT(generated[0].api_versions, ::testing::Contains("apps/v1/Deployment"));

  struct Case {
    std::vector<int64_t> positions;
    std::vector<std::string> revisions;
    std::string error;
    errors::Code code;
  };
  // With three sources, 0 and 4 lie just outside the valid range of 1 to 3. Two positions with one
  // revision fail the size check before any position is looked at, and that error carries the
  // invalid-argument code where the range error is a plain one.
  for (const Case& c : std::vector<Case>{
           {{0}, {"x"}, "source position is out of range", errors::Code::kUnknown},
           {{4}, {"x"}, "source position is out of range", errors::Code::kUnknown},
           {{1, 2}, {"x"}, "invalid request", errors::Code::kInvalidArgument},
       }) {
    auto refused = service().GetManifests(
        As("alice"), {.name = "multi", .source_positions = c.positions, .revisions = c.revisions});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr(c.error));
    EXPECT_EQ(errors::CodeOf(refused.error()), c.code);
  }

  auto single = service().GetManifests(As("alice"), {.name = "guestbook", .revision = "v9"});
  ASSERT_TRUE(single) << single.error().message();
  // The last entry is the one to check, since the requests for the application with three sources
  // are still in the list.
  EXPECT_EQ(GeneratedRevisions().back(), "v9");
  EXPECT_FALSE(repo_server_->Received().generated.back().has_multiple_sources);
  auto other_ns =
      service().GetManifests(As("admin"), {.name = "billing", .app_namespace = "team-a"});
  ASSERT_TRUE(other_ns) << other_ns.error().message();
  // Outside the control-plane namespace, the namespace and an underscore precede the name.
  EXPECT_EQ(repo_server_->Received().generated.back().app_name, "team-a_billing");
  EXPECT_EQ(json::parse(other_ns->manifests[0])["metadata"]["name"], "team-a_billing");

  // The missing name is reported first, before any lookup of an application.
  auto unnamed = service().GetManifests(As("alice"), {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "invalid request: application name is missing");
  auto refused = service().GetManifests(As("carol"), {.name = "billing"});
  ASSERT_FALSE(refused);
  // The whole message is compared, so a text that revealed more about the application would fail
  // here.
  EXPECT_EQ(refused.error().message(), "permission denied");
}

// A source of an OCI repository is rendered with the permitted OCI repositories and
// credentials after the Helm ones; other sources with the Helm ones alone.
TEST_F(ManifestsTest, OCISourcesGetTheOCIRepositories) {
  // One repository of each kind, with the type doubling as the name, so the lists below show which
  // kinds were sent.
  for (auto [url, type] : std::vector<std::pair<std::string, std::string>>{
           {"https://charts.example.com", "helm"}, {"oci://registry.example.com/charts", "oci"}}) {
    ASSERT_TRUE(db_->CreateRepository(ctx_, {.repo = url, .type = type, .name = type}));
  }
  StoreApp("oci-app", json::parse(R"({"source":{"repoURL":"oci://registry.example.com/charts/web",
                                     "path":".","targetRevision":"1.0.0"}})"));
  auto repos = [&] {
    std::vector<std::string> out;
    // Held in a local because back() returns a reference into it, which has to stay valid while
    // the loop runs.
    const auto received = repo_server_->Received();
    for (const auto& r : received.generated.back().repos) out.push_back(r.repo);
    return out;
  };
  ASSERT_TRUE(service().GetManifests(As("alice"), {.name = "oci-app"}));
  EXPECT_THAT(repos(),
              ElementsAre("https://charts.example.com", "oci://registry.example.com/charts"));
  // The OCI repository is still stored, so its absence here comes from the kind of source.
  ASSERT_TRUE(service().GetManifests(As("alice"), {.name = "guestbook"}));
  EXPECT_THAT(repos(), ElementsAre("https://charts.example.com"));
}

// A core Secret comes back masked; a "Secret" of another group as rendered.
TEST_F(ManifestsTest, RenderedSecretsAreMasked) {
  // The service is created anew after this, so that it talks to the server with the extra
  // manifests.
  StartRepoServer({.extra_manifests = {kCoreSecret, kOtherSecret}});
  NewService();
  auto got = service().GetManifests(As("alice"), {.name = "guestbook"});
  ASSERT_TRUE(got) << got.error().message();
  // One manifest rendered for the application, followed by the two extra ones at index 1 and 2.
  ASSERT_EQ(got->manifests.size(), 3u);
  EXPECT_EQ(json::parse(got->manifests[1])["data"]["password"], "++++++++");
  // Compared as text, since a skipped manifest must not even be reformatted.
  EXPECT_EQ(got->manifests[2], kOtherSecret);

  // Broken JSON, an array, a bare string, and an object with a second one behind it. A valid
  // Secret comes first in the list, so the error has to arise after an entry that was handled
  // well.
  for (std::string text : {"{not json", "[1]", R"("text")", R"({"kind":"Secret"} {})"}) {
    SCOPED_TRACE(text);
    std::vector<std::string> broken = {kCoreSecret, text};
    auto st = HideManifestSecrets(broken, {});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(),
                ::testing::StartsWith("error unmarshaling manifest into unstructured: "));
  }

  // Only the top-level kind and group count, a repeated key with its last value.
  struct Case {
    std::string manifest;
    bool masked;
  };
  // The kind may come last, and an empty apiVersion has no slash and so counts as core. A kind
  // nested in metadata or in items does not count, nor does one that is an array. With kind given
  // twice, Secret then ConfigMap is left alone and the reverse is masked.
  for (
      const Case& c : std::vector<Case>{
          {R"({"data":{"a":"eA=="},"metadata":{"name":"s"},"apiVersion":"v1","kind":"Secret"})",
           true},
          {R"({"apiVersion":"","kind":"Secret","data":{"a":"eA=="}})", true},
          {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"kind":"Secret"},"data":{"a":"x"}})",
           false},
          {R"({"apiVersion":"v1","kind":"List","items":[{"apiVersion":"v1","kind":"Secret"}]})",
           false},
          {R"({"apiVersion":"v1","kind":"Secret","kind":"ConfigMap","data":{"a":"x"}})", false},
          {R"({"apiVersion":"v1","kind":"ConfigMap","kind":"Secret","data":{"a":"eA=="}})", true},
          {R"({"apiVersion":"v1","kind":["Secret"],"data":{"a":"x"}})", false},
          {R"({"kind":"Secret","data":{"a":"eA=="}})", false},
      }) {
    SCOPED_TRACE(c.manifest);
    std::vector<std::string> manifests = {c.manifest};
    ASSERT_TRUE(HideManifestSecrets(manifests, {}));
    if (c.masked) {
      EXPECT_EQ(json::parse(manifests[0])["data"]["a"], "++++++++");
    } else {
      // Even the repeated key has to survive, which shows that the text was not written out again.
      EXPECT_EQ(manifests[0], c.manifest);
    }
  }
}

// The stream relay: the query, then the archive in chunks, reach the repository server after
// the request and the checksum; its answer comes back masked. The application's plain name
// is sent, and only the Helm repositories.
TEST_F(ManifestsTest, StreamedFilesAreRelayed) {
  // With files_as_objects, the answer holds an entry for each streamed file, so the test can see
  // which files arrived.
  StartRepoServer({.extra_manifests = {kCoreSecret}, .files_as_objects = true});
  NewService();
  grpcharness::Harness harness;
  // Over a connection the test cannot pass in a user's context as the direct calls do, so the
  // interceptor puts the claims into each call.
  harness.registry().AddInterceptor([](grpc::ServerCall& call, const grpc::Next& next) {
    call.set_context(context::WithValue(call.context(), ::vuvedu::session::kClaimsKey,
                                        json{{"sub", "admin"}, {"iss", "vuvedu"}}));
    return next(call);
  });
  service().Register(harness.registry());
  ASSERT_TRUE(harness.Start());
  auto conn = harness.Connect();

  testenv::TempDir dir;
  // Content that does not compress, so that the archive takes several chunks.
  std::string noise;
  // A generator with a fixed start, so every run sees the same text. Unsigned arithmetic wraps by
  // definition, and the letter comes from the upper bits: x = 1 gives 'a', the next x is
  // 1103527590, whose upper half 16838 leaves 16 modulo 26, a 'q'.
  for (uint32_t x = 1; noise.size() < 6000; x = x * 1103515245u + 12345u) {
    noise += static_cast<char>('a' + (x >> 16) % 26);
  }
  // The noise sits behind a # and is a YAML comment, so it adds size without changing the
  // manifest.
  dir.Write("app/deploy.yaml", "kind: Deployment\n# " + noise + "\n");
  dir.Write("app/svc.yaml", "kind: Service\n");
  auto stream = grpc::OpenClientStream(conn, appsvc::kGetManifestsWithFiles, {.ctx = ctx_});
  ASSERT_TRUE(stream) << stream.error().message();
  ASSERT_TRUE(manifeststream::SendApplicationManifestQueryWithFiles(
      ctx_, [&](const auto& m) { return stream->Send(m); }, "billing", "team-a", dir.Path("app"),
      std::vector<std::string>{"*.yaml"}));
  auto answer = stream->CloseAndRecv();
  ASSERT_TRUE(answer) << answer.error().message();
  // The two files come first, then the extra Secret, whose password must be masked on this path as
  // well.
  EXPECT_THAT(answer->manifests, ElementsAre(HasSubstr("deploy.yaml"), HasSubstr("svc.yaml"),
                                             HasSubstr(R"("password":"++++++++")")));
  const auto received = repo_server_->Received();
  ASSERT_EQ(received.requests.size(), 1u);
  // GetManifests would send team-a_billing for the same application.
  EXPECT_EQ(received.requests[0].app_name, "billing");
  EXPECT_FALSE(received.checksums[0].empty());
  EXPECT_GT(received.archives[0].chunk_sizes.size(), 1u) << "relayed chunk by chunk";

  // A stream that opens with a chunk has no query.
  auto chunk_first = grpc::OpenClientStream(conn, appsvc::kGetManifestsWithFiles, {.ctx = ctx_});
  ASSERT_TRUE(chunk_first);
  // Sending succeeds even though the service refuses the stream. The refusal arrives with
  // CloseAndRecv.
  ASSERT_TRUE(chunk_first->Send({.chunk = appsvc::FileChunk{.chunk = "x"}}));
  auto refused = chunk_first->CloseAndRecv();
  ASSERT_FALSE(refused);
  // The first part of the message is added by GetManifestsWithFiles, the rest comes from the
  // routine that reads the query.
  EXPECT_THAT(grpc::StatusMessage(refused.error()),
              HasSubstr("error getting query: error getting stream query: query is nil"));
  harness.Stop();
}

}  // namespace
}  // namespace vuvedu::server::application
