#include "pkg/apiclient/application/application.h"

#include <set>

#include <gtest/gtest.h>

namespace vuvedu::apiclient::application {
namespace {

TEST(ApplicationService, MethodTable) {
  EXPECT_EQ(kMethods.size(), 31u);
  std::set<std::string_view> names;
  for (const auto& m : kMethods) {
    EXPECT_EQ(m.Service(), "application.ApplicationService");
    EXPECT_GE(m.RouteCount(), 1u) << m.full_name;
    names.insert(m.full_name);
  }
  EXPECT_EQ(names.size(), kMethods.size());
  EXPECT_EQ(kWatch.info.kind, grpc::StreamKind::kServerStream);
  EXPECT_EQ(kGetManifestsWithFiles.info.kind, grpc::StreamKind::kClientStream);
  EXPECT_EQ(kPodLogs.info.RouteCount(), 2u);
  EXPECT_EQ(kUpdateSpec.info.http[0].body, "spec");
}

// Presence matters for some request fields (validate and cascade default to true when absent):
// it survives both encodings.
TEST(ApplicationService, RequestsRoundTrip) {
  ApplicationSyncRequest sync;
  sync.name = "guestbook";
  sync.app_namespace = "team-a";
  sync.prune = true;
  sync.sync_options = SyncOptions{.items = {"Replace=true"}};
  sync.source_positions = {1, 2};
  sync.revisions = {"main", "v1"};
  auto back = codec::FromProto<ApplicationSyncRequest>(codec::ToProto(sync));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sync);
  EXPECT_EQ(codec::ToJSON(sync),
            R"({"name":"guestbook","prune":true,"syncOptions":{"items":["Replace=true"]},)"
            R"("sourcePositions":[1,2],"revisions":["main","v1"],"appNamespace":"team-a"})");

  ApplicationDeleteRequest del{.name = "guestbook", .cascade = false};
  auto del_back = codec::FromJSON<ApplicationDeleteRequest>(codec::ToJSON(del));
  ASSERT_TRUE(del_back);
  ASSERT_TRUE(del_back->cascade.has_value());
  EXPECT_FALSE(*del_back->cascade);
  EXPECT_FALSE(codec::FromProto<ApplicationDeleteRequest>(codec::ToProto(ApplicationDeleteRequest{}))->cascade);
}

}  // namespace
}  // namespace vuvedu::apiclient::application
