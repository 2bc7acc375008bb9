// Per-resource state rows of an application, resource selectors, and the resource table and
// tree printers shared by `app get`, `app wait` and the commands that wait on an application.
//
//   auto selectors = ParseSelectedResources({"apps:Deployment:web", "!*:Secret:*"});
//   for (const ResourceState& row : GetResourceStates(app, *selectors)) ...
//   tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
//   PrintAppResources(w, app);
//   w.Flush();
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/apis/application/v1alpha1/types.h"
#include "util/errors/errors.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// One row of the progress and resource tables.
struct ResourceState {
  std::string group;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string status;
  std::string health;
  std::string hook;
  std::string message;

  // group "/" kind "/" namespace "/" name.
  std::string Key() const;
  // The local time (2024-05-01T13:04:05+02:00) and the eight fields, for a progress row.
  std::vector<std::string> FormatItems() const;
  // Takes over status, health, hook and message from `other` where they are non-empty and
  // differ; answers whether anything changed. The identity fields never change.
  bool Merge(const ResourceState& other);
};

// Parses resource selectors "[!]GROUP:KIND:NAME" where NAME may be NAMESPACE/NAME; empty fields
// and "*" are allowed. Errors: "resource should have GROUP:KIND:NAME, but instead got: <text>",
// "resource with namespace should have GROUP:KIND:NAMESPACE/NAME, but instead got: <text>".
errors::Result<std::vector<v1alpha1::SyncOperationResource>> ParseSelectedResources(
    const std::vector<std::string>& texts);

// Splits the NAME field of a selector: (name, "") without "/", (name, namespace) with one "/";
// more is the namespace error above, quoting `selector`. Returns {name, namespace}.
errors::Result<std::pair<std::string, std::string>> ParseNamespacedName(
    std::string_view field, std::string_view selector);

// The selected resources of the application's status, in order, as plain selectors; empty
// without selectors.
std::vector<v1alpha1::SyncOperationResource> FilterAppResources(
    const v1alpha1::Application& app,
    const std::vector<v1alpha1::SyncOperationResource>& selectors);

// The rows of an application: first the results of its last sync (with live sync and health
// states for non-hook results), then the remaining status resources sorted by key; with
// selectors only the selected ones.
std::vector<ResourceState> GetResourceStates(
    const v1alpha1::Application& app,
    const std::vector<v1alpha1::SyncOperationResource>& selectors);

// GetResourceStates by key; a repeated key is merged into the first row.
std::map<std::string, ResourceState> GroupResourceStates(
    const v1alpha1::Application& app,
    const std::vector<v1alpha1::SyncOperationResource>& selectors);

// The header and one row per resource state; the caller flushes the writer.
void PrintAppResources(tabwriter::Writer& w, const v1alpha1::Application& app);

// The resource tree as maps: node by UID, children UIDs by parent UID (first parent only, in
// node order), and the UIDs of nodes without parents.
struct TreeMaps {
  std::map<std::string, v1alpha1::ResourceNode> nodes;
  std::map<std::string, std::vector<std::string>> children;
  std::set<std::string> roots;
};
TreeMaps BuildTreeMaps(const v1alpha1::ApplicationTree& tree);
// The same maps for any list of nodes (a later node with the same UID replaces an earlier one).
TreeMaps ParentChildInfo(const std::vector<v1alpha1::ResourceNode>& nodes);

// The text printed before a row for a branch prefix of "├─"/"└─" marks, one per level: the
// node's own mark stays, ancestors with later siblings show "│ " and the others two blanks.
std::string PrintPrefix(std::string_view prefix);

// Visits `node` and then its children (first parents only, in node order), depth first, with
// the printed prefix of each; children missing from the map are passed over.
void WalkTree(const std::string& prefix, const TreeMaps& tree, const v1alpha1::ResourceNode& node,
              const std::function<void(const std::string& printed_prefix,
                                       const v1alpha1::ResourceNode& node)>& row);

// The health status code and message of a node; both empty without health.
std::pair<std::string, std::string> ExtractHealthStatusAndReason(
    const v1alpha1::ResourceNode& node);

// The listing of `app resources` on `out`: the managed top-level nodes ("No") unless only
// orphaned ones are asked, then the orphaned nodes ("Yes") when asked or `list_all`; as a flat
// table, or as a tree ("tree") with age, health and reason ("tree=detailed").
void PrintResources(bool list_all, bool orphaned, const v1alpha1::ApplicationTree& tree,
                    std::string_view output, std::ostream& out);

// The application's resource states by Kind "/" Name (later ones replace earlier ones).
std::map<std::string, ResourceState> StatesByKindName(const v1alpha1::Application& app);

// Writes one node and its descendants ("├─" before every child but the last, "└─" before the
// last); rows "prefix Kind/Name, status, health, message" (detailed: with age and health
// reason between and after).
void TreeViewAppGet(const std::string& prefix, const TreeMaps& tree,
                    const std::map<std::string, ResourceState>& states,
                    tabwriter::Writer& w, const v1alpha1::ResourceNode& node);
void DetailedTreeViewAppGet(const std::string& prefix, const TreeMaps& tree,
                            const std::map<std::string, ResourceState>& states,
                            tabwriter::Writer& w, const v1alpha1::ResourceNode& node);

// The tree with its header on `out`, aligned and flushed.
void PrintTreeView(const TreeMaps& tree, const std::map<std::string, ResourceState>& states,
                   std::ostream& out);
void PrintTreeViewDetailed(const TreeMaps& tree,
                           const std::map<std::string, ResourceState>& states, std::ostream& out);

// A short age such as "45s", "3m20s", "5h10m", "3d4h", "2y30d"; "<unknown>" without a time.
std::string HumanAge(const std::optional<codec::Time>& created);

}  // namespace vuvedu::commands
