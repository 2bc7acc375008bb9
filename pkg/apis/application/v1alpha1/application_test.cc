/*
 * Checks application records against hand-written JSON and exercises the small operations on them.
 * The fixtures near the top feed two tests: one carries each through JSON and protobuf and back,
 * the other damages one of them at random and asks only that the codec survives. The remaining
 * tests build records in memory and pin omission rules, source precedence, names, finalizers,
 * annotations and namespace metadata. Tests share nothing but the fixtures, but within a test
 * later checks often build on the record left by earlier ones.
 */
#include "pkg/apis/application/v1alpha1/application.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/types.h"

namespace vuvedu::application::v1alpha1 {
namespace {

using nlohmann::json;

// Applications as the cluster stores them, one per source kind and shape.
const char* kFixtures[] = {
    // Helm chart with parameters, inline values and a sync policy.
    R"({"apiVersion":"dovivudu.re/v1alpha1","kind":"Application",
        "metadata":{"name":"helm-app","namespace":"vorncd","uid":"u-1","generation":3,
          "creationTimestamp":"2024-05-01T10:30:00Z","labels":{"team":"a"},
          "annotations":{"zuzure.redodire.re/refresh":"hard"},
          "finalizers":["resources-finalizer.zuzure.redodire.re"]},
        "spec":{"source":{"repoURL":"https://charts.example.com","targetRevision":"1.2.3",
            "helm":{"valueFiles":["values-prod.yaml"],
              "parameters":[{"name":"image.tag","value":"v2","forceString":true}],
              "releaseName":"rel","fileParameters":[{"name":"cfg","path":"files/cfg.json"}],
              "passCredentials":true,"valuesObject":{"replicas":2,"image":{"tag":"x"}},
              "namespace":"web","apiVersions":["apps/v1/Deployment"],"skipTests":true},
            "chart":"web"},
          "destination":{"server":"https://kubernetes.default.svc","namespace":"web"},
          "project":"default",
          "syncPolicy":{"automated":{"prune":true,"selfHeal":false},
            "syncOptions":["CreateNamespace=true"],
            "retry":{"limit":5,"backoff":{"duration":"5s","factor":2,"maxDuration":"3m"}},
            "managedNamespaceMetadata":{"labels":{"a":"b"}}},
          "ignoreDifferences":[{"group":"apps","kind":"Deployment","jsonPointers":["/spec/replicas"]}],
          "info":[{"name":"url","value":"https://x"}],"revisionHistoryLimit":0},
        "status":{"sync":{"status":"Synced","comparedTo":{"source":{"repoURL":""},"destination":{}},
            "revision":"1.2.3"},
          "health":{"status":"Healthy"},"summary":{},"sourceHydrator":{}}})",
    // Kustomize with images, replicas and a patch target flattened into one object.
    R"({"metadata":{"name":"kust","creationTimestamp":null},
        "spec":{"source":{"repoURL":"https://github.com/org/repo","path":"overlays/prod",
            "kustomize":{"namePrefix":"p-","images":["nginx=nginx:1.2"],
              "commonLabels":{"env":"prod"},"namespace":"prod",
              "replicas":[{"name":"web","count":3},{"name":"api","count":"2"}],
              "patches":[{"patch":"- op: replace","target":{"group":"apps","version":"v1",
                "kind":"Deployment","name":"web","labelSelector":"a=b"},"options":{"allowNameChange":true}}],
              "components":["../c"],"ignoreMissingComponents":true}},
          "destination":{"name":"prod","namespace":"prod"},"project":"p"},
        "status":{"sync":{"status":"","comparedTo":{"source":{"repoURL":""},"destination":{}}},
          "health":{},"summary":{},"sourceHydrator":{}}})",
    // Directory with Jsonnet, plugin with parameters, env and multiple sources with a ref.
    R"({"metadata":{"name":"multi","creationTimestamp":null},
        "spec":{"destination":{"server":"https://k8s"},"project":"",
          "sources":[
            {"repoURL":"https://github.com/org/manifests","path":"dir","directory":{"recurse":true,
              "jsonnet":{"extVars":[{"name":"a","value":"1","code":true}],"tlas":[{"name":"t","value":"v"}],
              "libs":["vendor"]},"exclude":"*.md"}},
            {"repoURL":"https://github.com/org/plugin","path":"p","plugin":{"name":"cmp",
              "env":[{"name":"FOO","value":"bar"}],
              "parameters":[{"array":["a","b"],"name":"images"},{"map":{"k":"v"},"name":"labels"},
                {"name":"level","string":"debug"},{"array":[],"name":"empty"}]},"name":"second"},
            {"repoURL":"https://github.com/org/values","targetRevision":"main","ref":"values"}]},
        "status":{"sync":{"status":"OutOfSync","comparedTo":{"source":{"repoURL":""},"destination":{}},
            "revisions":["a","b","c"]},
          "health":{},"sourceTypes":["Directory","Plugin"],"summary":{},"sourceHydrator":{}}})",
    // Source hydrator with its status.
    R"({"metadata":{"name":"hydrated","namespace":"team-a","creationTimestamp":null},
        "spec":{"destination":{"server":"https://k8s","namespace":"x"},"project":"p",
          "sourceHydrator":{"drySource":{"repoURL":"https://git/dry","targetRevision":"HEAD",
              "path":"env/prod","helm":{"values":"a: 1\n"}},
            "syncSource":{"targetBranch":"env/prod","path":"rendered"},
            "hydrateTo":{"targetBranch":"env/prod-next"}}},
        "status":{"sync":{"status":"","comparedTo":{"source":{"repoURL":""},"destination":{}}},
          "health":{},"summary":{},
          "sourceHydrator":{"lastSuccessfulOperation":{"drySHA":"abc","hydratedSHA":"def",
              "sourceHydrator":{"drySource":{"repoURL":"https://git/dry","targetRevision":"HEAD","path":"p"},
              "syncSource":{"targetBranch":"b","path":"q"}}},
            "currentOperation":{"startedAt":"2024-05-01T10:00:00Z","finishedAt":"2024-05-01T10:01:00Z",
              "phase":"Hydrated","message":"","drySHA":"abc",
              "sourceHydrator":{"drySource":{"repoURL":"","targetRevision":"","path":""},
                "syncSource":{"targetBranch":"","path":""}}}}}})",
    // A status with resources, hooks, results, conditions and history, and a running operation.
    R"({"metadata":{"name":"status","creationTimestamp":null},
        "spec":{"source":{"repoURL":"https://github.com/org/repo","path":"guestbook"},
          "destination":{"server":"https://k8s"},"project":"default"},
        "status":{
          "resources":[{"version":"v1","kind":"Service","namespace":"g","name":"svc","status":"Synced",
              "health":{"status":"Healthy","lastTransitionTime":"2024-05-01T10:00:00Z"}},
            {"group":"batch","version":"v1","kind":"Job","namespace":"g","name":"migrate","status":"Synced",
              "hook":true,"syncWave":-1},
            {"version":"v1","kind":"ConfigMap","namespace":"g","name":"old","status":"OutOfSync",
              "requiresPruning":true,"requiresDeletionConfirmation":true}],
          "sync":{"status":"OutOfSync","comparedTo":{"source":{"repoURL":"https://github.com/org/repo",
              "path":"guestbook"},"destination":{"server":"https://k8s"}},"revision":"abc"},
          "health":{"status":"Progressing","lastTransitionTime":"2024-05-01T10:00:00Z"},
          "history":[{"revision":"abc","deployedAt":"2024-05-01T09:00:00Z","id":0,
              "source":{"repoURL":"https://github.com/org/repo"},
              "deployStartedAt":"2024-05-01T08:59:00Z","initiatedBy":{"username":"admin"}},
            {"deployedAt":null,"id":1,"source":{"repoURL":""},"sources":[{"repoURL":"r1"}],
              "revisions":["r"],"initiatedBy":{"automated":true}}],
          "conditions":[{"type":"ComparisonError","message":"boom","lastTransitionTime":"2024-05-01T10:00:00Z"},
            {"type":"SharedResourceWarning","message":"x"}],
          "reconciledAt":"2024-05-01T10:05:00Z",
          "operationState":{"operation":{"sync":{"revision":"abc","prune":true,
                "syncStrategy":{"hook":{"force":true}},
                "resources":[{"kind":"Deployment","name":"web"},{"group":"*","kind":"*","name":"*","namespace":"g"}],
                "syncOptions":["Replace=true"],"autoHealAttemptsCount":2},
              "initiatedBy":{"username":"admin"},"info":[{"name":"reason","value":"manual"}],
              "retry":{"limit":2,"refresh":true}},
            "phase":"Running","message":"waiting for completion of hook batch/Job/migrate",
            "syncResult":{"resources":[{"group":"batch","version":"v1","kind":"Job","namespace":"g",
                "name":"migrate","message":"job running","hookType":"PreSync","hookPhase":"Running",
                "syncPhase":"PreSync"},
              {"group":"","version":"v1","kind":"ConfigMap","namespace":"g","name":"old",
                "status":"PruneSkipped","message":"ignored: requires pruning","syncPhase":"Sync",
                "images":["a:1"]}],
              "revision":"abc","source":{"repoURL":"https://github.com/org/repo"},
              "managedNamespaceMetadata":{"annotations":{"x":"y"}}},
            "startedAt":"2024-05-01T10:04:00Z","retryCount":1},
          "observedAt":"2024-05-01T10:05:01Z","sourceType":"Directory",
          "summary":{"externalURLs":["https://x"],"images":["nginx:1"]},
          "resourceHealthSource":"appTree","controllerNamespace":"vorncd","sourceHydrator":{}},
        "operation":{"sync":{"revision":"HEAD","dryRun":true,
            "syncStrategy":{"apply":{"force":true}},"manifests":["{}"],"sources":[{"repoURL":"a"}],
            "revisions":["1"]},
          "initiatedBy":{"automated":true},"retry":{}}})",
};

// A fixture goes from text and from a parsed value into a record and back, then through protobuf
// bytes. Since the output must equal the input, a new fixture has to spell out the keys written
// even for empty records, such as the null creationTimestamp and the empty summary and
// sourceHydrator of the status.
TEST(Application, FixturesRoundTripThroughJSONAndProtobuf) {
  for (const char* fixture : kFixtures) {
    json input = json::parse(fixture);
    SCOPED_TRACE(input["metadata"]["name"].get<std::string>());
    auto app = codec::FromJSON<Application>(fixture);
    // A fatal assertion leaves the whole test, so fixtures after a failing one are not tried; it
    // also guards the dereferences of app below.
    ASSERT_TRUE(app) << app.error().message();
    // Every key of the fixture survives, nothing is added.
    EXPECT_EQ(codec::ToJSONValue(*app), input);
    // Decoding the text and decoding a parsed value agree.
    auto from_value = codec::FromJSONValue<Application>(input);
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(codec::ToJSONValue(*from_value), input);
    auto wire = codec::ToProto(*app);
    auto back = codec::FromProto<Application>(wire);
    ASSERT_TRUE(back) << back.error().message();
    // The protobuf form lacks these two, so they are copied over before the comparison. Without
    // this the first fixture, the one that sets apiVersion and kind, would fail the equality
    // check.
    back->api_version = app->api_version;  // JSON only
    back->kind = app->kind;
    EXPECT_EQ(*back, *app);
    EXPECT_EQ(codec::ToJSON(*back), codec::ToJSON(*app));
  }
}

// Default-constructed records show which keys are written even when empty. The expected strings
// are exact, so they also fix key order and the absence of whitespace.
TEST(Application, EmptyRecordsFollowTheOmissionRules) {
  EXPECT_EQ(codec::ToJSON(Application{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"destination":{},"project":""},)"
            R"("status":{"sync":{"status":"","comparedTo":{"source":{"repoURL":""},)"
            R"("destination":{}}},"health":{},"summary":{},"sourceHydrator":{}}})");
  struct Case {
    std::string name;
    // Encoded while the table is built, so each row can use a different record type and the loop
    // only compares strings.
    std::string json;
    std::string want;
  };
  // A time that must appear is written as null when unset, as with startedAt. The explicit false
  // for prune is written, while the three empty members after it leave no key.
  std::vector<Case> cases = {
      {"operation state: null start time", codec::ToJSON(OperationState{}),
       R"({"operation":{"initiatedBy":{},"retry":{}},"phase":"","startedAt":null})"},
      {"history: null deploy time, id always", codec::ToJSON(RevisionHistory{}),
       R"({"deployedAt":null,"id":0,"source":{"repoURL":""},"initiatedBy":{}})"},
      {"connection state: absent time as null", codec::ToJSON(ConnectionState{}),
       R"({"status":"","message":"","attemptedAt":null})"},
      {"directory: empty jsonnet omitted", codec::ToJSON(ApplicationSourceDirectory{}), "{}"},
      {"hook strategy: inline force", codec::ToJSON(SyncStrategyHook{{true}}), R"({"force":true})"},
      {"automated: false flag written", codec::ToJSON(SyncPolicyAutomated{false, {}, {}, {}}),
       R"({"prune":false})"},
      {"cluster", codec::ToJSON(Cluster{}),
       R"({"server":"","name":"","config":{"tlsClientConfig":{"insecure":false}},)"
       R"("connectionState":{"status":"","message":"","attemptedAt":null},)"
       R"("info":{"connectionState":{"status":"","message":"","attemptedAt":null},)"
       R"("cacheInfo":{},"applicationsCount":0}})"},
      {"list: empty items", codec::ToJSON(ApplicationList{}), R"({"metadata":{},"items":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, c.want);
  }
}

TEST(Application, PluginParameterWriterAndReader) {
  ApplicationSourcePluginParameter p;
  p.name = "x";
  // Engages the optional with an empty container, which the writer must show as {} or [] and not
  // leave out like an absent one.
  p.optional_map.emplace();
  p.optional_array.emplace();
  EXPECT_EQ(codec::ToJSON(p), R"({"array":[],"map":{},"name":"x"})");
  EXPECT_EQ(codec::ToJSON(ApplicationSourcePluginParameter{}), R"({"name":""})");
  // An explicit null for map counts as present, whereas the array key, which is missing, leaves
  // its optional disengaged.
  auto back = codec::FromJSON<ApplicationSourcePluginParameter>(R"({"name":"x","map":null})");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->optional_map.has_value());
  EXPECT_FALSE(back->optional_array.has_value());
  // The map is given a list. Decoding the enclosing source instead of the parameter alone shows
  // that the error names the path from the outer field down to the inner one.
  auto bad = codec::FromJSON<ApplicationSource>(R"({"plugin":{"parameters":[{"map":[1]}]}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("plugin.parameters[0]: map: expected an object"),
            std::string::npos)
      << bad.error().message();
}

// A hydrator outranks sources, and sources outrank the single source. The table checks this
// ranking; the steps after it check which pointers refer into the spec and which refer to a
// detached source.
TEST(Application, SourcePrecedence) {
  ApplicationSource single{.repo_url = "single"};
  ApplicationSources multi{{.repo_url = "m1"}, {.repo_url = "m2"}};
  SourceHydrator hydrator{{.repo_url = "dry", .path = "dry-path"},
                          {.target_branch = "sync-branch", .path = "sync-path"},
                          std::nullopt};
  struct Case {
    std::string name;
    bool with_source, with_sources, with_hydrator;
    // Expected from HasMultipleSources; false in the hydrator row even though that row fills
    // sources with two entries.
    bool multiple;
    std::vector<std::string> repos;  // of GetSources
  };
  std::vector<Case> cases = {
      {"nothing", false, false, false, false, {}},
      {"source", true, false, false, false, {"single"}},
      {"sources win over source", true, true, false, true, {"m1", "m2"}},
      {"hydrator wins", true, true, true, false, {"dry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationSpec spec;
    if (c.with_source) spec.source = single;
    if (c.with_sources) spec.sources = multi;
    if (c.with_hydrator) spec.source_hydrator = hydrator;
    EXPECT_EQ(spec.HasMultipleSources(), c.multiple);
    std::vector<std::string> repos;
    for (const auto& s : spec.GetSources()) repos.push_back(s.repo_url);
    EXPECT_EQ(repos, c.repos);
    // GetSource has to agree with the first entry of GetSources; with no source at all it yields
    // one with an empty URL.
    EXPECT_EQ(spec.GetSource().repo_url, c.repos.empty() ? "" : c.repos[0]);
  }

  ApplicationSpec spec;
  spec.sources = multi;
  // Positions count from one, and 0 also lands on the first source.
  EXPECT_EQ(spec.GetSourcePtrByPosition(0)->repo_url, "m1");
  EXPECT_EQ(spec.GetSourcePtrByPosition(1)->repo_url, "m1");
  // Position 2 is index 1. The pointer refers into the spec, so writing through it changes
  // sources[1] itself.
  spec.GetSourcePtrByPosition(2)->path = "changed";
  EXPECT_EQ(spec.sources[1].path, "changed");
  // A spec without a source gives null here, unlike GetSource, which gives an empty source.
  EXPECT_EQ(ApplicationSpec{}.GetSourcePtrByIndex(0), nullptr);

  spec.source_hydrator = hydrator;
  // This source is put together from the hydrator: its revision is the branch of the sync source
  // and its path is sync-path, not dry-path. It is detached from the spec, so the edit below must
  // not reach sync_source.
  auto detached = spec.GetSourcePtrByIndex(0);
  EXPECT_EQ(detached->target_revision, "sync-branch");
  EXPECT_EQ(detached->path, "sync-path");
  detached->path = "elsewhere";
  EXPECT_EQ(spec.source_hydrator->sync_source.path, "sync-path");
  // hydrate_to is still unset, so the sync branch is used; once it is set, its own branch,
  // staging, takes over.
  EXPECT_EQ(spec.GetHydrateToSource().target_revision, "sync-branch");
  spec.source_hydrator->hydrate_to = HydrateTo{"staging"};
  EXPECT_EQ(spec.GetHydrateToSource().target_revision, "staging");

  // The given source ends up in the result, not one from the spec. Although sources still holds
  // two entries, the hydrator is set, and the single slot is filled while the list stays empty.
  ComparedTo compared = spec.BuildComparedToStatus({{.repo_url = "given"}});
  EXPECT_EQ(compared.source.repo_url, "given");
  EXPECT_TRUE(compared.sources.empty());
}

// Three names come from the same metadata: InstanceName joins namespace and name with an
// underscore, QualifiedName with a slash, and RBACName puts the project in front, using default
// when none is set.
TEST(Application, Identity) {
  Application app;
  *GetMetadata(&app).name = "set-by-gateway";
  // GetMetadata returned a pointer into app, so the write above changed the record itself.
  EXPECT_EQ(app.metadata.name, "set-by-gateway");
  EXPECT_EQ(GetMetadata(nullptr).name, nullptr);
  app.metadata.name = "my-app";
  app.metadata.namespace_ = "team-a";
  EXPECT_EQ(app.InstanceName("vorncd"), "team-a_my-app");
  EXPECT_EQ(app.QualifiedName(), "team-a/my-app");
  EXPECT_EQ(app.RBACName("vorncd"), "default/team-a/my-app");
  // Inside the default namespace InstanceName and RBACName drop the namespace, but QualifiedName
  // takes no default and keeps it.
  app.metadata.namespace_ = "vorncd";
  EXPECT_EQ(app.InstanceName("vorncd"), "my-app");
  EXPECT_EQ(app.QualifiedName(), "vorncd/my-app");
  EXPECT_EQ(app.RBACName("vorncd"), "default/my-app");
  // An empty default leaves the namespace out as well, even though the application has one.
  EXPECT_EQ(app.RBACName(""), "default/my-app");
}

// The finalizer list is carried from step to step, so adding a step in the middle can change the
// counts expected at the end.
TEST(Application, Finalizers) {
  const std::string r(kResourcesFinalizerName);
  Application app;
  app.metadata.finalizers = {"A", r, "B"};
  EXPECT_TRUE(app.CascadedDeletion());
  EXPECT_EQ(app.GetPropagationPolicy(), r);
  // Removal moves the last entry into the freed slot and shortens the list. Here B goes from index
  // 2 to index 1, which looks the same as keeping the order.
  app.UnSetCascadedDeletion();
  EXPECT_EQ(app.metadata.finalizers, (std::vector<std::string>{"A", "B"}));
  // With the finalizer in front the move becomes visible: B takes index 0 and A stays at index 1,
  // giving B, A.
  app.metadata.finalizers = {r, "A", "B"};
  app.UnSetCascadedDeletion();
  EXPECT_EQ(app.metadata.finalizers, (std::vector<std::string>{"B", "A"}));

  // A stage is appended to the finalizer name after a slash. Bare and staged forms are separate
  // entries, so asking without a stage finds nothing here.
  app.SetPreDeleteFinalizer({"cleanup"});
  EXPECT_TRUE(app.IsFinalizerPresent("pre-delete-finalizer.zuzure.redodire.re/cleanup"));
  EXPECT_FALSE(app.HasPreDeleteFinalizer());
  EXPECT_TRUE(app.HasPreDeleteFinalizer({"cleanup"}));
  app.SetPostDeleteFinalizer();
  app.SetPostDeleteFinalizer({"a", "b"});
  EXPECT_TRUE(app.IsFinalizerPresent("post-delete-finalizer.zuzure.redodire.re/a/b"));
  // Removes bare and staged forms alike, leaving just B and A.
  app.UnSetPreDeleteFinalizerAll();
  app.UnSetPostDeleteFinalizerAll();
  EXPECT_EQ(app.metadata.finalizers.size(), 2u);
  // Setting the same finalizer twice adds it once, so the count goes from 2 to 3.
  app.SetCascadedDeletion(kForegroundPropagationPolicyFinalizer);
  app.SetCascadedDeletion(kForegroundPropagationPolicyFinalizer);
  EXPECT_EQ(app.metadata.finalizers.size(), 3u);
}

TEST(Application, Annotations) {
  Application app;
  // The pair holds the refresh type and whether a refresh was asked for; without the annotation
  // the type is still normal.
  EXPECT_EQ(app.IsRefreshRequested(), std::make_pair(std::string("normal"), false));
  app.metadata.annotations[std::string(kAnnotationKeyRefresh)] = "HARD";
  // Values are case-sensitive: HARD still requests a refresh, but it counts as normal.
  EXPECT_EQ(app.IsRefreshRequested(), std::make_pair(std::string("normal"), true));
  app.metadata.annotations[std::string(kAnnotationKeyRefresh)] = "hard";
  EXPECT_EQ(app.IsRefreshRequested(), std::make_pair(std::string("hard"), true));
  app.metadata.annotations[std::string(kAnnotationKeyHydrate)] = "normal";
  EXPECT_TRUE(app.IsHydrateRequested());

  codec::Time approved(std::chrono::seconds(1714557600));  // 2024-05-01T10:00:00Z
  EXPECT_FALSE(app.IsDeletionConfirmed(approved));
  app.metadata.annotations[std::string(kAnnotationDeletionApproved)] = "2024-05-01T10:00:00Z";
  // An approval counts if it is no earlier than the time passed in: equal times pass, a time one
  // second before the approval passes, and one second after it fails.
  EXPECT_TRUE(app.IsDeletionConfirmed(approved));
  EXPECT_TRUE(app.IsDeletionConfirmed(approved - std::chrono::seconds(1)));
  EXPECT_FALSE(app.IsDeletionConfirmed(approved + std::chrono::seconds(1)));
  app.metadata.annotations[std::string(kAnnotationDeletionApproved)] = "soon";
  EXPECT_FALSE(app.IsDeletionConfirmed(approved));
}

// Compares the namespace metadata wanted by the sync policy with that recorded in the sync result.
// With neither present, nothing counts as changed.
TEST(Application, ManagedNamespaceMetadataChange) {
  Application app;
  EXPECT_FALSE(app.HasChangedManagedNamespaceMetadata());
  app.spec.sync_policy.emplace().managed_namespace_metadata = ManagedNamespaceMetadata{{{"a", "b"}}, {}};
  app.status.operation_state.emplace().sync_result.emplace();
  EXPECT_TRUE(app.HasChangedManagedNamespaceMetadata());  // absent differs
  app.status.operation_state->sync_result->managed_namespace_metadata =
      app.spec.sync_policy->managed_namespace_metadata;
  EXPECT_FALSE(app.HasChangedManagedNamespaceMetadata());
}

// Damaged input may decode or be refused, and neither outcome is checked. The test passes as long
// as nothing in the loop crashes or throws.
TEST(Application, RandomInputNeverCrashesTheDecoders) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  // Takes the status fixture, which also has a running operation. Parsing and dumping strips the
  // layout whitespace, so more of the random edits hit real tokens.
  std::string json_seed = json::parse(kFixtures[4]).dump();
  auto app = codec::FromJSON<Application>(json_seed);
  ASSERT_TRUE(app);
  std::string proto_seed = codec::ToProto(*app);
  for (int round = 0; round < 2000; ++round) {
    // Fresh copies limit the damage to three edits a round instead of letting it pile up.
    std::string j = json_seed;
    std::string p = proto_seed;
    for (int k = 0; k < 3; ++k) {
      // The literal has 12 characters, so index 12 picks its terminating zero byte; a NUL inside
      // the text is thus one of the cases tried.
      j[rng() % j.size()] = "{}[]\",:0a-\\ "[rng() % 13];
      // Keeps the low byte of the random number, so any byte value can land in the message.
      p[rng() % p.size()] = static_cast<char>(rng());
    }
    // A quarter of the rounds also cut the message short, to a length between 0 and one less than
    // its size.
    if (round % 4 == 0) p.resize(rng() % p.size());
    auto a = codec::FromJSON<Application>(j);
    auto b = codec::FromProto<Application>(p);
    // Whatever still decodes goes through the other encoder, so records with odd values reach that
    // code as well.
    if (a) codec::ToProto(*a);
    if (b) codec::ToJSON(*b);
  }
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
