/*
 * Checks the poller with short real timers, and the clients against a fake server that records
 * requests, so that both results and what was sent can be compared. The ClientTest fixture gives
 * each test its own server and a kubeconfig pointing to it, bound to context ns-ctx and namespace
 * team-a. Pollers are created on the background context and injected, which keeps the waits under
 * the control of each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/v1alpha1/managedentity_types.h"
#include "api/v1alpha1/vuvedu_types.h"
#include "pkg/kubeclient/client.h"
#include "pkg/kubeclient/poller.h"
#include "pkg/kubeclient/rest_client.h"
#include "platform/kube/status.h"
#include "test/fakeautomation/server.h"

namespace vuvedu::kubeclient {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

TEST(PollerTest, RetriesUntilTheStepPassesAndKeepsItsLastError) {
  auto poller = NewPollerWithContext(context::Background());
  int calls = 0;
  // Calls 1 and 2 fail and call 3 returns the counter, so the value 3 shows both that failures are
  // retried and that the getter's value is handed out.
  auto value = poller->PollImmediateWithGetter(1ms, 1s, [&]() -> GetterResult {
    if (++calls < 3) return {std::any(), errors::New("not yet {}", calls)};
    return {std::any(calls), std::nullopt};
  });
  ASSERT_TRUE(value);
  EXPECT_EQ(std::any_cast<int>(*value), 3);

  // A step that never passes ends with its own last error, not the wait's.
  auto failed = poller->PollImmediateWithGetter(10ms, 50ms, [&]() -> GetterResult {
    return {std::any(), errors::New("still failing")};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "still failing");

  // This step returns false without an error, so there is no error of its own to keep and the
  // wait's time-out is reported.
  auto timed_out = poller->PollImmediate(
      10ms, 30ms, [](const context::Context&) { return errors::Result<bool>(false); });
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(errors::Is(timed_out.error(), ErrWaitTimeout()));

  // Without a time-out, a getter of the wrong type has to end the poll with an error, or this call
  // would never return.
  auto wrong_type = poller->PollImmediateInfiniteWithGetter(1ms, [] {
    return GetterResult{std::any(std::string("x")), std::nullopt};
  });
  EXPECT_EQ(wrong_type.error().message(),
            "invalid return type from getterFunc: expected bool, got string");
}

TEST(PollerTest, CancellationEndsALongWaitAtOnce) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto poller = NewPollerWithContext(ctx);
  // The thread gets its own copy of cancel through the init-capture.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The 3 s interval is longer than the 2 s bound below: cancelling after about 100 ms must
  // interrupt the sleep itself, since waiting for the next attempt would already fail the test.
  auto result = poller->PollImmediateWithGetter(3s, 300s, [] {
    return GetterResult{std::any(), errors::New("not ready")};
  });
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread calls std::terminate.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), context::Canceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("kubeclient-" + std::to_string(::getpid()));
    kubeconfig_ = platform_.WriteKubeconfig(dir_.string(), "ns-ctx", "team-a");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Client> NewTestClient() {
    ClientOptions options;
    options.poller = NewPollerWithContext(context::Background());
    auto client = NewClient(context::Background(), kubeconfig_, "ns-ctx", options);
    // EXPECT is used because ASSERT needs a function returning void. The streamed error message is
    // evaluated only when the check fails.
    EXPECT_TRUE(client) << client.error().message();
    return std::move(*client);
  }

  fakeautomation::Server platform_;
  std::filesystem::path dir_;
  std::string kubeconfig_;
};

TEST_F(ClientTest, RestRequestsResolveAgainstTheServerWithSortedQuery) {
  auto rest = NewRestClientFactory()->NewClientFromKubeConfigPath(context::Background(),
                                                                  kubeconfig_, "ns-ctx");
  ASSERT_TRUE(rest) << rest.error().message();
  RequestOptions options;
  // The option b=2 replaces b=1 from the path and c=3 is kept. The merged keys are sorted and the
  // space becomes a plus sign, giving a=x+y&b=2&c=3.
  options.query = {{"b", "2"}, {"a", "x y"}};
  // Sets conflicting inputs on purpose: the checks below expect the raw body to win over the JSON
  // one, and application/json to replace the given content type.
  options.headers = {{"Content-Type", "text/plain"}};
  options.json_body = json{{"k", "v"}};
  options.raw_body = "raw";
  auto response = (*rest)->Do("PUT", "/some/path?b=1&c=3", &options);
  // The fake answers unknown paths with a Kubernetes 404: the body comes back with the error.
  ASSERT_TRUE(response.error);
  EXPECT_THAT(response.error->message(), ::testing::StartsWith("HTTP 404. "));
  EXPECT_FALSE(response.body.empty());
  auto sent = platform_.RequestsTo("/some/path");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "a=x+y&b=2&c=3");
  EXPECT_EQ(sent[0].body, "raw");
  EXPECT_EQ(sent[0].headers["content-type"], "application/json");
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer fake-token");

  // An unknown context is rejected when the client is built, before any request.
  auto missing = NewRestClientFactory()->NewClientFromKubeConfigPath(context::Background(),
                                                                     kubeconfig_, "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "invalid cluster server URL: context \"other\" not found in kubeconfig");
}

TEST_F(ClientTest, ReadsWritesAndWaitsOnTypedObjects) {
  auto client = NewTestClient();
  EXPECT_EQ(*client->GetCurrentNamespace(), "team-a");

  api::v1alpha1::VuveDU instance;
  instance.metadata.name = "a";
  instance.metadata.namespace_ = "team-a";
  instance.spec.version = "1";
  ASSERT_TRUE(client->CreateResource(instance, "a", "team-a"));
  // The second create sends the object as the first answer left it. The "already exists" status
  // must still be recognised under the added message.
  auto again = client->CreateResource(instance, "a", "team-a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(kube::IsAlreadyExists(again.error()));
  EXPECT_THAT(again.error().message(), ::testing::StartsWith("error while creating object for "));

  // An empty namespace reads from the context's namespace; the check runs on every fetch and
  // the object holds the last one.
  api::v1alpha1::VuveDU read;
  int checks = 0;
  PostVerifyFunc verify = [&](const api::v1alpha1::Object& obj) -> errors::Status {
    if (++checks < 3) return errors::Fail("check {} failed", checks);
    return {};
  };
  PollOptions poll{5ms, 5s};
  ASSERT_TRUE(client->GetResource(read, "a", "", &verify, &poll));
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(read.spec.version, "1");
  EXPECT_TRUE(read.kind.empty());  // typed reads carry no type header

  // From -100 the check would need 103 calls to pass, while 30 ms at 5 ms steps allows only about
  // six, so the poll must time out and return the check's error.
  checks = -100;
  PollOptions short_poll{5ms, 30ms};
  auto never = client->GetResource(read, "a", "", &verify, &short_poll);
  ASSERT_FALSE(never);
  EXPECT_THAT(never.error().message(), HasSubstr("failed"));

  api::v1alpha1::VuveDU missing;
  // Without poll options there is a single attempt, and its error comes back directly.
  auto not_found = client->GetResource(missing, "zzz", "", nullptr, nullptr);
  ASSERT_FALSE(not_found);
  EXPECT_TRUE(kube::IsNotFound(not_found.error()));

  api::v1alpha1::VuveDUList list;
  ASSERT_TRUE(client->GetResourceList(list, "", nullptr, nullptr, {}));
  ASSERT_EQ(list.items.size(), 1u);
  // The recorded path shows that the empty namespace was resolved to team-a and not sent as a list
  // over all namespaces.
  auto lists = platform_.RequestsTo(
      "/apis/vuvedu-service.ostrel.tolvar.com/v1alpha1/namespaces/team-a/vuvedus");
  EXPECT_FALSE(lists.empty());

  // The object read above has no type header but does have its name and namespace from the server,
  // which is enough to delete it. The second delete finds nothing.
  ASSERT_TRUE(client->DeleteResource(read));
  auto gone = client->DeleteResource(read);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(kube::IsNotFound(gone.error()));
}

TEST_F(ClientTest, BuildingTheClientIsRetried) {
  // Fails on every call and counts them. As the controller client is built before the automation
  // client, the latter's factory is never reached.
  struct FailingFactory : CrtClientFactory {
    int calls = 0;
    errors::Result<std::unique_ptr<CrtClient>> NewClient(std::string_view, float, int,
                                                         const api::v1alpha1::Scheme&) override {
      ++calls;
      return errors::Fail("no controller");
    }
  };
  auto factory = std::make_shared<FailingFactory>();
  ClientOptions options;
  options.poller = NewPollerWithContext(context::Background());
  options.crt_client_factory = factory;
  options.get_client_interval = 10ms;
  options.get_client_timeout = 500ms;  // several attempts even on a loaded machine
  auto client = NewClient(context::Background(), kubeconfig_, "ns-ctx", options);
  ASSERT_FALSE(client);
  // Each layer adds its prefix: NewClient's final wrap, the failed step, then the factory's own
  // error.
  EXPECT_EQ(client.error().message(),
            "unable to get client: error getting controller client: no controller");
  EXPECT_GT(factory->calls, 2);
}

}  // namespace
}  // namespace vuvedu::kubeclient
