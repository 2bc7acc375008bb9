#include "platform/kube/informer.h"

#include <gtest/gtest.h>

#include "platform/kube/status.h"
#include "test/env/eventually.h"
#include "test/fakekube/inject.h"
#include "test/fakekube/server.h"

namespace vuvedu::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json Secret(const std::string& name, const std::string& server) {
  return {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", {{"type", "cluster"}}}}},
      {"stringData", {{"server", server}}},
      {"data", {{"server", server}}}};
}

using testenv::Eventually;

TEST(InformerTest, SyncsIndexesAndFollowsChanges) {
  fakekube::Server server;
  context::Context bg;
  auto client = *DynamicClient::New(server.RestConfig());
  auto secrets = client->Resource(kSecrets).Namespace("default");
  ASSERT_TRUE(secrets.Create(bg, Secret("a", "https://one/")));
  ASSERT_TRUE(secrets.Create(bg, Secret("b", "https://two")));
  json other = Secret("c", "https://three");
  other["metadata"]["labels"]["type"] = "repo";
  ASSERT_TRUE(secrets.Create(bg, other));

  Indexers indexers = {{kNamespaceIndex, MetaNamespaceIndexFunc},
                       {"byServer", [](const json& o) {
                          std::string s = o.value("data", json::object()).value("server", "");
                          while (s.ends_with("/")) s.pop_back();
                          return s.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{s};
                        }}};
  SharedIndexInformer informer(
      NewListWatch(secrets, [](ListOptions& o) { o.label_selector = "type=cluster"; }), 0ns,
      indexers);
  ASSERT_TRUE(informer.SetTransform([](json o) -> errors::Result<json> {
    o["transformed"] = true;
    return o;
  }));
  std::mutex mu;
  std::vector<std::string> log;
  informer.AddEventHandler({
      .on_add =
          [&](const Object& o, bool initial) {
            std::lock_guard lock(mu);
            log.push_back((initial ? "initial " : "add ") + NameOf(*o));
          },
      .on_update =
          [&](const Object&, const Object& o) {
            std::lock_guard lock(mu);
            log.push_back("update " + NameOf(*o));
          },
      .on_delete =
          [&](const Object& o) {
            std::lock_guard lock(mu);
            log.push_back("delete " + NameOf(*o));
          },
  });
  auto [ctx, cancel] = context::WithCancel(bg);
  std::thread runner([&, ctx = ctx] { informer.Run(ctx); });
  auto [sync_ctx, stop] = context::WithTimeout(bg, 10s);
  ASSERT_TRUE(WaitForCacheSync(sync_ctx, {&informer}));
  stop();
  EXPECT_FALSE(informer.SetTransform(nullptr));

  auto lister = informer.MakeLister({"", "secrets"});
  auto a = lister.Namespace("default").Get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ((**a)["transformed"], true);
  auto missing = lister.Namespace("default").Get("c");  // filtered out by the selector
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(secrets "c" not found)");
  auto hits = informer.GetIndexer()->ByIndex("byServer", "https://one");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_FALSE(informer.GetIndexer()->ByIndex("nope", "x"));

  ASSERT_TRUE(secrets.Patch(bg, "a", PatchType::kMerge, R"({"data":{"server":"https://uno"}})"));
  ASSERT_TRUE(secrets.Delete(bg, "b"));
  server.api().EndWatches();  // the informer watches again from where it was
  ASSERT_TRUE(secrets.Create(bg, Secret("d", "https://four")));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return log.size() >= 5;
  }));
  {
    std::lock_guard lock(mu);
    std::vector<std::string> got = log;
    std::sort(got.begin(), got.begin() + 2);
    EXPECT_EQ(
        got, (std::vector<std::string>{"initial a", "initial b", "update a", "delete b", "add d"}));
  }
  EXPECT_TRUE(Eventually(
      [&] { return !informer.GetIndexer()->ByIndex("byServer", "https://uno")->empty(); }));

  // A late handler first hears of every cached object.
  std::atomic<int> replayed{0};
  informer.AddEventHandler({.on_add = [&](const Object&, bool initial) { replayed += initial; }});
  EXPECT_TRUE(Eventually([&] { return replayed == 2; }));

  // History gone and the watch broken: the informer lists again and still converges.
  server.api().Compact();
  server.api().EndWatches();
  ASSERT_TRUE(secrets.Delete(bg, "d"));
  EXPECT_TRUE(Eventually([&] { return informer.GetIndexer()->Size() == 1; }));
  cancel();
  runner.join();
  EXPECT_TRUE(informer.IsStopped());
}

// A list answer whose parts have other types than a list's: what is not an object in `items`
// is left out, and a version or continue token of another type reads as none.
TEST(InformerTest, ListAnswersOfOtherShapes) {
  fakekube::Server server;
  context::Context bg;
  auto client = *DynamicClient::New(server.RestConfig());
  auto secrets = client->Resource(kSecrets).Namespace("default");
  json a = Secret("a", "x");
  a["metadata"]["resourceVersion"] = "1";
  struct Case {
    std::string name;
    json list;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {"version and token of other types",
       {{"metadata", {{"resourceVersion", 5}, {"continue", 7}}}, {"items", json::array({a})}},
       {"default/a"}},
      {"metadata of another type", {{"metadata", "x"}, {"items", json::array({a})}}, {"default/a"}},
      {"items of other types", {{"items", {3, nullptr, "b", a}}}, {"default/a"}},
      {"items that are no list", {{"items", "x"}}, {}},
      {"items that are a map", {{"items", {{"a", a}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.api().ClearReactors();
    server.api().AddReactor([&](const fakekube::Request& r) -> std::optional<fakekube::Response> {
      if (r.method != "GET" || r.query.contains("watch") ||
          r.path != "/api/v1/namespaces/default/secrets")
        return std::nullopt;
      return fakekube::Response{.body = c.list.dump()};
    });
    SharedIndexInformer informer(NewListWatch(secrets), 0ns);
    auto [ctx, cancel] = context::WithCancel(bg);
    std::thread runner([&, ctx = ctx] { informer.Run(ctx); });
    auto [wait, stop_waiting] = context::WithTimeout(ctx, 30s);
    EXPECT_TRUE(WaitForCacheSync(wait, {&informer}));
    stop_waiting();
    EXPECT_EQ(informer.GetIndexer()->ListKeys(), c.keys);
    cancel();
    runner.join();
  }
}

TEST(InformerTest, ResyncRepeatsEveryObject) {
  fakekube::Server server;
  context::Context bg;
  auto client = *DynamicClient::New(server.RestConfig());
  auto secrets = client->Resource(kSecrets).Namespace("default");
  ASSERT_TRUE(secrets.Create(bg, Secret("a", "x")));
  SharedIndexInformer informer(NewListWatch(secrets), 100ms);
  std::atomic<int> resyncs{0};
  informer.AddEventHandler(
      {.on_update = [&](const Object& o, const Object& n) { resyncs += o == n; }});
  auto [ctx, cancel] = context::WithCancel(bg);
  std::thread runner([&, ctx = ctx] { informer.Run(ctx); });
  EXPECT_TRUE(Eventually([&] { return resyncs >= 2; }));
  cancel();
  runner.join();
}

// A handler may remove itself, and removals may race the informer's own stop: neither may
// abort the process or hang.
TEST(InformerTest, HandlersRemovedFromThemselvesAndWhileStopping) {
  fakekube::Server server;
  context::Context bg;
  auto client = *DynamicClient::New(server.RestConfig());
  auto secrets = client->Resource(kSecrets).Namespace("default");
  ASSERT_TRUE(secrets.Create(bg, Secret("a", "x")));
  ASSERT_TRUE(secrets.Create(bg, Secret("b", "y")));

  {
    SharedIndexInformer informer(NewListWatch(secrets), 0ns);
    std::atomic<int> self_id{0};
    std::atomic<int> calls{0};
    std::atomic<bool> removed{false};
    self_id = informer.AddEventHandler({.on_add = [&](const Object&, bool) {
      ++calls;
      informer.RemoveEventHandler(self_id);
      removed = true;
    }});
    std::atomic<int> others{0};
    informer.AddEventHandler({.on_add = [&](const Object&, bool) { ++others; }});
    auto [ctx, cancel] = context::WithCancel(bg);
    std::thread runner([&, ctx = ctx] { informer.Run(ctx); });
    EXPECT_TRUE(Eventually([&] { return removed && others == 2; }));
    ASSERT_TRUE(secrets.Create(bg, Secret("c", "z")));
    EXPECT_TRUE(Eventually([&] { return others == 3; }));
    EXPECT_EQ(calls, 1);  // removed after its first notification
    cancel();
    runner.join();
  }

  // Stop and removal at the same moment, from two threads, with handlers busy.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SharedIndexInformer informer(NewListWatch(secrets), 0ns);
    std::vector<int> ids;
    for (int i = 0; i < 4; ++i) {
      ids.push_back(informer.AddEventHandler(
          {.on_add = [](const Object&, bool) { std::this_thread::sleep_for(1ms); }}));
    }
    auto [ctx, cancel] = context::WithCancel(bg);
    std::thread runner([&, ctx = ctx] { informer.Run(ctx); });
    auto [sync_ctx, stop] = context::WithTimeout(bg, 10s);
    ASSERT_TRUE(WaitForCacheSync(sync_ctx, {&informer}));
    stop();
    std::thread remover([&] {
      for (int id : ids) informer.RemoveEventHandler(id);
    });
    cancel();
    runner.join();
    remover.join();
  }
}

// Informers over the secrets of "default" in a fake cluster, run on demand.
class OnDemandTest : public ::testing::Test {
 protected:
  OnDemandTest() { std::tie(run_ctx_, end_run_) = context::WithCancel(bg_); }
  void SetUp() override {
    for (const char* name : {"a", "b"}) ASSERT_TRUE(secrets_.Create(bg_, Secret(name, "x")));
  }
  // A new informer armed to run until the test ends (or `ctx`), whose reads wait as `reads` says.
  std::shared_ptr<SharedIndexInformer> Armed(const context::Context& ctx,
                                             FirstListWait reads = {}) {
    auto informer = std::make_shared<SharedIndexInformer>(NewListWatch(secrets_), 0ns);
    RunOnDemand(informer, ctx, std::move(reads));
    armed_.push_back(informer);
    return informer;
  }
  std::shared_ptr<SharedIndexInformer> Armed() { return Armed(run_ctx_); }
  size_t Lists() {
    return server_.api().CountRequests("GET", "/api/v1/namespaces/default/secrets");
  }
  // Ends the runs and waits for those that started.
  void TearDown() override {
    end_run_();
    for (const auto& informer : armed_) {
      if (informer->HasStarted()) {
        EXPECT_TRUE(Eventually([&] { return informer->IsStopped(); }));
      }
    }
  }

  fakekube::Server server_;
  context::Context bg_;
  ResourceClient secrets_ =
      (*DynamicClient::New(server_.RestConfig()))->Resource(kSecrets).Namespace("default");
  context::Context run_ctx_;
  context::CancelFunc end_run_;
  std::vector<std::shared_ptr<SharedIndexInformer>> armed_;
};

// An informer run on demand lists nothing until its cache is needed; the first read through a
// lister starts it and answers from the whole first list, and it then follows changes.
TEST_F(OnDemandTest, ListsAtTheFirstRead) {
  const size_t before = Lists();
  auto informer = Armed();
  std::atomic<int> initial{0};
  informer->AddEventHandler({.on_add = [&](const Object&, bool first) { initial += first; }});
  Lister lister = informer->MakeLister({"", "secrets"});
  EXPECT_FALSE(informer->HasStarted());
  EXPECT_FALSE(lister.Started());
  EXPECT_EQ(Lists(), before);

  EXPECT_EQ(lister.Namespace("default").List().size(), 2u);
  EXPECT_TRUE(informer->HasStarted());
  EXPECT_TRUE(lister.Started());
  EXPECT_TRUE(informer->HasSynced());
  EXPECT_EQ(Lists(), before + 1);
  EXPECT_TRUE(Eventually([&] { return initial == 2; }));

  ASSERT_TRUE(secrets_.Create(bg_, Secret("c", "z")));
  EXPECT_TRUE(Eventually([&] { return lister.Get("default/c").has_value(); }));
  // Reads after the first start nothing more.
  EXPECT_EQ(Lists(), before + 1);
}

// A handler has synced once it was handed every object of the first list, which its thread
// delivers after the cache itself synced; one added later, once it was handed the replay.
TEST_F(OnDemandTest, AHandlerSyncsWhenItWasHandedTheFirstList) {
  auto informer = Armed();
  std::atomic<int> early{0}, late{0};
  const int early_id = informer->AddEventHandler({.on_add = [&](const Object&, bool) {
    std::this_thread::sleep_for(20ms);  // slower than the list
    ++early;
  }});
  auto [wait_ctx, stop] = context::WithTimeout(bg_, 30s);
  ASSERT_TRUE(informer->WaitForHandlerSync(wait_ctx, early_id));
  EXPECT_EQ(early, 2);
  const int late_id = informer->AddEventHandler({.on_add = [&](const Object&, bool) { ++late; }});
  ASSERT_TRUE(informer->WaitForHandlerSync(wait_ctx, late_id));
  EXPECT_EQ(late, 2);
  EXPECT_FALSE(informer->WaitForHandlerSync(wait_ctx, 12345));  // no such handler
  stop();
}

// WaitForCacheSync starts what runs on demand, and a read never waits past the end of the run:
// one whose run had ended, or ends while the read waits for a list that keeps failing, fails
// (a read without a context of its own answers from the empty cache).
TEST_F(OnDemandTest, WaitsEndWithTheRun) {
  {
    auto informer = Armed();
    auto [sync_ctx, stop] = context::WithTimeout(bg_, 10s);
    EXPECT_TRUE(WaitForCacheSync(sync_ctx, {informer.get()}));
    stop();
    EXPECT_EQ(informer->GetIndexer()->Size(), 2u);
  }
  {
    auto [ctx, cancel] = context::WithCancel(bg_);
    cancel();
    auto lister = Armed(ctx, {.resource = "secrets"})->MakeLister({"", "secrets"});
    EXPECT_TRUE(lister.List().empty());
    auto read = lister.List(bg_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "secrets: the informer stopped before its first list");
    EXPECT_EQ(errors::CodeOf(read.error()), errors::Code::kUnavailable);
  }
  {
    server_.api().AddReactor(fakekube::FailRequests("GET", "/api/v1/namespaces/default/secrets",
                                                    reason::kServiceUnavailable));
    auto [ctx, cancel] = context::WithCancel(bg_);
    auto informer = Armed(ctx);
    const size_t before = Lists();
    std::thread stopper([&, cancel = cancel] {
      // Once the run has tried and failed to list.
      Eventually([&] { return Lists() > before; });
      cancel();
    });
    auto read = informer->MakeLister({"", "secrets"}).Namespace("default").List(bg_);
    stopper.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(errors::CodeOf(read.error()), errors::Code::kUnavailable);
    EXPECT_FALSE(informer->HasSynced());
  }
}

// A read waits for a first list that keeps failing as long as its caller's context, or the
// bound of the informer's reads, whichever ends first; it says once that it waits, and ends
// with the error the wait's wording gives, coded as the caller's context ended or, at the
// bound, not at all.
TEST_F(OnDemandTest, AReadEndsWithItsCallersDeadlineOrTheBound) {
  server_.api().AddReactor(fakekube::FailRequests("GET", "/api/v1/namespaces/default/secrets",
                                                  reason::kServiceUnavailable));
  std::atomic<int> notices{0};
  std::atomic<int> failures_seen{0};
  FirstListWait reads{
      .limit = 2s,
      .waiting = [&](const errors::Error*) { ++notices; },
      .notice_after = 50ms,
      .gave_up =
          [&](const errors::Error* last, std::chrono::nanoseconds waited) {
            if (last) ++failures_seen;
            return errors::Error("gave up after " + std::to_string(waited.count() > 0));
          }};
  auto lister = Armed(run_ctx_, reads)->MakeLister({"", "secrets"}).Namespace("default");

  auto [caller, stop] = context::WithTimeout(bg_, 300ms);
  auto early = lister.List(caller);
  stop();
  ASSERT_FALSE(early);
  EXPECT_EQ(errors::CodeOf(early.error()), errors::Code::kDeadlineExceeded);
  EXPECT_EQ(early.error().message(), "gave up after 1");

  auto bounded = lister.Get(bg_, "a");
  ASSERT_FALSE(bounded);
  EXPECT_EQ(errors::CodeOf(bounded.error()), errors::Code::kUnknown);
  EXPECT_FALSE(IsNotFound(bounded.error()));
  // Each wait said so once (the first when it had lasted 50 ms, the second at half its bound at
  // the latest); by the end of the bounded one the list had failed.
  EXPECT_EQ(notices, 2);
  EXPECT_GE(failures_seen, 1);
}

// A first list that fails in a way that waiting does not mend ends every read at once with the
// list's own error, however long the read would wait; one that fails otherwise is waited for.
// The informer keeps listing: once the list passes, reads answer from the cache.
TEST_F(OnDemandTest, AFirstListThatFailsForGoodEndsTheReadsAtOnce) {
  struct Case {
    std::string_view reason;
    bool final;
  };
  const Case cases[] = {
      {reason::kNotFound, true},
      {reason::kForbidden, true},
      {reason::kUnauthorized, true},
      {reason::kMethodNotAllowed, true},
      {reason::kServiceUnavailable, false},
      {reason::kInternalError, false},
      {reason::kTooManyRequests, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reason));
    server_.api().ClearReactors();
    server_.api().AddReactor(
        fakekube::FailRequests("GET", "/api/v1/namespaces/default/secrets", c.reason));
    auto lister = Armed()->MakeLister({"", "secrets"}).Namespace("default");
    // A read that waited would end at this deadline instead.
    auto [caller, stop] = context::WithTimeout(bg_, c.final ? 60s : 500ms);
    auto read = lister.List(caller);
    stop();
    ASSERT_FALSE(read);
    EXPECT_EQ(IsFinalListFailure(read.error()), c.final) << read.error().message();
    EXPECT_EQ(errors::CodeOf(read.error()) == errors::Code::kDeadlineExceeded, !c.final)
        << read.error().message();
    if (c.final) {
      server_.api().ClearReactors();
      EXPECT_TRUE(Eventually([&] {
        auto again = lister.List(bg_);
        return again && again->size() == 2;
      }));
    }
  }
}

// WaitForFirstList serves informers run with Run too (a start-up that waits for a cache), with
// the same ends.
TEST_F(OnDemandTest, AWaitForTheFirstListOfARunningInformer) {
  server_.api().AddReactor(
      fakekube::FailRequests("GET", "/api/v1/namespaces/default/secrets", reason::kForbidden));
  SharedIndexInformer informer(NewListWatch(secrets_), 0ns);
  std::jthread runner([&] { informer.Run(run_ctx_); });
  auto forbidden = informer.WaitForFirstList(bg_, {});
  ASSERT_FALSE(forbidden);
  EXPECT_TRUE(IsForbidden(forbidden.error()));
  // Until the informer lists again, the failure stands.
  server_.api().ClearReactors();
  EXPECT_TRUE(Eventually([&] { return informer.WaitForFirstList(bg_, {}).has_value(); }));
  EXPECT_EQ(informer.GetIndexer()->Size(), 2u);
  end_run_();
}

}  // namespace
}  // namespace vuvedu::kube