/*
 * Checks the name rule, the label and annotation edits, the secret writes and the kubectl factory.
 * The label tests work on JSON built in place, while the secret and version tests each start a
 * fake API server of their own. Secrets written through KubeUtil are read back from the fake
 * server or with the kubectl program, not through KubeUtil itself.
 */
#include "util/kube/kube.h"
#include "util/kube/kubectl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "test/fakekube/kubectl.h"
#include "test/fakekube/server.h"
#include "util/base64/base64.h"

namespace vuvedu::util::kube {
namespace {

using nlohmann::json;

TEST(KubeTest, IsValidResourceName) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"a", true},
               {"guestbook-1", true},
               {"-a", false},
               {"a-", false},
               {"aB", false},
               {"", false},
               {std::string(63, 'a'), true},
               {std::string(64, 'a'), false},
               {"a.b", false}};
  // The rows sit on the edges: 63 bytes pass and 64 fail, and a dot fails although DNS subdomain
  // names allow it.
  for (const auto& c : cases) EXPECT_EQ(IsValidResourceName(c.name), c.valid) << c.name;
}

// The template starts with the label app=web and the spec has no selector, so the tests can tell
// an added label from a replaced map and see when a selector is made.
json Object(const std::string& api_version, const std::string& kind) {
  return {{"apiVersion", api_version},
          {"kind", kind},
          {"metadata", {{"name", "x"}, {"namespace", "ns"}}},
          {"spec", {{"template", {{"metadata", {{"labels", {{"app", "web"}}}}}}}}}};
}

TEST(KubeTest, AppInstanceLabel) {
  auto deploy = Object("apps/v1", "Deployment");
  ASSERT_TRUE(SetAppInstanceLabel(deploy, kAppNameLabel, "guestbook"));
  EXPECT_EQ(deploy["metadata"]["labels"][kAppNameLabel], "guestbook");
  EXPECT_EQ(deploy["spec"]["template"]["metadata"]["labels"][kAppNameLabel], "guestbook");
  // apps/v1 is not one of the versions whose selector is filled in.
  EXPECT_FALSE(deploy["spec"].contains("selector"));

  auto old = Object("extensions/v1beta1", "Deployment");
  ASSERT_TRUE(SetAppInstanceLabel(old, kAppNameLabel, "guestbook"));
  // The application name is taken out of the copied labels before they become the selector, which
  // leaves app=web.
  EXPECT_EQ(old["spec"]["selector"]["matchLabels"], (json{{"app", "web"}}));

  auto other_key = Object("apps/v1", "Deployment");
  ASSERT_TRUE(SetAppInstanceLabel(other_key, "team", "a"));
  EXPECT_FALSE(other_key["spec"]["template"]["metadata"]["labels"].contains("team"));

  auto job = Object("batch/v1", "Job");
  ASSERT_TRUE(SetAppInstanceLabel(job, kAppNameLabel, "g"));
  EXPECT_EQ(job["spec"]["template"]["metadata"]["labels"][kAppNameLabel], "g");
  EXPECT_FALSE(job["spec"].contains("selector"));
  // CronJob shares the batch group with Job, so this shows that the kind is compared as well as
  // the group.
  auto cron = Object("batch/v1", "CronJob");
  ASSERT_TRUE(SetAppInstanceLabel(cron, kAppNameLabel, "g"));
  EXPECT_FALSE(cron["spec"]["template"]["metadata"]["labels"].contains(kAppNameLabel));

  // Removing the only label removes the map; an absent key changes nothing.
  json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "c"}}}};
  ASSERT_TRUE(SetAppInstanceLabel(cm, "k", "v"));
  EXPECT_EQ(*GetAppInstanceLabel(cm, "k"), "v");
  json before = cm;
  ASSERT_TRUE(RemoveLabel(cm, "absent"));
  EXPECT_EQ(cm, before);
  ASSERT_TRUE(RemoveLabel(cm, "k"));
  EXPECT_FALSE(cm["metadata"].contains("labels"));
  // Reads as "" without an error, although the whole map is gone.
  EXPECT_EQ(*GetAppInstanceLabel(cm, "k"), "");

  ASSERT_TRUE(SetAppInstanceAnnotation(cm, "a", "1"));
  EXPECT_EQ(*GetAppInstanceAnnotation(cm, "a"), "1");
  ASSERT_TRUE(RemoveAnnotation(cm, "a"));
  EXPECT_FALSE(cm["metadata"].contains("annotations"));

  // The label value 5 is valid JSON but not a text, so both reading and writing must fail.
  json bad = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", "p"}, {"namespace", "ns"}, {"labels", {{"n", 5}}}}}};
  auto got = GetAppInstanceLabel(bad, "n");
  ASSERT_FALSE(got);
  // The core group has an empty name, which is why the text begins with "/v1".
  EXPECT_TRUE(got.error().message().starts_with("failed to get labels for /v1, Kind=Pod ns/p: "))
      << got.error().message();
  auto set = SetAppInstanceLabel(bad, "n", "x");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("failed to get labels from target object"));
}

TEST(KubeTest, CreateOrUpdateSecretField) {
  fakekube::Server server;
  KubeUtil ku(context::Background(), server.Client());
  ASSERT_TRUE(ku.CreateOrUpdateSecretField("default", "fresh", "password", "p1"));
  auto fresh = server.api().Get("v1", "Secret", "default", "fresh");
  EXPECT_EQ(*base64::Decode(fresh["data"]["password"].get<std::string>()), "p1");

  // The secret exists from the first write, so is_new is false; the error from the change must
  // come back as a failure.
  auto failing = ku.CreateOrUpdateSecret("default", "fresh", [](json&, bool is_new) {
    EXPECT_FALSE(is_new);
    return errors::Status(errors::Fail("no"));
  });
  EXPECT_FALSE(failing);

  // A secret made by kubectl without any data still gets the field; other entries stay.
  if (!fakekube::HaveKubectl()) GTEST_SKIP() << "kubectl is not installed";
  auto run = fakekube::RunKubectl(server, "create --validate=false -f -",
                                  "apiVersion: v1\nkind: Secret\nmetadata: {name: empty}\n");
  ASSERT_EQ(run.code, 0) << run.output;
  ASSERT_TRUE(ku.CreateOrUpdateSecretField("default", "empty", "password", "p2"));
  // The entry "keep" shows that writing one field does not drop the others.
  run = fakekube::RunKubectl(server, "create --validate=false -f -",
                             "apiVersion: v1\nkind: Secret\nmetadata: {name: other}\n"
                             "data: {keep: MQ==}\n");
  ASSERT_EQ(run.code, 0) << run.output;
  ASSERT_TRUE(ku.CreateOrUpdateSecretField("default", "other", "password", "p3"));
  // Two names make kubectl return a list, hence .items. Each data map is printed as JSON, so the
  // key is looked for with its quotes.
  run = fakekube::RunKubectl(server, "get secret empty other -o jsonpath={.items[*].data}");
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find(base64::Encode("p2")), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(base64::Encode("p3")), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\"keep\""), std::string::npos) << run.output;
}

}  // namespace
}  // namespace vuvedu::util::kube

namespace vuvedu::util::kube {
namespace {

TEST(NewKubectlTest, TracesOnlyWhenEnabledExactly) {
  setenv("VUVEDU_TRACING_ENABLED", "true", 1);
  EXPECT_FALSE(TracingEnabled());
  setenv("VUVEDU_TRACING_ENABLED", "1", 1);
  EXPECT_TRUE(TracingEnabled());
  // TracingEnabled reads the variable on each call, so it is removed before NewKubectl picks a
  // tracer.
  unsetenv("VUVEDU_TRACING_ENABLED");
  fakekube::Server server;
  auto kubectl = NewKubectl();
  ASSERT_NE(kubectl, nullptr);
  auto version = kubectl->GetServerVersion(server.RestConfig());
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(*version, "v1.32.0");
}

}  // namespace
}  // namespace vuvedu::util::kube
