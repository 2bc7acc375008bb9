/*
 * Parses resource selectors and turns an application's status and resource tree into tables and
 * indented trees of text. GetResourceStates joins the last sync result with the live resource
 * list, and its rows feed the plain table, the selector-filtered map and the kind/name map that
 * the tree views look up. ParentChildInfo indexes flat nodes by uid into roots and children, and
 * WalkTree then visits a root and its descendants, handing a ready-made line prefix to a callback
 * that writes the row. Rows go through a tab-aligned writer, so a header and its row format must
 * agree in columns, and whoever creates the writer flushes it after the last row.
 */
#include "cmd/vuvedu/commands/app_resources.h"

#include <algorithm>
#include <chrono>

#include "util/cli/fatal.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"
#include "util/vorn/app.h"

namespace vuvedu::commands {
namespace {

// The cells here match, in number and order, those TreeRows prints: four for the plain view, six
// for the detailed one.
constexpr std::string_view kTreeHeader = "KIND/NAME\tSTATUS\tHEALTH\tMESSAGE\n";
constexpr std::string_view kDetailedTreeHeader =
    "KIND/NAME\tSTATUS\tHEALTH\tAGE\tMESSAGE\tREASON\n";

// A resource without a health record gives an empty cell.
std::string HealthCode(const std::optional<v1alpha1::HealthStatus>& health) {
  return health ? health->status : std::string();
}

// The node supplies the shape of the tree and its age; `states` supplies status and message, which
// stay empty for a node that has no state. Neither header nor flush happens here, so several roots
// can share one aligned table.
template <bool kDetailed>
void TreeRows(const std::string& prefix, const TreeMaps& tree,
              const std::map<std::string, ResourceState>& states, tabwriter::Writer& w,
              const v1alpha1::ResourceNode& node) {
  WalkTree(prefix, tree, node, [&](const std::string& printed, const v1alpha1::ResourceNode& n) {
    const auto& ref = n.resource_ref;
    std::string kind_name = ref.kind + "/" + ref.name;
    std::string status, health = HealthCode(n.health), message;
    // The lookup key is KIND/NAME, as StatesByKindName builds it; a map keyed by
    // ResourceState::Key would not match. On a match the state's health replaces the node's, even
    // when it is empty.
    if (auto it = states.find(kind_name); it != states.end()) {
      kind_name = ref.kind + "/" + it->second.name;
      status = it->second.status;
      health = it->second.health;
      message = it->second.message;
    }
    if constexpr (kDetailed) {
      // The reason comes from the node's own health, while the message beside it comes from the
      // state.
      std::string reason = n.health ? n.health->message : std::string();
      w.Printf("%s%s\t%s\t%s\t%s\t%s\t%s\n", printed, kind_name, status, health,
               HumanAge(n.created_at), message, reason);
    } else {
      w.Printf("%s%s\t%s\t%s\t%s\n", printed, kind_name, status, health, message);
    }
  });
}

// Replaces every `mark` of `text` by `with`, but keeps the last one when `text` ends with it.
std::string ReplaceMarks(std::string text, std::string_view mark, std::string_view with) {
  // When `text` does not end with the mark, `keep` is npos, which no hit inside the loop can
  // equal, so every mark is replaced. Marks are measured in bytes, not in characters.
  size_t keep = text.ends_with(mark) ? text.size() - mark.size() : std::string::npos;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(mark, pos)) != std::string::npos; pos = hit + mark.size()) {
    out.append(text, pos, hit - pos);
    out.append(hit == keep ? mark : with);
  }
  out.append(text, pos);
  return out;
}

// The rows of `app resources` below the roots of `tree`.
template <bool kDetailed>
void ResourceRows(const TreeMaps& tree, std::string_view orphaned, tabwriter::Writer& w) {
  for (const auto& uid : tree.roots) {
    auto it = tree.nodes.find(uid);
    // A root uid with no node behind it is passed over.
    if (it == tree.nodes.end()) continue;
    WalkTree(
        "", tree, it->second, [&](const std::string& printed, const v1alpha1::ResourceNode& n) {
          const auto& ref = n.resource_ref;
          if constexpr (kDetailed) {
            auto [health, reason] = ExtractHealthStatusAndReason(n);
            w.Printf("%s%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", printed, ref.group, ref.kind,
                     ref.namespace_, ref.name, orphaned, HumanAge(n.created_at), health, reason);
          } else {
            w.Printf("%s%s\t%s\t%s\t%s\t%s\n", printed, ref.group, ref.kind, ref.namespace_,
                     ref.name, orphaned);
          }
        });
  }
}

template <bool kDetailed>
void PrintTree(const TreeMaps& tree, const std::map<std::string, ResourceState>& states,
               std::ostream& out) {
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  w.Write(kDetailed ? kDetailedTreeHeader : kTreeHeader);
  for (const auto& uid : tree.roots) {
    if (auto it = tree.nodes.find(uid); it != tree.nodes.end()) {
      TreeRows<kDetailed>("", tree, states, w, it->second);
    }
  }
  // Column widths depend on all the rows, so the text is flushed after the last root.
  w.Flush();
}

}  // namespace

// Must spell the key exactly as GetResourceStates does for status resources, or sync results no
// longer find their live resource. An empty group leaves a leading slash: "/Service/default/web".
std::string ResourceState::Key() const {
  return group + "/" + kind + "/" + namespace_ + "/" + name;
}

// The time is the moment of this call, in the local zone, not the time the resource changed.
// Callers get nine items in this fixed order.
std::vector<std::string> ResourceState::FormatItems() const {
  std::string now = duration::FormatLayout(std::chrono::system_clock::now(),
                                           "2006-01-02T15:04:05-07:00", duration::Zone::kLocal);
  return {now, group, kind, namespace_, name, status, health, hook, message};
}

// Takes over the non-empty values of `other` and reports whether anything changed. An empty value
// never erases one already held: status "Synced" merged with an empty status stays "Synced". The
// identity fields are neither compared nor changed, so matching the keys is up to the caller.
bool ResourceState::Merge(const ResourceState& other) {
  bool changed = false;
  for (auto [mine, theirs] : {std::pair{&status, &other.status}, std::pair{&health, &other.health},
                              std::pair{&hook, &other.hook}, std::pair{&message, &other.message}}) {
    if (!theirs->empty() && *theirs != *mine) {
      *mine = *theirs;
      changed = true;
    }
  }
  return changed;
}

// Returns the name first and the namespace second, the reverse of the text: "default/web" gives
// {"web", "default"}, and "web" gives {"web", ""}. A second slash is an error; `selector` serves
// just to word it.
errors::Result<std::pair<std::string, std::string>> ParseNamespacedName(std::string_view field,
                                                                        std::string_view selector) {
  size_t slash = field.find('/');
  if (slash == std::string_view::npos) return std::pair{std::string(field), std::string()};
  if (field.find('/', slash + 1) != std::string_view::npos) {
    return std::unexpected(gofmt::Errorf(
        "resource with namespace should have GROUP%sKIND%sNAMESPACE%sNAME, but instead got: %s",
        ":", ":", "/", selector));
  }
  return std::pair{std::string(field.substr(slash + 1)), std::string(field.substr(0, slash))};
}

// Reads selectors such as "!apps:Deployment:default/web", where the leading "!" sets `exclude` and
// is dropped before splitting. The first bad selector fails the whole call, and those already
// parsed are discarded.
errors::Result<std::vector<v1alpha1::SyncOperationResource>> ParseSelectedResources(
    const std::vector<std::string>& texts) {
  std::vector<v1alpha1::SyncOperationResource> out;
  for (const auto& raw : texts) {
    std::string_view text = raw;
    bool exclude = text.starts_with('!');
    if (exclude) text.remove_prefix(1);
    std::vector<std::string_view> fields;
    size_t start = 0;
    // Empty fields are kept, so ":Service:web" still has three fields, the first being an empty
    // group. The text after the last colon is added below the loop.
    for (size_t pos; (pos = text.find(':', start)) != std::string_view::npos; start = pos + 1) {
      fields.push_back(text.substr(start, pos - start));
    }
    fields.push_back(text.substr(start));
    if (fields.size() != 3) {
      return std::unexpected(gofmt::Errorf(
          "resource should have GROUP%sKIND%sNAME, but instead got: %s", ":", ":", text));
    }
    auto name = ParseNamespacedName(fields[2], text);
    if (!name) return std::unexpected(name.error());
    out.push_back({.group = std::string(fields[0]),
                   .kind = std::string(fields[1]),
                   .name = name->first,
                   .namespace_ = name->second,
                   .exclude = exclude});
  }
  return out;
}

// No selectors give an empty list here, not all resources; GetResourceStates treats an empty list
// the opposite way, as no filter.
std::vector<v1alpha1::SyncOperationResource> FilterAppResources(
    const v1alpha1::Application& app,
    const std::vector<v1alpha1::SyncOperationResource>& selectors) {
  std::vector<v1alpha1::SyncOperationResource> out;
  if (selectors.empty()) return out;
  for (const auto& r : app.status.resources) {
    if (vorn::IncludeResource(r.name, r.namespace_, {r.group, "", r.kind}, selectors)) {
      out.push_back({.group = r.group, .kind = r.kind, .name = r.name, .namespace_ = r.namespace_});
    }
  }
  return out;
}

// Returns the sync result's rows first, in their own order, then the live resources the sync did
// not mention, in key order. Without a sync result the second part is everything. Several rows may
// share a key when the sync result repeats one.
std::vector<ResourceState> GetResourceStates(
    const v1alpha1::Application& app,
    const std::vector<v1alpha1::SyncOperationResource>& selectors) {
  const auto& resources = app.status.resources;
  // Key text of every status resource; the first of equal keys is the one a sync result takes.
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(resources.size());
  for (size_t i = 0; i < resources.size(); ++i) {
    const auto& r = resources[i];
    keyed.emplace_back(r.group + "/" + r.kind + "/" + r.namespace_ + "/" + r.name, i);
  }
  // The sort must be stable: equal keys keep their order in the status, so the std::unique below
  // retains the earliest of them.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Equal keys stand for one resource, as in an index by key.
  keyed.erase(std::unique(keyed.begin(), keyed.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              keyed.end());
  // Runs parallel to `keyed` by index, so `keyed` must not change from here on.
  std::vector<bool> taken(keyed.size(), false);

  std::vector<ResourceState> states;
  states.reserve(keyed.size());
  const auto& op = app.status.operation_state;
  if (op && op->sync_result) {
    std::string key;
    for (const auto& res : op->sync_result->resources) {
      // The row starts with the sync's own values: hook phase as status and sync status as health.
      // They remain for hooks and for resources with no live entry left to take.
      ResourceState row{.group = res.group,
                        .kind = res.kind,
                        .namespace_ = res.namespace_,
                        .name = res.name,
                        .status = res.hook_phase,
                        .health = res.status,
                        .hook = res.hook_type,
                        .message = res.message};
      key = row.Key();
      auto it = std::lower_bound(keyed.begin(), keyed.end(), key,
                                 [](const auto& e, const std::string& k) { return e.first < k; });
      // lower_bound gives the first key not less than the wanted one, so equality still has to be
      // checked. A live entry is used once: a second sync row with the same key keeps its own
      // values.
      if (it != keyed.end() && it->first == key && !taken[it - keyed.begin()]) {
        const auto& live = resources[it->second];
        // A hook keeps its phase and sync status, yet its live entry is still marked as taken
        // below, so the resource is not listed again among the rest.
        if (res.hook_type.empty()) {
          row.status = live.status;
          row.health = HealthCode(live.health);
        }
        taken[it - keyed.begin()] = true;
      }
      states.push_back(std::move(row));
    }
  }
  // What remains was not part of the sync, so hook and message stay empty.
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (taken[i]) continue;
    const auto& r = resources[keyed[i].second];
    states.push_back({.group = r.group,
                      .kind = r.kind,
                      .namespace_ = r.namespace_,
                      .name = r.name,
                      .status = r.status,
                      .health = HealthCode(r.health)});
  }
  // Filtering comes after the join, so rows known just from the sync result are tested as well.
  if (!selectors.empty()) {
    std::erase_if(states, [&](const ResourceState& s) {
      return !vorn::IncludeResource(s.name, s.namespace_, {s.group, "", s.kind}, selectors);
    });
  }
  return states;
}

// Rows with equal keys are folded into one, later non-empty values replacing earlier ones.
std::map<std::string, ResourceState> GroupResourceStates(
    const v1alpha1::Application& app,
    const std::vector<v1alpha1::SyncOperationResource>& selectors) {
  std::map<std::string, ResourceState> out;
  for (auto& row : GetResourceStates(app, selectors)) {
    std::string key = row.Key();
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(std::move(key), std::move(row));
    } else {
      it->second.Merge(row);
    }
  }
  return out;
}

// Writes the header and rows without flushing; the caller flushes `w`.
void PrintAppResources(tabwriter::Writer& w, const v1alpha1::Application& app) {
  w.Write("GROUP\tKIND\tNAMESPACE\tNAME\tSTATUS\tHEALTH\tHOOK\tMESSAGE\n");
  for (const auto& s : GetResourceStates(app, {})) {
    w.Printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", s.group, s.kind, s.namespace_, s.name, s.status,
             s.health, s.hook, s.message);
  }
}

// Orphaned nodes are not included.
TreeMaps BuildTreeMaps(const v1alpha1::ApplicationTree& tree) {
  return ParentChildInfo(tree.nodes);
}

// Links nodes by uid; children keep the order of `nodes`. If a uid occurs twice, the later node's
// data replaces the earlier.
TreeMaps ParentChildInfo(const std::vector<v1alpha1::ResourceNode>& nodes) {
  TreeMaps maps;
  for (const auto& node : nodes) {
    const std::string& uid = node.resource_ref.uid;
    maps.nodes[uid] = node;
    // A node with several parents is filed under the first, so it is printed once. A node whose
    // first parent is not in `nodes` is not a root either, and a walk from the roots does not
    // reach it.
    if (!node.parent_refs.empty()) {
      maps.children[node.parent_refs.front().uid].push_back(uid);
    } else {
      maps.roots.insert(uid);
    }
  }
  return maps;
}

// Turns the branch marks of the ancestors into vertical lines or blanks and leaves the node's own,
// last mark. For example "├─└─├─" becomes "│ └─├─" and then "│   ├─": the first ancestor has more
// siblings below it, the second has none.
std::string PrintPrefix(std::string_view prefix) {
  std::string out = ReplaceMarks(std::string(prefix), "├─", "│ ");
  return ReplaceMarks(std::move(out), "└─", "  ");
}

// Visits a node before its children, depth first. The recursion passes the raw prefix on and
// converts it just for the row, because PrintPrefix needs the original marks of all levels.
void WalkTree(const std::string& prefix, const TreeMaps& tree, const v1alpha1::ResourceNode& node,
              const std::function<void(const std::string& printed_prefix,
                                       const v1alpha1::ResourceNode& node)>& row) {
  row(PrintPrefix(prefix), node);
  auto children = tree.children.find(node.resource_ref.uid);
  if (children == tree.children.end()) return;
  const auto& uids = children->second;
  for (size_t i = 0; i < uids.size(); ++i) {
    auto child = tree.nodes.find(uids[i]);
    if (child == tree.nodes.end()) continue;
    // The position in the uid list decides the mark, so the last child closes the branch. Maps
    // from ParentChildInfo hold a node for each child uid, so the skip above does not affect them.
    WalkTree(prefix + (i + 1 == uids.size() ? "└─" : "├─"), tree, child->second, row);
  }
}

std::pair<std::string, std::string> ExtractHealthStatusAndReason(
    const v1alpha1::ResourceNode& node) {
  if (!node.health) return {};
  return {node.health->status, node.health->message};
}

// `list_all` overrides `orphaned` and shows both parts; with neither set, just the managed part is
// shown. Any `output` other than "tree" and "tree=detailed" gives the flat table.
void PrintResources(bool list_all, bool orphaned, const v1alpha1::ApplicationTree& tree,
                    std::string_view output, std::ostream& out) {
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  const bool managed_part = !orphaned || list_all;
  const bool orphaned_part = orphaned || list_all;
  if (output == "tree" || output == "tree=detailed") {
    const bool detailed = output == "tree=detailed";
    w.Write(detailed ? "GROUP\tKIND\tNAMESPACE\tNAME\tORPHANED\tAGE\tHEALTH\tREASON\n"
                     : "GROUP\tKIND\tNAMESPACE\tNAME\tORPHANED\n");
    // Both instantiations have the same signature, so one pointer serves either; the choice must
    // agree with the header written above.
    auto rows = detailed ? &ResourceRows<true> : &ResourceRows<false>;
    if (managed_part) rows(ParentChildInfo(tree.nodes), "No", w);
    if (orphaned_part) rows(ParentChildInfo(tree.orphaned_nodes), "Yes", w);
  } else {
    w.Printf("%s\t%s\t%s\t%s\t%s\n", "GROUP", "KIND", "NAMESPACE", "NAME", "ORPHANED");
    if (managed_part) {
      for (const auto& n : tree.nodes) {
        // The flat table lists managed nodes without parents, whereas the orphaned nodes below are
        // listed whether they have parents or not.
        if (!n.parent_refs.empty()) continue;
        const auto& r = n.resource_ref;
        w.Printf("%s\t%s\t%s\t%s\t%s\n", r.group, r.kind, r.namespace_, r.name, "No");
      }
    }
    if (orphaned_part) {
      for (const auto& n : tree.orphaned_nodes) {
        const auto& r = n.resource_ref;
        w.Printf("%s\t%s\t%s\t%s\t%s\n", r.group, r.kind, r.namespace_, r.name, "Yes");
      }
    }
  }
  w.Flush();
}

// Group and namespace are not in the key, so of two rows for "Service/web" in different namespaces
// the later one wins. This is the key form the tree views look up.
std::map<std::string, ResourceState> StatesByKindName(const v1alpha1::Application& app) {
  std::map<std::string, ResourceState> out;
  for (auto& s : GetResourceStates(app, {})) {
    std::string key = s.kind + "/" + s.name;
    out.insert_or_assign(std::move(key), std::move(s));
  }
  return out;
}

// `prefix` is the raw chain of branch marks, empty for a root. Writes the node and its
// descendants, leaving header and flush to the caller.
void TreeViewAppGet(const std::string& prefix, const TreeMaps& tree,
                    const std::map<std::string, ResourceState>& states, tabwriter::Writer& w,
                    const v1alpha1::ResourceNode& node) {
  TreeRows<false>(prefix, tree, states, w, node);
}

void DetailedTreeViewAppGet(const std::string& prefix, const TreeMaps& tree,
                            const std::map<std::string, ResourceState>& states,
                            tabwriter::Writer& w, const v1alpha1::ResourceNode& node) {
  TreeRows<true>(prefix, tree, states, w, node);
}

// `states` must be keyed by KIND/NAME, as from StatesByKindName.
void PrintTreeView(const TreeMaps& tree, const std::map<std::string, ResourceState>& states,
                   std::ostream& out) {
  PrintTree<false>(tree, states, out);
}

void PrintTreeViewDetailed(const TreeMaps& tree, const std::map<std::string, ResourceState>& states,
                           std::ostream& out) {
  PrintTree<true>(tree, states, out);
}

// Gives the age in at most two units, coarser as it grows, with fractions cut off and a zero
// second unit left out. The tests run from small to large and each relies on the earlier ones
// having returned.
std::string HumanAge(const std::optional<codec::Time>& created) {
  if (!created || codec::IsZero(*created)) return "<unknown>";
  using namespace std::chrono;
  auto d = system_clock::now() - *created;
  int64_t seconds = duration_cast<std::chrono::seconds>(d).count();
  // The cast truncates toward zero, so a creation time less than two seconds ahead of this clock
  // still reads "0s"; anything further ahead is invalid.
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 120) return fmt::format("{}s", seconds);
  int64_t minutes = seconds / 60;
  // 119 seconds print as "119s", 125 as "2m5s", and from 600 on the seconds are dropped: "10m".
  if (minutes < 10) {
    int64_t s = seconds % 60;
    return s == 0 ? fmt::format("{}m", minutes) : fmt::format("{}m{}s", minutes, s);
  }
  if (minutes < 180) return fmt::format("{}m", minutes);
  int64_t hours = minutes / 60;
  // 185 minutes print as "3h5m"; from eight hours on the minutes are dropped.
  if (hours < 8) {
    int64_t m = minutes % 60;
    return m == 0 ? fmt::format("{}h", hours) : fmt::format("{}h{}m", hours, m);
  }
  if (hours < 48) return fmt::format("{}h", hours);
  // 50 hours print as "2d2h"; from eight days on the hours are dropped.
  if (hours < 24 * 8) {
    int64_t h = hours % 24;
    return h == 0 ? fmt::format("{}d", hours / 24) : fmt::format("{}d{}h", hours / 24, h);
  }
  if (hours < 24 * 365 * 2) return fmt::format("{}d", hours / 24);
  // A year counts as 365 days, without leap days: 800 days print as "2y70d".
  if (hours < 24 * 365 * 8) {
    int64_t dy = (hours / 24) % 365;
    return dy == 0 ? fmt::format("{}y", hours / 24 / 365)
                   : fmt::format("{}y{}d", hours / 24 / 365, dy);
  }
  return fmt::format("{}y", hours / 24 / 365);
}

}  // namespace vuvedu::commands
