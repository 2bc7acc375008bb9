/*
 * Checks the method table of the application service and the way its request messages are encoded
 * as protobuf and JSON. One test walks the whole table and spot-checks a few methods, one encodes
 * requests and decodes them again, and one compares the encoded bytes exactly. The tests share no
 * state, so their order does not matter.
 */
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
    // A repeated name collapses in the set: 31 entries with one repeat would leave 30 names and
    // fail the size check after the loop.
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
  // ASSERT stops the test here on a decoding error, because the next check dereferences back.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sync);
  // The text pins the key order too: appNamespace comes last although it was set second. No
  // revision was given, yet its key is expected with an empty string.
  EXPECT_EQ(codec::ToJSON(sync),
            R"({"name":"guestbook","revision":"","prune":true,)"
            R"("syncOptions":{"items":["Replace=true"]},)"
            R"("sourcePositions":[1,2],"revisions":["main","v1"],"appNamespace":"team-a"})");

  // An explicit false has to come back as a held false. If the field were dropped on the way, the
  // optional would be empty and the request would mean the default, true.
  ApplicationDeleteRequest del{.name = "guestbook", .cascade = false};
  auto del_back = codec::FromJSON<ApplicationDeleteRequest>(codec::ToJSON(del));
  ASSERT_TRUE(del_back);
  ASSERT_TRUE(del_back->cascade.has_value());
  EXPECT_FALSE(*del_back->cascade);
  // This tests the optional itself, not the value in it: a request that never set cascade must
  // decode with none.
  EXPECT_FALSE(codec::FromProto<ApplicationDeleteRequest>(codec::ToProto(ApplicationDeleteRequest{}))->cascade);
}

// The fields a peer must see even at their zero value are on the wire when empty.
TEST(ApplicationService, AlwaysSentFieldsArePresentWhenEmpty) {
  struct Case {
    std::string name;
    std::string wire;
    std::string want;
  };
  // The expected bytes contain zeros, so each string is built with its length; without it the text
  // would end at the first zero. Setting name to "a" and cascade to false takes the delete request
  // from 4 bytes to 7: one for the letter, two for cascade.
  const Case cases[] = {
      {"sync: revision", codec::ToProto(ApplicationSyncRequest{.name = "a"}),
       std::string("\x0a\x01\x61\x12\x00", 5)},
      {"delete: name and appNamespace", codec::ToProto(ApplicationDeleteRequest{}),
       std::string("\x0a\x00\x22\x00", 4)},
      {"delete: cascade and policy only when set",
       codec::ToProto(ApplicationDeleteRequest{.name = "a", .cascade = false}),
       std::string("\x0a\x01\x61\x10\x00\x22\x00", 7)},
      // name, namespace, container, sinceSeconds, tailLines, follow, untilTime, filter, kind,
      // group, resourceName, previous, appNamespace, matchCase; never podName, sinceTime or
      // project.
      {"pod logs: every listed field", codec::ToProto(ApplicationPodLogsQuery{}),
       std::string("\x0a\x00\x12\x00\x22\x00\x28\x00\x38\x00\x40\x00\x4a\x00\x52\x00"
                   "\x5a\x00\x62\x00\x6a\x00\x70\x00\x7a\x00\x88\x01\x00",
                   29)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wire, c.want);
  }
}

}  // namespace
}  // namespace vuvedu::apiclient::application
