// Storing resources, the owner index, inferred owners and the read operations.
#include <nlohmann/json.hpp>
#include <regex>

#include "engine/pkg/cache/cluster_internal.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::engine::cache {

using nlohmann::json;

namespace {

// The kind alone is not enough: the group has to be empty, as it is for `v1`, so a type of the
// same name from another API group is not taken for a claim.
bool mightHaveInferredOwner(const Resource& r) {
  return r.ref.kind == "PersistentVolumeClaim" &&
         vuvedu::kube::ParseGroupVersion(r.ref.api_version).group.empty();
}

// The claim test of a StatefulSet, with the claim prefixes it looks for.
struct ClaimTest {
  // Both vectors get one entry per claim template, in the same order. The literal prefixes serve
  // the inferred-owner index, while the expressions give the final answer. An empty entry in
  // `patterns` marks a template whose expression did not compile; it matches nothing.
  std::vector<std::string> prefixes;
  std::vector<std::optional<std::regex>> patterns;
  bool operator()(const ResourceKey& k) const {
    if (k.kind != "PersistentVolumeClaim" || !k.group.empty()) return false;
    // The search is anchored at the end of the name but not at its start, so `data-web-\d+$` also
    // accepts `old-data-web-1`. The index lookups in claimCandidates and setNode therefore work on
    // name endings, and have to change along with this test.
    for (const auto& p : patterns)
      if (p && std::regex_search(k.name, *p)) return true;
    return false;
  }
};

const std::vector<std::string>& claimPrefixes(const Resource& r) {
  static const std::vector<std::string> kNone;
  // `target` yields a pointer only when the function holds exactly a ClaimTest. For an empty
  // function or another callable the shared empty list is handed back, which is static so that the
  // returned reference stays valid.
  const auto* test = r.is_inferred_parent_of.target<ClaimTest>();
  return test ? test->prefixes : kNone;
}

// "data-web" of "data-web-12"; nullopt when the name does not end in "-<digits>".
std::optional<std::string_view> claimStem(std::string_view name) {
  // For "data-web-12" the last dash is at 8 and the view covers the first 8 characters. "data-" is
  // turned down because nothing follows the dash, "data-x1" because of the letter. The result
  // points into `name`, which has to outlive it.
  auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  for (char c : name.substr(dash + 1))
    if (c < '0' || c > '9') return std::nullopt;
  return name.substr(0, dash);
}

// Reversing turns "ends with" into "starts with", which an ordered map can answer with one range
// scan.
std::string reversed(std::string_view s) { return {s.rbegin(), s.rend()}; }

}  // namespace

// Adds or withdraws what one record contributes: its claim prefixes if it is a StatefulSet, its
// reversed stem if it is a claim. Withdrawal derives the entries from `r` again, so it needs the
// record that was indexed before, not its successor. Claim "data-web-0" is filed under "bew-atad",
// StatefulSet "web" with template "data" under "data-web".
void clusterCache::indexInferred(const ResourceKey& key, const Resource& r, bool add) {
  auto update = [&](auto& map, const std::string& k) {
    if (add) {
      map[k].insert(key);
    } else if (auto it = map.find(k); it != map.end()) {
      it->second.erase(key);
      // Empty sets go at once, so that a namespace without claims or parents ends up with an empty
      // index and can be dropped below.
      if (it->second.empty()) map.erase(it);
    }
  };
  // This creates the namespace entry even for a record that contributes nothing; the last line of
  // the method removes it again in that case.
  auto& index = inferredOwners[key.namespace_];
  for (const auto& prefix : claimPrefixes(r)) update(index.parents, prefix);
  if (mightHaveInferredOwner(r))
    if (auto stem = claimStem(key.name)) update(index.claims, reversed(*stem));
  if (index.empty()) inferredOwners.erase(key.namespace_);
}

// Gathers claims that may need a link to `parent` added or removed. The set can be too wide, so
// callers run the parent's own test on each key. It is a separate copy, which lets them change
// parentUIDToChildren while looping over it.
std::set<ResourceKey> clusterCache::claimCandidates(const ResourceKey& key,
                                                    const Resource& parent) {
  std::set<ResourceKey> out;
  auto index = inferredOwners.find(key.namespace_);
  if (index == inferredOwners.end()) return out;
  auto& claims = index->second.claims;
  if (parent.ref.uid.empty()) {
    // Without a UID earlier links cannot be looked up: every claim is a candidate.
    for (const auto& [stem, keys] : claims) out.insert(keys.begin(), keys.end());
    return out;
  }
  // Claims already linked to this UID are included even if no prefix fits them any more; otherwise
  // a changed template would leave its old links behind. The UID index spans kinds and namespaces,
  // hence the filter.
  if (auto it = parentUIDToChildren.find(parent.ref.uid); it != parentUIDToChildren.end())
    for (const auto& k : it->second)
      if (k.kind == "PersistentVolumeClaim" && k.group.empty() && k.namespace_ == key.namespace_)
        out.insert(k);
  for (const auto& prefix : claimPrefixes(parent)) {
    auto rev = reversed(prefix);
    // Stems that end with the prefix lie side by side once reversed. For "data-web" the scan
    // starts at "bew-atad" and takes in both "bew-atad" and "bew-atad-dlo", the latter from claim
    // "old-data-web-1", then stops at the first key with another beginning.
    for (auto it = claims.lower_bound(rev); it != claims.end() && it->first.starts_with(rev); ++it)
      out.insert(it->second.begin(), it->second.end());
  }
  return out;
}

// Owner references of a new object and, for StatefulSets, the test of their claims.
std::pair<std::vector<OwnerRef>, std::function<bool(const ResourceKey&)>> resolveResourceReferences(
    const json& object, const log::StructuredLogger& log) {
  std::vector<OwnerRef> refs;
  const json& meta = metadataOf(object);
  for (const auto& o : jsonread::Array(meta, "ownerReferences")) {
    if (!o.is_object()) continue;  // names no owner
    OwnerRef ref{jsonread::String(o, "apiVersion"),
                 jsonread::String(o, "kind"),
                 jsonread::String(o, "name"),
                 jsonread::String(o, "uid"),
                 std::nullopt,
                 std::nullopt};
    // The flag stays unset when the field is absent or not a boolean, which keeps "not given"
    // apart from `false`.
    if (const auto* c = jsonread::Find(o, "controller"); c && c->is_boolean())
      ref.controller = c->get<bool>();
    if (const auto* b = jsonread::Find(o, "blockOwnerDeletion"); b && b->is_boolean())
      ref.block_owner_deletion = b->get<bool>();
    refs.push_back(std::move(ref));
  }
  auto key = kube::GetResourceKey(object);
  auto annotation = [&](std::string_view name) {
    return jsonread::String(meta, {"annotations", name});
  };
  // An explicit owner takes precedence: the Service of the same name is assumed only when no
  // reference was read. Its UID is unknown here and left empty, so the reference does not enter
  // the UID index and is resolved by name in buildGraph.
  if (key.group.empty() && key.kind == "Endpoints" && refs.empty()) {
    refs.push_back({"v1", "Service", key.name, "", std::nullopt, std::nullopt});
  } else if (key.group == "operators.coreos.com" && key.kind == "ClusterServiceVersion") {
    if (auto group = annotation("olm.operatorGroup"); !group.empty())
      refs.push_back(
          {"operators.coreos.com/v1", "OperatorGroup", group, "", std::nullopt, std::nullopt});
  } else if (key.group.empty() && key.kind == "Secret") {
    if (jsonread::StringView(object, "type") == "kubernetes.io/service-account-token") {
      auto name = annotation("kubernetes.io/service-account.name");
      auto uid = annotation("kubernetes.io/service-account.uid");
      // Both annotations are required. With the UID present, this reference goes into the UID
      // index like an ordinary one.
      if (!name.empty() && !uid.empty())
        refs.push_back({"v1", "ServiceAccount", name, uid, std::nullopt, std::nullopt});
    }
  } else if ((key.group == "apps" || key.group == "extensions") && key.kind == "StatefulSet") {
    // Claim templates are read once; the expressions are compiled once per StatefulSet
    // version, so testing every claim of a namespace stays linear in its size.
    ClaimTest test;
    auto spec = object.find("spec");
    if (spec != object.end() && spec->is_object()) {
      auto templates = spec->find("volumeClaimTemplates");
      // A missing or null list means no templates. Any other non-list value is logged and the
      // object gets no claim test, but the owner references read so far are kept.
      if (templates != spec->end() && !templates->is_null() && !templates->is_array()) {
        log.Error(
            errors::New("failed to unmarshal statefulset: volumeClaimTemplates is not a list"),
            fmt::format("Failed to extract StatefulSet {}/{} PVC references", key.namespace_,
                        key.name));
        return {std::move(refs), nullptr};
      }
      if (templates != spec->end() && templates->is_array()) {
        for (const auto& t : *templates) {
          std::string tname = jsonread::String(t, {"metadata", "name"});
          // Template "data" of StatefulSet "web" gives the prefix "data-web" and the expression
          // `data-web-\d+$`. The prefix is stored before the expression is compiled, and the
          // handler stores an empty entry, so one bad expression disables its own template and the
          // vectors keep equal length.
          test.prefixes.push_back(tname + "-" + key.name);
          try {
            test.patterns.emplace_back(std::regex(tname + "-" + key.name + "-\\d+$",
                                                  std::regex::ECMAScript | std::regex::optimize));
          } catch (const std::regex_error&) {
            test.patterns.emplace_back(std::nullopt);
          }
        }
      }
    }
    // The ClaimTest must go into the function directly. Wrapped in a lambda it would still answer
    // calls, but claimPrefixes could no longer find it and the index would stay empty. A
    // StatefulSet without templates also gets a test, one that accepts nothing, so setNode still
    // visits its earlier claims and unlinks them.
    return {std::move(refs), std::move(test)};
  }
  return {std::move(refs), nullptr};
}

void clusterCache::addToParentUIDToChildren(const std::string& uid, const ResourceKey& key) {
  parentUIDToChildren[uid].insert(key);
}

// Unknown UIDs and keys are tolerated, so callers may withdraw a link without checking that it
// exists. The entry goes with its last child.
void clusterCache::removeFromParentUIDToChildren(const std::string& uid, const ResourceKey& key) {
  auto it = parentUIDToChildren.find(uid);
  if (it == parentUIDToChildren.end()) return;
  it->second.erase(key);
  if (it->second.empty()) parentUIDToChildren.erase(it);
}

void clusterCache::updateParentUIDToChildren(const ResourceKey& key, const Resource* old_res,
                                             const Resource* new_res) {
  if (!old_res) {
    // A new record (every record of a sync): its owners are only added.
    if (new_res)
      for (const auto& o : new_res->owner_refs)
        if (!o.uid.empty()) addToParentUIDToChildren(o.uid, key);
    return;
  }
  // Sets merge repeated references to one owner. Going from owners {a, b} to {b, c} then removes
  // the key under a, adds it under c and leaves b untouched.
  auto uids = [](const Resource* r) {
    std::set<std::string> out;
    if (r)
      for (const auto& o : r->owner_refs)
        if (!o.uid.empty()) out.insert(o.uid);
    return out;
  };
  auto before = uids(old_res), after = uids(new_res);
  for (const auto& u : before)
    if (!after.contains(u)) removeFromParentUIDToChildren(u, key);
  for (const auto& u : after)
    if (!before.contains(u)) addToParentUIDToChildren(u, key);
}

namespace {

// `r` with `owner` added to (or removed from) its owner references; `r` itself when that
// changes nothing.
ResourcePtr withOwnerRef(const ResourcePtr& r, const OwnerRef& owner, bool add) {
  // Owners are compared by UID alone. Records are shared with readers, so a change is made on a
  // copy, and callers detect it by comparing the returned pointer with the one they passed.
  bool has = std::any_of(r->owner_refs.begin(), r->owner_refs.end(),
                         [&](const OwnerRef& o) { return o.uid == owner.uid; });
  if (has == add) return r;
  auto copy = std::make_shared<Resource>(*r);
  copy->SetOwnerRef(owner, add);
  return copy;
}

}  // namespace

// Both tables hold the same record for a key and have to be switched together. The UID index is
// not touched here; callers update it themselves.
void clusterCache::replaceNode(const ResourceKey& key, ResourcePtr r) {
  resources[key] = r;
  nsIndex[key.namespace_][key] = std::move(r);
}

// Stores a record and brings the tables, the UID index and the inferred links in line with it. A
// claim looks for its parents before it is stored, a StatefulSet for its claims afterwards. The
// stored record can be a copy of the argument with links changed, so callers should go on with the
// returned pointer.
ResourcePtr clusterCache::setNode(ResourcePtr n) {
  auto key = n->GetResourceKey();
  bool inferredChild = mightHaveInferredOwner(*n);
  auto& table = nsIndex[key.namespace_];
  if (inferredChild) {
    // Links to the StatefulSets that may own the claim, found through the namespace's
    // inferred-owner index (the work does not grow with the rest of the namespace). Earlier
    // links went with the old record; only matching owners link again.
    auto stem = claimStem(key.name);
    auto index = inferredOwners.find(key.namespace_);
    if (stem && index != inferredOwners.end()) {
      std::set<ResourceKey> parents;
      // Each ending of the stem is tried, since the claim test leaves the start of the name open.
      // For "old-data-web-1" the stem is "old-data-web", and the lookup at offset 4 finds the
      // parents filed under "data-web".
      for (size_t at = 0; at < stem->size(); ++at) {
        auto it = index->second.parents.find(std::string(stem->substr(at)));
        if (it != index->second.parents.end()) parents.insert(it->second.begin(), it->second.end());
      }
      for (const auto& pkey : parents) {
        auto it = table.find(pkey);
        // The index only proposes parents, and the parent's own test decides in the call below.
        // Calling an empty function would throw, hence the check.
        if (it == table.end() || !it->second->is_inferred_parent_of) continue;
        const auto& r = it->second;
        n = withOwnerRef(n, r->ToOwnerRef(), r->is_inferred_parent_of(key));
      }
    }
  }
  ResourcePtr old;
  // `try_emplace` leaves an existing entry alone, so the old record can be swapped out and kept
  // for the index updates that follow.
  if (auto [it, added] = resources.try_emplace(key, n); !added) old = std::exchange(it->second, n);
  table.insert_or_assign(key, n);
  // This has to run after the claim links were set on `n`; with the bare record the inferred
  // owners would be missing from the UID index.
  updateParentUIDToChildren(key, old.get(), n.get());
  // The old entries must go before the new ones come in. In the other order, entries common to
  // both versions would be deleted right after being added.
  if (old) indexInferred(key, *old, false);
  if (!n->is_inferred_parent_of && !inferredChild) return n;
  indexInferred(key, *n, true);
  if (n->is_inferred_parent_of) {
    // The claims it may own get new records with the link added or removed; the records handed
    // out before stay as they were.
    for (const auto& rkey : claimCandidates(key, *n)) {
      auto it = table.find(rkey);
      if (it == table.end() || !mightHaveInferredOwner(*it->second)) continue;
      bool child = n->is_inferred_parent_of(rkey);
      // The key is already in the table, so the replacement assigns to the existing entry and the
      // loop can go on using it.
      if (auto changed = withOwnerRef(it->second, n->ToOwnerRef(), child); changed != it->second)
        replaceNode(rkey, std::move(changed));
      // replaceNode changed the claim's references but not the UID index, so the same link is
      // added or removed here.
      if (!n->ref.uid.empty()) {
        if (child)
          addToParentUIDToChildren(n->ref.uid, rkey);
        else
          removeFromParentUIDToChildren(n->ref.uid, rkey);
      }
    }
  }
  return n;
}

// Handlers receive the stored record, which carries the inferred links, rather than the one passed
// in. They run after the indexes are up to date and see the namespace table in its new state.
void clusterCache::onNodeUpdated(const ResourcePtr& old_res, const ResourcePtr& new_res) {
  auto stored = setNode(new_res);
  const auto& table = nsIndex[stored->ref.namespace_];
  for (auto& h : getResourceUpdatedHandlers()) h(stored.get(), old_res.get(), &table);
}

void clusterCache::onNodeRemoved(const ResourceKey& key) {
  auto it = resources.find(key);
  if (it == resources.end()) return;
  // This copy keeps the record alive after the erase; unlinking, index cleanup and the handlers
  // still need it. For an unknown key the method ends before this, without calling handlers.
  ResourcePtr r = it->second;
  resources.erase(it);
  NamespaceResources* table = nullptr;
  static const NamespaceResources kEmpty;
  bool dropped = false;
  if (auto ns = nsIndex.find(key.namespace_); ns != nsIndex.end()) {
    ns->second.erase(key);
    if (ns->second.empty()) {
      nsIndex.erase(ns);
      dropped = true;
    } else {
      table = &ns->second;
    }
    // If the removed record was the last of its namespace, no claims remain to be unlinked.
    if (r->is_inferred_parent_of && table) {
      for (const auto& ckey : claimCandidates(key, *r)) {
        auto c = table->find(ckey);
        if (c == table->end()) continue;
        if (mightHaveInferredOwner(*c->second) && r->is_inferred_parent_of(ckey)) {
          if (auto changed = withOwnerRef(c->second, r->ToOwnerRef(), false); changed != c->second)
            replaceNode(ckey, std::move(changed));
          // The link goes from the UID index as well as from the claim's record. Children of other
          // kinds keep their reference to the removed owner and stay listed under its UID.
          if (!r->ref.uid.empty()) removeFromParentUIDToChildren(r->ref.uid, ckey);
        }
      }
    }
  }
  indexInferred(key, *r, false);
  for (const auto& o : r->owner_refs)
    if (!o.uid.empty()) removeFromParentUIDToChildren(o.uid, key);
  // Handlers can tell three cases apart: the remaining records, an empty table when this removal
  // emptied the namespace, and null when the namespace had no table.
  const NamespaceResources* arg = table ? table : (dropped ? &kEmpty : nullptr);
  for (auto& h : getResourceUpdatedHandlers()) h(nullptr, r.get(), arg);
}

std::map<ResourceKey, ResourcePtr> clusterCache::FindResources(
    const std::string& ns, const std::vector<Predicate>& predicates) {
  // Predicates run while the shared lock is held, so they should be quick and must not take the
  // lock themselves. The result holds shared pointers and remains usable after the lock is
  // released.
  std::shared_lock g(lock);
  std::map<ResourceKey, ResourcePtr> out;
  auto scan = [&](const NamespaceResources& source) {
    for (const auto& [k, r] : source) {
      bool ok = true;
      for (const auto& p : predicates)
        if (!p(*r)) {
          ok = false;
          break;
        }
      if (ok) out.emplace(k, r);
    }
  };
  // An empty namespace selects every cached resource, not just the cluster-scoped ones. An empty
  // predicate list accepts each record.
  if (!ns.empty()) {
    if (auto it = nsIndex.find(ns); it != nsIndex.end()) scan(it->second);
  } else {
    scan(resources);
  }
  return out;
}

namespace {

// kNotVisited has to remain 0: the walks read states with `operator[]`, which creates a missing
// entry as 0.
enum CallState { kNotVisited = 0, kInProgress = 1, kCompleted = 2 };
using VisitStates = std::unordered_map<ResourceKey, int, ResourceKeyHash>;
// Owner key -> child UID -> child.
using Graph =
    std::unordered_map<ResourceKey, std::map<std::string, const Resource*>, ResourceKeyHash>;
using Action = std::function<bool(const Resource&, const NamespaceResources&)>;

// The graph of one namespace. Owner references without UID are resolved against the table
// here, for this walk only: the walk holds the read lock, so it must not write to the cached
// resources that other readers may be reading at the same time.
Graph buildGraph(const NamespaceResources& table) {
  // A list per UID, because more than one record can carry the same one; each of them then gets
  // the child. The graph holds plain pointers, valid while the caller keeps the lock.
  std::unordered_map<std::string, std::vector<const Resource*>> byUID;
  for (const auto& [k, r] : table) byUID[r->ref.uid].push_back(r.get());
  Graph graph;
  for (const auto& [rkey, r] : table) {
    for (const auto& ref : r->owner_refs) {
      std::string uid = ref.uid;
      if (uid.empty()) {
        auto gv = vuvedu::kube::ParseGroupVersion(ref.api_version);
        // The owner is looked up in the child's own namespace by group, kind and name. The version
        // plays no part, so a reference to another version of the same API group still resolves.
        auto it = table.find(kube::NewResourceKey(gv.group, ref.kind, rkey.namespace_, ref.name));
        if (it == table.end()) continue;
        uid = it->second->ref.uid;
      }
      auto owners = byUID.find(uid);
      if (owners == byUID.end()) continue;
      for (const Resource* o : owners->second) {
        auto& children = graph[o->GetResourceKey()];
        // When two records share a child UID, the one with the smaller key string wins. Of keys
        // "a" and "b", "a" is kept whichever comes first, so the result does not depend on the
        // table's order.
        auto existing = children.find(r->ref.uid);
        if (existing != children.end() &&
            existing->second->GetResourceKey().String() <= rkey.String())
          continue;
        children[r->ref.uid] = r.get();
      }
    }
  }
  return graph;
}

using WrappedAction = std::function<bool(const errors::Error*, const Resource&)>;

// Walks depth first below `r`, for which the caller has already run the action with a true result.
// A child is descended into only if the action returns true for it; one that is turned down stays
// unvisited and may be offered again by another parent.
void iterateChildrenV2(const Resource& r, const ResourceKey& rkey, const Graph& graph,
                       VisitStates& states, const WrappedAction& action) {
  if (states[rkey] == kCompleted) return;
  states[rkey] = kInProgress;
  if (auto it = graph.find(rkey); it != graph.end()) {
    for (const auto& [uid, child] : it->second) {
      auto ckey = child->GetResourceKey();
      switch (states[ckey]) {
        case kNotVisited:
          if (action(nullptr, *child)) iterateChildrenV2(*child, ckey, graph, states, action);
          break;
        // The child is still being walked further up the call chain, as when a owns b and b owns
        // a. The action gets the error and there is no descent, which ends the cycle.
        case kInProgress: {
          auto err = errors::New("circular dependency detected. {} is child and parent of {}",
                                 ckey.String(), rkey.String());
          action(&err, *child);
          break;
        }
        default:
          break;
      }
    }
  }
  states[rkey] = kCompleted;
}

}  // namespace

void clusterCache::IterateHierarchyV2(const std::vector<ResourceKey>& keys, const Action& action) {
  std::shared_lock g(lock);
  std::map<std::string, std::vector<ResourceKey>> groups;
  // Keys that are not cached are dropped here, which makes the later `resources.at` valid.
  // Grouping lets the graph be built once per namespace rather than once per key.
  for (const auto& k : keys)
    if (resources.contains(k)) groups[k.namespace_].push_back(k);
  // One state map serves both the namespace walks and the cluster walk, so a resource completed in
  // the first is not reported again in the second.
  VisitStates states;
  for (const auto& [ns, nsKeys] : groups) {
    if (ns.empty()) continue;
    auto tableIt = nsIndex.find(ns);
    if (tableIt == nsIndex.end()) continue;
    const auto& table = tableIt->second;
    Graph graph = buildGraph(table);
    WrappedAction wrapped = [&](const errors::Error* err, const Resource& child) {
      if (err) {
        log.V(2).Info(err->message());
        return false;
      }
      return action(child, table);
    };
    for (const auto& key : nsKeys) {
      // A requested key may already have been reached as a descendant of an earlier one.
      if (states[key] == kCompleted) continue;
      const Resource& r = *resources.at(key);
      if (!action(r, table)) continue;
      states[key] = kInProgress;
      if (auto it = graph.find(key); it != graph.end()) {
        for (const auto& [uid, child] : it->second) {
          auto ckey = child->GetResourceKey();
          if (states[ckey] != kNotVisited) continue;
          if (action(*child, table)) iterateChildrenV2(*child, ckey, graph, states, wrapped);
        }
      }
      states[key] = kCompleted;
    }
  }
  auto cluster = groups.find("");
  if (cluster == groups.end()) return;
  std::set<ResourceKey> processed;
  // Follows the UID index below `parent`, staying inside one namespace table. References without
  // UID are not in that index and are not followed here. Marking the child in progress before the
  // recursion stops cycles.
  std::function<void(const ResourcePtr&, const NamespaceResources&)> usingIndex =
      [&](const ResourcePtr& parent, const NamespaceResources& table) {
        auto children = parentUIDToChildren.find(parent->ref.uid);
        if (children == parentUIDToChildren.end()) return;
        for (const auto& ckey : children->second) {
          if (states[ckey] != kNotVisited) continue;
          auto c = table.find(ckey);
          if (c == table.end()) continue;
          if (action(*c->second, table)) {
            states[ckey] = kInProgress;
            usingIndex(c->second, table);
            states[ckey] = kCompleted;
          }
        }
      };
  std::function<void(const std::vector<ResourceKey>&)> crossNamespace =
      [&](const std::vector<ResourceKey>& clusterKeys) {
        for (const auto& key : clusterKeys) {
          // `processed` ends the recursion when cluster-scoped resources own each other, and
          // handles a key that is listed twice once.
          if (!processed.insert(key).second) continue;
          auto it = resources.find(key);
          if (it == resources.end()) continue;
          auto children = parentUIDToChildren.find(it->second->ref.uid);
          if (children == parentUIDToChildren.end()) continue;
          // Copied: the recursion may not change the index, but keep the walk independent.
          std::vector<ResourceKey> childKeys(children->second.begin(), children->second.end());
          for (const auto& ckey : childKeys) {
            auto c = resources.find(ckey);
            if (c == resources.end()) continue;
            if (states[ckey] == kNotVisited) {
              auto table = nsIndex.find(ckey.namespace_);
              if (table == nsIndex.end()) continue;
              if (action(*c->second, table->second)) {
                states[ckey] = kInProgress;
                usingIndex(c->second, table->second);
                // usingIndex stays within the table it was given, so a cluster-scoped child needs
                // this second descent to reach its children in other namespaces.
                if (ckey.namespace_.empty()) crossNamespace({ckey});
                states[ckey] = kCompleted;
              }
            } else if (ckey.namespace_.empty()) {
              // Already reported, but its children in other namespaces may not have been reached;
              // `processed` prevents a repeat.
              crossNamespace({ckey});
            }
          }
        }
      };
  crossNamespace(cluster->second);
}

errors::Result<std::map<ResourceKey, json>> clusterCache::GetManagedLiveObjs(
    const std::vector<json>& targets, const Predicate& isManaged) {
  std::shared_lock g(lock);
  // An empty namespace list means no restriction. Otherwise the targets are checked before any
  // live object is requested, and the first one out of scope fails the whole call.
  if (!namespaces.empty()) {
    for (const auto& t : targets) {
      auto k = kube::GetResourceKey(t);
      if (k.namespace_.empty()) {
        if (!clusterResources)
          return errors::Fail("cluster level {} \"{}\" can not be managed when in namespaced mode",
                              k.kind, k.name);
      } else if (std::find(namespaces.begin(), namespaces.end(), k.namespace_) ==
                 namespaces.end()) {
        return errors::Fail("namespace \"{}\" for {} \"{}\" is not managed", k.namespace_, k.kind,
                            k.name);
      }
    }
  }
  std::map<ResourceKey, json> result;
  // The result starts with managed objects that have a stored manifest and no owner, so it can
  // contain objects for which there is no target.
  for (const auto& [k, r] : resources)
    if (r->resource && r->owner_refs.empty() && isManaged(*r)) result.emplace(k, *r->resource);
  // Guards `result`, which the tasks read and write. It is held for lookups and stores but not
  // during conversion or requests, so a slow target does not block the others.
  std::mutex mu;
  auto ctx = root_;
  // Most targets are answered from memory: a thread per target would cost more in thread
  // starts than the work itself.
  auto st = kubectl::RunAllAsync(
      static_cast<int>(targets.size()),
      [&](int i) -> errors::Status {
        const json& target = targets[i];
        auto key = kube::GetResourceKey(target);
        auto gv = vuvedu::kube::ParseGroupVersion(jsonread::String(target, "apiVersion"));
        vuvedu::kube::GroupVersionKind gvk{gv.group, gv.version, key.kind};
        std::optional<json> live;
        {
          std::lock_guard m(mu);
          if (auto it = result.find(key); it != result.end()) {
            // Already in the target's version: the entry stands as it is (a conversion to the
            // object's own version is a copy).
            auto have = vuvedu::kube::ParseGroupVersion(jsonread::String(it->second, "apiVersion"));
            if (have.group == gv.group && have.version == gv.version) return {};
            live = it->second;
          }
        }
        auto get = [&](const std::string& name, const std::string& ns) -> errors::Status {
          auto obj = kubectl->GetResource(ctx, config, gvk, name, ns);
          if (!obj) {
            if (vuvedu::kube::IsNotFound(obj.error())) {
              // Not found is an answer, not a failure: `live` becomes empty and the target gets no
              // new entry.
              live.reset();
              return {};
            }
            return errors::Fail(
                errors::Wrap(obj.error(), "unexpected error getting managed object"));
          }
          live = std::move(*obj);
          return {};
        };
        // Sources are tried from cheap to costly: the stored manifest, then a request if the
        // record has none. A target that is not cached is requested only if its kind is missing
        // from apisMeta; for a listed kind, absence from the cache counts as absence.
        if (!live) {
          if (auto it = resources.find(key); it != resources.end()) {
            if (it->second->resource) {
              live = *it->second->resource;
            } else if (auto st = get(it->second->ref.name, it->second->ref.namespace_); !st) {
              return st;
            }
          } else if (!apisMeta.contains({key.group, key.kind})) {
            if (auto st = get(key.name, key.namespace_); !st) return st;
          }
        }
        if (!live) return {};
        auto converted = kubectl->ConvertToVersion(*live, gv.group, gv.version);
        if (!converted) {
          log.V(1).Info(fmt::format("Failed to convert resource: {}", converted.error().message()));
          std::string name = vuvedu::kube::NameOf(*live);
          std::string ns = vuvedu::kube::NamespaceOf(*live);
          // When conversion fails, the object is requested again in the target's own group and
          // version, using the name and namespace of the live object.
          if (auto st = get(name, ns); !st) return st;
          if (!live) return {};
        } else {
          live = std::move(*converted);
        }
        std::lock_guard m(mu);
        result[key] = std::move(*live);
        return {};
      },
      16);
  // One failed target discards the partial result; callers get either the full map or the error.
  if (!st) return errors::Fail(errors::Wrap(st.error(), "failed to get managed objects"));
  return result;
}

}  // namespace vuvedu::engine::cache
