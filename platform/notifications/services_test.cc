/*
 * Sends webhook notifications to a local echo server and compares what arrived, then checks how
 * failures are worded. The server can be told which status to answer or to hold its answers back,
 * which gives the tests refusals and time-outs without a network. The listed kinds and the option
 * errors need no server, as they are decided in NewService or at the start of Send.
 */
#include "platform/notifications/services.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/echoserver/echoserver.h"

namespace vuvedu::notifications {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Returns null after a recorded failure, so a test that passes bad options fails at its first use
// of the service.
std::shared_ptr<const Service> Hook(json options) {
  auto made = NewService("webhook", options);
  EXPECT_TRUE(made.has_value()) << made.error().message();
  return made ? *made : nullptr;
}

TEST(Webhook, SendsTheSectionOfItsServiceOrTheMessage) {
  testecho::EchoServer backend;
  auto hook = Hook({{"url", backend.url() + "/api"},
                    {"headers", {{{"name", "X-Team"}, {"value", "web"}}}},
                    {"basicAuth", {{"username", "u"}, {"password", "p"}}}});
  // The section for "other" is there to show that only the entry under the destination's service
  // name is used. The message must not be sent either, because the section has its own body.
  Notification with_section{
      .message = "ignored",
      .sections = {{"webhook",
                    {{"hooks", {{"method", "PUT"}, {"path", "/apps/guestbook"}, {"body", "{}"}}},
                     {"other", {{"path", "/nope"}}}}}}};
  ASSERT_TRUE(hook->Send({}, with_section, {"hooks", ""}));
  auto seen = backend.Last();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "PUT");
  EXPECT_EQ(seen->target, "/api/apps/guestbook");
  EXPECT_EQ(seen->body, "{}");
  EXPECT_EQ(http::HeaderGet(seen->header, "X-Team"), "web");
  // dTpw is the base64 form of "u:p".
  EXPECT_EQ(http::HeaderGet(seen->header, "Authorization"), "Basic dTpw");

  // Without a section the request falls back to POST, the bare url and the message as body.
  ASSERT_TRUE(hook->Send({}, {.message = "plain text"}, {"elsewhere", ""}));
  EXPECT_EQ(backend.Last()->method, "POST");
  EXPECT_EQ(backend.Last()->target, "/api");
  EXPECT_EQ(backend.Last()->body, "plain text");
}

TEST(Webhook, FailuresAreReported) {
  testecho::EchoServer backend;
  backend.set_status(503);
  auto hook = Hook({{"url", backend.url()}});
  auto refused = hook->Send({}, {.message = "m"}, {"hooks", ""});
  ASSERT_FALSE(refused.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix check. The final brace is
  // where the quoted answer of the server begins.
  EXPECT_EQ(refused.error().message().rfind("webhook hooks answered 503 Service Unavailable: {", 0),
            0u)
      << refused.error().message();

  // The answer is read only up to its bound: a backend that echoes a body back, each control
  // character escaped in six, answers more than the bound and fails the send.
  backend.set_status(200);
  // 300,000 characters at six bytes each come to 1,800,000 bytes, above the bound of 1,048,576.
  auto large = hook->Send({}, {.message = std::string(300'000, '\x01')}, {"hooks", ""});
  ASSERT_FALSE(large.has_value());
  EXPECT_NE(large.error().message().find("is larger than 1 MiB"), std::string::npos)
      << large.error().message();

  // A backend that never answers ends the send at the service's time-out.
  auto quick = Hook({{"url", backend.url()}, {"timeout", "200ms"}});
  backend.Hold();
  const auto start = std::chrono::steady_clock::now();
  auto held = quick->Send({}, {.message = "m"}, {"hooks", ""});
  // Released before the assertions, so a failing one cannot leave the server holding its answer
  // when it is destroyed.
  backend.Release();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message().rfind("failed to notify webhook hooks: ", 0), 0u)
      << held.error().message();
  // Five seconds leaves ample room over the 200 ms asked for, yet stays under the default of ten,
  // so a timeout option that was ignored would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Services, KindsAndTheirOptions) {
  for (const std::string kind : {"email", "slack", "opsgenie", "grafana"}) {
    SCOPED_TRACE(kind);
    auto service = NewService(kind, {{"token", "t"}});
    ASSERT_TRUE(service.has_value()) << service.error().message();
    EXPECT_EQ((*service)->Kind(), kind);
    EXPECT_EQ((*service)->Options(), json({{"token", "t"}}));
    // The destination is well formed, so the failure can come only from the kind.
    auto sent = (*service)->Send({}, {.message = "m"}, {kind, "someone"});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "sending notifications through the " + kind +
                                          " service kind is not supported by this program");
  }
  // Messages are compared whole here. Null options for the webhook and an array for slack cover
  // the two ways of not giving an object.
  struct Case {
    std::string kind;
    json options;
    std::string want;
  } bad[] = {
      {"pager", json::object(), "unknown service kind \"pager\""},
      {"webhook", nullptr, "webhook: url is required"},
      {"webhook",
       {{"url", "http://x"}, {"timeout", "soon"}},
       "webhook: timeout: time: invalid duration \"soon\""},
      {"webhook",
       {{"url", "http://x"}, {"headers", {{{"name", "a"}}}}},
       "webhook: headers: expected entries with a name and a value"},
      {"slack", json::array(), "slack: expected a map of options"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.kind + " " + c.options.dump());
    auto made = NewService(c.kind, c.options);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::notifications
