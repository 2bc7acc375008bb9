// The server side of a websocket against a client nobody here wrote (the ws package, run by
// node).
#include "util/httpserver/websocket.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/exec/exec.h"

namespace vuvedu::httpserver {
namespace {

using nlohmann::json;

const std::filesystem::path kNodeDir = std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kNodeDir / "node_modules" / "ws")) {
      GTEST_SKIP() << "test/node/node_modules lacks ws: run scripts/setup";
    }
    // Echoes text messages until the client goes, then reports how it went.
    auto mux = std::make_shared<ServeMux>();
    // A promise takes one value, so a test may open a single websocket: a second would make
    // set_value throw. Requests that UpgradeWebSocket refuses return before touching either
    // promise.
    mux->Handle("/echo", [this](const Request& r, Response& w) {
      auto ws = UpgradeWebSocket(r, w);
      if (!ws) return;
      opened_.set_value();
      // The loop ends when Read has no more messages. CloseCode then gives 4000 after the client's
      // close in the first test and 1001 after Shutdown in the last.
      while (auto m = (*ws)->Read()) {
        if (!(*ws)->WriteText((m->text ? "text:" : "binary:") + m->data)) break;
      }
      ended_.set_value((*ws)->CloseCode());
    });
    server_ = std::make_unique<Server>("127.0.0.1:0", mux);
    ASSERT_TRUE(server_->Start());
  }

  // Blocks until node exits. The steps travel as one JSON argument, and each line of output is
  // parsed as one event. When node cannot be run, the failure is recorded and the list comes back
  // empty, so tests check the size before they index it.
  std::vector<json> Client(const json& steps) {
    auto out = exec::Run({.program = "node",
                          .args = {(kNodeDir / "terminal_peer.js").string(),
                                   "ws://" + server_->address() + "/echo", steps.dump()}});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    std::vector<json> events;
    std::istringstream lines(out ? *out : "");
    for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
    return events;
  }

  // curl appends a space and the status to the body, so a 400 with the body "Bad Request\n" yields
  // "Bad Request\n 400".
  std::string Curl(std::vector<std::string> headers) {
    std::vector<std::string> args = {"-s", "-w", " %{http_code}"};
    for (auto& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back("http://" + server_->address() + "/echo");
    auto out = exec::Run({.program = "curl", .args = args});
    return out ? *out : out.error().message();
  }

  std::unique_ptr<Server> server_;
  std::promise<void> opened_;
  std::promise<int> ended_;
};

TEST_F(WebSocketTest, EchoesAndSeesTheClientsClose) {
  auto events = Client({{{"send", "hello"}}, {{"wait", "text:\"hello\""}}, {{"close", 4000}}});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "open");
  EXPECT_EQ(events[1], (json{{"event", "message"}, {"binary", false}, {"data", "text:\"hello\""}}));
  EXPECT_EQ(events[2], (json{{"event", "close"}, {"code", 4000}}));
  EXPECT_EQ(ended_.get_future().get(), 4000);
}

TEST_F(WebSocketTest, RefusesWhatIsNoHandshakeOrComesFromElsewhere) {
  EXPECT_EQ(Curl({}), "Bad Request\n 400");
  const std::vector<std::string> handshake = {"Connection: Upgrade", "Upgrade: websocket",
                                              "Sec-WebSocket-Version: 13",
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  // The handshake is complete here, so the 403 is the answer to the foreign Origin alone.
  auto foreign = handshake;
  foreign.push_back("Origin: http://elsewhere.example");
  EXPECT_EQ(Curl(foreign), "Forbidden\n 403");
}

TEST_F(WebSocketTest, ShutdownSaysGoingAwayAndWaitsForTheHandler) {
  // Client blocks until node ends, and node here waits for the close that Shutdown causes, so it
  // needs a thread of its own.
  auto client = std::async(std::launch::async, [this] { return Client({{{"waitClose", true}}}); });
  // Without this wait Shutdown could run before the websocket exists, and there would be no close
  // to see.
  opened_.get_future().wait();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(server_->Shutdown(ctx));
  cancel();
  auto events = client.get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json{{"event", "close"}, {"code", 1001}}));
  EXPECT_EQ(ended_.get_future().get(), 1001);
}

}  // namespace
}  // namespace vuvedu::httpserver
