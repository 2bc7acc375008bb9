/*
 * Checks how a resource tree is sorted, split, merged, searched and summarised, and how object
 * texts of a comparison are decoded. Small trees are built from named Pod nodes, and Names reduces
 * a node list to its names so that order and duplicates can be compared directly.
 */
#include "pkg/apis/application/v1alpha1/tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/apis/application/v1alpha1/application.h"

namespace vuvedu::application::v1alpha1 {
namespace {

// Leaves the group empty and sets networking info only when URLs are given, so GetSummary also
// meets nodes without it.
ResourceNode Node(std::string name, std::vector<std::string> images = {},
                  std::vector<std::string> urls = {}) {
  ResourceNode n;
  n.resource_ref = {.kind = "Pod", .namespace_ = "ns", .name = std::move(name)};
  n.images = std::move(images);
  if (!urls.empty()) n.networking_info = ResourceNetworkingInfo{.external_urls = std::move(urls)};
  return n;
}

std::vector<std::string> Names(const std::vector<ResourceNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.resource_ref.name);
  return out;
}

TEST(Tree, Shards) {
  ApplicationTree tree;
  // Out of order on purpose: the first shard holds A and B only if GetShards sorts before cutting.
  tree.nodes = {Node("C"), Node("A"), Node("B")};
  tree.orphaned_nodes = {Node("O")};
  tree.hosts = {HostInfo{.name = "H"}};
  auto shards = tree.GetShards(2);
  ASSERT_EQ(shards.size(), 3u);
  EXPECT_EQ(Names(shards[0].nodes), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(shards[0].shards_count, 3);
  EXPECT_EQ(Names(shards[1].nodes), std::vector<std::string>{"C"});
  EXPECT_EQ(Names(shards[1].orphaned_nodes), std::vector<std::string>{"O"});
  EXPECT_EQ(shards[1].shards_count, 0);
  EXPECT_EQ(shards[2].hosts.size(), 1u);

  auto one = tree.GetShards(10);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].shards_count, 1);
  auto whole = tree.GetShards(0);
  ASSERT_EQ(whole.size(), 1u);
  // Holds because the earlier calls already sorted the tree in place, and an unsplit copy keeps
  // its shards_count of 0.
  EXPECT_EQ(whole[0], tree);
  auto empty = ApplicationTree{}.GetShards(5);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], ApplicationTree{});
}

TEST(Tree, MergeFindAndSummary) {
  ApplicationTree a;
  a.nodes = {Node("web", {"nginx:1"}, {"https://b"})};
  ApplicationTree b;
  b.nodes = {Node("web", {"nginx:1"}), Node("api", {"api:2"})};
  b.orphaned_nodes = {Node("stray")};
  a.Merge(b);
  // Both "web" nodes survive, as merging does not remove duplicates.
  EXPECT_EQ(Names(a.nodes), (std::vector<std::string>{"api", "web", "web"}));
  EXPECT_TRUE(a.FindNode("", "Pod", "ns", "stray").has_value());
  EXPECT_FALSE(a.FindNode("", "Pod", "other", "stray").has_value());

  Application app;
  app.metadata.annotations = {{"link.zuzure.redodire.re/docs", "https://b"},
                              {"link.zuzure.redodire.re/x", "https://a"},
                              {"other", "https://c"}};
  auto summary = a.GetSummary(app);
  EXPECT_EQ(summary.external_urls, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(summary.images, (std::vector<std::string>{"api:2", "nginx:1"}));
  EXPECT_EQ(Node("x").FullName(), "/Pod/ns/x");
}

TEST(Tree, ResourceDiffObjects) {
  ResourceDiff d{.target_state = R"({"kind":"ConfigMap"})", .live_state = "null"};
  auto live = d.LiveObject();
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->has_value());
  auto target = d.TargetObject();
  ASSERT_TRUE(target && target->has_value());
  EXPECT_EQ((**target)["kind"], "ConfigMap");
  // Broken JSON and a non-object are errors, while empty text succeeds with nothing inside, hence
  // the arrow through the outer result.
  EXPECT_FALSE(UnmarshalToUnstructured("{").has_value());
  EXPECT_FALSE(UnmarshalToUnstructured("[1]").has_value());
  EXPECT_FALSE(UnmarshalToUnstructured("")->has_value());
}

}  // namespace
}  // namespace vuvedu::application::v1alpha1
