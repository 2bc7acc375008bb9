// Creating strategic merge patches: two-way (original to modified) and three-way (the patch a
// client-side apply sends).
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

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

// The identity of `list[i]` when pairing items of two lists: its merge key's value (the item
// itself when there is no key) and how often that value came earlier in the list, so that
// items sharing a key pair up in the order they appear.
struct ItemId {
  const json* value = nullptr;
  size_t occurrence = 0;
  bool operator==(const ItemId& o) const {
    return *value == *o.value && occurrence == o.occurrence;
  }
};

// With `skip_deletions`, items that delete (in a patch list) are not counted as earlier
// occurrences of the other items' keys.
std::vector<ItemId> ItemIds(const json& list, const std::string& key, bool skip_deletions = false) {
  std::vector<ItemId> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const json& item = list[i];
    const json* value = &item;
    if (!key.empty() && item.is_object()) {
      if (auto k = item.find(key); k != item.end()) value = &*k;
    }
    size_t occurrence = 0;
    for (size_t j = 0; j < i; ++j) {
      if (skip_deletions && IsDeleteItem(list[j])) continue;
      if (*out[j].value == *value) ++occurrence;
    }
    out.push_back({value, occurrence});
  }
  return out;
}

// The position in `ids` of `id`, or -1.
long IndexOf(const std::vector<ItemId>& ids, const ItemId& id) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == id) return static_cast<long>(i);
  }
  return -1;
}

bool AllMaps(const json& list) {
  return std::all_of(list.begin(), list.end(), [](const json& i) { return i.is_object(); });
}

// Adds to `patch` the entries for list field `name` with the "merge" strategy.
void DiffMergeList(const std::string& name, const json& original, const json& modified,
                   const FieldMeta& field, DiffMode mode, json& patch) {
  const std::string& key = field.merge_key;
  json items = json::array();
  json order = json::array();
  bool changed = false;
  if (!key.empty() && AllMaps(original) && AllMaps(modified)) {
    const std::vector<ItemId> original_ids = ItemIds(original, key);
    const std::vector<ItemId> modified_ids = ItemIds(modified, key);
    if (mode.deletions) {
      for (size_t i = 0; i < original.size(); ++i) {
        if (!original[i].contains(key) || IndexOf(modified_ids, original_ids[i]) >= 0) continue;
        items.push_back({{key, *original_ids[i].value}, {std::string(kPatchDirective), "delete"}});
      }
    }
    for (size_t j = 0; j < modified.size(); ++j) {
      const json& m = modified[j];
      auto k = m.find(key);
      if (k == m.end()) continue;
      order.push_back({{key, *k}});
      long i = IndexOf(original_ids, modified_ids[j]);
      if (i < 0) {
        if (mode.changes) items.push_back(m);
        continue;
      }
      json sub =
          DiffMaps(original[static_cast<size_t>(i)], m, field.value, mode, field.retain_keys);
      if (!sub.empty()) {
        sub[key] = *k;
        items.push_back(std::move(sub));
      }
    }
    // The receiver is told the order whenever the lists differ in their items or their order,
    // also when the difference is an item that only the old list has.
    changed = !items.empty() || (mode.changes && original_ids != modified_ids);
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
    // Values are kept in ascending order unless the patch gives an order: it is sent whenever
    // the new list is not in ascending order or not the old values in that order.
    json sorted = original;
    std::sort(sorted.begin(), sorted.end());
    changed = mode.changes && (!std::is_sorted(modified.begin(), modified.end()) ||
                               (!original.empty() && sorted != modified));
  }
  if (!items.empty()) patch[name] = std::move(items);
  // No order goes with a list that was empty (the patch holds all of it) or is now empty
  // (every item the patch names is deleted).
  const bool maps = !key.empty() && AllMaps(original) && AllMaps(modified);
  if (changed && !modified.empty() && !original.empty() &&
      (mode.changes || (maps && patch.contains(name)))) {
    patch[std::string(kSetElementOrderPrefix) + name] = std::move(order);
  }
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
    if (o == m) {
      // A merged list of values that is not in ascending order is sent with its order even
      // when nothing changed.
      if (mode.changes && m.is_array() && !m.empty() && !AllMaps(m) &&
          !std::is_sorted(m.begin(), m.end()) && meta.LookupField(key).merge) {
        patch[std::string(kSetElementOrderPrefix) + key] = m;
      }
      continue;
    }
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
      // A null in the new object clears the field, whichever side the field came from.
      patch[key] = nullptr;
      continue;
    }
    if (mode.changes) patch[key] = m;
  }
  // The receiver drops the keys $retainKeys does not list, so it is sent whenever the maps
  // differ, also when the only difference is a key the new map no longer has and the
  // deletion itself is not part of this patch.
  const bool differs =
      !patch.empty() || std::any_of(original.items().begin(), original.items().end(),
                                    [&](const auto& e) { return !modified.contains(e.key()); });
  if (retain_keys && mode.changes && differs) {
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

// Puts the items of every merged list of `patch` in the order its $setElementOrder gives (items
// that delete go last, by key), as the receiver of the patch requires.
void OrderPatchLists(json& patch, const PatchMeta& meta) {
  for (auto& [key, value] : patch.items()) {
    if (IsDirectiveKey(key)) continue;
    FieldMeta field = meta.LookupField(key);
    if (value.is_object()) {
      OrderPatchLists(value, field.value);
    } else if (value.is_array()) {
      for (json& item : value) {
        if (item.is_object()) OrderPatchLists(item, field.value);
      }
      auto order = patch.find(std::string(kSetElementOrderPrefix) + key);
      const std::string& mk = field.merge_key;
      if (!field.merge) continue;
      const std::vector<ItemId> order_ids =
          order != patch.end() && order->is_array() ? ItemIds(*order, mk) : std::vector<ItemId>();
      const std::vector<ItemId> ids = ItemIds(value, mk, /*skip_deletions=*/true);
      std::vector<std::pair<long, size_t>> ranks;  // (rank, position)
      const long deletions = static_cast<long>(order_ids.size()) + 1;
      for (size_t i = 0; i < value.size(); ++i) {
        long rank = IsDeleteItem(value[i]) ? deletions : IndexOf(order_ids, ids[i]);
        if (rank < 0) rank = static_cast<long>(order_ids.size());
        ranks.emplace_back(rank, i);
      }
      std::stable_sort(ranks.begin(), ranks.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        // Deletions follow the other items, by their keys.
        return a.first == deletions && *ids[a.second].value < *ids[b.second].value;
      });
      json sorted = json::array();
      for (const auto& [rank, i] : ranks) sorted.push_back(std::move(value[i]));
      value = std::move(sorted);
    }
  }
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

bool IsDeleteItem(const json& item) {
  if (!item.is_object()) return false;
  auto d = item.find(kPatchDirective);
  return d != item.end() && *d == "delete";
}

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
  json patch = DiffMaps(original, modified, meta, {}, false);
  OrderPatchLists(patch, meta);
  return patch;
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
  OrderPatchLists(patch, meta);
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
