/*
 * Checks that a new CustomResourceDefinition is not usable at once when an establish delay is set.
 * The test creates the definition, sees its kind refused with NotFound while the condition is
 * still "False", waits out the delay, and then creates the same object successfully.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/kube/status.h"
#include "test/fakekube/server.h"

namespace vuvedu::fakekube {
namespace {

using nlohmann::json;

// Returns the status of the "Established" condition, or "" when the list has none. `crd` must
// already have status.conditions, because indexing a const json does not add missing keys.
std::string Established(const json& crd) {
  for (const auto& c : crd["status"]["conditions"]) {
    if (c["type"] == "Established") return c["status"];
  }
  return "";
}

TEST(CRDEstablishDelayTest, KindsAreServedOnceEstablished) {
  Server server;
  server.api().SetCRDEstablishDelay(std::chrono::milliseconds(300));
  auto client = server.Client();
  context::Context ctx;
  json crd =
      json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced",
      "names":{"kind":"Widget","plural":"widgets","singular":"widget"},
      "versions":[{"name":"v1","served":true,"storage":true}]}})");
  auto created = client->Resource(kube::kCustomResourceDefinitions).Create(ctx, crd);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Established(*created), "False");
  auto widgets = client->Resource({"example.com", "v1", "widgets"}).Namespace("default");
  json widget = {
      {"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}}}};
  auto early = widgets.Create(ctx, widget);
  ASSERT_FALSE(early);
  EXPECT_TRUE(kube::IsNotFound(early.error())) << early.error().message();

  // 350 ms exceeds the 300 ms delay, which began no later than the answer to Create.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  auto later = client->Resource(kube::kCustomResourceDefinitions).Get(ctx, "widgets.example.com");
  ASSERT_TRUE(later);
  EXPECT_EQ(Established(*later), "True");
  EXPECT_TRUE(widgets.Create(ctx, widget));
}

}  // namespace
}  // namespace vuvedu::fakekube
