// The resource listing of an application: managed roots, their children and orphans.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/vuvedu/commands/app_resources.h"
#include "cmd/vuvedu/commands/testdata/app_ops_fixture.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// One tree covers the awkward parent links. ReplicaSet ui-2 names two parents, d1 and s1, and only
// the first counts, so it shows once beneath the Deployment and not again beneath the Service. Pod
// "lost" points at a UID that is not in the list, which makes it neither a root nor a reachable
// child, so no expected table holds it.
TEST_F(AppOpsTest, ResourcesListsManagedRootsThenOrphans) {
  auto tree = codec::FromJSON<v1alpha1::ApplicationTree>(R"({
    "nodes": [
      {"group": "apps", "kind": "Deployment", "namespace": "web", "name": "ui", "uid": "d1",
       "health": {"status": "Healthy"}},
      {"group": "apps", "kind": "ReplicaSet", "namespace": "web", "name": "ui-1", "uid": "r1",
       "parentRefs": [{"uid": "d1"}]},
      {"group": "apps", "kind": "ReplicaSet", "namespace": "web", "name": "ui-2", "uid": "r2",
       "parentRefs": [{"uid": "d1"}, {"uid": "s1"}]},
      {"kind": "Pod", "namespace": "web", "name": "ui-1-a", "uid": "p1", "parentRefs": [{"uid": "r1"}]},
      {"kind": "Pod", "namespace": "web", "name": "ui-2-a", "uid": "p2", "parentRefs": [{"uid": "r2"}],
       "health": {"status": "Degraded", "message": "CrashLoopBackOff"}},
      {"kind": "Pod", "namespace": "web", "name": "lost", "uid": "p9", "parentRefs": [{"uid": "gone"}]},
      {"kind": "Service", "namespace": "web", "name": "ui", "uid": "s1"}
    ],
    "orphanedNodes": [
      {"kind": "ConfigMap", "namespace": "web", "name": "left", "uid": "c1"},
      {"kind": "Secret", "namespace": "web", "name": "child", "uid": "c2", "parentRefs": [{"uid": "c1"}]}
    ]})");
  // Stops here on malformed JSON, since the next line dereferences the result.
  ASSERT_TRUE(tree) << tree.error().message();
  tree_ = *tree;
  // Three hours ago (to the minute), which prints as "3h".
  tree_.nodes[1].created_at = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() - std::chrono::hours(3) - std::chrono::seconds(5));

  // The application is given as NAMESPACE/NAME, and the checks on tree_queries_ below show that
  // the namespace part reaches the tree query.
  auto flat = Run({"app", "resources", "vorn/guestbook", "--project", "default"});
  ASSERT_EQ(flat.status, 0) << flat.err;
  // Of the managed nodes only those without parents are listed, while the orphans are listed
  // without regard to parents, so the Secret appears although it hangs from the ConfigMap.
  EXPECT_EQ(flat.out,
            "GROUP  KIND        NAMESPACE  NAME   ORPHANED\n"
            "apps   Deployment  web        ui     No\n"
            "       Service     web        ui     No\n"
            "       ConfigMap   web        left   Yes\n"
            "       Secret      web        child  Yes\n");
  ASSERT_FALSE(tree_queries_.empty());
  EXPECT_EQ(tree_queries_[0].project, "default");
  EXPECT_EQ(tree_queries_[0].app_namespace, "vorn");

  // Leaving the flag out lists both groups, setting it drops the managed nodes, and an explicit
  // false drops the orphans. The three runs keep these cases apart.
  EXPECT_EQ(Run({"app", "resources", "guestbook", "--orphaned"}).out,
            "GROUP  KIND       NAMESPACE  NAME   ORPHANED\n"
            "       ConfigMap  web        left   Yes\n"
            "       Secret     web        child  Yes\n");
  EXPECT_THAT(Run({"app", "resources", "guestbook", "--orphaned=false"}).out,
              Not(HasSubstr("Yes")));

  auto detailed = Run({"app", "resources", "guestbook", "--output", "tree=detailed"});
  ASSERT_EQ(detailed.status, 0) << detailed.err;
  // Branch marks share the first column with the group, so "├─apps" is six characters wide and
  // sets the column to eight with padding. Rows without health or reason still carry the padding
  // of the earlier columns, so the trailing blanks are part of the expected text.
  EXPECT_EQ(
      detailed.out,
      "GROUP   KIND        NAMESPACE  NAME    ORPHANED  AGE        HEALTH    REASON\n"
      "apps    Deployment  web        ui      No        <unknown>  Healthy   \n"
      "├─apps  ReplicaSet  web        ui-1    No        3h                   \n"
      "│ └─    Pod         web        ui-1-a  No        <unknown>            \n"
      "└─apps  ReplicaSet  web        ui-2    No        <unknown>            \n"
      "  └─    Pod         web        ui-2-a  No        <unknown>  Degraded  CrashLoopBackOff\n"
      "        Service     web        ui      No        <unknown>            \n"
      "        ConfigMap   web        left    Yes       <unknown>            \n"
      "└─      Secret      web        child   Yes       <unknown>            \n");
}

TEST(PrintPrefixTest, KeepsOwnMarkAndDrawsAncestors) {
  struct Case {
    std::string prefix, printed;
  };
  // In the last case the first level has later siblings and becomes "│ ", the second was the last
  // child and becomes two blanks, and the node's own "├─" stays, giving "│   ├─".
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"├─", "├─"},
                                         {"└─", "└─"},
                                         {"├─├─", "│ ├─"},
                                         {"├─└─", "│ └─"},
                                         {"└─├─", "  ├─"},
                                         {"└─└─", "  └─"},
                                         {"├─└─├─", "│   ├─"}}) {
    EXPECT_EQ(PrintPrefix(c.prefix), c.printed) << c.prefix;
  }
}

}  // namespace
}  // namespace vuvedu::commands
