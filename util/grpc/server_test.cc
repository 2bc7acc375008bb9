#include "util/grpc/server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/grpcharness/echo.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"

namespace vuvedu::grpc {
namespace {

using grpcharness::Echo;

Registry EchoRegistry() {
  Registry r;
  r.Unary(grpcharness::kEchoUnary, [](ServerCall&, const Echo& e) -> errors::Result<Echo> {
    return Echo{e.text + "!", e.count};
  });
  return r;
}

// Front ends that speak JSON (the REST gateway) convert through the handler's message types.
TEST(Registry, JSONConversionsAndLookup) {
  Registry registry = EchoRegistry();
  const MethodHandler* h = registry.Find("/test.EchoService/Unary");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(registry.Find("/test.EchoService/Nope"), nullptr);
  auto bytes = h->request_from_json({{"text", "a"}, {"count", 3}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, grpcharness::EncodeEcho(Echo{"a", 3}));
  auto json = h->response_to_json(*bytes);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["text"], "a");
  EXPECT_EQ(registry.MethodNames(), std::vector<std::string>{"/test.EchoService/Unary"});
}

// A handler that throws with no recovery step around it still fails its call, with a generic
// text rather than the exception's.
TEST(Server, AThrowingHandlerFailsItsCallWithoutItsText) {
  grpcharness::Harness h;
  h.registry().Unary(grpcharness::kEchoUnary, [](ServerCall&, const Echo&) -> errors::Result<Echo> {
    throw std::runtime_error("token=abc123");
  });
  ASSERT_TRUE(h.Start());
  auto got = Invoke(h.Connect(), grpcharness::kEchoUnary, {}, Echo{"x", 1});
  ASSERT_FALSE(got);
  EXPECT_EQ(errors::CodeOf(got.error()), errors::Code::kInternal);
  EXPECT_EQ(StatusMessage(got.error()), kRecoveredPanicMessage);
}

}  // namespace
}  // namespace vuvedu::grpc
