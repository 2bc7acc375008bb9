/*
 * Orders, merges, searches, splits and summarises the resource tree of an application, and decodes
 * the object texts kept in a resource comparison. Merge and GetShards both go through Normalize,
 * so their results have a stable node order built on the full name. GetShards walks the three
 * lists as if they were one long sequence and cuts it into pieces, leaving the number of pieces in
 * the first. The codec tables at the end tie the struct members to their JSON keys and protobuf
 * numbers.
 */
#include "pkg/apis/application/v1alpha1/tree.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "pkg/apis/application/v1alpha1/application.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::application::v1alpha1 {

using codec::Field;
using codec::Inline;
using codec::Table;

namespace {
// Joins four parts with three slashes, which are the 3 extra bytes reserved. Empty parts keep
// their slash, so a Pod x in namespace ns of the core group becomes "/Pod/ns/x" and positions stay
// fixed.
std::string JoinName(std::string_view g, std::string_view k, std::string_view ns,
                     std::string_view n) {
  std::string out;
  out.reserve(g.size() + k.size() + ns.size() + n.size() + 3);
  out.append(g).append("/").append(k).append("/").append(ns).append("/").append(n);
  return out;
}

// Sorts small key and index pairs instead of the nodes, so a full name is built once per node
// rather than at each comparison, and the large records are moved only once.
void SortNodes(std::vector<ResourceNode>& nodes) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) keys.emplace_back(nodes[i].FullName(), i);
  // Pairs compare by name first and by index second, so nodes with equal names keep their earlier
  // order even though std::sort is not stable by itself.
  std::sort(keys.begin(), keys.end());
  std::vector<ResourceNode> sorted;
  sorted.reserve(nodes.size());
  // Each index occurs once, so no node is moved from twice. The old vector holds emptied nodes
  // until the assignment below replaces it.
  for (const auto& [_, i] : keys) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
}
}  // namespace

// Version and uid are left out, so the same resource seen in two versions has one full name.
std::string ResourceNode::FullName() const {
  return JoinName(resource_ref.group, resource_ref.kind, resource_ref.namespace_,
                  resource_ref.name);
}

std::string ResourceDiff::FullName() const { return JoinName(group, kind, namespace_, name); }

// Sorts in place. Hosts that share a name may end up in either order, since their comparison has
// no tie-breaker.
void ApplicationTree::Normalize() {
  SortNodes(nodes);
  SortNodes(orphaned_nodes);
  std::sort(hosts.begin(), hosts.end(),
            [](const HostInfo& a, const HostInfo& b) { return a.name < b.name; });
}

// Keeps duplicates: a resource present in both trees appears twice afterwards, this tree's copy
// first. The other tree's shards_count is not taken over, so merging shards leaves this tree's own
// count as it was.
void ApplicationTree::Merge(const ApplicationTree& other) {
  nodes.insert(nodes.end(), other.nodes.begin(), other.nodes.end());
  orphaned_nodes.insert(orphaned_nodes.end(), other.orphaned_nodes.begin(),
                        other.orphaned_nodes.end());
  hosts.insert(hosts.end(), other.hosts.begin(), other.hosts.end());
  Normalize();
}

// A linear scan that does not rely on sorting, so it also works before Normalize. It returns a
// copy; changing it does not change the tree. Version is not compared, and managed nodes win over
// orphaned ones because their list is searched first.
std::optional<ResourceNode> ApplicationTree::FindNode(std::string_view group,
                                                      std::string_view kind, std::string_view ns,
                                                      std::string_view name) const {
  for (const auto* list : {&nodes, &orphaned_nodes}) {
    for (const auto& n : *list) {
      const auto& r = n.resource_ref;
      if (r.group == group && r.kind == kind && r.namespace_ == ns && r.name == name) return n;
    }
  }
  return std::nullopt;
}

// Sorts this tree as a side effect, even when nothing is split, so that equal contents are cut at
// the same places.
std::vector<ApplicationTree> ApplicationTree::GetShards(int64_t size) {
  Normalize();
  // Zero and negative sizes both mean no split. The copy keeps whatever shards_count the tree
  // already had.
  if (size <= 0) return {*this};
  const size_t total = nodes.size() + orphaned_nodes.size() + hosts.size();
  // An empty tree still gives one shard, so callers can rely on a first element, but its
  // shards_count stays 0 rather than 1.
  if (total == 0) return {ApplicationTree{}};
  std::vector<ApplicationTree> shards;
  size_t per = static_cast<size_t>(size);
  // With 3 nodes, 1 orphaned node, 1 host and size 2, the total is 5 and start takes 0, 2 and 4,
  // which gives three shards, the last with one item.
  for (size_t start = 0; start < total; start += per) {
    ApplicationTree shard;
    for (size_t i = start; i < std::min(total, start + per); ++i) {
      // Maps the running index back to its list by subtracting the lengths of the lists before it.
      // In the same example index 2 is the last node, 3 is orphaned node 0 and 4 is host 0, so one
      // shard may mix lists.
      if (i < nodes.size()) {
        shard.nodes.push_back(nodes[i]);
      } else if (i < nodes.size() + orphaned_nodes.size()) {
        shard.orphaned_nodes.push_back(orphaned_nodes[i - nodes.size()]);
      } else {
        shard.hosts.push_back(hosts[i - nodes.size() - orphaned_nodes.size()]);
      }
    }
    shards.push_back(std::move(shard));
  }
  // Can only be set once all shards exist. The others keep 0, which lets a reader tell the first
  // shard from the rest.
  shards.front().shards_count = static_cast<int64_t>(shards.size());
  return shards;
}

ApplicationSummary ApplicationTree::GetSummary(const Application& app) const {
  // Sets remove duplicates and give sorted output in one step, so the summary does not depend on
  // node order.
  std::set<std::string> urls;
  std::set<std::string> images;
  for (const auto& n : nodes) {
    if (n.networking_info) urls.insert(n.networking_info->external_urls.begin(),
                                       n.networking_info->external_urls.end());
    images.insert(n.images.begin(), n.images.end());
  }
  // Only the key's prefix decides; the annotation's value is taken as the URL without any check of
  // its form.
  for (const auto& [k, v] : app.metadata.annotations) {
    if (k.starts_with(kAnnotationKeyLinkPrefix)) urls.insert(v);
  }
  return {{urls.begin(), urls.end()}, {images.begin(), images.end()}};
}

// Has three outcomes: an error, success without an object, and success with one. Callers must test
// the result first and the optional inside it second.
errors::Result<std::optional<nlohmann::json>> UnmarshalToUnstructured(std::string_view text) {
  // Compares the exact text, so "null" with spaces around it does not count as absent and ends in
  // an error.
  if (text.empty() || text == "null") return std::optional<nlohmann::json>();
  auto parsed = jsonread::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  nlohmann::json value = std::move(*parsed);
  // Valid JSON of another type is refused too: "[1]" gives "cannot unmarshal array into an
  // object".
  if (!value.is_object()) {
    return errors::Fail("cannot unmarshal {} into an object", value.type_name());
  }
  return std::optional<nlohmann::json>(std::move(value));
}

// Parses the text anew on each call and caches nothing, so keep the result if it is needed more
// than once.
errors::Result<std::optional<nlohmann::json>> ResourceDiff::LiveObject() const {
  return UnmarshalToUnstructured(live_state);
}

errors::Result<std::optional<nlohmann::json>> ResourceDiff::TargetObject() const {
  return UnmarshalToUnstructured(target_state);
}

// ---------------------------------------------------------------------------------------------
// Tables

const Table<ResourceRef>& ResourceRef::CodecTable() {
  using R = ResourceRef;
  // Built on the first call and shared afterwards; initialising a local static is thread-safe in
  // C++. The numbers identify the fields in protobuf, so an existing one must not be changed or
  // reused, or stored data would be read into the wrong member. The same holds for the tables
  // below.
  static const Table<R> table("ResourceRef", {
      Field("group", 1, &R::group),
      Field("version", 2, &R::version),
      Field("kind", 3, &R::kind),
      Field("namespace", 4, &R::namespace_),
      Field("name", 5, &R::name),
      Field("uid", 6, &R::uid),
  });
  return table;
}

const Table<InfoItem>& InfoItem::CodecTable() {
  static const Table<InfoItem> table("InfoItem", {
      Field("name", 1, &InfoItem::name),
      Field("value", 2, &InfoItem::value),
  });
  return table;
}

const Table<ResourceNetworkingInfo>& ResourceNetworkingInfo::CodecTable() {
  using R = ResourceNetworkingInfo;
  static const Table<R> table("ResourceNetworkingInfo", {
      Field("targetLabels", 1, &R::target_labels),
      Field("targetRefs", 2, &R::target_refs),
      Field("labels", 3, &R::labels),
      Field("ingress", 4, &R::ingress),
      Field("externalURLs", 5, &R::external_urls),
  });
  return table;
}

const Table<ResourceNode>& ResourceNode::CodecTable() {
  using R = ResourceNode;
  // The reference is registered with Inline, unlike the other rows, in line with the inline mark
  // on the struct member.
  static const Table<R> table("ResourceNode", {
      Inline("resourceRef", 1, &R::resource_ref),
      Field("parentRefs", 2, &R::parent_refs),
      Field("info", 3, &R::info),
      Field("networkingInfo", 4, &R::networking_info),
      Field("resourceVersion", 5, &R::resource_version),
      Field("images", 6, &R::images),
      Field("health", 7, &R::health),
      Field("createdAt", 8, &R::created_at),
  });
  return table;
}

const Table<HostResourceInfo>& HostResourceInfo::CodecTable() {
  using R = HostResourceInfo;
  static const Table<R> table("HostResourceInfo", {
      Field("resourceName", 1, &R::resource_name),
      Field("requestedByApp", 2, &R::requested_by_app),
      Field("requestedByNeighbors", 3, &R::requested_by_neighbors),
      Field("capacity", 4, &R::capacity),
  });
  return table;
}

const Table<HostInfo>& HostInfo::CodecTable() {
  using R = HostInfo;
  static const Table<R> table("HostInfo", {
      Field("name", 1, &R::name),
      Field("resourcesInfo", 2, &R::resources_info),
      Field("systemInfo", 3, &R::system_info),
      Field("labels", 4, &R::labels),
  });
  return table;
}

const Table<ApplicationTree>& ApplicationTree::CodecTable() {
  using R = ApplicationTree;
  // The shard count is part of the encoded form, so it is stored along with the first shard and
  // can tell a reader how many pieces to fetch.
  static const Table<R> table("ApplicationTree", {
      Field("nodes", 1, &R::nodes),
      Field("orphanedNodes", 2, &R::orphaned_nodes),
      Field("hosts", 3, &R::hosts),
      Field("shardsCount", 4, &R::shards_count),
  });
  return table;
}

const Table<ResourceDiff>& ResourceDiff::CodecTable() {
  using R = ResourceDiff;
  // The three live-state texts and the target state are separate fields; LiveObject and
  // TargetObject decode just live_state and target_state.
  static const Table<R> table("ResourceDiff", {
      Field("group", 1, &R::group),
      Field("kind", 2, &R::kind),
      Field("namespace", 3, &R::namespace_),
      Field("name", 4, &R::name),
      Field("targetState", 5, &R::target_state),
      Field("liveState", 6, &R::live_state),
      Field("diff", 7, &R::diff),
      Field("hook", 8, &R::hook),
      Field("normalizedLiveState", 9, &R::normalized_live_state),
      Field("predictedLiveState", 10, &R::predicted_live_state),
      Field("resourceVersion", 11, &R::resource_version),
      Field("modified", 12, &R::modified),
  });
  return table;
}

}  // namespace vuvedu::application::v1alpha1
