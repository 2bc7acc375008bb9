/*
 * Checks the rules of the sync step at two levels. The first tests call the free functions
 * directly on hand-built applications, projects and resources, mostly from tables of cases. The
 * later ones use Env, which holds a fake cluster, a repository and the manager: a test writes a
 * manifest, adds an application and then either calls SyncAppState on a state it built or runs a
 * whole operation through SyncWith. Within one Env the cluster, the settings and the project keep
 * their changes, so the scenarios of such a test build on one another and their order matters.
 */
#include "controller/sync.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "controller/state.h"
#include "controller/test_fixture.h"
#include "engine/pkg/sync/common/common.h"

namespace vuvedu::controller {
namespace {

using nlohmann::json;
using testing::Env;
using namespace std::chrono_literals;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// `extra` is applied as a JSON merge patch, so nested objects are merged, not replaced:
// {"metadata": {"namespace": "shop"}} adds the namespace and keeps the name. A null value in it
// would remove the key.
json ConfigMap(const std::string& name, json extra = json::object()) {
  json o = {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}}},
            {"data", {{"k", name}}}};
  o.merge_patch(extra);
  return o;
}

// Cut to whole seconds, so that a time derived from it loses nothing when the deletion approval is
// written as text without fractions.
codec::Time Now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A state for an operation already under way. SyncAppState changes it in place, so each scenario
// that needs a fresh start builds a new one.
v1alpha1::OperationState Running(v1alpha1::SyncOperation op) {
  return {.operation = {.sync = std::move(op), .initiated_by = {.username = "tester"}},
          .phase = "Running",
          .started_at = Now()};
}

TEST(SyncEngineSettingsTest, TheOperationsOptionsTable) {
  struct Case {
    std::vector<std::string> options;
    // Turns default settings into the expected ones, so a case names just the fields its options
    // change.
    std::function<void(SyncEngineSettings&)> want;
  };
  // A repeated PrunePropagationPolicy takes the last entry: orphan then foreground must give
  // "Foreground", which shows that the later entry undoes the earlier one. Of the two Prune
  // entries the expected result is the first, "confirm". The last case has a capital T and spaces
  // around the equals sign, and so must leave every default alone.
  const std::vector<Case> cases = {
      {{}, [](auto&) {}},
      {{"Validate=false"}, [](auto& s) { s.manifest_validation = false; }},
      {{"PruneLast=true"}, [](auto& s) { s.prune_last = true; }},
      {{"ApplyOutOfSyncOnly=true"}, [](auto& s) { s.apply_out_of_sync_only = true; }},
      {{"PrunePropagationPolicy=background"},
       [](auto& s) { s.prune_propagation_policy = "Background"; }},
      {{"PrunePropagationPolicy=orphan"}, [](auto& s) { s.prune_propagation_policy = "Orphan"; }},
      {{"PrunePropagationPolicy=orphan", "PrunePropagationPolicy=background"},
       [](auto& s) { s.prune_propagation_policy = "Background"; }},
      {{"PrunePropagationPolicy=orphan", "PrunePropagationPolicy=foreground"},
       [](auto& s) { s.prune_propagation_policy = "Foreground"; }},
      {{"Replace=true"}, [](auto& s) { s.replace = true; }},
      {{"ServerSideApply=true"}, [](auto& s) { s.server_side_apply = true; }},
      {{"ClientSideApplyMigration=false"}, [](auto& s) { s.client_side_apply_migration = false; }},
      {{"SkipDryRunOnMissingResource=true"},
       [](auto& s) { s.skip_dry_run_on_missing_resource = true; }},
      {{"CreateNamespace=true"}, [](auto& s) { s.create_namespace = true; }},
      {{"Prune=confirm", "Prune=false"}, [](auto& s) { s.default_prune_option = "confirm"; }},
      {{"Replace=True", "Validate = false"}, [](auto&) {}},  // exact texts only
  };
  v1alpha1::Application app;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    v1alpha1::SyncOperation op;
    for (const auto& o : c.options) op.sync_options.push_back(o);
    SyncEngineSettings want;
    c.want(want);
    // Compares the whole struct, so an option that also disturbs a second field fails its case.
    EXPECT_EQ(syncEngineSettings(app, op, Now()), want);
  }

  // Strategy, selectors, the migration manager and the deletion approval.
  v1alpha1::SyncOperation op{.prune = true, .dry_run = true};
  // Force is read from inside the strategy, while prune and dry_run sit on the operation itself.
  // The choice of apply also turns the hooks off, as checked below.
  op.sync_strategy = v1alpha1::SyncStrategy{.apply = v1alpha1::SyncStrategyApply{.force = true}};
  app.metadata.annotations["zuzure.redodire.re/client-side-apply-migration-manager"] = "old-tool";
  const codec::Time started = Now();
  // Approved a minute after the start.
  std::time_t t = std::chrono::system_clock::to_time_t(started + 60s);
  char text[32];
  // The trailing Z claims UTC, hence gmtime: local time would shift the approval by the zone's
  // offset and could upset the comparisons with the start. The text has 20 characters and a
  // terminator, which fit the buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  app.metadata.annotations["zuzure.redodire.re/deletion-approved"] = text;
  SyncEngineSettings s = syncEngineSettings(app, op, started);
  EXPECT_TRUE(s.dry_run);
  EXPECT_TRUE(s.prune);
  EXPECT_TRUE(s.force);
  EXPECT_TRUE(s.skip_hooks);  // apply strategy
  EXPECT_EQ(s.client_side_apply_migration_manager, "old-tool");
  EXPECT_TRUE(s.prune_confirmed);
  // The approval lies 60 seconds after `started`, so for a sync that starts at 120 seconds it is
  // already old and confirms nothing. An approval counts for a sync that began before it.
  EXPECT_FALSE(syncEngineSettings(app, op, started + 120s).prune_confirmed);
  v1alpha1::SyncOperation selective;
  selective.resources = {{.kind = "ConfigMap", .name = "a"}};
  // Selectors alone switch the hooks off, without any strategy; the empty operation on the next
  // line keeps them.
  EXPECT_TRUE(syncEngineSettings({}, selective, started).skip_hooks);
  EXPECT_FALSE(syncEngineSettings({}, {}, started).skip_hooks);
}

TEST(NewSyncOperationResultTest, SourcesOfTheOperationOrOfTheSpec) {
  v1alpha1::ApplicationSource a{.repo_url = "https://a", .path = "a"};
  v1alpha1::ApplicationSource b{.repo_url = "https://b", .path = "b"};
  v1alpha1::Application single;
  single.spec.source = a;
  auto res = newSyncOperationResult(single, {.revision = "r1"});
  EXPECT_EQ(res.source, a);
  // The plural field stays empty for a single-source application, so a reader can tell the two
  // forms apart.
  EXPECT_TRUE(res.sources.empty());
  EXPECT_EQ(res.revision, "r1");

  // A rollback names its source.
  res = newSyncOperationResult(single, {.revision = "r0", .source = b});
  EXPECT_EQ(res.source, b);

  v1alpha1::Application multi;
  multi.spec.sources = {a, b};
  res = newSyncOperationResult(multi, {.revisions = {"x", "y"}});
  EXPECT_EQ(res.sources, (v1alpha1::ApplicationSources{a, b}));
  // With several sources the singular field is filled as well, with the first of the list.
  EXPECT_EQ(res.source, a);
  EXPECT_EQ(res.revisions, (std::vector<std::string>{"x", "y"}));
}

TEST(SyncWindowTest, WindowsBlockUnlessTheyLetManualSyncsPass) {
  // The default schedule starts a window every minute and each lasts an hour, so one is open
  // whenever the test runs.
  auto window = [](std::string kind, bool manual, std::string schedule = "* * * * *") {
    return v1alpha1::SyncWindow{.kind = std::move(kind),
                                .schedule = std::move(schedule),
                                .duration = "1h",
                                .applications = {"*"},
                                .manual_sync = manual};
  };
  struct Case {
    std::string name;
    v1alpha1::SyncWindows windows;
    std::optional<bool> automated;  // the operation state's initiator; none: no state
    bool blocked;
    bool error;
  };
  // A deny window that allows manual syncs passes just the manual one. An application without an
  // operation state has no person as initiator, so it is blocked like an automated sync. A
  // schedule that can't be parsed blocks and also returns the error, so a caller that looks at the
  // flag alone still holds the sync back.
  const std::vector<Case> cases = {
      {"no windows", {}, false, false, false},
      {"open deny", {window("deny", false)}, false, true, false},
      {"open deny, manual allowed, manual sync", {window("deny", true)}, false, false, false},
      {"open deny, manual allowed, automated sync", {window("deny", true)}, true, true, false},
      {"open deny, manual allowed, no operation",
       {window("deny", true)},
       std::nullopt,
       true,
       false},
      {"open allow", {window("allow", false)}, true, false, false},
      {"bad schedule", {window("deny", false, "not a schedule")}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1alpha1::Application app;
    app.metadata.name = "web";
    // An empty optional leaves the operation state out altogether, which is a different case from
    // a state whose automated flag is false.
    if (c.automated) {
      app.status.operation_state = v1alpha1::OperationState{};
      app.status.operation_state->operation.initiated_by.automated = *c.automated;
    }
    v1alpha1::AppProject project;
    project.spec.sync_windows = c.windows;
    auto [blocked, err] = syncWindowPreventsSync(app, project);
    EXPECT_EQ(blocked, c.blocked);
    EXPECT_EQ(err.has_value(), c.error);
  }
}

TEST(ImpersonationTest, TheFirstMatchingDestinationServiceAccount) {
  v1alpha1::Cluster cluster{.server = "https://prod.example.com", .name = "prod"};
  struct Case {
    std::string name;
    std::vector<v1alpha1::ApplicationDestinationServiceAccount> accounts;
    std::string dest_ns;
    std::string want;  // the user, or the error
  };
  // An account written as "team:deployer" brings its own namespace. A bare "deployer" takes the
  // destination's namespace or, when that is empty, the application's, which gives "vorncd" here.
  // In the case of three entries the dev glob does not match the prod server, so the second entry
  // is the first match and the third is not used. A bad glob is an error even when the entry's
  // other glob fails to match, so a mistake is not passed over as a mere mismatch.
  const std::vector<Case> cases = {
      {"namespace and account",
       {{"https://prod.*", "team", "team:deployer"}},
       "team",
       "system:serviceaccount:team:deployer"},
      {"account in the destination namespace",
       {{"*", "apps", "deployer"}},
       "apps",
       "system:serviceaccount:apps:deployer"},
      {"the first match wins",
       {{"https://dev.*", "*", "dev"}, {"*", "*", "first"}, {"*", "*", "second"}},
       "apps",
       "system:serviceaccount:apps:first"},
      {"blanks", {{"*", "*", "  "}}, "apps", "default service account contains invalid chars '  '"},
      {"a slash",
       {{"*", "*", "a/b"}},
       "apps",
       "default service account contains invalid chars 'a/b'"},
      {"no destination namespace",
       {{"*", "", "deployer"}},
       "",
       "system:serviceaccount:vorncd:deployer"},
      {"no match",
       {{"*", "other", "deployer"}},
       "apps",
       "no matching service account found for destination server https://prod.example.com and "
       "namespace apps"},
      {"bad server glob, even where the namespace does not match",
       {{"[", "other", "x"}},
       "apps",
       "invalid glob pattern for destination server: "},
      {"bad namespace glob",
       {{"nomatch", "[", "x"}},
       "apps",
       "invalid glob pattern for destination namespace: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1alpha1::AppProject project;
    project.spec.destination_service_accounts = c.accounts;
    v1alpha1::Application app;
    app.metadata.namespace_ = "vorncd";
    app.spec.destination = {.server = cluster.server, .namespace_ = c.dest_ns};
    auto user = deriveServiceAccountToImpersonate(project, app, cluster);
    // Folds success and failure into one string, so that a single column of the table can hold
    // either.
    std::string got = user ? *user : user.error().message();
    // An expected text that ends in a colon and a space is a prefix: what follows is the glob
    // parser's own wording, which the test leaves open.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(PermissionValidatorTest, KindProjectAndNamespace) {
  v1alpha1::AppProject project;
  project.metadata.name = "team";
  // Permits one namespace on one server, so the two ConfigMaps below differ in nothing but whether
  // their namespace is allowed.
  project.spec.destinations = {{.server = "https://dest", .namespace_ = "apps"}};
  // With nothing on the whitelist, cluster-scoped kinds are refused, which the Namespace case
  // relies on.
  project.spec.cluster_resource_whitelist = {};
  v1alpha1::Cluster cluster{.server = "https://dest", .name = "dest"};
  // Succeeds with an empty list, so no case below can end in an error from the lookup.
  v1alpha1::ClusterLookup lookup = [](const std::string&) {
    return errors::Result<std::vector<v1alpha1::Cluster>>(std::vector<v1alpha1::Cluster>{});
  };
  kube::APIResource namespaced{.name = "configmaps", .namespaced = true, .kind = "ConfigMap"};
  kube::APIResource cluster_scoped{.name = "namespaces", .namespaced = false, .kind = "Namespace"};
  json in_apps = ConfigMap("a", {{"metadata", {{"namespace", "apps"}}}});
  json elsewhere = ConfigMap("a", {{"metadata", {{"namespace", "other"}}}});
  json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "x"}}}};
  // Maps "no error" to an empty string, so each expectation is a plain comparison of texts.
  auto check = [&](const json& obj, const kube::APIResource* res) {
    auto err = validateSyncPermissions(project, cluster, lookup, obj, res);
    return err ? err->message() : std::string();
  };
  EXPECT_EQ(check(in_apps, &namespaced), "");
  // A null resource stands for a kind the cluster does not know. The slash has nothing before it
  // because ConfigMap belongs to the core API group, whose name is empty; the same holds for the
  // colon in ":Namespace" below.
  EXPECT_EQ(check(in_apps, nullptr),
            "failed to get API resource info for /ConfigMap: unable to verify permissions");
  EXPECT_EQ(check(elsewhere, &namespaced), "namespace other is not permitted in project 'team'");
  EXPECT_EQ(check(ns, &cluster_scoped), "resource :Namespace is not permitted in project team");
}

TEST(SyncWaveDelayTest, SecondsFromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // A null value means the variable is unset. A fraction is not an integer and falls back to 2,
  // whereas -3 is returned as it stands and not raised to zero.
  for (const auto& c : std::vector<Case>{
           {nullptr, 2}, {"", 2}, {"abc", 2}, {"0", 0}, {"5", 5}, {"-3", -3}, {"1.5", 2}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testenv::ScopedEnv env("VUVEDU_SYNC_WAVE_DELAY", c.value);
    EXPECT_EQ(syncWaveDelay().count(), c.want);
  }
  // The final wave never waits; a delay of 0 does not either.
  testenv::ScopedEnv env("VUVEDU_SYNC_WAVE_DELAY", "30");
  // A steady clock, so that a change of the system time during the test can't distort the measured
  // span.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(delayBetweenSyncWaves("Sync", 3, true));
  testenv::ScopedEnv zero("VUVEDU_SYNC_WAVE_DELAY", "0");
  EXPECT_FALSE(delayBetweenSyncWaves("Sync", 3, false));
  // One wait of 30 seconds would break this bound, while 5 seconds leave ample room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(NormalizeTargetResourcesTest, IgnoredFieldsKeepTheirLiveValues) {
  // Each rule excludes one field of one kind, so the other fields of the same object show whether
  // anything else was copied from the live side.
  auto config =
      vorn::diff::NewDiffConfigBuilder()
          .WithDiffSettings(
              std::vector<v1alpha1::ResourceIgnoreDifferences>{
                  {.group = "apps", .kind = "Deployment", .json_pointers = {"/spec/replicas"}},
                  {.group = "example.com", .kind = "Widget", .json_pointers = {"/spec/size"}}},
              std::map<std::string, v1alpha1::ResourceOverride>{}, false, {})
          .WithNoCache()
          .Build();
  ASSERT_TRUE(config) << config.error().message();
  auto deployment = [](int replicas, const std::string& image) {
    // The extra braces around the container make an array of one object. Without them the JSON
    // library would read the name and image pairs as the object itself.
    return json{
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", {{"name", "web"}, {"namespace", "shop"}}},
        {"spec",
         {{"replicas", replicas},
          {"template", {{"spec", {{"containers", {{{"name", "web"}, {"image", image}}}}}}}}}}};
  };
  auto widget = [](int size, const std::string& color) {
    return json{{"apiVersion", "example.com/v1"},
                {"kind", "Widget"},
                {"metadata", {{"name", "w"}, {"namespace", "shop"}}},
                {"spec", {{"size", size}, {"color", color}}}};
  };
  comparisonResult result;
  result.diff_config = *config;
  json live_deployment = deployment(5, "web:1");
  // Present on the live side alone, so that its absence from the result proves that live fields
  // outside the ignore rules are not copied.
  live_deployment["status"] = {{"replicas", 5}};
  // Live and target objects are paired by index. The null in third place says that the ConfigMap
  // "new" does not exist in the cluster yet.
  result.reconciliation_result.live = {live_deployment, widget(7, "red"), nullptr};
  result.reconciliation_result.target = {deployment(2, "web:2"), widget(1, "blue"),
                                         ConfigMap("new")};
  auto targets = normalizeTargetResources(result);
  ASSERT_TRUE(targets) << targets.error().message();
  ASSERT_EQ(targets->size(), 3u);
  // A built-in kind (strategic merge) and an unknown one (JSON merge): the ignored field takes
  // the live value, every other field stays the target's; no status is carried over.
  EXPECT_EQ((*targets)[0]["spec"]["replicas"], 5);
  EXPECT_EQ((*targets)[0]["spec"]["template"]["spec"]["containers"][0]["image"], "web:2");
  EXPECT_FALSE((*targets)[0].contains("status"));
  // The target was size 1 and blue, the live object size 7 and red: the ignored size comes from
  // the live object, the color from the target.
  EXPECT_EQ((*targets)[1]["spec"], json({{"size", 7}, {"color", "blue"}}));
  // Without a live object the target is taken as it is.
  EXPECT_EQ((*targets)[2], ConfigMap("new"));
}

// ---- The sync step against the fake cluster -----------------------------------------------

TEST(SyncAppStateTest, UnreadableSettingsEndTheOperationWithTheError) {
  Env env;
  env.dir.Write("repo/web/cm.yaml", ConfigMap("cm").dump());
  env.AddApp("web", "web", "shop");
  auto& manager = env.harness->manager();
  // Replaces the manager's settings reader with one that fails. The text must reach the
  // operation's message unchanged, with no prefix added.
  manager.read_sync_settings = []() -> errors::Result<SyncSettings> {
    return errors::Fail("Could not get installation ID: error retrieving config map: gone");
  };
  auto app = env.App("web");
  auto state = Running({.revision = "main"});
  manager.SyncAppState(app, env.Project(), state);
  EXPECT_EQ(state.phase, "Error");
  EXPECT_EQ(state.message, "Could not get installation ID: error retrieving config map: gone");
  // The manifest is in the repository but must not reach the cluster, which shows that the step
  // stopped before applying anything.
  EXPECT_TRUE(env.cp.api().Get("v1", "ConfigMap", "shop", "cm").is_null());
}

TEST(SyncAppStateTest, StepsThatEndBeforeTheEngine) {
  Env env;
  env.dir.Write("repo/web/cm.yaml", ConfigMap("shared").dump());
  // The live object carries the tracking id of the application "other", while the manifest of
  // "web" names the same ConfigMap. This is what makes it a shared resource.
  env.cp.api().Create(ConfigMap(
      "shared",
      {{"metadata",
        {{"namespace", "shop"},
         {"annotations", {{"zuzure.redodire.re/tracking-id", "other:/ConfigMap:shop/shared"}}}}}}));
  env.AddApp("web", "web", "shop");
  auto& manager = env.harness->manager();

  // No sync operation.
  auto app = env.App("web");
  v1alpha1::OperationState state{.phase = "Running"};
  manager.SyncAppState(app, env.Project(), state);
  EXPECT_EQ(state.phase, "Error");
  EXPECT_EQ(state.message, "Invalid operation request: no operation specified");

  // A shared resource fails the step when the operation says so.
  state = Running({.revision = "main", .sync_options = {"FailOnSharedResource=true"}});
  manager.SyncAppState(app, env.Project(), state);
  // Breaking this rule ends in "Failed", while the missing operation above and the comparison
  // error below end in "Error".
  EXPECT_EQ(state.phase, "Failed");
  EXPECT_EQ(state.message,
            "Shared resource found: ConfigMap/shared is part of applications vorncd/web and other");
  // The first step recorded the application's desired source and the compared revision.
  ASSERT_TRUE(state.sync_result);
  EXPECT_EQ(state.sync_result->source, app.spec.GetSource());
  // The operation asked for "main"; the result holds the revision the repository resolved it to,
  // not the name that was requested.
  EXPECT_EQ(state.sync_result->revision, env.repo.ContentRevision());

  // Comparison errors end the step with their text.
  env.repo.SetGenerateError("", "repository unavailable");
  state = Running({.revision = "main"});
  manager.SyncAppState(app, env.Project(), state);
  EXPECT_EQ(state.phase, "Error");
  EXPECT_EQ(state.message,
            "ComparisonError: Failed to load target state: failed to generate manifest for source "
            "1 of 1: rpc error: code = Unknown desc = repository unavailable");
  env.repo.SetGenerateError("", "");

  // A deny window: a running operation says why it waits, a terminating one is left alone.
  env.cp.api().Update([&] {
    // Reads the project, changes one field and sends the whole object back, so its other fields
    // stay as they were.
    json p = env.cp.api().Get("dovivudu.re/v1alpha1", "AppProject", env.cp.ns(), "default");
    p["spec"]["syncWindows"] = {
        {{"kind", "deny"}, {"schedule", "* * * * *"}, {"duration", "1h"}, {"applications", {"*"}}}};
    return p;
  }());
  state = Running({.revision = "main"});
  manager.SyncAppState(app, env.Project(), state);
  // Being blocked does not end the operation: the phase stays as it was and the message alone
  // explains the wait.
  EXPECT_EQ(state.phase, "Running");
  EXPECT_EQ(state.message, "Sync operation blocked by sync window");
  // The window is still open here, so this covers the case where the step is blocked but must not
  // write its waiting message over the one of a termination.
  state.phase = "Terminating";
  state.message = "asked to stop";
  manager.SyncAppState(app, env.Project(), state);
  EXPECT_EQ(state.phase, "Terminating");
  EXPECT_EQ(state.message, "asked to stop");
}

// Takes one application through a dry run, a selective sync, a full sync and one that fails for
// want of an account. The first two must leave the history empty, because the full sync is later
// expected to be its sole entry, with id 0.
TEST(SyncAppStateTest, OptionsImpersonationAndHistory) {
  Env env;
  env.dir.Write("repo/web/cm.yaml", ConfigMap("cm").dump());
  env.AddApp("web", "web", "shop");
  auto& manager = env.harness->manager();
  std::vector<std::string> names;
  // Records the names of the options handed to the engine. The list is cleared first, so it
  // describes the latest sync and not all of them together.
  manager.on_sync_options = [&names](const std::vector<EngineOption>& options) {
    names.clear();
    for (const auto& o : options) names.emplace_back(o.name);
  };
  // Compared as a whole vector, so the order of the options is checked along with their presence.
  const std::vector<std::string> table = {"WithLogr",
                                          "WithHealthOverride",
                                          "WithPermissionValidator",
                                          "WithOperationSettings",
                                          "WithInitialState",
                                          "WithResourcesFilter",
                                          "WithManifestValidation",
                                          "WithSyncWaveHook",
                                          "WithPruneLast",
                                          "WithResourceModificationChecker",
                                          "WithPrunePropagationPolicy",
                                          "WithReplace",
                                          "WithServerSideApply",
                                          "WithServerSideApplyManager",
                                          "WithClientSideApplyMigration",
                                          "WithPruneConfirmed",
                                          "WithDefaultPruneOption",
                                          "WithSkipDryRunOnMissingResource"};

  // A dry run succeeds without touching the cluster or the history.
  v1alpha1::Operation op{.sync = v1alpha1::SyncOperation{.revision = "main", .dry_run = true}};
  auto state = env.harness->SyncWith("web", op);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->phase, "Succeeded") << state->message;
  EXPECT_EQ(names, table);
  EXPECT_TRUE(env.cp.api().Get("v1", "ConfigMap", "shop", "cm").is_null());
  EXPECT_TRUE(env.App("web").status.history.empty());

  // A selective sync does not enter the history either.
  op.sync = v1alpha1::SyncOperation{.revision = "main",
                                    .resources = {{.kind = "ConfigMap", .name = "cm"}},
                                    .sync_options = {"CreateNamespace=true"}};
  state = env.harness->SyncWith("web", op);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->phase, "Succeeded") << state->message;
  // Unlike the dry run, the selective sync does write to the cluster; the history alone is left
  // untouched.
  EXPECT_FALSE(env.cp.api().Get("v1", "ConfigMap", "shop", "cm").is_null());
  EXPECT_TRUE(env.App("web").status.history.empty());
  std::vector<std::string> with_namespace = table;
  // CreateNamespace=true adds this one option after the fixed ones and changes nothing else in the
  // list.
  with_namespace.push_back("WithNamespaceModifier");
  EXPECT_EQ(names, with_namespace);

  // Impersonation: the sync acts as the project's service account for the destination.
  env.SetSettings({{"application.sync.impersonation.enabled", "true"}});
  env.cp.api().Update([&] {
    // "deployer" names no namespace of its own, so the expected user takes the destination's:
    // system:serviceaccount:shop:deployer.
    json p = env.cp.api().Get("dovivudu.re/v1alpha1", "AppProject", env.cp.ns(), "default");
    p["spec"]["destinationServiceAccounts"] = {
        {{"server", "*"}, {"namespace", "shop"}, {"defaultServiceAccount", "deployer"}}};
    return p;
  }());
  // Guards `users`, because the reactor may run on another thread than the test body that reads
  // the set.
  std::mutex mu;
  std::set<std::string> users;
  // Only observes: returning nullopt supplies no response of its own, so the request is still
  // handled in the usual way and the sync can succeed.
  env.cp.api().AddReactor([&](const fakekube::Request&) -> std::optional<fakekube::Response> {
    std::lock_guard lock(mu);
    users.insert(env.cp.kube().LastHeader("Impersonate-User"));
    return std::nullopt;
  });
  op.sync = v1alpha1::SyncOperation{.revision = "main"};
  state = env.harness->SyncWith("web", op);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->phase, "Succeeded") << state->message;
  {
    std::lock_guard lock(mu);
    // Looks for the user among those seen and does not demand that it be the sole one, since other
    // requests during the run may carry a different header or none.
    EXPECT_TRUE(users.contains("system:serviceaccount:shop:deployer"))
        << ::testing::PrintToString(users);
  }
  // The full, real sync that succeeded is the first entry of the history.
  auto app = env.App("web");
  // An assertion and not an expectation, because the next lines index the first entry.
  ASSERT_EQ(app.status.history.size(), 1u);
  EXPECT_EQ(app.status.history[0].id, 0);
  EXPECT_EQ(app.status.history[0].source, app.spec.GetSource());

  // No account for the destination: the step fails before the engine.
  env.cp.api().Update([&] {
    json p = env.cp.api().Get("dovivudu.re/v1alpha1", "AppProject", env.cp.ns(), "default");
    // Impersonation stays enabled, but the one entry no longer matches the destination namespace
    // "shop".
    p["spec"]["destinationServiceAccounts"][0]["namespace"] = "elsewhere";
    return p;
  }());
  auto direct = Running({.revision = "main"});
  manager.SyncAppState(app, env.Project(), direct);
  EXPECT_EQ(direct.phase, "Error");
  // The step puts its own prefix before the error of deriveServiceAccountToImpersonate, so both
  // parts are expected.
  EXPECT_EQ(direct.message,
            "failed to find a matching service account to impersonate: no matching service "
            "account found for destination server " +
                env.cp.kube().URL() + " and namespace shop");
}

TEST(SyncResourceFilterTest, SelectorsDeleteHooksAndOwnership) {
  Env env;
  auto& manager = env.harness->manager();
  json cm = ConfigMap("cm", {{"metadata", {{"namespace", "shop"}}}});
  json pre_delete = ConfigMap(
      "cleanup",
      {{"metadata",
        {{"namespace", "shop"}, {"annotations", {{"zuzure.redodire.re/hook", "PreDelete"}}}}}});
  // The tracking id names a Secret, but the object is a ConfigMap. By annotation it is therefore
  // not an object of "web", although the application's name in the id is right.
  json foreign = ConfigMap(
      "foreign",
      {{"metadata",
        {{"namespace", "shop"},
         {"annotations", {{"zuzure.redodire.re/tracking-id", "web:/Secret:shop/foreign"}}}}}});
  auto key = [](const json& o) { return engine::kube::GetResourceKey(o); };

  auto all = syncResourceFilter(manager, {}, "web", "annotation", "");
  // The filter takes the key, the target and the live object. This one has no live object yet, so
  // there is no ownership to check and it passes.
  EXPECT_TRUE(all(key(cm), &cm, nullptr));
  EXPECT_FALSE(all(key(foreign), nullptr, &foreign));  // tracked as something else
  // The same object passes under label tracking, where the mismatched annotation does not exclude
  // it.
  EXPECT_TRUE(syncResourceFilter(manager, {}, "web", "label", "")(key(foreign), nullptr, &foreign));

  auto selected = syncResourceFilter(manager, {{.kind = "ConfigMap", .name = "other"}}, "web",
                                     "annotation", "");
  EXPECT_FALSE(selected(key(cm), &cm, nullptr));
  // The selector names "other", yet the delete hook passes. The ConfigMap on the line before, with
  // the same selector, does not.
  EXPECT_TRUE(selected(key(pre_delete), &pre_delete, nullptr));
  auto this_one =
      syncResourceFilter(manager, {{.kind = "ConfigMap", .name = "cm", .namespace_ = "shop"}},
                         "web", "annotation", "");
  EXPECT_TRUE(this_one(key(cm), &cm, nullptr));
}

}  // namespace
}  // namespace vuvedu::controller
