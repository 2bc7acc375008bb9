#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/kube/dynamic.h"
#include "platform/kube/status.h"
#include "test/env/eventually.h"
#include "util/settings/test_fixture.h"

namespace vuvedu::settings {
namespace {

using namespace std::chrono_literals;
using testing::ConfigMapObject;
using testing::kNs;
using testing::LogCapture;
using testing::SecretObject;

class ManagerTest : public testing::SettingsTest {};

constexpr char kListConfigMaps[] = "GET /api/v1/namespaces/vorncd/configmaps";
constexpr char kListSecrets[] = "GET /api/v1/namespaces/vorncd/secrets";

TEST_F(ManagerTest, BuildsOnceUnderConcurrentFirstReaders) {
  Seed({{"url", "https://cd.example.com"}});
  SettingsManager& mgr = Manager();
  EXPECT_TRUE(server_.api().RequestLog().empty());  // making a manager contacts nothing
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      auto cm = mgr.GetConfigMapByName(kConfigMapName);
      if (cm && cm->data.at("url") == "https://cd.example.com") ++ok;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(Requests(kListConfigMaps), 1u);
  EXPECT_EQ(Requests(kListSecrets), 2u);  // every secret, and the cluster secrets

  auto missing = mgr.GetSecretByName("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kube::IsNotFound(missing.error()));

  // A forced resync lists again and replaces the generation; the old informers end (on their
  // own threads, so their lines may come later) and so do the new ones with the manager.
  LogCapture logs;
  ASSERT_TRUE(mgr.ResyncInformers());
  EXPECT_EQ(Requests(kListConfigMaps), 2u);
  EXPECT_TRUE(mgr.GetConfigMapByName(kConfigMapName));
  manager_.reset();
  auto text = logs.Text();
  for (const char* line :
       {"msg=\"configmap informer cancelled\"", "msg=\"secrets informer cancelled\"",
        "msg=\"cluster secrets informer cancelled\""}) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << line << "\n" << text;
  }
}

TEST_F(ManagerTest, EndedContextGivesTimeOutAndNoStaleReads) {
  Seed({{"url", "https://a"}});
  {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel();
    SettingsManager ended(ctx, server_.Client(), kNs);
    for (int i = 0; i < 2; ++i) {
      auto cm = ended.GetConfigMapByName(kConfigMapName);
      ASSERT_FALSE(cm);
      EXPECT_EQ(cm.error().message(), "timed out waiting for settings cache to sync");
    }
    auto s = ended.GetSettings();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.settings, nullptr);
  }
  // Built first, then the rebuild fails: the old caches must not keep answering.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  SettingsManager mgr(ctx, server_.Client(), kNs);
  ASSERT_TRUE(mgr.GetConfigMapByName(kConfigMapName));
  cancel();
  auto resync = mgr.ResyncInformers();
  ASSERT_FALSE(resync);
  EXPECT_EQ(resync.error().message(), "timed out waiting for settings cache to sync");
  auto after = mgr.GetConfigMapByName(kConfigMapName);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "timed out waiting for settings cache to sync");
}

TEST_F(ManagerTest, WritesOnlyChangesAndReadsAfterWrite) {
  Seed({{"url", "https://a"}});
  SettingsManager& mgr = Manager();
  constexpr char kPutSecret[] = "PUT /api/v1/namespaces/vorncd/secrets/vuvedu-secret";
  ASSERT_TRUE(mgr.UpdateSecret([](Secret& s) -> errors::Status {
    s.data["server.secretkey"] = "sig";  // the same value
    return {};
  }));
  EXPECT_EQ(Requests(kPutSecret), 0u);
  EXPECT_EQ(Requests(kListSecrets), 2u);  // the first build only

  auto failing =
      mgr.UpdateConfigMap([](ConfigMap&) -> errors::Status { return errors::Fail("refused"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "refused");

  // Each write is visible to the very next read, without a relist.
  for (int i = 0; i < 20; ++i) {
    std::string url = "https://cd" + std::to_string(i) + ".example.com";
    ASSERT_TRUE(mgr.UpdateConfigMap([&](ConfigMap& cm) -> errors::Status {
      cm.data["url"] = url;
      return {};
    }));
    auto s = mgr.GetSettings();
    ASSERT_TRUE(s) << s.err->message();
    EXPECT_EQ(s.settings->url, url);
  }
  EXPECT_EQ(Requests(kListConfigMaps), 1u);

  // A stale copy loses against the cluster: the Conflict comes back unchanged.
  auto secrets = server_.Client()->Resource(kube::kSecrets).Namespace(kNs);
  server_.api().AddReactor([](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    if (r.method != "PUT") return std::nullopt;
    return fakekube::Response{
        .status = 409, .body = kube::ConflictStatus("secrets", "vuvedu-secret", "changed").dump()};
  });
  auto conflict = mgr.UpdateSecret([](Secret& s) -> errors::Status {
    s.data["x"] = "y";
    return {};
  });
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(kube::IsConflict(conflict.error()));
}

TEST_F(ManagerTest, CreatesMissingObjectsEvenWithoutChange) {
  SettingsManager& mgr = Manager();
  ASSERT_TRUE(mgr.UpdateSecret([](Secret&) -> errors::Status { return {}; }));
  EXPECT_FALSE(server_.api().Get("v1", "Secret", kNs, kSecretName).is_null());
  ASSERT_TRUE(mgr.GetSecretByName(kSecretName));
  // A config map made here carries no labels, so the label-filtered cache never holds it.
  ASSERT_TRUE(mgr.UpdateConfigMap([](ConfigMap& cm) -> errors::Status {
    cm.data["a"] = "b";
    return {};
  }));
  EXPECT_FALSE(server_.api().Get("v1", "ConfigMap", kNs, kConfigMapName).is_null());
  auto cm = mgr.GetConfigMapByName(kConfigMapName);
  ASSERT_FALSE(cm);
  EXPECT_TRUE(kube::IsNotFound(cm.error()));
}

TEST_F(ManagerTest, NotifiesEachSubscriberInChangeOrder) {
  Seed({{"url", "https://a"}});
  SettingsManager& mgr = Manager();
  ASSERT_TRUE(mgr.GetSettings());
  auto first = std::make_shared<SettingsChannel>(1);
  auto second = std::make_shared<SettingsChannel>(1);
  mgr.Unsubscribe(first);  // unknown: ignored
  mgr.Subscribe(first);
  mgr.Subscribe(second);
  auto configmaps = server_.Client()->Resource(kube::kConfigMaps).Namespace(kNs);
  context::Context bg;
  constexpr int kChanges = 15;
  for (int i = 1; i <= kChanges; ++i) {
    auto current = configmaps.Get(bg, kConfigMapName);
    ASSERT_TRUE(current);
    (*current)["data"]["url"] = "https://cd/" + std::to_string(i);
    ASSERT_TRUE(configmaps.Update(bg, *current));
  }
  for (const auto& ch : {first, second}) {
    int last = 0;
    while (last < kChanges) {
      auto [ctx, cancel] = context::WithTimeout(bg, 10s);
      auto record = ch->Recv(ctx);
      ASSERT_TRUE(record) << "no record after " << last;
      // Records arrive in the order the changes happened, so the newest comes last.
      int n = std::stoi((*record)->url.substr(std::string("https://cd/").size()));
      EXPECT_GE(n, last);
      last = n;
    }
  }
  mgr.Unsubscribe(first);
  mgr.Unsubscribe(second);
}

TEST_F(ManagerTest, IndexesAndLabelledSecrets) {
  Seed({});
  ASSERT_TRUE(
      server_.api()
          .Create(SecretObject(
              "cluster-a",
              {{"server", "https://k8s.example.com//"}, {"name", "prod"}, {"project", "p1"}}, true,
              {{kSecretTypeLabel, "cluster"}}))
          .is_object());
  ASSERT_TRUE(server_.api()
                  .Create(SecretObject("repo-a", {{"url", "https://git"}, {"project", "p1"}}, true,
                                       {{kSecretTypeLabel, "repository"}}))
                  .is_object());
  ASSERT_TRUE(server_.api().Create(SecretObject("plain", {{"x", "y"}}, false)).is_object());
  SettingsManager& mgr = Manager();
  struct Case {
    std::string index, value;
    std::vector<std::string> names;
  } cases[] = {
      {kByClusterURLIndex, "https://k8s.example.com", {"cluster-a"}},
      {kByClusterNameIndex, "prod", {"cluster-a"}},
      {kByProjectClusterIndex, "p1", {"cluster-a"}},
      {kByProjectRepoIndex, "p1", {"repo-a"}},
      {kByProjectRepoWriteIndex, "p1", {}},
      {kByClusterURLIndex, "https://git", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index + " " + c.value);
    auto got = mgr.GetSecretsByIndex(c.index, c.value);
    ASSERT_TRUE(got);
    std::vector<std::string> names;
    for (const auto& s : *got) names.push_back(s.name);
    EXPECT_EQ(names, c.names);
  }
  auto labelled = mgr.GetSecrets();
  ASSERT_TRUE(labelled);
  EXPECT_EQ(labelled->size(), 3u);  // vuvedu-secret, cluster-a, repo-a
}

// The number of threads of this process that run the settings caches (they carry the name the
// manager gives them; the threads they start inherit it).
int CacheThreadCount() {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == kCacheThreadName) ++n;
  }
  return n;
}

// Every write rebuilds the caches while the old ones' handlers may still be notifying a
// subscriber; no generation may stay behind, deadlocked on its own threads.
TEST_F(ManagerTest, ReplacedGenerationsEndWhileTheirHandlersRun) {
  Seed({{"url", "https://a"}});
  SettingsManager& mgr = Manager();
  auto updates = std::make_shared<SettingsChannel>(1);
  mgr.Subscribe(updates);
  ASSERT_TRUE(mgr.GetSettings());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), 50ms);
      updates->Recv(ctx);
    }
  });
  // One generation's threads: its informers, and the streams their watches read, which start
  // a moment after the caches synced: once the three watches have reached the server, the most
  // seen over a second is the steady number.
  ASSERT_TRUE(testenv::Eventually(
      [&] { return server_.api().CountRequests("WATCH", "/namespaces/" + std::string(kNs)) >= 3; },
      std::chrono::seconds(60)));
  int baseline = 0;
  for (int i = 0; i < 50; ++i) {
    baseline = std::max(baseline, CacheThreadCount());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(baseline, 0);
  // Changes keep coming while the caches are rebuilt, so that rebuilds often replace a
  // generation whose handler is busy with a change.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto configmaps = server_.Client()->Resource(kube::kConfigMaps).Namespace(kNs);
    context::Context bg;
    for (int i = 0; !stop; ++i) {
      auto current = configmaps.Get(bg, kConfigMapName);
      if (!current) continue;
      (*current)["data"]["url"] = "https://cd/" + std::to_string(i);
      configmaps.Update(bg, *current);
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(mgr.ResyncInformers());
  stop = true;
  writer.join();
  // The replaced generations' threads end on their own once their handlers return.
  int now = CacheThreadCount();
  // A loaded machine may take a while; a generation stuck on its own threads never ends.
  for (int i = 0; i < 1500 && now > baseline; ++i) {
    std::this_thread::sleep_for(20ms);
    now = CacheThreadCount();
  }
  EXPECT_LE(now, baseline) << "threads left behind by replaced caches";
  done = true;
  reader.join();
  mgr.Unsubscribe(updates);
}

// A subscriber that stops reading keeps only the newest record, not one per change.
TEST_F(ManagerTest, ASubscriberThatStopsReadingGetsTheNewest) {
  Seed({{"url", "https://a"}});
  SettingsManager& mgr = Manager();
  ASSERT_TRUE(mgr.GetSettings());
  auto idle = std::make_shared<SettingsChannel>(1);
  mgr.Subscribe(idle);
  constexpr int kChanges = 40;
  for (int i = 1; i <= kChanges; ++i) {
    ASSERT_TRUE(mgr.UpdateConfigMap([&](ConfigMap& cm) -> errors::Status {
      cm.data["url"] = "https://cd/" + std::to_string(i);
      return {};
    }));
  }
  int received = 0;
  std::string last;
  while (last != "https://cd/" + std::to_string(kChanges)) {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 10s);
    auto record = idle->Recv(ctx);
    ASSERT_TRUE(record) << "the newest record never came; last " << last;
    ++received;
    last = (*record)->url;
  }
  EXPECT_LE(received, 5) << "records queued for a subscriber that did not read";
  mgr.Unsubscribe(idle);
}

}  // namespace
}  // namespace vuvedu::settings
