/*
 * Reads from a Kubernetes API server which groups, versions and resources it serves, and resolves
 * kinds and loosely written resource names against them. A look-up starts from the group list,
 * fetches one resource list per group version, and walks the entries in a chosen order until one
 * matches. Version, groups and resource lists are cached under one mutex, which is held only to
 * touch the caches and not during a request. A call that fails stores nothing, so the next one
 * asks the server again. A miss in the mapper empties the shared Discovery, which affects its
 * other users too.
 */
#include "platform/kube/discovery.h"

#include <algorithm>
#include <cctype>

#include "platform/kube/status.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::kube {

using nlohmann::json;

bool APIResource::SupportsVerb(std::string_view verb) const {
  // Asking for "*" succeeds whatever the entry lists, even when it has no verbs.
  if (verb.empty() || verb == "*") return true;
  return std::any_of(verbs.begin(), verbs.end(), [&](const std::string& v) {
    // Sizes are compared first because this form of std::equal takes its length from `v` alone and
    // would read past the end of a shorter `verb`.
    return v.size() == verb.size() &&
           std::equal(v.begin(), v.end(), verb.begin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  });
}

errors::Result<json> Discovery::ServerVersion(const context::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (version_) return *version_;
  }
  // The lock is released before the request, so a slow server does not block readers of the
  // caches. Two threads that both find no version both ask, and the later one to finish overwrites
  // the other's answer.
  auto v = rest_->Get().AbsPath("/version").Do(ctx);
  if (!v) return v;
  std::lock_guard lock(mu_);
  version_ = *v;
  return v;
}

errors::Result<std::vector<APIGroup>> Discovery::ServerGroups(const context::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (groups_) return *groups_;
  }
  std::vector<APIGroup> groups;
  auto core = rest_->Get().AbsPath("/api").Do(ctx);
  // NotFound is accepted here and for /apis, so a server that has only one of the two still yields
  // its groups. Any other error returns before `groups_` is written, so a half-read list is not
  // cached.
  if (!core && !IsNotFound(core.error())) return std::unexpected(core.error());
  if (core) {
    APIGroup g;
    g.versions = jsonread::Strings(*core, "versions");
    if (!g.versions.empty()) {
      // /api names no preferred version, so the first listed one is used. `g.name` stays empty,
      // which is what a GroupKind with an empty group matches in Find.
      g.preferred_version = g.versions.front();
      groups.push_back(std::move(g));
    }
  }
  auto list = rest_->Get().AbsPath("/apis").Do(ctx);
  if (!list && !IsNotFound(list.error())) return std::unexpected(list.error());
  if (list) {
    for (const auto& entry : jsonread::Array(*list, "groups")) {
      APIGroup g;
      g.name = jsonread::String(entry, "name");
      for (const auto& v : jsonread::Array(entry, "versions")) {
        g.versions.push_back(jsonread::String(v, "groupVersion"));
      }
      g.preferred_version = jsonread::String(entry, {"preferredVersion", "groupVersion"});
      if (g.preferred_version.empty() && !g.versions.empty())
        g.preferred_version = g.versions.front();
      groups.push_back(std::move(g));
    }
  }
  std::lock_guard lock(mu_);
  groups_ = groups;
  return groups;
}

errors::Result<APIResourceList> Discovery::ServerResourcesForGroupVersion(
    const context::Context& ctx, const std::string& group_version) {
  {
    std::lock_guard lock(mu_);
    if (auto it = resources_.find(group_version); it != resources_.end()) return it->second;
  }
  GroupVersion gv = ParseGroupVersion(group_version);
  // The core group has its own root and no group in the path: "v1" gives /api/v1, while "apps/v1"
  // gives /apis/apps/v1.
  std::string path = gv.group.empty() ? "/api/" + gv.version : "/apis/" + group_version;
  auto doc = rest_->Get().AbsPath(path).Do(ctx);
  if (!doc) return std::unexpected(doc.error());
  APIResourceList list;
  list.group_version = group_version;
  for (const auto& r : jsonread::Array(*doc, "resources")) {
    APIResource res;
    res.name = jsonread::String(r, "name");
    res.singular_name = jsonread::String(r, "singularName");
    res.namespaced = jsonread::Bool(r, "namespaced");
    // An entry may carry its own group and version, as scale subresources do with autoscaling/v1;
    // otherwise it takes those of the list. Its GVK can therefore differ from
    // `list.group_version`.
    res.group = jsonread::Find(r, "group") ? jsonread::String(r, "group") : gv.group;
    res.version = jsonread::Find(r, "version") ? jsonread::String(r, "version") : gv.version;
    res.kind = jsonread::String(r, "kind");
    res.verbs = jsonread::Strings(r, "verbs");
    res.short_names = jsonread::Strings(r, "shortNames");
    res.categories = jsonread::Strings(r, "categories");
    list.resources.push_back(std::move(res));
  }
  std::lock_guard lock(mu_);
  resources_[group_version] = list;
  return list;
}

// Uncached group versions are requested one after another. `mu_` must not be held here, since the
// nested calls lock it themselves and std::mutex is not recursive. Names are appended to `failed`
// without clearing it first.
errors::Result<std::vector<APIResourceList>> Discovery::ServerGroupsAndResources(
    const context::Context& ctx, std::vector<std::string>* failed) {
  auto groups = ServerGroups(ctx);
  if (!groups) return std::unexpected(groups.error());
  std::vector<APIResourceList> out;
  for (const auto& g : *groups) {
    for (const auto& gv : g.versions) {
      auto list = ServerResourcesForGroupVersion(ctx, gv);
      if (!list) {
        if (failed) failed->push_back(gv);
        continue;
      }
      out.push_back(std::move(*list));
    }
  }
  return out;
}

// A group whose preferred version cannot be read is left out without a report, so a missing group
// here does not prove that the server lacks it.
errors::Result<std::vector<APIResourceList>> Discovery::ServerPreferredResources(
    const context::Context& ctx) {
  auto groups = ServerGroups(ctx);
  if (!groups) return std::unexpected(groups.error());
  std::vector<APIResourceList> out;
  for (const auto& g : *groups) {
    auto list = ServerResourcesForGroupVersion(ctx, g.preferred_version);
    if (!list) continue;
    // This trims the caller's copy; the cached list keeps its subresources.
    std::erase_if(list->resources, [](const APIResource& r) { return r.IsSubresource(); });
    out.push_back(std::move(*list));
  }
  return out;
}

// Not cached: each call fetches the document again.
errors::Result<json> Discovery::OpenAPISchema(const context::Context& ctx) {
  return rest_->Get().AbsPath("/openapi/v2").Do(ctx);
}

// The caches are dropped together because fresh groups beside old resource lists would still hide
// a kind newly added to a known group version.
void Discovery::Invalidate() {
  std::lock_guard lock(mu_);
  version_.reset();
  groups_.reset();
  resources_.clear();
}

errors::Result<ResourceMapping> RestMapper::Find(const context::Context& ctx, const GroupKind& gk,
                                                 const std::vector<std::string>& versions) {
  auto groups = discovery_->ServerGroups(ctx);
  if (!groups) return std::unexpected(groups.error());
  const APIGroup* group = nullptr;
  for (const auto& g : *groups) {
    // `group` points into the local `groups`, which must stay unchanged until the function
    // returns.
    if (g.name == gk.group) group = &g;
  }
  if (!group) {
    return errors::Fail(errors::Error(
        errors::Code::kNotFound,
        fmt::format("no matches for kind \"{}\" in group \"{}\"", gk.kind, gk.group)));
  }
  // Candidates run from most to least wanted; a repeated version that was read before comes from
  // the cache. If "apps" serves only apps/v1 and `versions` is {"v1beta1"}, the order is
  // apps/v1beta1, apps/v1, apps/v1: the first is skipped as not served and the second is searched.
  std::vector<std::string> order;
  for (const auto& v : versions) order.push_back(GroupVersion{gk.group, v}.String());
  order.push_back(group->preferred_version);
  order.insert(order.end(), group->versions.begin(), group->versions.end());
  for (const auto& gv : order) {
    if (std::find(group->versions.begin(), group->versions.end(), gv) == group->versions.end())
      continue;
    auto list = discovery_->ServerResourcesForGroupVersion(ctx, gv);
    // A version that cannot be read is passed over, so if no other one matches, the caller sees
    // NotFound and not the read error.
    if (!list) continue;
    for (const auto& r : list->resources) {
      // A subresource can share its parent's kind, as deployments/status does, so without the
      // second test the mapping could name the subresource.
      if (r.kind == gk.kind && !r.IsSubresource()) {
        GroupVersion parsed = ParseGroupVersion(gv);
        return ResourceMapping{{parsed.group, parsed.version, r.name},
                               {parsed.group, parsed.version, r.kind},
                               r.namespaced};
      }
    }
  }
  // The message names only the first requested version, even if several were tried: {"v1", "v2"}
  // in "apps" reports "apps/v1".
  std::string wanted =
      versions.empty() ? gk.group : GroupVersion{gk.group, versions.front()}.String();
  return errors::Fail(errors::Error(
      errors::Code::kNotFound,
      versions.empty()
          ? fmt::format("no matches for kind \"{}\" in group \"{}\"", gk.kind, gk.group)
          : fmt::format("no matches for kind \"{}\" in version \"{}\"", gk.kind, wanted)));
}

errors::Result<ResourceMapping> RestMapper::RESTMapping(const context::Context& ctx,
                                                        const GroupKind& gk,
                                                        const std::vector<std::string>& versions) {
  auto found = Find(ctx, gk, versions);
  // Other errors, such as a failed group request, return at once and leave the caches as they are.
  if (!found && IsNotFound(found.error())) {
    discovery_->Invalidate();
    found = Find(ctx, gk, versions);
  }
  return found;
}

// Groups are searched in the server's order, each with its preferred version first, and the first
// match wins, so the core group comes before a named group that has the same resource name. An
// empty `partial.group` means any group. `kind` is written only on a match.
errors::Result<GroupVersionResource> RestMapper::FindResource(const context::Context& ctx,
                                                              const GroupVersionResource& partial,
                                                              GroupVersionKind* kind) {
  auto groups = discovery_->ServerGroups(ctx);
  if (!groups) return std::unexpected(groups.error());
  std::string name = partial.resource;
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  for (const auto& g : *groups) {
    if (!partial.group.empty() && g.name != partial.group) continue;
    std::vector<std::string> order = {g.preferred_version};
    order.insert(order.end(), g.versions.begin(), g.versions.end());
    for (const auto& gv : order) {
      GroupVersion parsed = ParseGroupVersion(gv);
      if (!partial.version.empty() && parsed.version != partial.version) continue;
      auto list = discovery_->ServerResourcesForGroupVersion(ctx, gv);
      if (!list) continue;
      for (const auto& r : list->resources) {
        if (r.IsSubresource()) continue;
        bool match =
            r.name == name || r.singular_name == name ||
            std::find(r.short_names.begin(), r.short_names.end(), name) != r.short_names.end();
        std::string kind_lower = r.kind;
        std::transform(kind_lower.begin(), kind_lower.end(), kind_lower.begin(), ::tolower);
        // The kind serves as a fallback when the server leaves singularName empty: "ConfigMap"
        // then still answers to "configmap".
        if (match || (r.singular_name.empty() && kind_lower == name)) {
          if (kind) *kind = {parsed.group, parsed.version, r.kind};
          return GroupVersionResource{parsed.group, parsed.version, r.name};
        }
      }
    }
  }
  return errors::Fail(errors::Error(
      errors::Code::kNotFound,
      fmt::format("the server doesn't have a resource type \"{}\"", partial.resource)));
}

errors::Result<GroupVersionResource> RestMapper::ResourceFor(const context::Context& ctx,
                                                             const GroupVersionResource& partial) {
  auto found = FindResource(ctx, partial, nullptr);
  if (!found && IsNotFound(found.error())) {
    discovery_->Invalidate();
    found = FindResource(ctx, partial, nullptr);
  }
  return found;
}

errors::Result<GroupVersionKind> RestMapper::KindFor(const context::Context& ctx,
                                                     const GroupVersionResource& resource) {
  GroupVersionKind kind;
  auto found = FindResource(ctx, resource, &kind);
  if (!found && IsNotFound(found.error())) {
    discovery_->Invalidate();
    found = FindResource(ctx, resource, &kind);
  }
  // `kind` is filled only by a match, so the error has to be returned before it is used.
  if (!found) return std::unexpected(found.error());
  return kind;
}

errors::Result<bool> RestMapper::IsNamespaced(const context::Context& ctx, const GroupKind& gk) {
  // With no versions passed, the scope is read from the preferred version first, and an unknown
  // kind gets the same refresh as in RESTMapping.
  auto mapping = RESTMapping(ctx, gk);
  if (!mapping) return std::unexpected(mapping.error());
  return mapping->namespaced;
}

}  // namespace vuvedu::kube
