/*
 * Checks the shared backup routines in two ways. The pure ones (ownership marks, object
 * comparison, list splitting) run over tables of cases, each carrying its expected verdict and
 * enough text to tell which one failed. The ones that need a cluster run against a fake API
 * server, and their failures are checked as process exits with status 20, since they report errors
 * by ending the process. The last test depends on its order: the config map must be missing for
 * the first exit check and present for the read after it.
 */
#include "cmd/vuvedu/commands/admin/shared.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/fakekube/server.h"

namespace vuvedu::commands::admin {
namespace {

using nlohmann::json;

// Builds an object from its metadata plus any other members; metadata already in `rest` would be
// replaced.
json Object(json metadata, json rest = json::object()) {
  rest["metadata"] = std::move(metadata);
  return rest;
}

TEST(SharedRoutines, TheServicesSecretsAndConfigMaps) {
  // The false cases are near misses: another tool's managed-by value, the label's key used as a
  // value, a name that merely starts like the right one, and an object with no metadata. The null
  // labels and annotations also show that null is read as absent.
  struct Case {
    json secret;
    bool ours;
  } cases[] = {
      {Object({{"name", "vuvedu-secret"}}), true},
      {Object({{"name", "x"}, {"labels", {{"zuzure.redodire.re/secret-type", ""}}}}), true},
      {Object({{"name", "x"}, {"labels", {{"zuzure.redodire.re/secret-type", "repository"}}}}),
       true},
      {Object({{"name", "x"}, {"annotations", {{"managed-by", "zuzure.redodire.re"}}}}), true},
      {Object({{"name", "x"}, {"annotations", {{"managed-by", "helm"}}}}), false},
      {Object({{"name", "x"}, {"labels", {{"other", "zuzure.redodire.re/secret-type"}}}}), false},
      {Object({{"name", "vuvedu-secret-2"}, {"labels", nullptr}, {"annotations", nullptr}}), false},
      {json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isVuveDUSecret(c.secret), c.ours) << c.secret;

  for (const char* name :
       {"vuvedu-cm", "vuvedu-rbac-cm", "vuvedu-tls-certs-cm", "vuvedu-ssh-known-hosts-cm"}) {
    EXPECT_TRUE(isVuveDUConfigMap(name)) << name;
  }
  // "vuvedu-cmd-params-cm" is the map getAdditionalNamespaces reads, yet it does not count as one
  // of the service's own here. The upper-case name shows that the match is case-sensitive.
  for (const char* name :
       {"vuvedu-notifications-cm", "vuvedu-cmd-params-cm", "vuvedu-gpg-keys-cm", "", "VUVEDU-CM"}) {
    EXPECT_FALSE(isVuveDUConfigMap(name)) << name;
  }
}

TEST(SharedRoutines, SpecsEqual) {
  const json last_applied = {{"kubectl.kubernetes.io/last-applied-configuration", "{}"}};
  json cm = {{"kind", "ConfigMap"},
             {"metadata", {{"name", "c"}, {"labels", {{"a", "1"}}}}},
             {"data", {{"k", "v"}}}};
  json cm_applied = cm;
  // Indexing a missing key of a JSON map creates it, so this gives the copy an annotations map
  // that `cm` lacks.
  cm_applied["metadata"]["annotations"] = last_applied;
  json cm_other_applied = cm;
  cm_other_applied["metadata"]["annotations"] = {
      {"kubectl.kubernetes.io/last-applied-configuration", "{\"other\":1}"}};
  // This copy and the next differ only in an empty labels map against none, the pair that must
  // compare as different.
  json cm_empty_labels = cm;
  cm_empty_labels["metadata"]["labels"] = json::object();
  json cm_no_labels = cm;
  cm_no_labels["metadata"].erase("labels");
  json cm_finalized = cm;
  cm_finalized["metadata"]["finalizers"] = json::array();
  json secret = {{"kind", "Secret"},
                 {"metadata", {{"name", "s"}}},
                 {"type", "Opaque"},
                 {"data", {{"k", "dg=="}}}};
  // The type is changed and string data added while `data` stays the same, so equality shows that
  // nothing but `data` is compared beyond the metadata.
  json secret_typed = secret;
  secret_typed["type"] = "kubernetes.io/tls";
  secret_typed["stringData"] = {{"x", "y"}};
  json app = {{"kind", "Application"},
              {"metadata", {{"name", "a"}}},
              {"spec", {{"project", "default"}}},
              {"status",
               {{"sync", {{"status", "Synced"}}},
                {"reconciledAt", "2024-01-01T00:00:00Z"},
                {"observedAt", "2024-01-01T00:00:00Z"}}}};
  // One time is changed and the other removed, which covers both ways the ignored status members
  // can differ.
  json app_later = app;
  app_later["status"]["reconciledAt"] = "2025-01-01T00:00:00Z";
  app_later["status"].erase("observedAt");
  json app_out_of_sync = app;
  app_out_of_sync["status"]["sync"]["status"] = "OutOfSync";
  json project = {{"kind", "AppProject"}, {"metadata", {{"name", "p"}}}, {"spec", {{"x", 1}}}};
  json project_changed = project;
  project_changed["spec"]["x"] = 2;
  // This object is later compared with itself, so the false verdict can come only from its kind.
  json appset = {
      {"kind", "ApplicationSet"}, {"metadata", {{"name", "s"}}}, {"spec", json::object()}};

  struct Case {
    const char* name;
    json stored, live;
    bool equal;
  } cases[] = {
      {"same config map", cm, cm, true},
      {"only the last-applied annotation differs", cm_applied, cm_other_applied, true},
      {"last-applied alone against no annotations", cm_applied, cm, false},
      {"empty labels against absent ones", cm_empty_labels, cm_no_labels, false},
      {"empty finalizers against absent ones", cm_finalized, cm, false},
      {"data differs", cm, json::parse(R"({"kind":"ConfigMap","metadata":{"name":"c",
        "labels":{"a":"1"}},"data":{"k":"w"}})"),
       false},
      {"a secret's type and string data do not count", secret, secret_typed, true},
      {"application status times do not count", app, app_later, true},
      {"application sync status counts", app, app_out_of_sync, false},
      {"project spec", project, project_changed, false},
      {"same project", project, project, true},
      {"application sets never", appset, appset, false},
  };
  // Each pair is tried both ways round. The verdict should not depend on the side here because
  // both objects of a pair have the same kind, and the kind is read from the first argument only.
  for (const auto& c : cases) {
    EXPECT_EQ(specsEqual(c.stored, c.live), c.equal) << c.name;
    EXPECT_EQ(specsEqual(c.live, c.stored), c.equal) << c.name << " (the other way round)";
  }
  // Neither object is changed.
  json copy = cm_applied;
  // The result is ignored on purpose: the call matters for what it must not do, which is to strip
  // the annotation from its argument.
  specsEqual(copy, cm_other_applied);
  EXPECT_EQ(copy, cm_applied);
}

TEST(SharedRoutines, NamespaceLists) {
  // The second value splits into a blank piece, "\tteam-a ", another blank piece and " team-b\n",
  // leaving two names once trimmed. "*" comes through untouched, since splitting gives patterns no
  // meaning.
  struct Case {
    const char* value;
    std::vector<std::string> names;
  } cases[] = {
      {"team-a, team-b,,team-c", {"team-a", "team-b", "team-c"}},
      {"  ,\tteam-a ,   , team-b\n", {"team-a", "team-b"}},
      {"", {}},
      {"one", {"one"}},
      {"*", {"*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitNamespaces(c.value), c.names) << c.value;
}

TEST(SharedRoutines, AdditionalNamespacesAndClients) {
  // In this style each exit check starts the test program afresh and runs this test again up to
  // that check, instead of going on from a bare fork. The child therefore sets up its own server,
  // and for the later check its own config map.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fakekube::Server server;
  auto clients = newVuveDUClientsets(server.RestConfig(), "vorncd");
  EXPECT_EQ(clients.applicationSets.gvr().resource, "applicationsets");
  EXPECT_EQ(clients.projects.gvr().group, "dovivudu.re");
  EXPECT_EQ(clients.secrets.namespace_(), "vorncd");
  context::Context ctx;
  // Nothing has been created on the server yet, so the read fails. The pattern is matched against
  // the error output, which must name the config map.
  EXPECT_EXIT(getAdditionalNamespaces(ctx, clients.configMaps), ::testing::ExitedWithCode(20),
              "vuvedu-cmd-params-cm");

  // The namespace has to be the one the clients were bound to, or the read below would not find
  // the map. The key for application sets is left out on purpose, to show that a missing key gives
  // an empty list.
  json params = {{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", "vuvedu-cmd-params-cm"}, {"namespace", "vorncd"}}},
                 {"data", {{"application.namespaces", "team-a, team-b,, team-c"}}}};
  // The kind of the answer shows whether the object was created; without it the checks below would
  // mean nothing, hence the assertion.
  ASSERT_EQ(server.api().Create(params).value("kind", ""), "ConfigMap");
  auto extra = getAdditionalNamespaces(ctx, clients.configMaps);
  EXPECT_EQ(extra.applicationNamespaces, (std::vector<std::string>{"team-a", "team-b", "team-c"}));
  EXPECT_TRUE(extra.applicationsetNamespaces.empty());

  // A default configuration names no host, so making the clients already ends the process, before
  // any request.
  kube::RestConfig refused;
  EXPECT_EXIT(newVuveDUClientsets(refused, "vorncd"), ::testing::ExitedWithCode(20),
              "no configuration has been provided");
}

}  // namespace
}  // namespace vuvedu::commands::admin
