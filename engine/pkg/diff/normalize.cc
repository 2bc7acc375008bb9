/*
 * Rewrites objects in place so that differences in spelling alone do not show up in a diff, and
 * masks secret values while keeping visible whether they differ. Normalize picks one built-in step
 * by group and kind, then hands the object to the custom normaliser. HideSecretData works on
 * copies: it reuses NormalizeSecret to gather all values under `data`, then runs Hide over target,
 * live and last-applied together. Normalisation problems are logged and the object is kept,
 * whereas a masking failure is returned to the caller.
 */
#include "engine/pkg/diff/normalize.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/internal/endpoints/endpoints.h"
#include "engine/pkg/diff/last_applied.h"
#include "engine/pkg/diff/result.h"
#include "engine/pkg/utils/kube/scheme/registry.h"
#include "platform/kube/object.h"
#include "util/base64/base64.h"
#include "util/log/log.h"

namespace vuvedu::engine::diff {

namespace {

using nlohmann::json;

log::Logger& LoggerOf(const Options& options) {
  return options.log ? *options.log : log::Default();
}

// The version is not compared, so a step applies to every version of its group. The core group is
// the empty string.
bool IsKind(const json& object, std::string_view group, std::string_view kind) {
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(object);
  return gvk.group == group && gvk.kind == kind;
}

// Brings the different ways of saying "no rules" to null, so that `rules: []` and `rules: null`
// compare equal. A role without a `rules` key stays without one, unless the aggregation step adds
// it.
void NormalizeRole(json& object, const Options& options) {
  if (!IsKind(object, "rbac.authorization.k8s.io", "Role") &&
      !IsKind(object, "rbac.authorization.k8s.io", "ClusterRole")) {
    return;
  }
  if (options.ignore_aggregated_roles) {
    if (auto rule = object.find("aggregationRule"); rule != object.end()) {
      if (rule->is_object()) {
        // Aggregated rules are dropped from the comparison by setting null, which also creates the
        // key where it was absent. Both sides of a diff therefore end up with the same value.
        object["rules"] = nullptr;
      } else {
        LoggerOf(options).Log(
            log::Level::kInfo,
            fmt::format("Malformed aggregationRule in resource '{}', won't modify.",
                        vuvedu::kube::NameOf(object)));
      }
    }
  }
  if (auto rules = object.find("rules");
      rules != object.end() && rules->is_array() && rules->empty()) {
    *rules = nullptr;
  }
}

// Works on a decoded copy and replaces `object` only at the end, so an object that fails to decode
// keeps its content.
void NormalizeEndpoint(json& object, const Options& options) {
  if (!IsKind(object, "", "Endpoints")) return;
  auto typed = scheme::Decode(object);
  if (!typed) {
    LoggerOf(options).Log(log::Level::kError, "Failed to convert from unstructured into Endpoints",
                          {{"error", typed.error().message()}});
    return;
  }
  if (auto subsets = typed->find("subsets"); subsets != typed->end() && subsets->is_array()) {
    for (json& subset : *subsets) {
      if (!subset.is_object()) continue;
      if (auto ports = subset.find("ports"); ports != subset.end() && ports->is_array()) {
        for (json& port : *ports) {
          if (!port.is_object()) continue;
          auto protocol = port.find("protocol");
          // Missing, null and empty protocols all become TCP, so a manifest that omits the
          // protocol matches a live object that spells it out.
          if (protocol == port.end() || protocol->is_null() || *protocol == "") {
            port["protocol"] = "TCP";
          }
        }
      }
    }
    // Runs after the loop above, so the sort sees the protocols already filled in.
    endpoints::SortSubsets(*subsets);
  }
  object = std::move(*typed);
}

// The text two values are compared by for masking.
std::string ToString(const json& value) {
  // Null and "" give the same text and therefore the same mask. The number 1 and the string "1"
  // also count as equal here.
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Masks the entries named by `keys` of the map at `path` in each present object, the same
// value (as text) getting the same mask across the three.
errors::Status Hide(std::array<std::optional<json>*, 3> objects, const std::set<std::string>& keys,
                    const std::vector<std::string>& path) {
  for (const std::string& key : keys) {
    std::map<std::string, std::string> masks;
    // Masks grow with each new text: the first gets 8 plus signs, the next 12, then 16. With
    // target "a", live "b" and last-applied "a", the results are 8, 12 and 8. The map starts
    // afresh for each key, so mask lengths say nothing across keys.
    std::string next(8, '+');
    for (std::optional<json>* slot : objects) {
      if (!slot->has_value()) continue;
      json* node = &**slot;
      bool null_or_missing = false;
      for (const std::string& part : path) {
        // A non-object on the way ends the walk with `node` resting on it. The checks after the
        // loop then decide: null is skipped, anything else fails the call.
        if (!node->is_object()) break;
        auto it = node->find(part);
        if (it == node->end()) {
          null_or_missing = true;
          break;
        }
        node = &*it;
      }
      if (null_or_missing) continue;  // a missing map reads as empty: nothing to mask
      if (node->is_null()) continue;
      if (!node->is_object()) {
        std::string where;
        for (const std::string& part : path) where += (where.empty() ? "" : ".") + part;
        return errors::Fail(
            "unstructured.NestedMap error: {} accessor error: {} is of the type "
            "{}, expected map[string]interface{{}}",
            where, node->dump(), GoTypeName(*node));
      }
      auto entry = node->find(key);
      // A key that one object lacks is not added, so the diff still shows it as added or removed.
      if (entry == node->end()) continue;
      std::string text = ToString(*entry);
      auto [mask, added] = masks.try_emplace(text, next);
      if (added) next += "++++";
      *entry = mask->second;
    }
  }
  return {};
}

}  // namespace

// Only `data` is taken back from the decoded form; the other fields keep their original spelling.
// The folding of `stringData` happens before decoding and stays even when decoding fails.
void NormalizeSecret(json* object, const std::vector<Option>& option_list) {
  if (!object || !IsKind(*object, "", "Secret")) return;
  if (auto string_data = object->find("stringData");
      string_data != object->end() && string_data->is_object()) {
    json data = json::object();
    if (auto d = object->find("data"); d != object->end() && d->is_object()) data = *d;
    // On a shared key `stringData` wins: `data` {"a": "eA=="} with `stringData` {"a": "y"} gives
    // {"a": "eQ=="}. Values that are not strings are carried over without encoding.
    for (const auto& [key, value] : string_data->items()) {
      data[key] = value.is_string() ? json(base64::Encode(value.get<std::string>())) : value;
    }
    (*object)["data"] = std::move(data);
    object->erase("stringData");
  }
  Options options = ApplyOptions(option_list);
  auto typed = scheme::Decode(*object);
  if (!typed) {
    LoggerOf(options).Log(log::Level::kError, "Failed to convert from unstructured into Secret",
                          {{"error", typed.error().message()}});
    return;
  }
  auto data = typed->find("data");
  if (data == typed->end() || !data->is_object()) return;
  for (auto it = data->begin(); it != data->end(); ++it) {
    if (it->is_null()) *it = "";
  }
  (*object)["data"] = *data;
}

namespace {

// What is left of a failed custom normalisation is kept; the failure is only logged.
void LogNormalizeFailure(const json& object, const errors::Status& status, const Options& options) {
  if (status) return;
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(object);
  LoggerOf(options).Log(
      log::Level::kError,
      fmt::format("Failed to normalize {}/{}/{}", gvk.String(), vuvedu::kube::NamespaceOf(object),
                  vuvedu::kube::NameOf(object)),
      {{"error", status.error().message()}});
}

}  // namespace

// The built-in step comes first, so the custom normaliser works on the canonical form. That last
// step needs `options.normalizer` to be set.
void Normalize(json* object, const std::vector<Option>& option_list) {
  if (!object) return;
  Options options = ApplyOptions(option_list);
  if (auto md = object->find("metadata"); md != object->end() && md->is_object()) {
    md->erase("creationTimestamp");
  }
  if (IsKind(*object, "", "Secret")) {
    NormalizeSecret(object, option_list);
  } else if (IsKind(*object, "rbac.authorization.k8s.io", "ClusterRole") ||
             IsKind(*object, "rbac.authorization.k8s.io", "Role")) {
    NormalizeRole(*object, options);
  } else if (IsKind(*object, "", "Endpoints")) {
    NormalizeEndpoint(*object, options);
  }
  if (options.skip_full_normalize) return;
  LogNormalizeFailure(*object, options.normalizer->Normalize(*object), options);
}

// Statuses are matched to objects by position, and every pointer in `objects` must be non-null.
void NormalizeCustom(const std::vector<json*>& objects, const Options& options) {
  if (objects.empty()) return;
  auto statuses = options.normalizer->NormalizeAll(objects);
  for (size_t i = 0; i < objects.size() && i < statuses.size(); ++i) {
    LogNormalizeFailure(*objects[i], statuses[i], options);
  }
}

void RemarshalInPlace(json& object, const Options& options) {
  // Read before decoding, which may rewrite `object`; both log messages use it.
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(object);
  if (!scheme::IsKnownKind(gvk)) {
    LoggerOf(options).Log(log::Level::kDebug,
                          fmt::format("Could not create new object of type {}: no kind is "
                                      "registered for the type",
                                      gvk.String()));
    return;
  }
  // The typed encoding keeps exactly the fields the object has (none added, none dropped), so
  // it is the object pruned to its own fields.
  if (auto st = scheme::DecodeStrictInPlace(object); !st) {
    LoggerOf(options).Log(log::Level::kDebug,
                          fmt::format("Could not unmarshal to object of type {}: {}", gvk.String(),
                                      st.error().message()));
  }
}

json Remarshal(const json& object, const Options& options) {
  json out = object;
  RemarshalInPlace(out, options);
  return out;
}

errors::Result<std::pair<std::optional<json>, std::optional<json>>> HideSecretData(
    const std::optional<json>& target_in, const std::optional<json>& live_in,
    const std::map<std::string, bool>& hide_annotations) {
  // Parsed from the untouched input, because masking may later overwrite the annotation's text in
  // the copy.
  std::optional<json> last_applied;
  if (live_in) {
    auto parsed = GetLastAppliedConfigAnnotation(live_in);
    if (parsed) last_applied = std::move(*parsed);
  }
  std::optional<json> target = target_in;
  std::optional<json> live = live_in;
  std::set<std::string> keys;
  for (std::optional<json>* slot : {&target, &live, &last_applied}) {
    if (!slot->has_value()) continue;
    // Must precede the key collection: it moves `stringData` entries into `data`, where they are
    // then found and masked. The set is the union over the three objects, so a key held by just
    // one of them is masked too.
    NormalizeSecret(&**slot);
    if (auto data = (*slot)->find("data"); data != (*slot)->end() && data->is_object()) {
      for (const auto& [key, unused] : data->items()) keys.insert(key);
    }
  }
  if (auto status = Hide({&target, &live, &last_applied}, keys, {"data"}); !status) {
    return std::unexpected(status.error());
  }
  std::set<std::string> annotation_keys;
  for (const auto& [key, unused] : hide_annotations) annotation_keys.insert(key);
  if (auto status =
          Hide({&target, &live, &last_applied}, annotation_keys, {"metadata", "annotations"});
      !status) {
    return std::unexpected(status.error());
  }
  // Comes after both Hide calls, so the text written back is the masked last-applied object. If
  // the annotation itself is listed for hiding, eight plus signs are written in place of that
  // JSON.
  if (live && last_applied) {
    json& md = vuvedu::kube::MutableMetadata(*live);
    if (!md.contains("annotations") || !md["annotations"].is_object()) {
      md["annotations"] = json::object();
    }
    md["annotations"][std::string(kLastAppliedConfigAnnotation)] =
        annotation_keys.contains(std::string(kLastAppliedConfigAnnotation))
            ? std::string(8, '+')
            : WriteJSON(*last_applied);
  }
  return std::pair{std::move(target), std::move(live)};
}

}  // namespace vuvedu::engine::diff
