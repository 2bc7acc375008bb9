/*
 * Checks the decoder on its own, then plain and retrying watches against a fake API server. The
 * WatchTest fixture gives each test a fresh server and client; tests change config maps through
 * the client and read the resulting events back from the watch.
 */
#include "platform/kube/watch.h"

#include <gtest/gtest.h>

#include "platform/kube/dynamic.h"
#include "platform/kube/status.h"
#include "test/fakekube/server.h"

namespace vuvedu::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json WatchedConfigMap(const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "default"}}}};
}

// The names hold brackets and an escaped quote, which must not disturb the search for the end of a
// document. The last document is valid JSON with an unknown type, and it must give an error event
// instead of vanishing.
TEST(WatchDecoderTest, DecodesAcrossChunksAndReportsGarbage) {
  std::vector<WatchEvent> events;
  WatchDecoder decoder([&](WatchEvent e) {
    events.push_back(std::move(e));
    return true;
  });
  std::string stream = R"({"type":"ADDED","object":{"metadata":{"name":"a}{"}}})"
                       "\n"
                       R"({"type":"DELETED","object":{"metadata":{"name":"b\"}"}}})"
                       "\n"
                       R"({"type":"BOGUS","object":{}})"
                       "\n";
  for (char c : stream) decoder.Feed(std::string_view(&c, 1));  // worst-case chunking
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, EventType::kAdded);
  EXPECT_EQ(NameOf(events[0].object), "a}{");
  EXPECT_EQ(events[1].type, EventType::kDeleted);
  EXPECT_EQ(NameOf(events[1].object), "b\"}");
  EXPECT_EQ(events[2].type, EventType::kError);
  EXPECT_EQ(events[2].object["reason"], "InternalError");
}

// The order of the members matters: the client is built from the server, and the resource client
// from the client.
class WatchTest : public ::testing::Test {
 protected:
  fakekube::Server server_;
  std::shared_ptr<DynamicClient> client_ = *DynamicClient::New(server_.RestConfig());
  ResourceClient cms_ = client_->Resource(kConfigMaps).Namespace("default");
  context::Context ctx_;
};

TEST_F(WatchTest, StreamsEventsFromAResourceVersionAndStopsOnCancel) {
  // Created before the list, so its event lies at or before the listed version and must not show
  // up in the watch.
  ASSERT_TRUE(cms_.Create(ctx_, WatchedConfigMap("before")));
  auto list = cms_.List(ctx_);
  ASSERT_TRUE(list);
  auto [ctx, cancel] = context::WithCancel(ctx_);
  auto w = cms_.Watch(ctx, {.resource_version = (*list)["metadata"]["resourceVersion"]});
  ASSERT_TRUE(w) << w.error().message();
  auto created = cms_.Create(ctx_, WatchedConfigMap("a"));
  ASSERT_TRUE(cms_.Patch(ctx_, "a", PatchType::kMerge, R"({"data":{"k":"v"}})"));
  ASSERT_TRUE(cms_.Delete(ctx_, "a"));
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    // Each event gets its own 5 s, so a missing one fails the test instead of hanging it.
    auto [timed, stop] = context::WithTimeout(ctx_, 5s);
    auto event = (*w)->Next(timed);
    stop();
    ASSERT_TRUE(event);
    seen.push_back(std::string(EventTypeName(event->type)) + " " + NameOf(event->object));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED a", "MODIFIED a", "DELETED a"}));
  auto start = std::chrono::steady_clock::now();
  cancel();
  // Waits on ctx_, which was not cancelled, so an empty result has to come from the closed
  // channel.
  EXPECT_FALSE((*w)->Next(ctx_));  // the channel closes
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(WatchTest, ExpiredVersionAndUnknownResource) {
  ASSERT_TRUE(cms_.Create(ctx_, WatchedConfigMap("a")));
  server_.api().Compact();
  auto w = cms_.Watch(ctx_, {.resource_version = "1"});
  // An expired version does not fail the opening; it arrives as the first event. An unknown
  // resource, further down, fails at once.
  ASSERT_TRUE(w);
  auto event = (*w)->Next(ctx_);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, EventType::kError);
  EXPECT_TRUE(IsGone(ErrorFromStatus(event->object, 200)));
  auto unknown = client_->Resource({"example.com", "v1", "widgets"}).Watch(ctx_);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsNotFound(unknown.error()));
}

TEST_F(WatchTest, RetryWatcherResumesAfterABreak) {
  auto list = cms_.List(ctx_);
  ASSERT_TRUE(list);
  std::string rv = (*list)["metadata"]["resourceVersion"];
  // Passing on the watcher's own context lets its Stop end the inner watch as well.
  auto w = RetryWatcher::New(ctx_, rv, [&](const context::Context& ctx, const std::string& from) {
    return cms_.Watch(ctx, {.resource_version = from});
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE(cms_.Create(ctx_, WatchedConfigMap("one")));
  // Reading "one" before the break means its version is already recorded, so the re-opened watch
  // starts after it.
  auto first = (*w)->Next(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(NameOf(first->object), "one");
  server_.api().EndWatches();
  // May happen while no watch is open; the event must then come from the server's history.
  ASSERT_TRUE(cms_.Create(ctx_, WatchedConfigMap("two")));
  auto [timed, stop] = context::WithTimeout(ctx_, 5s);
  auto second = (*w)->Next(timed);
  stop();
  ASSERT_TRUE(second);
  EXPECT_EQ(NameOf(second->object), "two");  // nothing lost, nothing repeated
  // Version "0" is refused before the function is used, so a null one will do.
  EXPECT_FALSE(RetryWatcher::New(ctx_, "0", nullptr));
  (*w)->Stop();
  EXPECT_FALSE((*w)->Next(ctx_));
}

}  // namespace
}  // namespace vuvedu::kube
