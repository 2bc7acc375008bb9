/*
 * Checks how SettingsManager turns the text of a config map into overrides, filters and single
 * settings. Each test passes a map of keys to the fixture, which stores it in a fake Kubernetes
 * server and returns a manager reading from that server, so values take the same path as in use:
 * fetch, decode, default or error. Tables cover the variants of one setting, while the longer
 * tests put many unrelated keys in one map. Error texts are checked too, mostly by their
 * beginning.
 */
#include <gtest/gtest.h>

#include "pkg/apis/application/v1alpha1/repository.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "util/settings/test_fixture.h"

namespace vuvedu::settings {
namespace {

using application::v1alpha1::ApplicationSource;
using application::v1alpha1::ApplicationSourceKustomize;
using application::v1alpha1::KustomizeOptions;
using testing::LogCapture;

// Each manager gets a server of its own, so a test can compare several configurations without one
// affecting another.
class ResourcesTest : public testing::SettingsTest {
 protected:
  // A manager over a fresh server whose "vuvedu-cm" holds `cm`.
  std::unique_ptr<SettingsManager> With(const std::map<std::string, std::string>& cm) {
    // The server is owned by the fixture, not by the returned manager, so it outlives the managers
    // that are locals of a test body.
    servers_.push_back(std::make_unique<fakekube::Server>(testing::ServerOptions()));
    auto& server = *servers_.back();
    // EXPECT instead of ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(server.api().Create(testing::ConfigMapObject(kConfigMapName, cm)).is_object());
    EXPECT_TRUE(server.api().Create(testing::SecretObject(kSecretName, {})).is_object());
    return std::make_unique<SettingsManager>(context::Background(), server.Client(), testing::kNs);
  }
  // Holds pointers so that a server keeps its address when a later call to With makes the vector
  // grow.
  std::vector<std::unique_ptr<fakekube::Server>> servers_;
};

// Mixes the whole key with split keys for the same resource to show that they merge field by
// field.
TEST_F(ResourcesTest, OverridesFromWholeAndSplitKeys) {
  auto mgr = With({
      {"resource.customizations", "apps/Deployment:\n  health.lua: whole\n  actions: a0\n"},
      {"resource.customizations.health.apps_Deployment", "split"},
      {"resource.customizations.actions.ConfigMap", "cm-actions"},
      {"resource.customizations.ignoreDifferences.all", "jsonPointers:\n- /spec/x\n"},
      {"resource.customizations.useOpenLibs.apps_Deployment", "true"},
      {"resource.customizations.knownTypeFields.dovivudu.re_Rollout",
       "- field: spec.template\n  type: core/v1/PodTemplateSpec\n"},
      {"resource.customizations.health", "three parts: ignored"},
  });
  // Has to exist before the first call, since the message about the status mode is written while
  // the config map is decoded.
  LogCapture logs;
  auto o = mgr->GetResourceOverrides();
  ASSERT_TRUE(o) << o.error().message();
  // The split health key replaced "whole", while "a0" on the next line survives because no split
  // key sets actions for this resource.
  EXPECT_EQ(o->at("apps/Deployment").health_lua, "split");
  EXPECT_EQ(o->at("apps/Deployment").actions, "a0");
  EXPECT_TRUE(o->at("apps/Deployment").use_open_libs);
  EXPECT_EQ(o->at("ConfigMap").actions, "cm-actions");
  EXPECT_EQ(o->at("*/*").ignore_differences.json_pointers,
            (std::vector<std::string>{"/spec/x", "/status"}));
  // Only the first three dots separate parts, so the dot in the group "dovivudu.re" stays in the
  // key.
  EXPECT_EQ(o->at("dovivudu.re/Rollout").known_type_fields.at(0).type, "core/v1/PodTemplateSpec");
  EXPECT_NE(logs.Text().find("Ignore status for all objects"), std::string::npos);

  auto updates = mgr->GetIgnoreResourceUpdatesOverrides();
  ASSERT_TRUE(updates);
  // There are no update rules here, so the list is the two difference pointers, taken over by
  // default, followed by the three fixed metadata pointers.
  EXPECT_EQ(updates->at("*/*").ignore_differences.json_pointers,
            (std::vector<std::string>{"/spec/x", "/status", "/metadata/resourceVersion",
                                      "/metadata/generation", "/metadata/managedFields"}));
}

// Runs each configuration through GetResourceOverrides and checks either the keys of the result or
// the start of the error.
TEST_F(ResourcesTest, StatusModesAndErrors) {
  struct Case {
    std::map<std::string, std::string> cm;
    std::vector<std::string> keys;  // of the result
    // The start of the expected message; empty means that the call must succeed and `keys` is
    // compared.
    std::string error;
  } cases[] = {
      {{}, {"*/*"}, ""},
      {{{"resource.compareoptions", "ignoreResourceStatusField: crd"}},
       {"apiextensions.k8s.io/CustomResourceDefinition"},
       ""},
      {{{"resource.compareoptions", "ignoreResourceStatusField: off"}}, {}, ""},
      {{{"resource.compareoptions", "ignoreResourceStatusField: sometimes"}}, {"*/*"}, ""},
      {{{"resource.customizations.colour.apps_Deployment", "x"}},
       {},
       "resource customization type colour not supported"},
      {{{"resource.customizations.health.a_b_c", "x"}},
       {},
       "group kind should be in format `resource.customizations.<type>.<group_kind>` or "
       "resource.customizations.<type>.<kind>`, got group kind: 'a_b_c'"},
      // A value that does not read names its key.
      {{{"resource.customizations.useOpenLibs.apps_Deployment", "yes"}},
       {},
       "config map \"vuvedu-cm\", key \"resource.customizations.useOpenLibs.apps_Deployment\": "
       "\"yes\" is neither true nor false"},
      {{{"resource.customizations.ignoreDifferences.all", "jsonPointers: {"}},
       {},
       "config map \"vuvedu-cm\", key \"resource.customizations.ignoreDifferences.all\": yaml:"},
      {{{"resource.customizations", "apps/Deployment:\n  knownTypeFields: 3\n"}},
       {},
       "config map \"vuvedu-cm\", key \"resource.customizations\": apps/Deployment: "},
      {{{"resource.compareoptions", "ignoreAggregatedRoles: [x]"}},
       {},
       "failed to get compare options: config map \"vuvedu-cm\", key "
       "\"resource.compareoptions\": ignoreAggregatedRoles: expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.cm));
    // The manager is a temporary that is gone after this statement; the result is a value of its
    // own and can still be read.
    auto o = With(c.cm)->GetResourceOverrides();
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      // Only the start is compared, because some messages continue with the wording of the YAML or
      // JSON reader.
      EXPECT_TRUE(o.error().message().starts_with(c.error)) << o.error().message();
      continue;
    }
    ASSERT_TRUE(o) << o.error().message();
    std::vector<std::string> keys;
    // The overrides are a sorted map, so the order of the collected keys is stable and can be
    // compared directly.
    for (const auto& [k, v] : *o) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
  }
  // With the option off, the "/status" pointer of the default mode is not carried over, which
  // leaves just the metadata pointers.
  auto off = With({{"resource.compareoptions", "ignoreDifferencesOnResourceUpdates: false"}});
  auto updates = off->GetIgnoreResourceUpdatesOverrides();
  ASSERT_TRUE(updates);
  EXPECT_EQ(updates->at("*/*").ignore_differences.json_pointers,
            (std::vector<std::string>{"/metadata/resourceVersion", "/metadata/generation",
                                      "/metadata/managedFields"}));
}

// Tests the decision on a filter built by hand first, then the reading of such filters from the
// config map.
TEST_F(ResourcesTest, IsExcludedResource) {
  ResourcesFilter filter{
      .resource_exclusions = {{.api_groups = {"*.example.com"}, .kinds = {"*"}}},
      .resource_inclusions = {{.kinds = {"Deployment", "Event"}, .clusters = {"https://prod*"}}},
  };
  struct Case {
    std::string group, kind, cluster;
    bool excluded;
  } cases[] = {
      {"", "Event", "https://prod-1", true},  // core exclusions win over inclusions
      {"coordination.k8s.io", "Lease", "https://dev", true},
      {"events.k8s.io", "Anything", "https://dev", true},
      {"metrics.k8s.io", "PodMetrics", "https://prod-1", true},
      {"x.example.com", "Widget", "https://dev", true},
      {"apps", "Deployment", "https://prod-1", false},
      {"", "ConfigMap", "https://prod-1", true},  // the cluster has inclusions, not this one
      {"", "ConfigMap", "https://dev", false},
      {"apps", "Deployment", "https://dev", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group + "/" + c.kind + " on " + c.cluster);
    EXPECT_EQ(filter.IsExcludedResource(c.group, c.kind, c.cluster), c.excluded);
  }
  auto mgr = With({{"resource.exclusions", "- apiGroups: [\"*\"]\n  kinds: [Secret]\n"},
                   {"resource.inclusions", "- clusters: [\"https://a\"]\n"}});
  auto read = mgr->GetResourcesFilter();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->resource_exclusions.at(0).kinds, std::vector<std::string>{"Secret"});
  // The item names only clusters; its other two lists stay empty, which means any group and any
  // kind.
  EXPECT_EQ(read->resource_inclusions.at(0).clusters, std::vector<std::string>{"https://a"});
  // An unclosed brace is not valid YAML, so reading fails and the message says which of the two
  // lists was at fault.
  auto bad = With({{"resource.exclusions", "{"}})->GetResourcesFilter();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("error unmarshalling excluded resources "));
}

// Covers settings that sit in one key each: first with odd spacing, letter case or bad values,
// then mostly unset.
TEST_F(ResourcesTest, SingleKeysAndLists) {
  auto mgr = With({{"resource.respectRBAC", "Normal"},
                   {"resource.customLabels", "a, b"},
                   {"resource.includeEventLabelKeys", " team , env"},
                   {"resource.sensitive.mask.annotations", "x , y"},
                   {"application.allowedNodeLabels", "kubernetes.io/os, -bad-, zone"},
                   {"webhook.maxPayloadSizeMB", "10"},
                   {"cluster.inClusterEnabled", "FALSE"},
                   {"application.sync.requireOverridePrivilegeForRevisionSync", "maybe"}});
  auto rbac = mgr->RespectRBAC();
  ASSERT_FALSE(rbac);
  EXPECT_EQ(rbac.error().message(), "invalid value for resource.respectRBAC: Normal");
  // Custom labels keep the blank after the comma, unlike the event label keys checked next, which
  // lose theirs.
  EXPECT_EQ(*mgr->GetResourceCustomLabels(), (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(mgr->GetIncludeEventLabelKeys(), (std::vector<std::string>{"team", "env"}));
  EXPECT_TRUE(mgr->GetExcludeEventLabelKeys().empty());
  EXPECT_EQ(mgr->GetSensitiveAnnotations(), (std::set<std::string>{"x", "y"}));
  // "-bad-" is dropped because a label key must begin and end with a letter or digit.
  EXPECT_EQ(mgr->GetAllowedNodeLabels(), (std::vector<std::string>{"kubernetes.io/os", "zone"}));
  // The setting is in units of 1024 * 1024 bytes: 10 * 1048576 = 10485760.
  EXPECT_EQ(mgr->GetMaxWebhookPayloadSize(), 10485760);
  // "FALSE" in capitals does not switch the in-cluster setting off; the lower-case "false" further
  // down does.
  EXPECT_TRUE(mgr->IsInClusterEnabled().first);
  auto require = mgr->RequireOverridePrivilegeForRevisionSync();
  ASSERT_FALSE(require);
  EXPECT_TRUE(require.error().message().starts_with(
      "error parsing application.sync.requireOverridePrivilegeForRevisionSync value: "));

  // Apart from the two keys given here, these checks pin the values that hold when nothing is
  // configured.
  auto defaults =
      With({{"webhook.maxPayloadSizeMB", "ten"}, {"cluster.inClusterEnabled", "false"}});
  EXPECT_EQ(*defaults->GetAppInstanceLabelKey(), "app.kubernetes.io/instance");
  EXPECT_EQ(*defaults->GetTrackingMethod(), "annotation");
  EXPECT_EQ(*defaults->GetPasswordPattern(), "^.{8,32}$");
  EXPECT_TRUE(*defaults->ApplicationFineGrainedRBACInheritanceDisabled());
  EXPECT_EQ(defaults->GetMaxPodLogsToRender().first, 10);
  // "ten" is not a number, so the default of 50 applies: 50 * 1048576 = 52428800.
  EXPECT_EQ(defaults->GetMaxWebhookPayloadSize(), 52428800);
  EXPECT_FALSE(defaults->IsInClusterEnabled().first);
  EXPECT_EQ(*defaults->RespectRBAC(), 0);
  // Pins only the first line of the default template, so its later lines can change without
  // breaking the test.
  EXPECT_TRUE(defaults->GetSourceHydratorCommitMessageTemplate()->starts_with(
      "{{.metadata.drySha | trunc 7}}: {{ .metadata.subject }}\n"));
}

// Covers the settings for Helm and Kustomize, then those for help, analytics and links.
TEST_F(ResourcesTest, ToolAndInterfaceSettings) {
  auto mgr = With({{"helm.enable", "TRUE"},
                   {"kustomize.enable", ""},
                   {"helm.valuesFileSchemes", "https, ,s3 ,"},
                   {"kustomize.version.v5", "/bin/kustomize5"},
                   {"kustomize.buildOptions.v5", "--enable-helm"},
                   {"kustomize.buildOptions", "--load-restrictor=none"},
                   {"help.chatUrl", "https://chat"},
                   {"ga.anonymizeusers", "False"},
                   {"application.links",
                    "- url: https://x/{{.app.metadata.name}}\n  title: X\n  if: app.spec\n"}});
  auto types = mgr->GetEnabledSourceTypes();
  ASSERT_TRUE(types);
  // "TRUE" in capitals does not enable Helm, whereas the empty Kustomize value and the two unset
  // types count as enabled.
  EXPECT_EQ(*types,
            (std::map<std::string, bool>{
                {"Directory", true}, {"Helm", false}, {"Kustomize", true}, {"Plugin", true}}));
  // Blank pieces are left out: "https, ,s3 ," has four pieces, of which two remain.
  EXPECT_EQ(mgr->GetHelmSettings()->values_file_schemes, (std::vector<std::string>{"https", "s3"}));
  auto k = mgr->GetKustomizeSettings();
  ASSERT_TRUE(k);
  // The key without a suffix gives the general options, while the one ending in "v5" belongs to
  // that version and is joined with its path in a single entry.
  EXPECT_EQ(k->build_options, "--load-restrictor=none");
  ASSERT_EQ(k->versions.size(), 1u);
  EXPECT_EQ(k->versions[0].path, "/bin/kustomize5");
  EXPECT_EQ(k->versions[0].build_options, "--enable-helm");
  ApplicationSource source;
  // The source has no Kustomize section yet, so no version is requested and the default binary is
  // used.
  EXPECT_EQ(*GetKustomizeBinaryPath(&*k, source), "");
  source.kustomize = ApplicationSourceKustomize{};
  source.kustomize->version = "v5";
  EXPECT_EQ(*GetKustomizeBinaryPath(&*k, source), "/bin/kustomize5");
  source.kustomize->version = "v4";
  auto missing = GetKustomizeBinaryPath(&*k, source);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "kustomize version v4 is not registered");
  // The source still asks for the unregistered v4, yet without options the result is the default
  // binary and not an error.
  EXPECT_EQ(*GetKustomizeBinaryPath(nullptr, source), "");

  // Only the URL is configured, so the text falls back to a default. The reverse case at the end,
  // a text without a URL, gives no text at all.
  EXPECT_EQ(mgr->GetHelp()->chat_text, "Chat now!");
  // "False" with a capital does not turn anonymising off.
  EXPECT_TRUE(mgr->GetGoogleAnalytics()->anonymize_users);
  auto links = mgr->GetDeepLinks("application.links");
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].title, "X");
  EXPECT_EQ((*links)[0].condition, "app.spec");
  EXPECT_TRUE(mgr->GetDeepLinks("project.links")->empty());

  // Both key forms register a version named "x", and the second one is refused instead of
  // replacing the first.
  auto dup =
      With({{"kustomize.version.x", "/a"}, {"kustomize.path.x", "/b"}})->GetKustomizeSettings();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(),
            "failed to add kustomize version from \"kustomize.version.x\": "
            "found duplicate kustomize version: x");
  auto text_only = With({{"help.chatText", "hi"}})->GetHelp();
  EXPECT_EQ(text_only->chat_text, "");
}

}  // namespace
}  // namespace vuvedu::settings
