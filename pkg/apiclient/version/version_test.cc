#include "pkg/apiclient/version/version.h"

#include <gtest/gtest.h>

#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"

namespace vuvedu::apiclient::version {
namespace {

// Serving and calling a method of a service table takes a handler and one call.
TEST(VersionService, ServeAndCall) {
  grpcharness::Harness h;
  h.registry().Unary(kVersion, [](grpc::ServerCall&, const grpc::Empty&) -> errors::Result<VersionMessage> {
    return VersionMessage{.version = "v2.3.1+abc", .build_date = "2026-12-17T00:00:00Z"};
  });
  ASSERT_TRUE(h.Start());
  auto reply = grpc::Invoke(h.Connect(), kVersion, {}, grpc::Empty{});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->version, "v2.3.1+abc");
  EXPECT_EQ(codec::ToJSON(*reply), R"({"Version":"v2.3.1+abc","BuildDate":"2026-12-17T00:00:00Z"})");
  EXPECT_EQ(kMethods[0].http[0].path, "/api/version");
}

}  // namespace
}  // namespace vuvedu::apiclient::version
