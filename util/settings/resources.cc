// Resource customisations, comparison options and resource filters.
#include <tuple>

#include "pkg/apis/application/v1alpha1/repository.h"
#include "platform/kube/labels.h"
#include "util/glob/glob.h"
#include "util/log/log.h"
#include "util/settings/internal.h"
#include "util/yaml/yaml.h"

namespace vuvedu::settings {

using application::v1alpha1::KnownTypeField;
using application::v1alpha1::OverrideIgnoreDiff;
using application::v1alpha1::ResourceOverride;
using nlohmann::json;

namespace {

// Serves both as the name of the key that holds all overrides in one YAML map and as the prefix of
// the split keys that each set one field.
constexpr std::string_view kCustomizations = "resource.customizations";

// Indexing creates the override when the key is absent, so the result can hold an entry that no
// setting named. Pointers are appended without a check for duplicates, so a configured "/status"
// can stand in the list twice.
void AddIgnoredPointer(ResourceOverrides& overrides, const std::string& key,
                       const std::string& pointer) {
  overrides[key].ignore_differences.json_pointers.push_back(pointer);
}

// A YAML null counts as success and leaves `out` as the caller built it; callers here pass a fresh
// object, so null reads as "no rules".
template <typename T>
errors::Status DecodeYAML(const std::string& text, T& out) {
  auto parsed = yaml::ParseYAML(text);
  if (!parsed) return errors::Fail(parsed.error());
  if (parsed->is_null()) return {};
  return codec::FromJSONValue(*parsed, out);
}

// Null yields an empty list, any other value that is not a list fails, and a single item that
// cannot be read fails the whole list.
errors::Result<std::vector<KnownTypeField>> DecodeKnownTypeFields(const std::string& text) {
  std::vector<KnownTypeField> fields;
  auto parsed = yaml::ParseYAML(text);
  if (!parsed) return errors::Fail(parsed.error());
  if (parsed->is_null()) return fields;
  if (!parsed->is_array()) return errors::Fail("expected a list");
  for (const auto& item : *parsed) {
    auto f = codec::FromJSONValue<KnownTypeField>(item);
    if (!f) return errors::Fail(f.error());
    fields.push_back(std::move(*f));
  }
  return fields;
}

// Runs after the whole key has been decoded and changes one field of an override per split key, so
// a split key wins over the same field in the whole key. The first bad key ends the walk with an
// error, leaving `overrides` partly updated; DecodeOverrides then drops it.
errors::Status ApplySplitKeys(const ConfigMap& cm, ResourceOverrides& overrides) {
  // The map is sorted, so the keys sharing the prefix are adjacent: start at the first of them and
  // stop at the first key without it.
  for (auto it = cm.data.lower_bound(std::string(kCustomizations));
       it != cm.data.end() && it->first.starts_with(kCustomizations); ++it) {
    const auto& [key, value] = *it;
    // resource.customizations.<type>.<group_kind>: four parts, the last keeps its dots.
    std::vector<std::string> parts;
    // Cuts off three parts and leaves `start` at the remainder. For
    // "resource.customizations.health.apps_Deployment" the parts are "resource", "customizations"
    // and "health", and the remainder is "apps_Deployment".
    size_t start = 0;
    while (parts.size() < 3) {
      size_t dot = key.find('.', start);
      if (dot == std::string::npos) break;
      parts.push_back(key.substr(start, dot - start));
      start = dot + 1;
    }
    // The whole key yields one part and "resource.customizations.health" yields two, so both are
    // passed over without an error.
    if (parts.size() < 3) continue;
    std::string resource = key.substr(start);
    std::string override_key;
    size_t underscore = resource.find('_');
    // Exactly one underscore separates group from kind, so "apps_Deployment" becomes
    // "apps/Deployment". With no underscore the remainder is a bare kind, as in "ConfigMap". Two
    // or more underscores, or an empty remainder, are refused.
    if (underscore != std::string::npos &&
        resource.find('_', underscore + 1) == std::string::npos) {
      override_key = resource.substr(0, underscore) + "/" + resource.substr(underscore + 1);
    } else if (underscore == std::string::npos && !resource.empty()) {
      override_key = resource;
    } else {
      return errors::Fail(
          "group kind should be in format `resource.customizations.<type>.<group_kind>` or "
          "resource.customizations.<type>.<kind>`, got group kind: '{}'",
          resource);
    }
    if (override_key == "all") override_key = "*/*";
    ResourceOverride entry;
    // Starting from the existing override keeps the fields that other keys have set; a blank entry
    // here would wipe them when it is stored below.
    if (auto found = overrides.find(override_key); found != overrides.end()) entry = found->second;
    const std::string& type = parts[2];
    if (type == "health") {
      entry.health_lua = value;
    } else if (type == "actions") {
      entry.actions = value;
    } else if (type == "useOpenLibs") {
      auto b = ParseBool(value);
      if (!b) return errors::Fail(InvalidKey(cm, key, b.error()));
      entry.use_open_libs = *b;
    } else if (type == "knownTypeFields") {
      auto fields = DecodeKnownTypeFields(value);
      if (!fields) return errors::Fail(InvalidKey(cm, key, fields.error()));
      entry.known_type_fields = std::move(*fields);
    } else if (type == "ignoreDifferences") {
      OverrideIgnoreDiff diff;
      // The decoded rules replace the earlier ones as a whole and are not merged. A null value
      // therefore clears the ignoreDifferences that the whole key gave for this resource.
      if (auto st = DecodeYAML(value, diff); !st)
        return errors::Fail(InvalidKey(cm, key, st.error()));
      entry.ignore_differences = std::move(diff);
    } else if (type == "ignoreResourceUpdates") {
      OverrideIgnoreDiff diff;
      if (auto st = DecodeYAML(value, diff); !st)
        return errors::Fail(InvalidKey(cm, key, st.error()));
      entry.ignore_resource_updates = std::move(diff);
    } else {
      // An unknown type fails the entire decoding, so one misspelt key leaves the caller without
      // any overrides.
      return errors::Fail("resource customization type {} not supported", type);
    }
    overrides[override_key] = std::move(entry);
  }
  return {};
}

// Returns options along with the status. After a failure the options hold the defaults plus the
// fields read before the bad one, so a caller has to look at the status first.
std::pair<VuveDUDiffOptions, errors::Status> CompareOptionsOf(const ConfigMap& cm) {
  constexpr char kKey[] = "resource.compareoptions";
  VuveDUDiffOptions options = GetDefaultDiffOptions();
  auto* v = Find(cm.data, kKey);
  if (!v) return {options, {}};
  auto fail = [&](errors::Error cause) {
    return std::pair{options, errors::Status(errors::Fail(InvalidKey(cm, kKey, std::move(cause))))};
  };
  auto parsed = yaml::ParseYAML(*v);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_null()) return {options, {}};
  if (!parsed->is_object()) return fail(errors::Error("expected a map"));
  // Each key is paired with a pointer to its field in `options`, so both booleans share the same
  // checks. A missing or null key keeps the default.
  for (auto [key, out] :
       {std::pair{"ignoreAggregatedRoles", &options.ignore_aggregated_roles},
        {"ignoreDifferencesOnResourceUpdates", &options.ignore_differences_on_resource_updates}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_boolean()) return fail(errors::New("{}: expected a boolean", key));
    *out = it->get<bool>();
  }
  if (auto it = parsed->find("ignoreResourceStatusField"); it != parsed->end() && !it->is_null()) {
    // YAML may deliver an unquoted word such as false as a boolean, so booleans are turned back
    // into text. "false" is one of the modes DecodeOverrides knows; "true" is not, and ends in its
    // fallback of ignoring status everywhere.
    if (it->is_string()) {
      options.ignore_resource_status_field = it->get<std::string>();
    } else if (it->is_boolean()) {
      options.ignore_resource_status_field = it->get<bool>() ? "true" : "false";
    } else {
      return fail(errors::Error("ignoreResourceStatusField: expected a text"));
    }
  }
  return {options, {}};
}

// The order matters: first the whole key, then the split keys, then the status pointer. A split
// ignoreDifferences key replaces the whole rule set, so a "/status" pointer added earlier would be
// lost.
errors::Result<ResourceOverrides> DecodeOverrides(const ConfigMap& cm) {
  ResourceOverrides overrides;
  if (auto* v = Find(cm.data, std::string(kCustomizations)); v && !v->empty()) {
    auto fail = [&](errors::Error cause) {
      return errors::Fail(InvalidKey(cm, kCustomizations, std::move(cause)));
    };
    auto parsed = yaml::ParseYAML(*v);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_null()) {
      if (!parsed->is_object()) return fail(errors::Error("expected a map"));
      for (const auto& [key, item] : parsed->items()) {
        auto o = codec::FromJSONValue<ResourceOverride>(item);
        // Wrapping with the map key lets the message name the entry at fault, for example
        // "apps/Deployment: ..." after the config map and key.
        if (!o) return fail(errors::Error::Wrap(key, o.error()));
        overrides[key] = std::move(*o);
      }
    }
  }
  if (auto st = ApplySplitKeys(cm, overrides); !st) return errors::Fail(st.error());
  auto [options, st] = CompareOptionsOf(cm);
  if (!st) return errors::Fail(errors::Wrap(st.error(), "failed to get compare options"));
  const std::string& mode = options.ignore_resource_status_field;
  if (mode == "all" || mode.empty()) {
    AddIgnoredPointer(overrides, "*/*", "/status");
    log::Info("Ignore status for all objects");
  } else if (mode == "crd") {
    AddIgnoredPointer(overrides, "apiextensions.k8s.io/CustomResourceDefinition", "/status");
  } else if (mode == "off" || mode == "none" || mode == "false") {
    log::Info("Not ignoring status for any object");
  } else {
    // An unknown mode acts like "all" and only warns, so a typing error does not stop the
    // overrides from loading.
    AddIgnoredPointer(overrides, "*/*", "/status");
    log::Warnf(
        "Unrecognized value for ignoreResourceStatusField - %s, ignore status for all "
        "resources",
        mode);
  }
  return overrides;
}

// An empty list sets no condition and matches any text; otherwise one matching pattern is enough.
bool MatchPatterns(const std::vector<std::string>& patterns, std::string_view text) {
  if (patterns.empty()) return true;
  for (const auto& p : patterns) {
    if (glob::Match(p, text)) return true;
  }
  return false;
}

// Appends to `out` item by item, so after an error it can hold the items before the bad one;
// GetResourcesFilter drops its filter in that case.
errors::Status DecodeFilterList(const std::string& text, std::vector<FilteredResource>& out) {
  auto parsed = yaml::ParseYAML(text);
  if (!parsed) return errors::Fail(parsed.error());
  if (parsed->is_null()) return {};
  if (!parsed->is_array()) return errors::Fail("expected a list");
  for (const auto& item : *parsed) {
    if (!item.is_object()) return errors::Fail("expected a map");
    FilteredResource r;
    for (auto [key, list] :
         {std::pair{"apiGroups", &r.api_groups}, {"kinds", &r.kinds}, {"clusters", &r.clusters}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_array()) return errors::Fail("{}: expected a list", key);
      for (const auto& v : *it) {
        if (!v.is_string()) return errors::Fail("{}: expected texts", key);
        list->push_back(v.get<std::string>());
      }
    }
    out.push_back(std::move(r));
  }
  return {};
}

}  // namespace

VuveDUDiffOptions GetDefaultDiffOptions() { return VuveDUDiffOptions{}; }

// Group, kind and cluster must all match. Kinds are not globs: "*" matches any kind, but "Deploy*"
// would not match "Deployment".
bool FilteredResource::Match(std::string_view group, std::string_view kind,
                             std::string_view cluster) const {
  if (!MatchPatterns(api_groups, group)) return false;
  if (!kinds.empty() && std::none_of(kinds.begin(), kinds.end(),
                                     [&](const auto& k) { return k == "*" || k == kind; })) {
    return false;
  }
  return MatchPatterns(clusters, cluster);
}

// The first rule that decides wins, so the order of the loops sets the priority: a resource hit by
// an exclusion cannot be brought back by an inclusion.
bool ResourcesFilter::IsExcludedResource(std::string_view group, std::string_view kind,
                                         std::string_view cluster) const {
  // Built once, on the first call, and read-only afterwards, so concurrent calls can share it.
  static const std::vector<FilteredResource> kCore = {
      {.api_groups = {"events.k8s.io", "metrics.k8s.io"}},
      {.api_groups = {""}, .kinds = {"Event"}},
      {.api_groups = {"coordination.k8s.io"}, .kinds = {"Lease"}},
  };
  for (const auto* rules : {&kCore, &resource_exclusions}) {
    for (const auto& r : *rules) {
      if (r.Match(group, kind, cluster)) return true;
    }
  }
  for (const auto& r : resource_inclusions) {
    if (r.Match(group, kind, cluster)) return false;
  }
  // No inclusion matched the resource itself. If one still applies to the cluster, the inclusions
  // act as an allow list there and the resource is excluded. An inclusion without clusters applies
  // to every cluster, so it turns all of them into allow lists.
  for (const auto& r : resource_inclusions) {
    if (MatchPatterns(r.clusters, cluster)) return true;
  }
  return false;
}

// The config map is fetched on each call and only the decoding is cached. The messages about the
// status mode are therefore logged when a version is decoded, not on each call.
errors::Result<ResourceOverrides> SettingsManager::GetResourceOverrides() {
  auto object = impl_->RawConfigMap(kConfigMapName);
  if (!object) return errors::Fail(errors::Wrap(object.error(), "error retrieving config map"));
  // Decoding hundreds of YAML entries is costly: decode once per version of the config map.
  std::string version = kube::ResourceVersionOf(**object);
  // Held while decoding as well, so callers arriving with the same version wait and then take the
  // cached result instead of decoding it again.
  std::lock_guard lock(impl_->overrides_mu);
  // An empty version says nothing about whether the content changed, so it never counts as a hit.
  if (impl_->overrides && impl_->overrides_version == version && !version.empty()) {
    // Returned by value, so GetIgnoreResourceUpdatesOverrides can rewrite its result without
    // touching the cache.
    return *impl_->overrides;
  }
  auto decoded = DecodeOverrides(ConfigMapFromJSON(**object));
  // A failed decoding stores nothing: the earlier result stays cached under its own version, and
  // the next call tries again.
  if (!decoded) return decoded;
  impl_->overrides = *decoded;
  impl_->overrides_version = version;
  return decoded;
}

// Derives a second set of overrides whose ignore_differences hold the rules for updates, starting
// from the result of GetResourceOverrides.
errors::Result<ResourceOverrides> SettingsManager::GetIgnoreResourceUpdatesOverrides() {
  auto [options, st] = GetResourceCompareOptions();
  if (!st) return errors::Fail(errors::Wrap(st.error(), "failed to get compare options"));
  auto overrides = GetResourceOverrides();
  if (!overrides) {
    return errors::Fail(errors::Wrap(overrides.error(), "failed to get resource overrides"));
  }
  for (auto& [key, o] : *overrides) {
    // The update rules come first and the difference rules are appended only if the option is on.
    // With it off, the "/status" pointer added by DecodeOverrides drops out here, since it sits in
    // ignore_differences.
    OverrideIgnoreDiff updates = o.ignore_resource_updates;
    if (options.ignore_differences_on_resource_updates) {
      const auto& d = o.ignore_differences;
      updates.jq_path_expressions.insert(updates.jq_path_expressions.end(),
                                         d.jq_path_expressions.begin(),
                                         d.jq_path_expressions.end());
      updates.json_pointers.insert(updates.json_pointers.end(), d.json_pointers.begin(),
                                   d.json_pointers.end());
      updates.managed_fields_managers.insert(updates.managed_fields_managers.end(),
                                             d.managed_fields_managers.begin(),
                                             d.managed_fields_managers.end());
    }
    o.ignore_differences = std::move(updates);
    o.ignore_resource_updates = {};
  }
  if (options.ignore_differences_on_resource_updates) {
    log::Info("Using diffing customizations to ignore resource updates");
  }
  // Added after the loop because the loop rebuilds ignore_differences; pointers put there earlier
  // would be lost with the option off. Kubernetes changes resourceVersion on every write, so
  // without these pointers each write would look like a difference.
  for (const char* p :
       {"/metadata/resourceVersion", "/metadata/generation", "/metadata/managedFields"}) {
    AddIgnoredPointer(*overrides, "*/*", p);
  }
  return overrides;
}

errors::Result<bool> SettingsManager::GetIsIgnoreResourceUpdatesEnabled() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(errors::Wrap(cm.error(), "error retrieving config map"));
  constexpr char kKey[] = "resource.ignoreResourceUpdatesEnabled";
  auto* v = Find(cm->data, kKey);
  // A missing or empty value means enabled.
  if (!v || v->empty()) return true;
  auto enabled = ParseBool(*v);
  if (!enabled) return errors::Fail(InvalidKey(*cm, kKey, enabled.error()));
  return enabled;
}

std::pair<VuveDUDiffOptions, errors::Status> SettingsManager::GetResourceCompareOptions() {
  auto cm = GetConfigMapByName(kConfigMapName);
  // The defaults go along with the error, so the first member is usable even if the config map
  // cannot be read.
  if (!cm) return {GetDefaultDiffOptions(), errors::Fail(cm.error())};
  return CompareOptionsOf(*cm);
}

errors::Result<ResourcesFilter> SettingsManager::GetResourcesFilter() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(errors::Wrap(cm.error(), "error retrieving vorncd-cm"));
  ResourcesFilter filter;
  // A missing key leaves its list empty; with both missing, only the built-in exclusions of
  // IsExcludedResource apply. The third member only words the error message.
  for (auto [key, list, what] :
       {std::tuple{"resource.inclusions", &filter.resource_inclusions, "included"},
        {"resource.exclusions", &filter.resource_exclusions, "excluded"}}) {
    auto* v = Find(cm->data, key);
    if (!v) continue;
    if (auto st = DecodeFilterList(*v, *list); !st) {
      errors::Error cause = InvalidKey(*cm, key, st.error());
      return errors::Fail(errors::Error::WithCause(
          fmt::format("error unmarshalling {} resources {}", what, cause.message()), cause));
    }
  }
  return filter;
}

// Gives 0 when unset or empty, 1 for "normal" and 2 for "strict". The comparison is exact, so
// "Normal" is an error.
errors::Result<int> SettingsManager::RespectRBAC() {
  constexpr char kKey[] = "resource.respectRBAC";
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(cm.error());
  auto* v = Find(cm->data, kKey);
  if (!v || v->empty()) return 0;
  if (*v == "normal") return 1;
  if (*v == "strict") return 2;
  return errors::Fail("invalid value for {}: {}", kKey, *v);
}

// Splits at commas without trimming: "a, b" gives "a" and " b", and a trailing comma gives a last
// empty entry.
errors::Result<std::vector<std::string>> SettingsManager::GetResourceCustomLabels() {
  auto cm = GetConfigMapByName(kConfigMapName);
  if (!cm) return errors::Fail(errors::Wrap(cm.error(), "failed getting configmap"));
  auto* v = Find(cm->data, "resource.customLabels");
  if (!v || v->empty()) return std::vector<std::string>{};
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = v->find(',', start);
    // Without another comma, npos is passed as the length, which makes substr take the rest of the
    // text.
    out.push_back(v->substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

// A config map that cannot be read is logged and gives an empty list, so callers cannot tell that
// case from an unset key.
std::vector<std::string> BlankFreeList(SettingsManager& mgr, const char* key, const char* what) {
  auto cm = mgr.GetConfigMapByName(kConfigMapName);
  if (!cm) {
    log::Errorf("%s: %v", std::string(what), cm.error().message());
    return {};
  }
  auto it = cm->data.find(key);
  if (it == cm->data.end() || it->second.empty()) return {};
  std::string text = it->second;
  // Removes whitespace inside entries as well as around them, so " team , env" becomes "team,env"
  // before the split. The unsigned char parameter matters, as std::isspace is undefined for
  // negative values.
  std::erase_if(text, [](unsigned char c) { return std::isspace(c); });
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> SettingsManager::GetIncludeEventLabelKeys() {
  return BlankFreeList(*this, "resource.includeEventLabelKeys", "failed getting configmap");
}

std::vector<std::string> SettingsManager::GetExcludeEventLabelKeys() {
  return BlankFreeList(*this, "resource.excludeEventLabelKeys", "failed getting configmap");
}

std::set<std::string> SettingsManager::GetSensitiveAnnotations() {
  auto list =
      BlankFreeList(*this, "resource.sensitive.mask.annotations", "failed getting configmap");
  // The set drops duplicates and sorts the names.
  return {list.begin(), list.end()};
}

std::vector<std::string> SettingsManager::GetAllowedNodeLabels() {
  std::vector<std::string> out;
  for (auto& key : BlankFreeList(*this, "application.allowedNodeLabels",
                                 "failed getting allowedNodeLabels from configmap")) {
    // An invalid key costs only itself: "kubernetes.io/os, -bad-, zone" logs one warning and still
    // returns the other two.
    if (auto st = kube::ValidateLabelKey(key); !st) {
      log::Warnf("Invalid node label key '%s' in configmap: %v", key, st.error().message());
      continue;
    }
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace vuvedu::settings
