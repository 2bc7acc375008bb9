/*
 * Tests the object, discovery, manifest, image, kubeconfig and retry helpers. Discovery runs
 * through a REST client against a fake server, and the kubeconfig test writes a file and loads it
 * back; the other tests work on values in memory. The retry test uses real time with short
 * intervals, so it asserts a lower bound where the exact number of attempts depends on the
 * machine.
 */
#include "engine/pkg/utils/kube/kube.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/kube/status.h"
#include "test/fakekube/server.h"

namespace vuvedu::engine::kube {
namespace {

using nlohmann::json;
namespace k = vuvedu::kube;

TEST(ResourceKeyTest, KeysAndReferences) {
  json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "default"}}}};
  // The core group is the empty string and a Namespace has no namespace of its own, hence the two
  // empty parts of the key.
  EXPECT_EQ(GetResourceKey(ns).String(), "/Namespace//default");
  json bad = {{"apiVersion", "a/b/c"}, {"kind", "X"}, {"metadata", {{"name", "n"}}}};
  // An apiVersion with two slashes does not parse as group and version, and then the kind is lost
  // along with the group.
  EXPECT_EQ(GetResourceKey(bad).group, "");
  EXPECT_EQ(GetResourceKey(bad).kind, "");
  json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", "p"}, {"namespace", "ns"}, {"uid", "u1"}, {"resourceVersion", "9"}}}};
  // resourceVersion is in the pod but not in the reference, which names the object and not one
  // state of it.
  EXPECT_EQ(GetObjectRef(pod), json({{"apiVersion", "v1"},
                                     {"kind", "Pod"},
                                     {"name", "p"},
                                     {"namespace", "ns"},
                                     {"uid", "u1"}}));
  EXPECT_TRUE(IsCRDGroupVersionKind("apiextensions.k8s.io", "v1beta1", "CustomResourceDefinition"));
  EXPECT_FALSE(IsCRDGroupVersionKind("apps", "v1", "CustomResourceDefinition"));
}

class Provider : public ResourceInfoProvider {
 public:
  explicit Provider(errors::Result<bool> answer) : answer_(std::move(answer)) {}
  errors::Result<bool> IsNamespaced(const k::GroupKind&) const override { return answer_; }
  errors::Result<bool> answer_;
};

TEST(ResourceKeyTest, NamespacedOrUnknown) {
  EXPECT_TRUE(IsNamespacedOrUnknown(Provider(true), {"", "Pod"}));
  EXPECT_FALSE(IsNamespacedOrUnknown(Provider(false), {"", "Node"}));
  EXPECT_TRUE(IsNamespacedOrUnknown(Provider(std::unexpected(errors::Error("boom"))), {"", "X"}));
}

TEST(ServerResourceTest, VerbsKindsAndFailures) {
  fakekube::Server server;
  // A kind that is served but offers no patch, which separates the missing-verb error from the
  // missing-kind error below.
  fakekube::Kind create_only{.group = "example.com",
                             .version = "v1",
                             .kind = "Token",
                             .resource = "tokens",
                             .status = false,
                             .verbs = {"create"}};
  server.api().Register(create_only);
  auto rest = k::RestClient::New(server.RestConfig());
  ASSERT_TRUE(rest);
  k::Discovery discovery(*rest);
  context::Context ctx;
  // PATCH in capitals also checks that verbs match without regard to case.
  auto found =
      ServerResourceForGroupVersionKind(ctx, discovery, {"apps", "v1", "Deployment"}, "PATCH");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->name, "deployments");
  EXPECT_TRUE(ServerResourceForGroupVersionKind(ctx, discovery, {"apps", "v1", "Deployment"}, "*"));

  auto no_verb =
      ServerResourceForGroupVersionKind(ctx, discovery, {"example.com", "v1", "Token"}, "patch");
  ASSERT_FALSE(no_verb);
  EXPECT_TRUE(k::IsMethodNotSupported(no_verb.error())) << no_verb.error().message();

  auto no_kind = ServerResourceForGroupVersionKind(ctx, discovery, {"apps", "v1", "Gadget"}, "get");
  ASSERT_FALSE(no_kind);
  EXPECT_TRUE(k::IsNotFound(no_kind.error()));
  EXPECT_EQ(no_kind.error().message(), "Gadget.apps not found");

  // Here the list of the group version itself cannot be read, so the error comes from discovery
  // and not from the search through its entries.
  auto no_group =
      ServerResourceForGroupVersionKind(ctx, discovery, {"nowhere.io", "v1", "X"}, "get");
  ASSERT_FALSE(no_group);
  EXPECT_TRUE(no_group.error().message().starts_with(
      "failed to discover server resources for group version nowhere.io/v1: "));
}

TEST(SplitYAMLTest, Streams) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> documents;
    bool error = false;
  };
  // In the first text the spans between separators are empty or hold only null, so nothing is
  // delivered. In the last, the document before the malformed one must survive next to the error.
  std::vector<Case> cases = {
      {"empty and null documents", "---\n---\nnull\n---\n\n", {}},
      {"two YAML documents", "a: 1\n---\nb: [x]\n", {R"({"a":1})", R"({"b":["x"]})"}},
      {"concatenated JSON objects", "{\"a\":1}\n{\"b\":2}", {R"({"a":1})", R"({"b":2})"}},
      {"valid then malformed", "a: 1\n---\nb: [unclosed\n", {R"({"a":1})"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = SplitYAMLToString(c.text);
    EXPECT_EQ(split.documents, c.documents);
    EXPECT_EQ(split.error.has_value(), c.error);
    if (split.error) {
      EXPECT_TRUE(split.error->message().starts_with("failed to unmarshal manifest: "));
    }
  }
  // The List is not expanded into its items, so one object comes out; the second document parses
  // but has no kind, and its error leaves that object in place.
  auto objects = SplitYAML("kind: List\nitems: [{kind: Pod}]\n---\nmetadata: {name: x}\n");
  ASSERT_EQ(objects.objects.size(), 1u);
  EXPECT_EQ(objects.objects[0]["kind"], "List");
  ASSERT_TRUE(objects.error);
  EXPECT_NE(objects.error->message().find("Object 'Kind' is missing in"), std::string::npos);
}

TEST(ImagesTest, Paths) {
  struct Case {
    std::string name;
    json object;
    std::vector<std::string> images;
  };
  // The pod lists image a twice and both stay. The container without an image and the bare string
  // are skipped, and the init container's image is not collected.
  std::vector<Case> cases = {
      {"pod",
       json::parse(R"({"spec":{"containers":[{"image":"a"},{"name":"no-image"},"x",{"image":"a"}],
                              "initContainers":[{"image":"init"}]}})"),
       {"a", "a"}},
      {"deployment",
       json::parse(R"({"spec":{"template":{"spec":{"containers":[{"image":"b"}]}}}})"),
       {"b"}},
      {"cron job",
       json::parse(
           R"({"spec":{"jobTemplate":{"spec":{"template":{"spec":{"containers":[{"image":"c"}]}}}}}})"),
       {"c"}},
      {"containers not a list", json::parse(R"({"spec":{"containers":"nginx"}})"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetResourceImages(c.object), c.images);
  }
}

TEST(KubeConfigTest, CredentialsOfTheConfigurationOnly) {
  k::RestConfig token_only;
  token_only.host = "https://cluster.example:6443";
  token_only.bearer_token = "secret";
  // Impersonation is set here only to show that it does not reach the user entry.
  token_only.impersonate.user_name = "someone";
  auto kc = NewKubeConfig(token_only, "prod");
  EXPECT_EQ(kc.current_context, token_only.host);
  EXPECT_EQ(kc.contexts[token_only.host].namespace_, "prod");
  EXPECT_EQ(kc.users[token_only.host].token, "secret");
  EXPECT_EQ(kc.users[token_only.host].token_file, "");
  EXPECT_EQ(kc.users[token_only.host].impersonate, "");

  // A cluster that names no credentials gets none, not this process's service-account token.
  k::RestConfig none;
  none.host = "https://other.example";
  auto user = NewAuthInfo(none);
  EXPECT_EQ(user.token_file, "");
  EXPECT_EQ(user.token, "");
  EXPECT_FALSE(user.exec);

  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("kubeconfig-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clearing the directory first means sub does not exist, so the write has to create it.
  std::filesystem::remove_all(dir);
  std::string path = (dir / "sub" / "config").string();
  ASSERT_TRUE(WriteKubeConfig(token_only, "prod", path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds credentials, so group and others must get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto loaded = k::LoadKubeConfigFile(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->users[token_only.host].token, "secret");
  std::filesystem::remove_all(dir);
}

TEST(RetryTest, RetriesUntilSuccessAndStopsWithTheContext) {
  log::Logger logger;
  auto adapter = log::NewServiceLoggerAdapter(logger);
  int calls = 0;
  // The count reaches 1 and 2 on failures and 3 on success, so exactly three calls are made.
  RetryUntilSucceed(
      context::Context(), std::chrono::milliseconds(5), "sync", adapter,
      [&]() -> errors::Status { return ++calls < 3 ? errors::Fail("not yet") : errors::Status(); });
  EXPECT_EQ(calls, 3);

  auto [ctx, cancel] = context::WithTimeout(context::Context(), std::chrono::milliseconds(50));
  calls = 0;
  // The action never succeeds, so returning at all shows that the context ends the loop. With a 50
  // ms limit and 10 ms steps, attempts are due at 0, 10, 20, 30 and 40 ms; the check asks for two,
  // as a slow machine may fit fewer.
  RetryUntilSucceed(ctx, std::chrono::milliseconds(10), "sync", adapter, [&]() -> errors::Status {
    ++calls;
    return errors::Fail("never");
  });
  EXPECT_GE(calls, 2);
  cancel();
}

}  // namespace
}  // namespace vuvedu::engine::kube
