/*
 * Runs the server-side diff against a fake Kubernetes API server and checks its results, its
 * refusals and the masking of Secrets. The fixture hands the service a kubectl wrapper that counts
 * dry-run clients and their clean-ups, and hooks the fake server to count dry-run writes. A test
 * creates live objects, publishes the managed ones and then asks for the diff; that order matters
 * because a live state outside the managed list is refused. The counters show whether a refused
 * request got as far as a write, and whether the credentials were removed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "server/application/test_fixture.h"
#include "test/fakekube/server.h"

namespace vuvedu::server::application {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace kubectl = ::vuvedu::engine::kubectl;

// The real cluster access, counting the dry-run clients handed out and their clean-ups (which
// remove the temporary kubeconfig holding the destination's credentials).
class CountingKubectl : public kubectl::KubectlCmd {
 public:
  CountingKubectl()
      : kubectl::KubectlCmd(log::NewServiceLoggerAdapter(log::Default()), engine::tracing::Nop()) {}
  errors::Result<kubectl::Managed<kubectl::ServerSideDiffDryRunApplier>>
  ManageServerSideDiffDryRuns(const kube::RestConfig& config,
                              std::shared_ptr<const json> schema) const override {
    // The real client is built first. A failure is passed on uncounted, as there is nothing to
    // clean up.
    auto managed = kubectl::KubectlCmd::ManageServerSideDiffDryRuns(config, std::move(schema));
    if (!managed) return managed;
    ++made;
    // Wraps the original clean-up, so the kubeconfig is still removed before the count goes up.
    // The lambda holds this object's address, which stays valid while the fixture's counting_ owns
    // it.
    managed->cleanup = [cleanup = std::move(managed->cleanup), this] {
      cleanup();
      ++cleaned;
    };
    return managed;
  }
  // Mutable because the overridden method is const.
  mutable std::atomic<int> made{0};
  mutable std::atomic<int> cleaned{0};
};

class ServerSideDiffTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    counting_ = std::make_shared<CountingKubectl>();
    // The wrapper has to be in place before NewService, which builds the service under test from
    // the fixture's members.
    kubectl_ = counting_;
    NewService();
    // Counts requests other than GET that carry dryRun=All. Returning nullopt leaves the request
    // to the fake's normal handling. The counter is shared, so it lives as long as the reactor
    // does.
    cp_.api().AddReactor(
        [n = dry_runs_](const fakekube::Request& r) -> std::optional<fakekube::Response> {
          auto it = r.query.find("dryRun");
          if (r.method != "GET" && it != r.query.end() && it->second == "All") ++*n;
          return std::nullopt;
        });
  }

  // Returns the object as the fake stored it, including the resource version that Entry copies.
  json AddLive(json object) { return cp_.api().Create(object); }

  static json ConfigMap(const std::string& name, const std::string& value) {
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"data", {{"k", value}}}};
  }

  // Builds a request entry from an object. With with_state false the live state is empty, which
  // the service reads as an object yet to be created.
  static v1alpha1::ResourceDiff Entry(const json& object, bool with_state = true) {
    const auto gvk = kube::GroupVersionKindOf(object);
    return {.group = gvk.group,
            .kind = gvk.kind,
            .namespace_ = kube::NamespaceOf(object),
            .name = kube::NameOf(object),
            .live_state = with_state ? object.dump() : "",
            .resource_version = kube::ResourceVersionOf(object)};
  }

  // Publishes the managed resources of guestbook as the controller would.
  void Manage(std::vector<v1alpha1::ResourceDiff> diffs) {
    // The service matches managed resources by group, kind, namespace and name, so the states are
    // not needed.
    for (auto& d : diffs) d.live_state.clear();
    ASSERT_TRUE(app_state_->SetAppManagedResources("guestbook", &diffs));
  }

  // Dry-run writes the fake has seen.
  size_t DryRuns() { return *dry_runs_; }

  // Calls as alice on guestbook, the application whose managed resources Manage publishes.
  errors::Result<appsvc::ApplicationServerSideDiffResponse> Diff(
      std::vector<v1alpha1::ResourceDiff> lives, std::vector<std::string> targets) {
    return service().ServerSideDiff(As("alice"), {.app_name = "guestbook",
                                                  .live_resources = std::move(lives),
                                                  .target_manifests = std::move(targets)});
  }

  std::shared_ptr<CountingKubectl> counting_;
  std::shared_ptr<std::atomic<size_t>> dry_runs_ = std::make_shared<std::atomic<size_t>>(0);
};

// Each target is dry-run on the destination and compared with its live entry; a missing live
// state is a creation; extra live entries are ignored.
TEST_F(ServerSideDiffTest, ComparesPredictedWithLive) {
  auto same = AddLive(ConfigMap("same", "a"));
  auto changed = AddLive(ConfigMap("changed", "a"));
  auto extra = AddLive(ConfigMap("extra", "a"));
  Manage({Entry(same), Entry(changed), Entry(extra)});

  auto empty = Diff({}, {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->modified);

  // Neither managed nor present in the cluster: it gets through because the project permits its
  // creation.
  auto fresh = Entry(ConfigMap("fresh", "n"), /*with_state=*/false);
  // Four live entries against three targets: the fourth passes the managed check and is then
  // dropped, which leaves three items.
  auto got = Diff({Entry(same), Entry(changed), fresh, Entry(extra)},
                  {ConfigMap("same", "a").dump(), ConfigMap("changed", "b").dump(),
                   ConfigMap("fresh", "n").dump()});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->items.size(), 3u);
  EXPECT_TRUE(got->modified);
  EXPECT_FALSE(got->items[0].modified);
  EXPECT_TRUE(got->items[1].modified);
  EXPECT_EQ(json::parse(got->items[1].target_state)["data"]["k"], "b");
  EXPECT_EQ(json::parse(got->items[1].live_state)["data"]["k"], "a");
  EXPECT_EQ(got->items[1].resource_version, kube::ResourceVersionOf(changed));
  EXPECT_TRUE(got->items[2].modified);
  EXPECT_EQ(got->items[2].name, "fresh");
  // A missing live side comes back as the JSON text null, not as an empty string.
  EXPECT_EQ(got->items[2].live_state, "null");
  // Of the three items, same and changed have both sides and account for the two dry runs; fresh
  // has no live side and adds none.
  EXPECT_EQ(DryRuns(), 2u) << "one dry run per pair with both sides";
  // The cluster was not changed.
  EXPECT_EQ(cp_.api().Get("v1", "ConfigMap", "default", "changed")["data"]["k"], "a");
  EXPECT_TRUE(cp_.api().Get("v1", "ConfigMap", "default", "fresh").is_null());
}

// What is refused before anything is applied, even as a dry run: live entries that are not
// what they claim or not the application's, targets that name another object than their
// entry, creations the project does not permit.
TEST_F(ServerSideDiffTest, RefusesForeignOrMismatchedPairsBeforeAnyDryRun) {
  auto web = AddLive(ConfigMap("web", "a"));
  auto other = AddLive(ConfigMap("other", "a"));
  Manage({Entry(web)});
  // The entry claims web while its state describes other. The name is the first part compared, so
  // that is the mismatch reported.
  auto disguised = Entry(web);
  disguised.live_state = other.dump();
  auto absent = Entry(ConfigMap("new", "x"), false);
  // Cluster-scoped, so its namespace is empty and the expected messages show two slashes before
  // the name.
  json role = {{"apiVersion", "rbac.authorization.k8s.io/v1"},
               {"kind", "ClusterRole"},
               {"metadata", {{"name", "everything"}}},
               {"rules", json::array()}};

  // One refused request, with the error code and a part of the message it must produce.
  struct Case {
    std::string name;
    std::vector<v1alpha1::ResourceDiff> lives;
    std::vector<std::string> targets;
    errors::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"live state of another object",
       {disguised},
       {ConfigMap("web", "b").dump()},
       errors::Code::kInvalidArgument,
       "name mismatch: expected web, got other for live resource /ConfigMap/web"},
      {"not a managed resource",
       {Entry(other)},
       {ConfigMap("other", "b").dump()},
       errors::Code::kPermissionDenied,
       "/ConfigMap other not found as part of application guestbook"},
      {"target of another object",
       {Entry(web)},
       {ConfigMap("other", "b").dump()},
       errors::Code::kInvalidArgument,
       "target manifest 0 names /ConfigMap/default/other, not the live resource "
       "/ConfigMap/default/web"},
      {"target of another kind",
       {absent},
       {role.dump()},
       errors::Code::kInvalidArgument,
       "target manifest 0 names rbac.authorization.k8s.io/ClusterRole//everything"},
      {"creation the project forbids",
       {Entry(role, false)},
       {role.dump()},
       errors::Code::kPermissionDenied,
       "resource rbac.authorization.k8s.io/ClusterRole//everything of target manifest 0 is not "
       "permitted in project default"},
      {"more targets than live entries",
       {},
       {ConfigMap("web", "b").dump()},
       errors::Code::kInvalidArgument,
       "invalid request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Diff(c.lives, c.targets);
    ASSERT_FALSE(got);
    EXPECT_EQ(errors::CodeOf(got.error()), c.code);
    EXPECT_THAT(got.error().message(), HasSubstr(c.message));
  }
  // The live objects were created without dryRun, so setup adds nothing and any count here would
  // come from a refused case.
  EXPECT_EQ(DryRuns(), 0u);
  // Every call made (and removed) its own kubeconfig, failures included.
  EXPECT_EQ(counting_->made, static_cast<int>(cases.size()));
  EXPECT_EQ(counting_->cleaned, counting_->made.load());

  // Refused at the application lookup, before a dry-run client is made, which is why it sits
  // outside the table whose size is compared with the counters.
  auto forbidden = service().ServerSideDiff(As("carol"), {.app_name = "billing"});
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(), "error getting application: permission denied");
}

// Secrets leave masked on both sides, by the entry's kind or the target's own.
TEST_F(ServerSideDiffTest, SecretsAreMasked) {
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "creds"}, {"namespace", "default"}}},
                 {"data", {{"password", "b2xk"}}}};
  auto live = AddLive(secret);
  Manage({Entry(live)});
  // Same identity as the live Secret with a different value, so the pair is accepted and reported
  // as modified.
  json target = secret;
  target["data"]["password"] = "bmV3";
  auto got = Diff({Entry(live)}, {target.dump()});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->items.size(), 1u);
  EXPECT_TRUE(got->items[0].modified);
  // Distinct values get distinct runs, the predicted state's first.
  EXPECT_EQ(json::parse(got->items[0].target_state)["data"]["password"], "++++++++");
  EXPECT_EQ(json::parse(got->items[0].live_state)["data"]["password"], "++++++++++++");
  // Searches the whole text of both states, so a value left in another field, such as an
  // annotation, would be caught too.
  for (const auto& state : {got->items[0].live_state, got->items[0].target_state}) {
    EXPECT_THAT(state, ::testing::Not(HasSubstr("b2xk")));
    EXPECT_THAT(state, ::testing::Not(HasSubstr("bmV3")));
  }
  EXPECT_EQ(counting_->cleaned, 1);
}

}  // namespace
}  // namespace vuvedu::server::application
