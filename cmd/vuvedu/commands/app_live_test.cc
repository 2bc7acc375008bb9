// Live resources of an application: getting, patching and deleting them, and their actions.
#include "cmd/vuvedu/commands/app_live.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/vuvedu/commands/testdata/app_ops_fixture.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(FilterFieldsTest, PathsThroughMapsAndLists) {
  // The brace depth decides the JSON type: a list whose elements are all pairs starting with a
  // string becomes an object, and a list of such objects becomes an array. That is why ports needs
  // one more pair of braces than metadata.
  json pod = {{"metadata", {{"name", "p"}, {"labels", {{"a", "1"}}}}},
              {"spec",
               {{"containers",
                 {{{"name", "c1"}, {"image", "i1"}, {"ports", {{{"containerPort", 80}}}}},
                  {{"name", "c2"}, {"image", "i2"}}}}}},
              {"status", {{"podIP", "10.0.0.1"}, {"hostIP", "192.168.0.1"}}}};
  struct Case {
    std::vector<std::string> paths;
    json want;
  };
  // In the third case c2 has no ports, so its place in the list is held by null and the indexes
  // still match the containers. In the fourth, the path that leads nowhere also discards the
  // status.podIP collected before it, leaving the name alone.
  std::vector<Case> cases = {
      {{"status.podIP", "status.hostIP"}, json::parse(R"({"metadata": {"name": "p"},
                       "status": {"podIP": "10.0.0.1", "hostIP": "192.168.0.1"}})")},
      {{"spec.containers.image"}, json::parse(R"({"metadata": {"name": "p"},
                       "spec": {"containers": [{"image": "i1"}, {"image": "i2"}]}})")},
      {{"spec.containers.ports.containerPort"}, json::parse(R"({"metadata": {"name": "p"},
                       "spec": {"containers": [{"ports": [{"containerPort": 80}]}, null]}})")},
      {{"status.podIP", "does.not.exist"}, json::parse(R"({"metadata": {"name": "p"}})")},
  };
  // The last path differs in every case, so printing it is enough to tell which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(FilterFieldsFromObject(pod, c.paths), c.want) << c.paths.back();
  }
}

// The tree holds two Pods, a Deployment and an orphaned Pod named o. Selecting by kind must return
// a and b only: d has another kind, and o is listed among the orphaned nodes.
TEST_F(AppOpsTest, GetResourceFiltersAndPrintsEachForm) {
  auto tree = codec::FromJSON<v1alpha1::ApplicationTree>(R"({
    "nodes": [
      {"version": "v1", "kind": "Pod", "namespace": "web", "name": "a", "uid": "1"},
      {"version": "v1", "kind": "Pod", "namespace": "web", "name": "b", "uid": "2"},
      {"group": "apps", "version": "v1", "kind": "Deployment", "namespace": "web", "name": "d", "uid": "3"}
    ],
    "orphanedNodes": [{"version": "v1", "kind": "Pod", "namespace": "web", "name": "o", "uid": "4"}]})");
  ASSERT_TRUE(tree);
  tree_ = *tree;
  for (std::string name : {"a", "b"}) {
    // The last part of podIP is the resource's own name, so a table row with the value of the
    // wrong object would show. The managedFields entry is there to be dropped from the output by
    // default.
    live_[name] = {{"metadata", {{"name", name}, {"managedFields", {{{"manager", "x"}}}}}},
                   {"status", {{"podIP", "10.0.0." + name}}}};
  }
  // Two matches add the RESOURCE NAME column, and the message about what was fetched goes to
  // stderr, so stdout holds nothing but the table.
  auto all =
      Run({"app", "get-resource", "guestbook", "--kind", "Pod", "--filter-fields", "status.podIP"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "FIELD         RESOURCE NAME  VALUE\n"
            "status.podIP  a              10.0.0.a\n"
            "status.podIP  b              10.0.0.b\n");
  EXPECT_THAT(all.err, HasSubstr("Resources 'a, b' fetched"));

  // A format that is not known falls back to the table. With a single match the name column is
  // gone, and without a filter each leaf is listed by its dotted path, managedFields left out.
  auto one = Run(
      {"app", "get-resource", "guestbook", "--kind", "Pod", "--resource-name", "a", "-o", "xml"});
  EXPECT_EQ(one.out, "FIELD          VALUE\nmetadata.name  a\nstatus.podIP   10.0.0.a\n");

  // The separator stands between documents: two Pods give one, and the single Pod fetched below
  // gives none.
  auto json_out = Run({"app", "get-resource", "guestbook", "--kind", "Pod", "-o", "json"});
  EXPECT_THAT(json_out.out, HasSubstr("}\n---\n{"));
  EXPECT_THAT(json_out.out, Not(HasSubstr("managedFields")));
  auto managed = Run({"app", "get-resource", "guestbook", "--kind", "Pod", "--resource-name", "a",
                      "-o", "json", "--show-managed-fields"});
  EXPECT_THAT(managed.out, HasSubstr("managedFields"));
  EXPECT_THAT(managed.out, Not(HasSubstr("---")));
  // Leaving out the kind is a usage error with status 1, not the 20 of a failed operation.
  EXPECT_EQ(Run({"app", "get-resource", "guestbook"}).status, 1);
}

// Both commands pick their targets from the managed resources by the flags given. Two Deployments
// match the kind alone, so either a name or --all is needed to go on.
TEST_F(AppOpsTest, PatchAndDeleteResourceSelectManagedResources) {
  json d1 = Obj("apps/v1", "Deployment", "one"), d2 = Obj("apps/v1", "Deployment", "two");
  managed_.items = {Managed(d1, d1, d1), Managed(d2, d2, d2)};

  auto many = Run({"app", "patch-resource", "guestbook", "--kind", "Deployment", "--patch", "{}"});
  EXPECT_EQ(many.status, 20);
  EXPECT_THAT(many.err, HasSubstr("multiple resources match inputs, use the --all flag"));
  auto none = Run({"app", "patch-resource", "guestbook", "--kind", "Job", "--patch", "{}"});
  EXPECT_THAT(none.err, HasSubstr("no matching resource found"));
  auto patched = Run({"app", "patch-resource", "vorn/guestbook", "--kind", "Deployment",
                      "--resource-name", "two", "--patch", R"({"a":1})", "--project", "p"});
  ASSERT_EQ(patched.status, 0) << patched.err;
  // A count of one also shows that the ambiguous run and the run without a match sent no patch.
  ASSERT_EQ(resource_patches_.size(), 1u);
  // The two namespaces must not be mixed up: "vorn" comes from the qualified application name,
  // "web" from the resource itself. The merge patch type is filled in without a flag for it.
  EXPECT_EQ(resource_patches_[0],
            (appsvc::ApplicationResourcePatchRequest{.name = "guestbook",
                                                     .namespace_ = "web",
                                                     .resource_name = "two",
                                                     .version = "v1",
                                                     .group = "apps",
                                                     .kind = "Deployment",
                                                     .patch = R"({"a":1})",
                                                     .patch_type = "application/merge-patch+json",
                                                     .app_namespace = "vorn",
                                                     .project = "p"}));

  // The input answers one prompt per resource in the order of the managed items: "n" keeps one,
  // "y" deletes two. A declined prompt is not a failure, so the status stays 0 and a single
  // request is recorded.
  auto deleted = Run({"app", "delete-resource", "guestbook", "--kind", "Deployment", "--all",
                      "--force", "--prompts-enabled"},
                     "n\ny\n");
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_THAT(deleted.out,
              HasSubstr("The command to delete apps/Deployment web/one was cancelled."));
  ASSERT_EQ(resource_deletes_.size(), 1u);
  EXPECT_EQ(resource_deletes_[0].resource_name, "two");
  EXPECT_EQ(resource_deletes_[0].force, std::optional<bool>(true));
  // The orphan flag was not given, yet it is sent as an explicit false and not left unset.
  EXPECT_EQ(resource_deletes_[0].orphan, std::optional<bool>(false));
}

TEST_F(AppOpsTest, ActionsListAndRunWithFallback) {
  json d1 = Obj("apps/v1", "Deployment", "one"), d2 = Obj("apps/v1", "Deployment", "two");
  json svc = Obj("v1", "Service", "svc"), gone = Obj("v1", "ConfigMap", "gone");
  // The ConfigMap has no first object, and the table below must have no row for it.
  managed_.items = {Managed(d1, d1, d1), Managed(std::nullopt, gone, gone), Managed(d2, d2, d2),
                    Managed(svc, svc, svc)};
  auto table = Run({"app", "actions", "list", "vorn/guestbook"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The application itself is listed after its resources although it is not among the managed
  // items. The Service gets no row, as it has no actions.
  EXPECT_EQ(table.out,
            "GROUP        KIND         NAME       ACTION   DISABLED\n"
            "apps         Deployment   one        restart  false\n"
            "apps         Deployment   one        pause    true\n"
            "apps         Deployment   two        restart  false\n"
            "apps         Deployment   two        pause    true\n"
            "dovivudu.re  Application  guestbook  refresh  false\n");
  // An empty result prints as null in JSON, not as an empty array.
  EXPECT_EQ(Run({"app", "actions", "list", "guestbook", "--kind", "Service", "-o", "json"}).out,
            "null\n");
  // Here a format that is not known prints nothing, unlike get-resource, which falls back to the
  // table.
  EXPECT_EQ(Run({"app", "actions", "list", "guestbook", "-o", "xml"}).out, "");
  EXPECT_THAT(
      Run({"app", "actions", "list", "guestbook", "--kind", "Application", "-o", "json"}).out,
      HasSubstr("\"Group\": \"dovivudu.re\",\n    \"Kind\": \"Application\""));

  auto ambiguous = Run({"app", "actions", "run", "guestbook", "restart", "--kind", "Deployment"});
  EXPECT_EQ(ambiguous.status, 20);
  EXPECT_THAT(ambiguous.err, HasSubstr("multiple resources match inputs"));
  // The same kind in a second group makes the choice ambiguous even with --all, which permits
  // several resources but not several groups.
  managed_.items.push_back(Managed(Obj("other/v1", "Deployment", "x"), std::nullopt,
                                   Obj("other/v1", "Deployment", "x")));
  auto groups =
      Run({"app", "actions", "run", "guestbook", "restart", "--kind", "Deployment", "--all"});
  EXPECT_EQ(groups.status, 1);
  EXPECT_THAT(groups.err, HasSubstr("Ambiguous resource group. Use flag --group"));
  // Both refusals come before any request, so no action ran on part of the matches.
  EXPECT_TRUE(runs_v2_.empty());

  auto v2 = Run({"app", "actions", "run", "guestbook", "restart", "--kind", "Deployment", "--group",
                 "apps", "--all"});
  ASSERT_EQ(v2.status, 0) << v2.err;
  ASSERT_EQ(runs_v2_.size(), 2u);
  EXPECT_EQ(runs_v2_[1].resource_name, "two");
  EXPECT_EQ(runs_v2_[1].action, "restart");
  // With the newer call switched off, the command tries it again for each resource, so the
  // fallback message appears twice for two Deployments.
  v2_ = false;
  auto v1 = Run({"app", "actions", "run", "vorn/guestbook", "restart", "--kind", "Deployment",
                 "--group", "apps", "--all"});
  ASSERT_EQ(v1.status, 0) << v1.err;
  EXPECT_EQ(v1.out,
            "RunResourceActionV2 is not supported by the server, falling back to "
            "RunResourceAction.\n"
            "RunResourceActionV2 is not supported by the server, falling back to "
            "RunResourceAction.\n");
  ASSERT_EQ(runs_v1_.size(), 2u);
  EXPECT_EQ(runs_v1_[0], (appsvc::ResourceActionRunRequest{.name = "guestbook",
                                                           .namespace_ = "web",
                                                           .resource_name = "one",
                                                           .version = "v1",
                                                           .group = "apps",
                                                           .kind = "Deployment",
                                                           .action = "restart",
                                                           .app_namespace = "vorn"}));
}

}  // namespace
}  // namespace vuvedu::commands
