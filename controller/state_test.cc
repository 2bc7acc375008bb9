/*
 * Tests the application state manager against a fake API server and a fake repository server, both
 * held by Env together with the controller. Most tests write manifests and live objects, create an
 * application, run a comparison through Compare() and then read two things: the returned result
 * and the conditions the comparison left in the application passed in. The remaining tests call
 * the diff-cache rules, the deletion confirmation, the revision history and the cluster accessors
 * directly. Live objects reach the controller through a cache, so some tests have to wait before
 * they compare.
 */
#include "controller/state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "controller/test_fixture.h"
#include "test/env/log_capture.h"

namespace vuvedu::controller {
namespace {

using nlohmann::json;
using testing::Env;
using namespace std::chrono_literals;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// Without ns the object gets no namespace, which leaves it to the application's destination. With
// tracked_by it gets the tracking annotation: ConfigMap("shop", "cm", "web") yields
// web:/ConfigMap:shop/cm, where nothing precedes the slash because ConfigMap is in the core API
// group, whose name is empty.
json ConfigMap(const std::string& ns, const std::string& name, const std::string& tracked_by = "",
               json data = {{"k", "v"}}) {
  json o = {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}}},
            {"data", std::move(data)}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  if (!tracked_by.empty()) {
    o["metadata"]["annotations"]["zuzure.redodire.re/tracking-id"] =
        tracked_by + ":/ConfigMap:" + ns + "/" + name;
  }
  return o;
}

// JSON is also valid YAML, so the dump can be stored directly as a manifest file.
std::string Yaml(const json& obj) { return obj.dump() + "\n"; }

// Compares one source at the revision its spec names. The application is taken by reference
// because the comparison replaces conditions in it, which the tests read afterwards with
// Messages().
errors::Result<std::unique_ptr<comparisonResult>> Compare(
    Env& env, v1alpha1::Application& app, bool no_revision_cache = false,
    const std::vector<std::string>& local = {}) {
  auto source = app.spec.GetSource();
  return env.harness->manager().CompareAppState(app, env.Project(), {source.target_revision},
                                                {source}, false, no_revision_cache, local, false);
}

// The key leaves out the namespace, so two resources of the same kind and name in different
// namespaces would collapse into one entry, the later one. The tests avoid such pairs.
std::map<std::string, std::string> Statuses(const comparisonResult& result) {
  std::map<std::string, std::string> out;
  for (const auto& r : result.resources) out[r.kind + "/" + r.name] = r.status;
  return out;
}

// Keeps the order of the conditions, so an exact comparison also checks how they are sorted.
std::vector<std::string> Messages(const v1alpha1::Application& app) {
  std::vector<std::string> out;
  for (const auto& c : app.status.conditions) out.push_back(c.type + ": " + c.message);
  return out;
}

// A settings failure is not returned as an error: the caller gets a result with status and health
// Unknown and no resources.
TEST(CompareAppStateTest, UnreadableSettingsGiveAnUnknownComparison) {
  Env env;
  env.dir.Write("repo/web/cm.yaml", Yaml(ConfigMap("", "cm")));
  env.AddApp("web", "web", "shop");
  auto app = env.App("web");
  // An old condition shows whether the comparison touches the list: it is still there at the end
  // and nothing has been added.
  app.status.conditions = {{.type = "ComparisonError", .message = "from before"}};
  env.cp.kube()
      .Client()
      ->Resource({"", "v1", "configmaps"})
      .Namespace(env.cp.ns())
      .Delete(context::Background(), "vuvedu-cm");
  // The deletion reaches the settings with a delay. Comparing before a read of them fails could
  // still succeed with the old values.
  ASSERT_TRUE(testenv::Eventually(
      [&] { return !env.harness->settings().GetAppInstanceLabelKey().has_value(); }));

  auto result = Compare(env, app);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ((*result)->GetSyncStatus().status, "Unknown");
  EXPECT_EQ((*result)->GetHealthStatus(), "Unknown");
  EXPECT_TRUE((*result)->resources.empty());
  EXPECT_EQ(Messages(app), (std::vector<std::string>{"ComparisonError: from before"}));
}

// The grace period holds a repository error back until it has lasted longer than the period,
// per application (by namespace and name).
TEST(CompareAppStateTest, RepositoryErrorsAreHeldBackForTheGracePeriod) {
  Env env;
  env.dir.Write("repo/web/cm.yaml", Yaml(ConfigMap("", "cm")));
  // A live object that belongs to web. When rendering fails there is no desired object, and this
  // one is what the Unknown result below lists.
  env.cp.api().Create(ConfigMap("shop", "cm", "web"));
  env.AddApp("web", "web", "shop");
  // The same name in another namespace is another application.
  env.cp.api().Create(
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team"}}}});
  env.AddApp("web", "web", "shop", json::object(), "team");
  auto& manager = env.harness->manager();
  auto app = env.App("web");
  auto other = env.App("web", "team");
  const std::string failure =
      "Failed to load target state: failed to generate manifest for source 1 of 1: rpc error: "
      "code = Unknown desc = repository unavailable";
  // Held back means that the comparison returns this one error and no result, unlike a reported
  // failure, which is a result with status Unknown.
  auto held_back = [](const auto& result) {
    return !result && result.error().message() == ErrRepoObjectsFailed().message();
  };

  env.repo.SetGenerateError("", "repository unavailable");
  // First failure: held back and remembered.
  EXPECT_TRUE(held_back(Compare(env, app)));
  // The application of the same name in another namespace has its own record.
  EXPECT_TRUE(held_back(Compare(env, other)));
  // The period (0) is over: the error shows, and every resource is Unknown.
  auto result = Compare(env, app);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ((*result)->GetSyncStatus().status, "Unknown");
  EXPECT_EQ(Statuses(**result), (std::map<std::string, std::string>{{"ConfigMap/cm", "Unknown"}}));
  EXPECT_NE(std::find(Messages(app).begin(), Messages(app).end(), "ComparisonError: " + failure),
            Messages(app).end())
      << ::testing::PrintToString(Messages(app));

  // A success forgets the error of that application only.
  env.repo.SetGenerateError("", "");
  result = Compare(env, other);
  ASSERT_TRUE(result) << result.error().message();
  env.repo.SetGenerateError("", "repository unavailable");
  // The success removed the record of the other application, so its next failure counts as a first
  // one again. The record of app is untouched, so the same failure is reported there at once.
  EXPECT_TRUE(held_back(Compare(env, other)));
  EXPECT_TRUE(Compare(env, app).has_value());

  // Within a longer period the error stays held back.
  manager.repo_error_grace_period = 1h;
  // The failure just above is already on record, but an hour has not passed since, so repeated
  // failures stay hidden.
  EXPECT_TRUE(held_back(Compare(env, other)));
  EXPECT_TRUE(held_back(Compare(env, other)));

  // Without the revision cache the error shows at once and is not remembered.
  manager.repo_error_grace_period = 0s;
  env.repo.SetGenerateError("", "");
  ASSERT_TRUE(Compare(env, app));
  env.repo.SetGenerateError("", "repository unavailable");
  // The check after this one proves that nothing was remembered: an ordinary comparison is still
  // held back as a first failure. That works only because the success before removed the old
  // record.
  result = Compare(env, app, /*no_revision_cache=*/true);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)->GetSyncStatus().status, "Unknown");
  EXPECT_TRUE(held_back(Compare(env, app)));
}

// Comparisons of several applications at once on one manager (the repository-error record is
// the state they share).
TEST(CompareAppStateTest, ConcurrentComparisons) {
  Env env;
  // Even-numbered applications render the path that works and odd-numbered ones the path that
  // fails, so successes and failures reach the shared record at the same time.
  for (const std::string path : {"ok", "broken"}) {
    env.dir.Write("repo/" + path + "/cm.yaml", Yaml(ConfigMap("", path)));
  }
  env.repo.SetGenerateError("broken", "repository unavailable");
  constexpr int kApps = 4;
  for (int i = 0; i < kApps; ++i) {
    env.AddApp("app-" + std::to_string(i), i % 2 ? "broken" : "ok", "shop");
  }
  // Each thread writes only the element of its own index, so the counters need no lock. They are
  // read after the join.
  std::vector<int> held_back(kApps, 0), reported(kApps, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kApps; ++i) {
    threads.emplace_back([&, i] {
      auto app = env.App("app-" + std::to_string(i));
      // The rounds of one application run in order, so with a grace period of 0 a failing one
      // gives 1 held back and 4 reported, 5 in total. A record lost or mixed up between threads
      // would change these numbers.
      for (int round = 0; round < 5; ++round) {
        auto result = Compare(env, app);
        if (!result) {
          ++held_back[i];
        } else if ((*result)->GetSyncStatus().status == "Unknown") {
          ++reported[i];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kApps; ++i) {
    SCOPED_TRACE(i);
    // A failing application is held back once, then reported; the others never fail.
    EXPECT_EQ(held_back[i], i % 2 ? 1 : 0);
    EXPECT_EQ(reported[i], i % 2 ? 4 : 0);
  }
}

// One comparison has to raise three warnings together: for an object described twice, for one of
// an excluded kind and for one that another application tracks.
TEST(CompareAppStateTest, ConditionsOfTheDesiredAndLiveObjects) {
  Env env;
  env.SetSettings({{"resource.exclusions", "- apiGroups: ['']\n  kinds: ['Secret']\n"}});
  // Both files describe ConfigMap twice, with v = 1 here and v = 2 in the next. The files are
  // taken in name order, so b.yaml is the later copy.
  env.dir.Write("repo/web/a.yaml", Yaml(ConfigMap("", "twice", "", {{"v", "1"}})));
  env.dir.Write("repo/web/b.yaml", Yaml(ConfigMap("", "twice", "", {{"v", "2"}})));
  env.dir.Write(
      "repo/web/secret.yaml",
      Yaml({{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "creds"}}}}));
  env.dir.Write("repo/web/shared.yaml", Yaml(ConfigMap("", "shared")));
  // The live object is tracked by "other" while web also wants it, which makes it shared.
  env.cp.api().Create(ConfigMap("shop", "shared", "other"));
  env.AddApp("web", "web", "shop");
  auto app = env.App("web");
  // The two old conditions separate the types a comparison owns from those it does not. The
  // excluded-resource warning is replaced by a new one, while the orphaned-resource warning has to
  // survive.
  app.status.conditions = {{.type = "OrphanedResourceWarning", .message = "kept"},
                           {.type = "ExcludedResourceWarning", .message = "gone"}};

  auto result = Compare(env, app);
  ASSERT_TRUE(result) << result.error().message();
  // The surviving warning was first in the old list and is now second, as the list is sorted by
  // type.
  EXPECT_EQ(Messages(app),
            (std::vector<std::string>{
                "ExcludedResourceWarning: Resource /Secret creds is excluded in the settings",
                "OrphanedResourceWarning: kept",
                "RepeatedResourceWarning: Resource /ConfigMap/shop/twice appeared 2 times among "
                "application resources.",
                "SharedResourceWarning: ConfigMap/shared is part of applications vorncd/web and "
                "other"}));
  // The later copy wins; the excluded object takes no part.
  EXPECT_EQ(Statuses(**result),
            (std::map<std::string, std::string>{{"ConfigMap/shared", "OutOfSync"},
                                                {"ConfigMap/twice", "OutOfSync"}}));
  // The status is OutOfSync whichever copy wins, so only the target's data shows that it was the
  // one from b.yaml.
  for (const auto& r : (*result)->managed_resources) {
    if (r.name == "twice") {
      EXPECT_EQ((*r.target)["data"]["v"], "2");
    }
  }

  // A namespaced object that ends up without a namespace (no destination namespace).
  env.AddApp("nowhere", "web", "");
  auto nowhere = env.App("nowhere");
  ASSERT_TRUE(Compare(env, nowhere));
  EXPECT_NE(std::find(Messages(nowhere).begin(), Messages(nowhere).end(),
                      "InvalidSpecError: Namespace for twice /v1, Kind=ConfigMap is missing."),
            Messages(nowhere).end())
      << ::testing::PrintToString(Messages(nowhere));
}

// Covers two cases in which a status does not follow from a plain comparison with the repository:
// a namespace whose metadata the application manages, and live objects that the repository does
// not describe.
TEST(CompareAppStateTest, ManagedNamespaceAndExtraneousObjects) {
  Env env;
  // Asks for the label env=prod, while the live namespace created below has env=dev.
  const json managed = {{"managedNamespaceMetadata", {{"labels", {{"env", "prod"}}}}}};
  // Live and tracked, not among the desired objects: compared against its managed form.
  json live_ns = {
      {"apiVersion", "v1"},
      {"kind", "Namespace"},
      {"metadata",
       {{"name", "team-a"},
        {"labels", {{"env", "dev"}}},
        {"annotations", {{"zuzure.redodire.re/tracking-id", "a:/Namespace:team-a/team-a"}}}}}};
  env.cp.api().Create(live_ns);
  // Extraneous live objects, one of them marked to be ignored.
  json ignored = ConfigMap("team-a", "ignored", "a");
  ignored["metadata"]["annotations"]["zuzure.redodire.re/compare-options"] = "IgnoreExtraneous";
  env.cp.api().Create(ignored);
  // Tracked by an annotation that describes another object: not this application's.
  json foreign = ConfigMap("team-a", "foreign", "a");
  foreign["metadata"]["annotations"]["zuzure.redodire.re/tracking-id"] = "a:/Secret:team-a/foreign";
  env.cp.api().Create(foreign);
  // The placeholder makes the path exist without any manifest in it, so every live object of this
  // application is extraneous.
  env.dir.Write("repo/empty/.keep", "");
  env.AddApp("a", "empty", "team-a", {{"syncPolicy", managed}});

  auto app = env.App("a");
  auto result = Compare(env, app);
  ASSERT_TRUE(result) << result.error().message();
  // The foreign object is still listed, but with an empty status, so it counts neither as in sync
  // nor as out of sync.
  EXPECT_EQ(Statuses(**result),
            (std::map<std::string, std::string>{{"ConfigMap/foreign", ""},
                                                {"ConfigMap/ignored", "OutOfSync"},
                                                {"Namespace/team-a", "OutOfSync"}}));
  for (const auto& r : (*result)->managed_resources) {
    if (r.kind == "Namespace") {
      // The repository has no such object, so this target was built by the comparison from the
      // managed metadata. It carries the managed label and the option for a server-side apply.
      ASSERT_NE(r.target, nullptr);
      EXPECT_EQ((*r.target)["metadata"]["labels"], json({{"env", "prod"}}));
      EXPECT_EQ((*r.target)["metadata"]["annotations"]["zuzure.redodire.re/sync-options"],
                "ServerSideApply=true");
    }
  }
  for (const auto& r : (*result)->resources) {
    // Only the ignored object needs pruning. Its annotation takes it out of the overall status but
    // not out of pruning; the managed namespace must not be pruned although the repository lacks
    // it, nor may the foreign object.
    EXPECT_EQ(r.requires_pruning, r.name == "ignored") << r.name;
  }
  // The namespace differs; the ignored extraneous object alone would leave the app Synced.
  EXPECT_EQ((*result)->GetSyncStatus().status, "OutOfSync");

  // A desired managed namespace that does not exist yet is Synced; the ignored extraneous
  // object leaves the application Synced.
  env.dir.Write(
      "repo/b/ns.yaml",
      Yaml({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team-b"}}}}));
  json ignored_b = ConfigMap("team-b", "ignored", "b");
  ignored_b["metadata"]["annotations"]["zuzure.redodire.re/compare-options"] = "IgnoreExtraneous";
  env.cp.api().Create(ignored_b);
  env.AddApp("b", "b", "team-b", {{"syncPolicy", managed}});
  auto b = env.App("b");
  // The desired namespace alone gives one entry. The second appears once the live cache has seen
  // the extraneous ConfigMap, and only then do the checks below mean anything.
  ASSERT_TRUE(testenv::Eventually([&] {
    auto r = Compare(env, b);
    return r && Statuses(**r).size() == 2;
  }));
  result = Compare(env, b);
  ASSERT_TRUE(result);
  EXPECT_EQ(Statuses(**result),
            (std::map<std::string, std::string>{{"ConfigMap/ignored", "OutOfSync"},
                                                {"Namespace/team-b", "Synced"}}));
  EXPECT_EQ((*result)->GetSyncStatus().status, "Synced");

  // Managed metadata changed since the last sync: OutOfSync although every resource is Synced.
  b.status.operation_state =
      v1alpha1::OperationState{.sync_result = v1alpha1::SyncOperationResult{
                                   .managed_namespace_metadata = v1alpha1::ManagedNamespaceMetadata{
                                       .labels = {{"env", "old"}}}}};
  // Only the record of the last sync has changed, to env=old against env=prod in the spec. The
  // resources are the same as in the comparison before, so the new status comes from the metadata
  // alone.
  result = Compare(env, b);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)->GetSyncStatus().status, "OutOfSync");
}

// Follows where the reported revisions come from with one source, with several sources and with
// manifests passed in by the caller.
TEST(CompareAppStateTest, LocalManifestsAndRevisions) {
  Env env;
  env.dir.Write("repo/web/cm.yaml", Yaml(ConfigMap("", "cm")));
  env.AddApp("web", "web", "shop");
  auto app = env.App("web");

  // Local manifests replace the rendered ones; without a manifest response the requested
  // revision stays.
  auto result = Compare(env, app, false, {ConfigMap("", "local").dump(), "", "null"});
  ASSERT_TRUE(result) << result.error().message();
  // Three local manifests were given, but the empty string and "null" yield no object and no
  // error, which leaves one resource.
  EXPECT_EQ(Statuses(**result),
            (std::map<std::string, std::string>{{"ConfigMap/local", "OutOfSync"}}));
  EXPECT_EQ((*result)->GetSyncStatus().revision, "main");
  // No request reached the repository server, and so there was no resolved commit that could
  // replace "main".
  EXPECT_TRUE(env.repo.Received().generate.empty());

  // Text that does not parse is reported like a failed rendering: the call succeeds, the status is
  // Unknown and a condition carries the parser's message. Only the start of that message is
  // checked, as the rest is the JSON library's wording.
  result = Compare(env, app, false, {"{not json"});
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)->GetSyncStatus().status, "Unknown");
  ASSERT_EQ(app.status.conditions.size(), 1u);
  EXPECT_TRUE(app.status.conditions[0].message.starts_with("Failed to load local manifests: "))
      << app.status.conditions[0].message;

  // Several sources: the revisions of the manifest responses; none with local manifests.
  auto source = app.spec.GetSource();
  // The last argument selects the handling of several sources. The two requested revisions, "main"
  // and an empty one, both resolve to the fake repository's only commit, so the list holds it
  // twice.
  result = env.harness->manager().CompareAppState(app, env.Project(), {"main", ""},
                                                  {source, source}, false, false, {}, true);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ((*result)->GetSyncStatus().revisions,
            (std::vector<std::string>{env.repo.ContentRevision(), env.repo.ContentRevision()}));
  EXPECT_EQ((*result)->app_source_types, (std::vector<std::string>{"Directory", "Directory"}));
  result = env.harness->manager().CompareAppState(app, env.Project(), {"main"}, {source}, false,
                                                  false, {ConfigMap("", "local").dump()}, true);
  ASSERT_TRUE(result);
  EXPECT_TRUE((*result)->GetSyncStatus().revisions.empty());
  // There is one entry per timed phase, so a phase added or removed in the comparison has to be
  // reflected here.
  EXPECT_EQ((*result)->timings.size(), 7u);
}

// Runs one application through the possible outputs of a signature check and expects either no
// condition or exactly one error.
TEST(CompareAppStateTest, SignaturesOfRenderedRevisions) {
  Env env;
  // Set after Env has been built, so the test also depends on the variable being read at the time
  // of a comparison and not at startup.
  testenv::ScopedEnv gpg("VUVEDU_GPG_ENABLED", "true");
  env.dir.Write("repo/web/cm.yaml", Yaml(ConfigMap("", "cm")));
  env.AddApp("web", "web", "shop");
  // Update() gets the whole stored object with one field changed, so the rest of the project stays
  // as it was.
  env.cp.api().Update([&] {
    json p = env.cp.api().Get("dovivudu.re/v1alpha1", "AppProject", env.cp.ns(), "default");
    // The allowed key is given by its 16-digit ID, which is the end of the 40-digit fingerprint in
    // the output below. The comparison has to shorten the fingerprint before it looks for a match.
    p["spec"]["signatureKeys"] = {{{"keyID", "2D9E6D0E4B4BD7D5"}}};
    return p;
  }());
  auto app = env.App("web");

  const std::string sig = "gpg: Signature made Wed Feb 26 23:22:34 2020 CET\n";
  const std::string key =
      "gpg:                using RSA key 4AEE18F83AFDEB23E7E3A4DF2D9E6D0E4B4BD7D5\n";
  const std::string other =
      "gpg:                using RSA key 1111111111111111111111111111111111111111\n";
  struct Case {
    std::string name;
    std::string output;
    std::string want;  // the ComparisonError, "" for none
  };
  // REV stands for the commit, which is known only at run time and is filled in by the loop.
  std::vector<Case> cases = {
      {"unsigned", "", "Target revision REV in Git is not signed, but a signature is required"},
      {"good, allowed", sig + key + "gpg: Good signature from \"A <a@x>\" [ultimate]\n", ""},
      {"good, not allowed", sig + other + "gpg: Good signature from \"A <a@x>\" [ultimate]\n",
       "Found good signature made with RSA key 1111111111111111, but this key is not allowed in "
       "AppProject"},
      {"invalid", sig + key + "gpg: Can't check signature: No public key\n",
       "Found signature made with RSA key 2D9E6D0E4B4BD7D5, but verification result was invalid: "
       "'gpg: Can't check signature: No public key'"},
      {"unknown", "hello\n",
       "Could not verify commit signature on revision 'REV', check logs for more information."},
  };
  // The application is reused from case to case. The allowed signature comes right after the
  // unsigned one and expects no condition, so it also shows that an old error is cleared.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.repo.SetVerifyResult(c.output);
    auto result = Compare(env, app);
    ASSERT_TRUE(result) << result.error().message();
    std::string want = c.want;
    // Replaces the first REV only, which is enough because no expected text holds more than one.
    if (auto at = want.find("REV"); at != std::string::npos) {
      want.replace(at, 3, env.repo.ContentRevision());
    }
    std::vector<std::string> errors;
    for (const auto& cond : app.status.conditions) errors.push_back(cond.message);
    EXPECT_EQ(errors, want.empty() ? std::vector<std::string>{} : std::vector<std::string>{want});
  }
  // Local manifests cannot be verified.
  auto result = Compare(env, app, false, {ConfigMap("", "local").dump()});
  // The refusal too is a condition on an Unknown result and not an error of the call.
  ASSERT_TRUE(result);
  EXPECT_EQ(Messages(app),
            (std::vector<std::string>{"ComparisonError: Cannot use local manifests when signature "
                                      "verification is required"}));
  EXPECT_EQ((*result)->GetSyncStatus().status, "Unknown");
}

// Confirmation is needed when Prune or Delete ends up as confirm. For each of the two, the
// object's own value comes first and the application's applies only if the object has none.
TEST(DeletionConfirmationTest, TheObjectsOwnOptionWinsPerOption) {
  struct Case {
    std::string object_options;  // the object's sync-options annotation ("" for none)
    std::vector<std::string> app_options;
    bool want;
  };
  // With Delete=true on the object, an application's Delete=confirm is overruled and the result is
  // false. An application's Prune=confirm still holds, because the object says nothing about
  // Prune, and the result is true. One confirm is enough, as the last case shows.
  const std::vector<Case> cases = {
      {"", {}, false},
      {"Prune=confirm", {}, true},
      {"Delete=confirm", {}, true},
      {"", {"Delete=confirm"}, true},
      {"", {"Prune=confirm"}, true},
      {"Prune=false", {"Prune=confirm"}, false},
      {"Delete=true", {"Delete=confirm"}, false},
      {"Delete=true", {"Prune=confirm"}, true},
      {"Prune=true,Delete=confirm", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object_options + " / " + ::testing::PrintToString(c.app_options));
    json obj = ConfigMap("shop", "cm");
    if (!c.object_options.empty()) {
      obj["metadata"]["annotations"]["zuzure.redodire.re/sync-options"] = c.object_options;
    }
    v1alpha1::Application app;
    // The policy is optional and has to exist before options are added through it. It stays unset
    // for an empty list, so those cases also cover an application without any policy.
    if (!c.app_options.empty()) app.spec.sync_policy = v1alpha1::SyncPolicy{};
    for (const auto& o : c.app_options) app.spec.sync_policy->sync_options.push_back(o);
    EXPECT_EQ(requiresDeletionConfirmation(&obj, app), c.want);
  }
  // Without an object there is nothing to confirm.
  EXPECT_FALSE(requiresDeletionConfirmation(nullptr, {}));
}

// Starts from an application for which the cache may be used and lets each case break one
// condition, so the logged reason can only come from that change.
TEST(UseDiffCacheTest, EachRuleRefusesWithItsReason) {
  v1alpha1::ApplicationSource source{.repo_url = "https://git.example.com/a.git", .path = "web"};
  v1alpha1::Application fresh;
  fresh.spec.source = source;
  // The comparison counts as recent: it lies well within the hour that the calls below allow.
  fresh.status.reconciled_at = std::chrono::system_clock::now();
  fresh.status.sync.revision = "abc";
  // Built after the source has been set, so it matches the spec exactly. The case that changes the
  // destination makes the two differ.
  fresh.status.sync.compared_to = fresh.spec.BuildComparedToStatus({source});
  // There has to be one manifest response for each source, and the cases use one source. Its
  // content plays no part.
  const std::vector<reposerver::apiclient::ManifestResponse> one(1);

  struct Case {
    std::string name;
    std::function<void(v1alpha1::Application&)> change;
    bool no_cache = false;
    std::vector<std::string> revisions = {"abc"};
    bool server_side = false;
    std::string reason;  // "" when the cache is used
  };
  // Two cases are easy to misread. A refresh annotation with a value such as "yes" counts as a
  // normal refresh. An expired comparison is refused for an ordinary diff but accepted for a
  // server-side one, which is why that case expects no reason.
  const std::vector<Case> cases = {
      {"all hold", {}, false, {"abc"}, false, ""},
      {"no cache", {}, true, {"abc"}, false, "noCache is true"},
      {"hard refresh",
       [](auto& a) { a.metadata.annotations["zuzure.redodire.re/refresh"] = "hard"; },
       false,
       {"abc"},
       false,
       "refresh type hard requested"},
      {"normal refresh",
       [](auto& a) { a.metadata.annotations["zuzure.redodire.re/refresh"] = "yes"; },
       false,
       {"abc"},
       false,
       "refresh type normal requested"},
      {"expired",
       [](auto& a) { a.status.reconciled_at.reset(); },
       false,
       {"abc"},
       false,
       "app.status.expired"},
      {"expired, server-side diff",
       [](auto& a) { a.status.reconciled_at.reset(); },
       false,
       {"abc"},
       true,
       ""},
      {"revision changed", {}, false, {"def"}, false, "revisionChanged"},
      {"spec changed",
       [](auto& a) { a.spec.destination.namespace_ = "other"; },
       false,
       {"abc"},
       false,
       "specChanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so no change carries over to the next one.
    v1alpha1::Application app = fresh;
    if (c.change) c.change(app);
    testenv::LogCapture logs;
    // The decision is logged at debug level, so without this the capture would stay empty. The
    // level is shared by the whole process and is therefore put back after the call.
    log::SetLevel(log::Level::kDebug);
    bool used = useDiffCache(c.no_cache, one, {source}, app, c.revisions, 1h, c.server_side,
                             log::Default().WithField("application", "a"));
    log::SetLevel(log::Level::kInfo);
    EXPECT_EQ(used, c.reason.empty());
    const std::string want = c.reason.empty() ? "using diff cache" : c.reason;
    // Exactly one match shows that the rules stop at the first refusal and that the reason is
    // logged once.
    EXPECT_EQ(logs.Count(want), 1u) << logs.Text();
    EXPECT_EQ(logs.Count(std::string("useDiffCache=") + (used ? "true" : "false")), 1u)
        << logs.Text();
  }
  testenv::LogCapture logs;
  log::SetLevel(log::Level::kDebug);
  // No responses against one source: the counts differ, and the cache is refused although the
  // application itself is up to date.
  EXPECT_FALSE(
      useDiffCache(false, {}, {source}, fresh, {}, 1h, false, log::Default().WithField("a", "b")));
  EXPECT_EQ(logs.Count("manifestInfos len != sources len"), 1u);
  log::SetLevel(log::Level::kInfo);
}

// Each entry gets the ID after that of the last one, and the oldest entries go once the limit is
// passed. IDs are not handed out again, so an entry keeps its number when others are dropped.
TEST(RevisionHistoryTest, IdsGrowAndTheLimitDropsTheOldest) {
  Env env;
  env.AddApp("web", "web", "shop", {{"revisionHistoryLimit", 2}});
  auto app = env.App("web");
  auto& manager = env.harness->manager();
  // Kubernetes stores times in whole seconds. With a finer start time, the stored entry would not
  // equal this value when it is read back.
  const auto started =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // The same application object goes through all three calls, and each builds on the history the
  // one before left in it.
  for (const std::string rev : {"r1", "r2", "r3"}) {
    auto st = manager.persistRevisionHistory(app, rev, app.spec.GetSource(), {}, {}, false, started,
                                             {.username = "tester"});
    ASSERT_TRUE(st) << st.error().message();
  }
  auto stored = env.App("web");
  // r1, r2 and r3 got the IDs 0, 1 and 2. The limit of 2 then dropped r1, so the history starts at
  // ID 1.
  ASSERT_EQ(stored.status.history.size(), 2u);
  EXPECT_EQ(stored.status.history[0].id, 1);
  EXPECT_EQ(stored.status.history[0].revision, "r2");
  EXPECT_EQ(stored.status.history[1].id, 2);
  EXPECT_EQ(stored.status.history[1].deploy_started_at, started);
  EXPECT_EQ(stored.status.history[1].initiated_by.username, "tester");
  // The caller's copy has to match what was stored, or the next call would go on from an outdated
  // history.
  EXPECT_EQ(stored.status.history, app.status.history);

  // The first entry of an application without history is 0; several sources are recorded as
  // such.
  env.AddApp("multi", "web", "shop");
  auto multi = env.App("multi");
  // With the flag for several sources set, the entry is taken from the two lists, and the single
  // revision and source are left empty.
  ASSERT_TRUE(manager.persistRevisionHistory(
      multi, "", {}, {"a", "b"}, {app.spec.GetSource(), app.spec.GetSource()}, true, started, {}));
  stored = env.App("multi");
  ASSERT_EQ(stored.status.history.size(), 1u);
  EXPECT_EQ(stored.status.history[0].id, 0);
  EXPECT_EQ(stored.status.history[0].revisions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stored.status.history[0].sources.size(), 2u);
}

// The three accessors need the same cluster information, so an unreachable cluster has to fail
// each of them with the same cause.
TEST(ClusterAccessorsTest, AnUnreachableClusterFailsEachAccessor) {
  Env env;
  auto& manager = env.harness->manager();
  // Nothing normally listens on port 1 of the local host, so the connection is refused at once and
  // the test does not wait for a timeout.
  v1alpha1::Cluster down{.server = "http://127.0.0.1:1", .name = "down"};
  auto schema = manager.getOpenAPISchema(down);
  ASSERT_FALSE(schema);
  auto parser = manager.getGVKParser(down);
  ASSERT_FALSE(parser);
  // The parser passes the schema's error on unchanged, while the applier below puts its own text
  // in front of it.
  EXPECT_EQ(parser.error().message(), schema.error().message());
  auto applier = manager.getServerSideDiffDryRunApplier(down);
  ASSERT_FALSE(applier);
  EXPECT_EQ(applier.error().message(), "error getting cluster cache: " + schema.error().message());

  v1alpha1::Cluster dest{.server = env.cp.kube().URL(), .name = "dest"};
  auto ok = manager.getServerSideDiffDryRunApplier(dest);
  ASSERT_TRUE(ok) << ok.error().message();
  // The applier comes with a cleanup function, and running it is up to the caller.
  ok->cleanup();
  // The earlier failure concerned the other cluster only: the same manager still serves one that
  // can be reached.
  EXPECT_TRUE(manager.getOpenAPISchema(dest));
}

}  // namespace
}  // namespace vuvedu::controller
