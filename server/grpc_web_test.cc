/*
 * Runs the gRPC-web bridge end to end: a fixture fills a registry with one unary and one streaming
 * handler, serves it on a loopback HTTP server and calls it with the program's client. The unary
 * handler picks its outcome from the "token" metadata and stores what it saw of the call in
 * fixture fields, which a test reads once the answer is in. Answers are read frame by frame,
 * messages first and the trailer last. The refusal and timeout checks need no socket, so they call
 * the handler and the parser directly.
 */
#include "server/grpc_web.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/grpcweb.h"
#include "pkg/apiclient/version/version.h"
#include "util/grpc/client.h"

namespace vuvedu::server {
namespace {

namespace web = ::vuvedu::apiclient::grpcweb;
namespace appsvc = ::vuvedu::apiclient::application;
using apiclient::version::VersionMessage;

// The bridge served over HTTP and called by the program's own gRPC-web client.
class GRPCWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.Unary(
        apiclient::version::kVersion,
        [this](grpc::ServerCall& call, const grpc::Empty&) -> errors::Result<VersionMessage> {
          token_ = call.MetadataValue("token").value_or("<none>");
          user_agent_ = call.MetadataValue("user-agent").value_or("<none>");
          content_type_seen_ = call.MetadataValue("content-type").has_value();
          deadline_ = call.context().Deadline().has_value();
          // Added before the outcome is chosen, so the error paths below carry the header too.
          call.AddHeader("renew-token", "new.token.value");
          // The message holds a percent sign and a newline, two characters the trailer cannot
          // carry as they are.
          if (token_ == "fail") {
            return std::unexpected(errors::Error(errors::Code::kNotFound, "no 100% match\nhere"));
          }
          // The URL holds a password; the matching case expects it to reach the trailer as
          // "xxxxx".
          if (token_ == "url") {
            return std::unexpected(
                errors::Error(errors::Code::kNotFound, "not found: https://u:pw@h/r.git"));
          }
          VersionMessage v;
          v.version = "v1.2.3";
          return v;
        });
    registry_.ServerStream(appsvc::kPodLogs,
                           [this](grpc::ServerCall&, const appsvc::ApplicationPodLogsQuery& q,
                                  grpc::ServerWriter<appsvc::LogEntry>& out) -> errors::Status {
                             appsvc::LogEntry entry;
                             entry.content = "first of " + q.name;
                             if (auto st = out.Send(entry); !st) return st;
                             // Blocks until the test sets release_. A promise gives out its future
                             // only once, so this handler can run once per fixture.
                             release_.get_future().wait();
                             entry.content = "second";
                             return out.Send(entry);
                           });
    // Port 0 lets the system pick a free port, so the target below takes its address from the
    // started server, not from a constant.
    server_ = std::make_unique<httpserver::Server>("127.0.0.1:0", GRPCWebHandler(registry_));
    ASSERT_TRUE(server_->Start());
    target_ = {.server_addr = server_->address(), .plain_text = true};
  }

  errors::Result<web::Response> Call(std::string_view method, const std::string& payload,
                                     std::vector<std::pair<std::string, std::string>> md = {}) {
    return web::ExecuteRequest(context::Background(), target_, method, payload, md, true);
  }

  // Declared before server_ and so destroyed after it: the handler inside the server uses this
  // registry for as long as it serves.
  grpc::Registry registry_;
  std::unique_ptr<httpserver::Server> server_;
  web::Target target_;
  // What the unary handler saw of its latest call; each call overwrites these and the two flags
  // below.
  std::string token_, user_agent_;
  bool content_type_seen_ = false;
  bool deadline_ = false;
  std::promise<void> release_;
};

TEST_F(GRPCWebTest, UnaryCallsThroughTheRegistry) {
  // The empty payload is a complete request: a message without fields encodes to no bytes.
  // "grpc-timeout" is there to give the handler's context a deadline.
  auto resp =
      Call("/version.VersionService/Version", "",
           {{"token", "abc"}, {"user-agent", "vuvedu-client/v3.0.0"}, {"grpc-timeout", "5S"}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(http::HeaderGet(resp->header, "Content-Type"), "application/grpc-web+proto");
  EXPECT_EQ(http::HeaderGet(resp->header, "renew-token"), "new.token.value");
  auto frame = resp->body->ReadFrame();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_FALSE(frame->trailer());
  auto version = grpc::MessageTraits<VersionMessage>::Decode(frame->payload);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, "v1.2.3");
  auto trailer = resp->body->ReadFrame();
  ASSERT_TRUE(trailer);
  EXPECT_TRUE(trailer->trailer());
  // A successful call still writes the grpc-message line, with nothing after the colon.
  EXPECT_EQ(trailer->payload, "grpc-status:0\r\ngrpc-message:\r\n");
  EXPECT_EQ(token_, "abc");
  EXPECT_EQ(user_agent_, "vuvedu-client/v3.0.0");
  // The HTTP request did have a content type; it belongs to the framing and must not show up as
  // call metadata.
  EXPECT_FALSE(content_type_seen_);
  EXPECT_TRUE(deadline_);
}

// Errors travel in the trailer frame, the message percent-encoded; calls the registry cannot
// serve end there as well.
TEST_F(GRPCWebTest, ErrorsEndInTheTrailer) {
  struct Case {
    std::string name, method, payload;
    std::vector<std::pair<std::string, std::string>> md;
    errors::Code code;
    std::string message;
    std::string raw;  // as the trailer carries it
  };
  // In the first case "%" becomes "%25" and the newline "%0A", while spaces stay as they are. The
  // codes appear as numbers: 5 for kNotFound, 12 for kUnimplemented.
  const Case cases[] = {
      {"handler error",
       "/version.VersionService/Version",
       "",
       {{"token", "fail"}},
       errors::Code::kNotFound,
       "no 100% match\nhere",
       "grpc-status:5\r\ngrpc-message:no 100%25 match%0Ahere\r\n"},
      {"a password written into a URL",
       "/version.VersionService/Version",
       "",
       {{"token", "url"}},
       errors::Code::kNotFound,
       "not found: https://u:xxxxx@h/r.git",
       "grpc-status:5\r\ngrpc-message:not found: https://u:xxxxx@h/r.git\r\n"},
      {"unknown method",
       "/version.VersionService/Nope",
       "",
       {},
       errors::Code::kUnimplemented,
       "unknown method /version.VersionService/Nope",
       "grpc-status:12\r\ngrpc-message:unknown method /version.VersionService/Nope\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Call(c.method, c.payload, c.md);
    ASSERT_TRUE(resp) << resp.error().message();
    // The very first frame is the trailer: a unary call that fails sends no message frame before
    // it.
    auto trailer = resp->body->ReadFrame();
    ASSERT_TRUE(trailer);
    ASSERT_TRUE(trailer->trailer());
    EXPECT_EQ(trailer->payload, c.raw);
    auto status = web::TrailerStatus(trailer->payload);
    ASSERT_TRUE(status);
    EXPECT_EQ(errors::CodeOf(*status), c.code);
    // Only the end is compared, which leaves room for text the client may put before the server's
    // message.
    EXPECT_THAT(status->message(), ::testing::EndsWith(c.message));
  }
}

TEST(GRPCWebHandlerTest, RefusesWhatIsNotACall) {
  grpc::Registry registry;
  // The registry is empty, yet the cut body below gives code 13 and not the 12 of an unknown
  // method: the frames are checked before the method is looked up.
  auto handler = GRPCWebHandler(registry);
  httpserver::Request get{.method = "GET", .target = "/x.Y/Z", .path = "/x.Y/Z"};
  httpserver::Response refused;
  handler(get, refused);
  EXPECT_EQ(refused.status, 405);

  httpserver::Request cut{.method = "POST", .target = "/x.Y/Z", .path = "/x.Y/Z"};
  // The length is passed because the text starts with zero bytes, where a plain C string would
  // end: 5 bytes of frame head and 3 of message make 8. The literal is split since "\x09abc" would
  // read a, b and c as further hex digits.
  cut.body = std::string(
      "\0\0\0\0\x09"
      "abc",
      8);  // announces 9 bytes, holds 3
  httpserver::Response answer;
  handler(cut, answer);
  // The HTTP exchange itself succeeded, so the status stays 200 and the failure shows in the
  // trailer alone.
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(
      answer.body.ends_with("grpc-status:13\r\ngrpc-message:grpc-web: request frame cut short\r\n"))
      << answer.body;

  // Case matters in the unit: "2M" is two minutes, "250m" a quarter of a second. 2562047 hours are
  // about 9.22337e18 ns and just fit into 64 signed bits; one hour more does not and gives
  // INT64_MAX. Eight nines of minutes or seconds still fit, so they must come out exact.
  for (auto [text, ns] :
       std::vector<std::pair<std::string, long long>>{{"1S", 1'000'000'000},
                                                      {"250m", 250'000'000},
                                                      {"7u", 7'000},
                                                      {"3n", 3},
                                                      {"2M", 120'000'000'000},
                                                      {"2562047H", 9'223'369'200'000'000'000},
                                                      {"2562048H", INT64_MAX},
                                                      {"99999999H", INT64_MAX},
                                                      {"99999999M", 5'999'999'940'000'000'000},
                                                      {"99999999S", 99'999'999'000'000'000}}) {
    auto parsed = ParseGRPCTimeout(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->count(), ns) << text;
  }
  // In turn: nothing at all, a unit without digits, digits without a unit, an unknown unit, a
  // sign, and ten digits where eight are the limit.
  for (std::string bad : {"", "S", "10", "10x", "-1S", "1234567890S"})
    EXPECT_FALSE(ParseGRPCTimeout(bad)) << bad;
}

// A server stream's messages reach the client as the handler sends them.
TEST_F(GRPCWebTest, StreamsDeliverEachMessageAtOnce) {
  appsvc::ApplicationPodLogsQuery query;
  query.name = "web";
  auto resp = web::ExecuteRequest(
      context::Background(), target_, "/application.ApplicationService/PodLogs",
      grpc::MessageTraits<appsvc::ApplicationPodLogsQuery>::Encode(query), {}, false);
  ASSERT_TRUE(resp) << resp.error().message();
  // If the bridge held messages back until the handler returned, this read would hang: the handler
  // waits for the set_value below, which comes only after this frame.
  auto first = resp->body->ReadFrame();  // arrives while the handler still waits
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(grpc::MessageTraits<appsvc::LogEntry>::Decode(first->payload)->content, "first of web");
  release_.set_value();
  auto second = resp->body->ReadFrame();
  ASSERT_TRUE(second);
  EXPECT_EQ(grpc::MessageTraits<appsvc::LogEntry>::Decode(second->payload)->content, "second");
  auto trailer = resp->body->ReadFrame();
  ASSERT_TRUE(trailer);
  EXPECT_TRUE(trailer->trailer());
  // An empty result stands for status 0; the error cases above get a value here instead.
  EXPECT_FALSE(web::TrailerStatus(trailer->payload));
}

}  // namespace
}  // namespace vuvedu::server
