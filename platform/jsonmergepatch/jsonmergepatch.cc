#include "platform/jsonmergepatch/jsonmergepatch.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace vuvedu::jsonmergepatch {

namespace {

using nlohmann::json;

// The part of a patch value that one half of the three-way patch keeps: for the deletions only
// the nulls (with the maps that lead to them), for the additions and changes everything else
// (an explicitly empty map stays: it sets the field to an empty map). A map left without
// entries is dropped.
std::optional<json> Keep(const json& value, bool deletions) {
  if (value.is_null()) return deletions ? std::optional<json>(value) : std::nullopt;
  if (!value.is_object() || value.empty()) {
    return deletions ? std::nullopt : std::optional<json>(value);
  }
  json out = json::object();
  for (const auto& [key, entry] : value.items()) {
    if (auto kept = Keep(entry, deletions)) out[key] = std::move(*kept);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The merge patch from `from` to `to` (keys that `to` lacks become null), keeping only one half.
json MergePatchPart(const json& from, const json& to, bool deletions) {
  json patch = json::object();
  for (const auto& [key, to_value] : to.items()) {
    auto it = from.find(key);
    if (it != from.end() && it->is_object() && to_value.is_object()) {
      json sub = MergePatchPart(*it, to_value, deletions);
      if (!sub.empty()) patch[key] = std::move(sub);
    } else if (it == from.end() || *it != to_value) {
      if (auto kept = Keep(to_value, deletions)) patch[key] = std::move(*kept);
    }
  }
  if (deletions) {
    for (const auto& [key, unused] : from.items()) {
      if (!to.contains(key)) patch[key] = nullptr;
    }
  }
  return patch;
}

}  // namespace

json CreateMergePatch(const json& original, const json& modified) {
  if (!original.is_object() || !modified.is_object()) return modified;
  json patch = json::object();
  for (const auto& [key, value] : modified.items()) {
    auto it = original.find(key);
    if (it == original.end()) {
      patch[key] = value;
    } else if (it->is_object() && value.is_object()) {
      json sub = CreateMergePatch(*it, value);
      if (!sub.empty()) patch[key] = std::move(sub);
    } else if (*it != value) {
      patch[key] = value;
    }
  }
  for (const auto& [key, unused] : original.items()) {
    if (!modified.contains(key)) patch[key] = nullptr;
  }
  return patch;
}

json MergePatch(const json& target, const json& patch) {
  json out = target;
  out.merge_patch(patch);
  return out;
}

errors::Result<std::string> MergePatchText(std::string_view target, std::string_view patch) {
  json t = json::parse(target, nullptr, false);
  if (t.is_discarded()) return errors::Fail("invalid JSON document");
  json p = json::parse(patch, nullptr, false);
  if (p.is_discarded()) return errors::Fail("invalid JSON patch");
  t.merge_patch(p);
  return t.dump();
}

json CreateThreeWayJSONMergePatch(const json& original, const json& modified, const json& current) {
  json patch = MergePatchPart(original, modified, /*deletions=*/true);
  patch.merge_patch(MergePatchPart(current, modified, /*deletions=*/false));
  return patch;
}

}  // namespace vuvedu::jsonmergepatch
