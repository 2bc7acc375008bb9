// Creating strategic merge patches: two-way (original to modified) and three-way (the patch a
// client-side apply sends).
#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/strategicpatch/directives.h"
#include "platform/strategicpatch/strategicpatch.h"

namespace vuvedu::strategicpatch {

namespace {

using nlohmann::json;

// Which halves of a diff to keep: the three-way patch takes deletions from one pair and
// changes and additions from another.
struct DiffMode {
  bool deletions = true;
  bool changes = true;
};

json DiffMaps(const json& original, const json& modified, const PatchMeta& meta, DiffMode mode,
              bool retain_keys);

const json* FindByKey(const json& list, const std::string& key, const json& value) {
  for (const json& item : list) {
    if (item.is_object()) {
      if (auto it = item.find(key); it != item.end() && *it == value) return &item;
    }
  }
  return nullptr;
}

bool AllMaps(const json& list) {
  return std::all_of(list.begin(), list.end(), [](const json& i) { return i.is_object(); });
}

// The order of the items both lists share differs.
bool OrderChanged(const json& original, const json& modified,
                  const std::function<bool(const json&, const json&)>& same) {
  std::vector<const json*> a, b;
  for (const json& o : original) {
    for (const json& m : modified) {
      if (same(o, m)) {
        a.push_back(&m);
        break;
      }
    }
  }
  for (const json& m : modified) {
    if (std::any_of(a.begin(), a.end(), [&](const json* p) { return p == &m; })) b.push_back(&m);
  }
  return a != b;
}

// Adds to `patch` the entries for list field `name` with the "merge" strategy.
void DiffMergeList(const std::string& name, const json& original, const json& modified,
                   const FieldMeta& field, DiffMode mode, json& patch) {
  const std::string& key = field.merge_key;
  json items = json::array();
  json order = json::array();
  bool changed = false;
  if (!key.empty() && AllMaps(original) && AllMaps(modified)) {
    if (mode.deletions) {
      for (const json& o : original) {
        auto k = o.find(key);
        if (k == o.end() || FindByKey(modified, key, *k)) continue;
        items.push_back({{key, *k}, {std::string(kPatchDirective), "delete"}});
      }
    }
    for (const json& m : modified) {
      auto k = m.find(key);
      if (k == m.end()) continue;
      order.push_back({{key, *k}});
      const json* o = FindByKey(original, key, *k);
      if (!o) {
        if (mode.changes) items.push_back(m);
        continue;
      }
      json sub = DiffMaps(*o, m, field.value, mode, field.retain_keys);
      if (!sub.empty()) {
        sub[key] = *k;
        items.push_back(std::move(sub));
      }
    }
    changed = !items.empty() ||
              (mode.changes && OrderChanged(original, modified, [&](const json& a, const json& b) {
                 return a.is_object() && a.contains(key) && b.contains(key) && a[key] == b[key];
               }));
  } else {
    json removed = json::array();
    for (const json& o : original) {
      if (mode.deletions && std::find(modified.begin(), modified.end(), o) == modified.end() &&
          std::find(removed.begin(), removed.end(), o) == removed.end()) {
        removed.push_back(o);
      }
    }
    for (const json& m : modified) {
      order.push_back(m);
      if (mode.changes && std::find(original.begin(), original.end(), m) == original.end()) {
        items.push_back(m);
      }
    }
    if (!removed.empty()) {
      patch[std::string(kDeleteFromPrimitiveListPrefix) + name] = std::move(removed);
      changed = true;
    }
    changed = changed || !items.empty() ||
              (mode.changes && OrderChanged(original, modified,
                                            [](const json& a, const json& b) { return a == b; }));
  }
  if (!items.empty()) patch[name] = std::move(items);
  if (changed && mode.changes) patch[std::string(kSetElementOrderPrefix) + name] = std::move(order);
}

json DiffMaps(const json& original, const json& modified, const PatchMeta& meta, DiffMode mode,
              bool retain_keys) {
  json patch = json::object();
  if (mode.deletions) {
    for (const auto& [key, unused] : original.items()) {
      if (!modified.contains(key)) patch[key] = nullptr;
    }
  }
  for (const auto& [key, m] : modified.items()) {
    auto it = original.find(key);
    if (it == original.end()) {
      if (mode.changes) patch[key] = m;
      continue;
    }
    const json& o = *it;
    if (o == m) continue;
    FieldMeta field = meta.LookupField(key);
    if (o.is_object() && m.is_object()) {
      json sub = DiffMaps(o, m, field.value, mode, field.retain_keys);
      if (!sub.empty()) patch[key] = std::move(sub);
      continue;
    }
    if (o.is_array() && m.is_array() && field.merge) {
      DiffMergeList(key, o, m, field, mode, patch);
      continue;
    }
    if (m.is_null()) {
      if (mode.deletions) patch[key] = nullptr;
      continue;
    }
    if (mode.changes) patch[key] = m;
  }
  if (retain_keys && mode.changes && !patch.empty()) {
    json keys = json::array();
    for (const auto& [key, unused] : modified.items()) keys.push_back(key);  // sorted already
    patch[std::string(kRetainKeysDirective)] = std::move(keys);
  }
  return patch;
}

// Merges two patches: `over` wins on a plain conflict; merged lists and primitive-list
// deletions are joined; orders come from `over` when it has one.
json MergePatches(json base, const json& over, const PatchMeta& meta) {
  for (const auto& [key, value] : over.items()) {
    auto it = base.find(key);
    if (it == base.end()) {
      base[key] = value;
      continue;
    }
    if (key.starts_with(kDeleteFromPrimitiveListPrefix) && it->is_array() && value.is_array()) {
      for (const json& v : value) {
        if (std::find(it->begin(), it->end(), v) == it->end()) it->push_back(v);
      }
      continue;
    }
    if (IsDirectiveKey(key)) {
      *it = value;
      continue;
    }
    FieldMeta field = meta.LookupField(key);
    if (it->is_object() && value.is_object()) {
      *it = MergePatches(*it, value, field.value);
    } else if (it->is_array() && value.is_array() && field.merge) {
      const std::string& mk = field.merge_key;
      for (const json& item : value) {
        json* match = nullptr;
        if (!mk.empty() && item.is_object() && item.contains(mk)) {
          for (json& b : *it) {
            if (b.is_object() && b.contains(mk) && b[mk] == item[mk]) match = &b;
          }
        } else {
          for (json& b : *it) {
            if (b == item) match = &b;
          }
        }
        if (match && match->is_object() && item.is_object()) {
          *match = MergePatches(*match, item, field.value);
        } else if (!match) {
          it->push_back(item);
        }
      }
    } else {
      *it = value;
    }
  }
  return base;
}

// Paths at which `patch` sets something that `changed` (the changes of current since
// original) also sets differently: the conflicts of a three-way patch without overwrite.
bool Conflicts(const json& patch, const json& changed, std::string path, std::string* where) {
  for (const auto& [key, value] : patch.items()) {
    if (IsDirectiveKey(key)) continue;
    auto it = changed.find(key);
    if (it == changed.end()) continue;
    if (value.is_object() && it->is_object()) {
      if (Conflicts(value, *it, path + "." + key, where)) return true;
    } else if (value != *it) {
      *where = path + "." + key;
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsDirectiveItem(const json& item) {
  if (!item.is_object() || item.empty()) return false;
  return std::all_of(item.items().begin(), item.items().end(),
                     [](const auto& entry) { return IsDirectiveKey(entry.key()); });
}

errors::Result<json> CreateTwoWayMergePatch(const json& original, const json& modified,
                                            const PatchMeta& meta) {
  if (!original.is_object() || !modified.is_object()) {
    return errors::Fail("invalid JSON document: not an object");
  }
  return DiffMaps(original, modified, meta, {}, false);
}

errors::Result<json> CreateThreeWayMergePatch(const json& original, const json& modified,
                                              const json& current, const PatchMeta& meta,
                                              bool overwrite) {
  if (!original.is_object() || !modified.is_object() || !current.is_object()) {
    return errors::Fail("invalid JSON document: not an object");
  }
  json delta = DiffMaps(current, modified, meta, {.deletions = false, .changes = true}, false);
  json deletions = DiffMaps(original, modified, meta, {.deletions = true, .changes = false}, false);
  json patch = MergePatches(std::move(deletions), delta, meta);
  if (!overwrite) {
    json changed = DiffMaps(original, current, meta, {}, false);
    std::string where;
    if (Conflicts(patch, changed, "", &where)) {
      return errors::Fail("conflict: the live object changed at {} since it was last applied",
                          where.empty() ? "." : where);
    }
  }
  return patch;
}

}  // namespace vuvedu::strategicpatch
