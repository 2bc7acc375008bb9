/*
 * Checks which events an AuditLogger stores, in which namespace they land and which reasons are
 * let through. A test starts its own fake API server, logs through a client of it and lists the
 * stored events back as JSON, so the assertions look at what was written. Application events are
 * sought in the application's namespace and resource events in the namespace given to the logger.
 */
#include "util/vorn/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/kube/dynamic.h"
#include "test/fakekube/server.h"

namespace vuvedu::vorn {
namespace {

using nlohmann::json;

// The empty group with version v1 addresses the core events. A failed list marks the test as
// failed and yields an empty array, so the caller can go on without dereferencing an error.
json Events(fakekube::Server& server, const std::string& ns) {
  auto list =
      server.Client()->Resource({"", "v1", "events"}).Namespace(ns).List(context::Background());
  EXPECT_TRUE(list) << list.error().message();
  return list ? (*list)["items"] : json::array();
}

v1alpha1::Application App() {
  v1alpha1::Application app;
  app.metadata.name = "guestbook";
  app.metadata.namespace_ = "team-a";
  app.metadata.uid = "u-1";
  app.metadata.resource_version = "42";
  app.spec.destination = {.server = "https://kubernetes.default.svc", .namespace_ = "web"};
  return app;
}

TEST(AuditLogger, AppEventGoesToTheAppNamespace) {
  fakekube::Server server;
  AuditLogger audit(server.Client(), "vorn", "api-server", {"all"});
  audit.LogAppEvent(App(), {.type = "Normal", .reason = "OperationStarted"}, "sync started", "",
                    {{"team", "a"}});
  auto events = Events(server, "team-a");
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_TRUE(e["metadata"]["name"].get<std::string>().starts_with("guestbook."));
  // A braced list whose elements are pairs starting with a string becomes a JSON object, here
  // {"team": "a"}. The outer parentheses keep its commas from splitting the macro arguments.
  EXPECT_EQ(e["metadata"]["labels"], (json{{"team", "a"}}));
  // The whole object is compared, so this also shows that the empty user passed above adds no
  // "user" key.
  EXPECT_EQ(e["metadata"]["annotations"],
            (json{{"dest-server", "https://kubernetes.default.svc"}, {"dest-namespace", "web"}}));
  EXPECT_EQ(e["involvedObject"]["apiVersion"], "dovivudu.re/v1alpha1");
  EXPECT_EQ(e["involvedObject"]["kind"], "Application");
  EXPECT_EQ(e["involvedObject"]["uid"], "u-1");
  EXPECT_EQ(e["involvedObject"]["resourceVersion"], "42");
  EXPECT_EQ(e["source"]["component"], "api-server");
  EXPECT_EQ(e["reason"], "OperationStarted");
  EXPECT_EQ(e["message"], "sync started");
  EXPECT_EQ(e["count"], 1);
  EXPECT_TRUE(Events(server, "vorn").empty());
}

TEST(AuditLogger, ResourceEventGoesToTheLoggerNamespace) {
  fakekube::Server server;
  AuditLogger audit(server.Client(), "vorn", "api-server", {"ResourceActionRan"});
  v1alpha1::ResourceNode node;
  node.resource_ref = {.group = "apps",
                       .version = "v1",
                       .kind = "Deployment",
                       .namespace_ = "web",
                       .name = "front",
                       .uid = "u-2"};
  node.resource_version = "7";
  audit.LogResourceEvent(node, {.type = "Normal", .reason = "ResourceActionRan"}, "restart", "ana");
  audit.LogResourceEvent(node, {.type = "Normal", .reason = "Other"}, "ignored", "ana");
  auto events = Events(server, "vorn");
  ASSERT_EQ(events.size(), 1u);
  // The event is stored in "vorn", so the resource's own namespace "web" is kept as an annotation.
  EXPECT_EQ(events[0]["metadata"]["annotations"],
            (json{{"user", "ana"}, {"resource-namespace", "web"}}));
  EXPECT_EQ(events[0]["involvedObject"]["apiVersion"], "apps/v1");
  EXPECT_EQ(events[0]["involvedObject"]["namespace"], "web");
  EXPECT_EQ(events[0]["involvedObject"]["resourceVersion"], "7");
}

TEST(AuditLogger, NoneInTheListDisablesEverything) {
  fakekube::Server server;
  // "none" stands between two reasons to show that neither "a" before it nor "b" after it is let
  // through.
  AuditLogger none(server.Client(), "vorn", "api-server", {"a", "none", "b"});
  none.LogAppEvent(App(), {.type = "Normal", .reason = "a"}, "m", "u", {});
  none.LogAppEvent(App(), {.type = "Normal", .reason = "b"}, "m", "u", {});
  EXPECT_TRUE(Events(server, "team-a").empty());
  AuditLogger all(server.Client(), "vorn", "api-server", {"a", "all"});
  all.LogAppEvent(App(), {.type = "Warning", .reason = "z"}, "m", "u", {});
  // Both loggers write to one server, so a count of 1 means that "all" admitted the unlisted
  // reason "z".
  EXPECT_EQ(Events(server, "team-a").size(), 1u);
}

}  // namespace
}  // namespace vuvedu::vorn
