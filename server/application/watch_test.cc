#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/application/test_fixture.h"
#include "test/env/eventually.h"
#include "test/grpcharness/harness.h"
#include "util/grpc/client.h"

namespace vuvedu::server::application {
namespace {

using namespace std::chrono_literals;

// The service behind a real gRPC server; the metadata "user" becomes the caller's claims.
class ApplicationWatchTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    harness_.registry().AddInterceptor([](grpc::ServerCall& call, const grpc::Next& next) {
      if (auto user = call.MetadataValue("user")) {
        call.set_context(context::WithValue(call.context(), ::vuvedu::session::kClaimsKey,
                                            nlohmann::json{{"sub", *user}, {"iss", "vuvedu"}}));
      }
      return next(call);
    });
    service().Register(harness_.registry());
    ASSERT_TRUE(harness_.Start());
    conn_.emplace(harness_.Connect());
  }
  void TearDown() override {
    harness_.Stop();
    ServiceFixture::TearDown();
  }

  struct Watching {
    context::CancelFunc cancel;
    std::optional<grpc::StreamReader<v1alpha1::ApplicationWatchEvent>> stream;
    // "TYPE namespace/name" of the next event; "" when the stream ends or fails.
    std::string Next() {
      auto got = stream->Recv();
      if (!got || !*got) return "";
      return (*got)->type + " " + (*got)->application.QualifiedName();
    }
  };

  Watching Watch(const std::string& user, appsvc::ApplicationQuery query) {
    Watching w;
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 60s);
    w.cancel = cancel;
    auto stream = grpc::OpenServerStream(*conn_, appsvc::kWatch,
                                         {.ctx = ctx, .metadata = {{"user", user}}}, query);
    EXPECT_TRUE(stream) << stream.error().message();
    if (stream) w.stream.emplace(std::move(*stream));
    return w;
  }

  // Waits until the service has `n` watches open.
  bool WaitForWatches(size_t n) {
    return testenv::Eventually([&] { return service().OpenWatches() == n; }, 60s);
  }

  kube::ResourceClient Apps() {
    return client_->Resource(kApplicationsResource).Namespace(cp_.ns());
  }
  std::string ChangeLabel(const std::string& name, const std::string& value) {
    auto patched = Apps().Patch(ctx_, name, kube::PatchType::kMerge,
                                nlohmann::json{{"metadata", {{"labels", {{"v", value}}}}}}.dump());
    EXPECT_TRUE(patched);
    return patched ? (*patched)["metadata"]["resourceVersion"].get<std::string>() : "";
  }

  grpcharness::Harness harness_;
  std::optional<grpc::Connection> conn_;
};

// A watch of everything starts with the current state, sorted by namespace/name, then relays
// changes and deletions; what the caller may not see never arrives.
TEST_F(ApplicationWatchTest, InitialStateThenChanges) {
  auto admin = Watch("admin", {});
  EXPECT_EQ(admin.Next(), "ADDED team-a/billing");
  EXPECT_EQ(admin.Next(), "ADDED vorncd/billing");
  EXPECT_EQ(admin.Next(), "ADDED vorncd/guestbook");
  EXPECT_EQ(admin.Next(), "ADDED vorncd/legacy");
  auto alice = Watch("alice", {});
  EXPECT_EQ(alice.Next(), "ADDED vorncd/guestbook");
  EXPECT_EQ(alice.Next(), "ADDED vorncd/legacy");
  ASSERT_TRUE(WaitForWatches(2));

  ChangeLabel("billing", "1");  // alice may not see it
  ChangeLabel("guestbook", "1");
  ASSERT_TRUE(Apps().Delete(ctx_, "legacy"));
  EXPECT_EQ(admin.Next(), "MODIFIED vorncd/billing");
  EXPECT_EQ(admin.Next(), "MODIFIED vorncd/guestbook");
  EXPECT_EQ(admin.Next(), "DELETED vorncd/legacy");
  EXPECT_EQ(alice.Next(), "MODIFIED vorncd/guestbook");
  EXPECT_EQ(alice.Next(), "DELETED vorncd/legacy");

  // The client going away ends the watch and its subscription on the server.
  admin.cancel();
  alice.cancel();
  EXPECT_TRUE(WaitForWatches(0));
}

TEST_F(ApplicationWatchTest, ResourceVersionsDecideTheInitialStateAndFilterChanges) {
  // The service has relayed the change, and every add the informer replayed to it before,
  // when the watches below start: a watch without initial state would take those for news.
  auto probe = Watch("admin", {.resource_version = "yesterday"});
  ASSERT_TRUE(WaitForWatches(1));
  const std::string now = ChangeLabel("guestbook", "0");
  const int64_t next = std::stoll(now) + 1;
  for (std::string e = probe.Next(); e != "MODIFIED vorncd/guestbook"; e = probe.Next()) {
    ASSERT_NE(e, "") << "the probe watch ended";
  }
  probe.cancel();
  ASSERT_TRUE(WaitForWatches(0));
  // All applications from a version: no initial state; only changes at or after it.
  auto all = Watch("admin", {.resource_version = std::to_string(next)});
  // One application from a version: its current state first, when it is new enough.
  auto one_old = Watch("admin", {.name = "guestbook", .resource_version = now});
  auto one_new = Watch("admin", {.name = "guestbook", .resource_version = std::to_string(next)});
  // A version that is not a number filters nothing and sends no initial state.
  auto odd = Watch("admin", {.resource_version = "yesterday"});
  // Projects and selectors filter as well.
  auto team = Watch("admin", {.project = {"team"}});
  EXPECT_EQ(one_old.Next(), "ADDED vorncd/guestbook");
  EXPECT_EQ(team.Next(), "ADDED team-a/billing");
  EXPECT_EQ(team.Next(), "ADDED vorncd/billing");
  ASSERT_TRUE(WaitForWatches(5));

  ChangeLabel("guestbook", "1");
  ChangeLabel("billing", "1");
  EXPECT_EQ(all.Next(), "MODIFIED vorncd/guestbook");
  EXPECT_EQ(all.Next(), "MODIFIED vorncd/billing");
  EXPECT_EQ(one_old.Next(), "MODIFIED vorncd/guestbook");
  EXPECT_EQ(one_new.Next(), "MODIFIED vorncd/guestbook");
  EXPECT_EQ(odd.Next(), "MODIFIED vorncd/guestbook");
  EXPECT_EQ(team.Next(), "MODIFIED vorncd/billing");
  for (auto* w : {&all, &one_old, &one_new, &odd, &team}) w->cancel();
}

TEST_F(ApplicationWatchTest, ABadSelectorFailsBeforeAnyMessage) {
  auto bad = Watch("admin", {.selector = "a in (b"});
  auto got = bad.stream->Recv();
  ASSERT_FALSE(got);
  EXPECT_THAT(grpc::StatusMessage(got.error()),
              ::testing::StartsWith("error parsing labels with selectors: "));
}

// Going away, the service ends the watches still open: their calls end with success.
TEST_F(ApplicationWatchTest, TheServiceEndsOpenWatchesWhenItGoes) {
  auto w = Watch("admin", {.name = "guestbook"});
  EXPECT_EQ(w.Next(), "ADDED vorncd/guestbook");
  ASSERT_TRUE(WaitForWatches(1));
  service_.reset();
  // Events already on their way (a resync of the cache) may come first; then the call ends.
  for (int seen = 0;; ++seen) {
    auto end = w.stream->Recv();
    ASSERT_TRUE(end) << end.error().message();
    if (!*end) break;
    ASSERT_LT(seen, 10) << "the watch went on after the service went: " << (*end)->type;
  }
}

}  // namespace
}  // namespace vuvedu::server::application
