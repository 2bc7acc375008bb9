// The program against answers and inputs an attacker shapes: JSON nested without end in a
// server's answer, input files without end, and list answers many times larger than usual.
// Each ends in a clear error or in memory bounded by a small multiple of the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/certificate/certificate.h"
#include "pkg/apiclient/gpgkey/gpgkey.h"
#include "pkg/apiclient/project/project.h"
#include "pkg/apiclient/repository/repository.h"
#include "pkg/apiclient/version/version.h"
#include "pkg/codec/codec.h"
#include "test/e2e/program.h"
#include "test/grpcharness/harness.h"

namespace vuvedu::e2e {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace certsvc = ::vuvedu::apiclient::certificate;
namespace gpgsvc = ::vuvedu::apiclient::gpgkey;
namespace projsvc = ::vuvedu::apiclient::project;
namespace reposvc = ::vuvedu::apiclient::repository;
namespace versionsvc = ::vuvedu::apiclient::version;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using ::testing::HasSubstr;

// An object whose "spec" holds `levels` nested arrays: a few hundred kilobytes that copying or
// printing would recurse through once per level.
std::string DeepObject(int levels) {
  return R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"deep","namespace":"web"},"spec":)" +
         std::string(levels, '[') + std::string(levels, ']') + "}";
}

constexpr grpc::Method<projsvc::ProjectQuery, grpc::RawMessage> kRawProjectList{
    projsvc::kList.full_name(), grpc::StreamKind::kUnary};
constexpr grpc::Method<reposvc::RepoQuery, grpc::RawMessage> kRawRepositoryList{
    reposvc::kListRepositories.full_name(), grpc::StreamKind::kUnary};

class AnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = harness_.registry();
    r.Unary(
        versionsvc::kVersion,
        [](grpc::ServerCall&, const grpc::Empty&) -> errors::Result<versionsvc::VersionMessage> {
          return versionsvc::VersionMessage{.version = "v3.0.0"};
        });
    r.Unary(appsvc::kGet,
            [](grpc::ServerCall&,
               const appsvc::ApplicationQuery& q) -> errors::Result<v1alpha1::Application> {
              v1alpha1::Application app;
              app.metadata.name = q.name;
              return app;
            });
    r.Unary(
        appsvc::kManagedResources,
        [this](grpc::ServerCall&,
               const appsvc::ResourcesQuery&) -> errors::Result<appsvc::ManagedResourcesResponse> {
          v1alpha1::ResourceDiff d;
          d.kind = "Pod";
          d.namespace_ = "web";
          d.name = "deep";
          d.live_state = d.normalized_live_state = d.target_state = deep_;
          appsvc::ManagedResourcesResponse resp;
          resp.items.push_back(d);
          return resp;
        });
    r.Unary(appsvc::kGetManifests,
            [this](grpc::ServerCall&, const appsvc::ApplicationManifestQuery&)
                -> errors::Result<reposerver::apiclient::ManifestResponse> {
              return reposerver::apiclient::ManifestResponse{.manifests = {deep_}};
            });
    r.Unary(appsvc::kResourceTree,
            [](grpc::ServerCall&,
               const appsvc::ResourcesQuery&) -> errors::Result<v1alpha1::ApplicationTree> {
              v1alpha1::ApplicationTree tree;
              v1alpha1::ResourceNode node;
              node.resource_ref = {
                  .version = "v1", .kind = "Pod", .namespace_ = "web", .name = "deep", .uid = "1"};
              tree.nodes.push_back(node);
              return tree;
            });
    r.Unary(appsvc::kGetResource,
            [this](grpc::ServerCall&, const appsvc::ApplicationResourceRequest&)
                -> errors::Result<appsvc::ApplicationResourceResponse> {
              return appsvc::ApplicationResourceResponse{.manifest = deep_};
            });
    r.Unary(certsvc::kCreateCertificate,
            [](grpc::ServerCall&, const certsvc::RepositoryCertificateCreateRequest& q)
                -> errors::Result<v1alpha1::RepositoryCertificateList> { return *q.certificates; });
    r.Unary(gpgsvc::kCreate,
            [](grpc::ServerCall&, const gpgsvc::GnuPGPublicKeyCreateRequest&)
                -> errors::Result<gpgsvc::GnuPGPublicKeyCreateResponse> {
              return gpgsvc::GnuPGPublicKeyCreateResponse{};
            });
    // The list answers are served as prepared bytes, so that this process need not hold the
    // lists decoded either.
    r.Unary(kRawProjectList,
            [this](grpc::ServerCall&, const projsvc::ProjectQuery&)
                -> errors::Result<grpc::RawMessage> { return grpc::RawMessage{projects_}; });
    r.Unary(
        kRawRepositoryList,
        [this](grpc::ServerCall&, const reposvc::RepoQuery&) -> errors::Result<grpc::RawMessage> {
          return grpc::RawMessage{repos_};
        });
    ASSERT_TRUE(harness_.Start());
  }

  Result Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--server", harness_.address(), "--plaintext"});
    return vuvedu_.Run(args);
  }

  grpcharness::Harness harness_;
  Program vuvedu_;
  std::string deep_ = DeepObject(100000);
  std::string projects_ = codec::ToProto(v1alpha1::AppProjectList{});
  std::string repos_ = codec::ToProto(v1alpha1::RepositoryList{});
};

// Every command that decodes a server's object refuses one nested past the reader's limit,
// instead of crashing on it later.
TEST_F(AnswersTest, DeeplyNestedObjectsInAnswersAreRefused) {
  const std::vector<std::vector<std::string>> commands = {
      {"app", "manifests", "web"},
      {"app", "manifests", "web", "--revision", "v1"},
      {"app", "manifests", "web", "--source", "live"},
      {"app", "get-resource", "web", "--kind", "Pod"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[1] + " " + args.back());
    auto run = Run(args);
    EXPECT_EQ(run.status, 20) << run.err;
    EXPECT_THAT(run.err, HasSubstr("JSON nested too deeply"));
  }
  // Nesting within the limit still prints.
  deep_ = DeepObject(100);
  auto fine = Run({"app", "manifests", "web"});
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_THAT(fine.out, HasSubstr("name: deep"));
}

// Input without end stops where the commands' limits say: a line of PEM or known-hosts input
// past 64 KiB ends the input, a key file past the largest message the API takes is refused.
TEST_F(AnswersTest, EndlessInputStops) {
  vuvedu_.Setenv("VUVEDU_GRPC_MAX_SIZE_MB", "1");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // on standard output, or standard error for a failure
  };
  const Case cases[] = {
      {{"cert", "add-tls", "git.example", "--from", "/dev/zero"},
       0,
       "No valid certificates have been detected in the stream."},
      {{"cert", "add-ssh", "--batch", "--from", "/dev/zero"},
       20,
       "No valid SSH known hosts data found."},
      {{"gpg", "add", "-f", "/dev/zero"}, 20, "read /dev/zero: longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto start = std::chrono::steady_clock::now();
    auto run = Run(c.args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(c.status == 0 ? run.out : run.err, HasSubstr(c.out));
  }
  // The same from standard input.
  vuvedu_.StdinFrom("/dev/zero");
  auto tls = Run({"cert", "add-tls", "git.example"});
  EXPECT_EQ(tls.status, 0) << tls.err;
  EXPECT_THAT(tls.out, HasSubstr("No valid certificates have been detected in the stream."));
}

// A list answer costs a small multiple of its size, whatever its items look like: the items
// are printed as they are decoded, never all held decoded.
TEST_F(AnswersTest, ListAnswersCostASmallMultipleOfTheirSize) {
  // Without the allocator's quarantine, peak memory is what the program holds.
  vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0");
  vuvedu_.MeasureMemory();
  auto baseline = Run({"proj", "list"});
  ASSERT_EQ(baseline.status, 0) << baseline.err;
  ASSERT_EQ(Run({"repo", "list"}).status, 0);

  // Lists of short items, whose decoded records are many times larger than their bytes. A list
  // of one item encodes as that item's entry, and entries of a repeated field add up.
  for (int i = 0; i < 200000; ++i) {
    v1alpha1::AppProjectList one_project;
    one_project.items.emplace_back();
    one_project.items[0].metadata.name = "p" + std::to_string(i);
    one_project.items[0].spec.description = "project number " + std::to_string(i);
    projects_ += codec::ToProto(one_project);
    v1alpha1::RepositoryList one_repo;
    one_repo.items.emplace_back();
    one_repo.items[0].repo = "https://git.example/r" + std::to_string(i);
    one_repo.items[0].name = "r" + std::to_string(i);
    repos_ += codec::ToProto(one_repo);
  }
  const long project_kb = static_cast<long>(projects_.size() / 1024);
  const long repo_kb = static_cast<long>(repos_.size() / 1024);
  struct Case {
    std::vector<std::string> args;
    long answer_kb;
    std::string line;
  };
  const Case cases[] = {
      {{"proj", "list"}, project_kb, "p199999  project number 199999"},
      {{"proj", "list", "-o", "name"}, project_kb, "p199999\n"},
      {{"repo", "list"}, repo_kb, "https://git.example/r199999"},
      {{"repo", "list", "-o", "url"}, repo_kb, "https://git.example/r199999\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto run = Run(c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.line));
    long grown_kb = run.max_rss_kb - baseline.max_rss_kb;
    // The answer itself, its copy out of the transport, and the printed text.
    EXPECT_LT(grown_kb, 5 * c.answer_kb)
        << grown_kb << " KiB for an answer of " << c.answer_kb << " KiB";
  }
}

}  // namespace
}  // namespace vuvedu::e2e
