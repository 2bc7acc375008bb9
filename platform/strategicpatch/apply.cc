// Applying a strategic merge patch.
#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/strategicpatch/directives.h"
#include "platform/strategicpatch/strategicpatch.h"

namespace vuvedu::strategicpatch {

namespace {

using nlohmann::json;

// `original_present` is false when the object lacks the map: then a "$retainKeys" list is kept
// as the patch gives it and checks nothing, as the API server merges it.
errors::Result<json> MergeMap(json original, const json& patch, const PatchMeta& meta,
                              bool original_present = true);

// A value in the default text form the patch errors show: maps as "map[k:v ...]" with sorted
// keys, lists as "[a b]", texts bare, null as "<nil>", numbers in their shortest form.
std::string PlainText(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {  // already sorted
        if (!first) out += ' ';
        first = false;
        out += key + ":" + PlainText(item);
      }
      return out + "]";
    }
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ' ';
        out += PlainText(value[i]);
      }
      return out + "]";
    }
    case json::value_t::number_float: {
      double d = value.get<double>();
      if (d == std::trunc(d) && std::abs(d) < 1e21) return fmt::format("{:.0f}", d);
      std::string text = fmt::format("{}", d);
      if (auto e = text.find('e');
          e != std::string::npos && text[e + 1] != '-' && text[e + 1] != '+') {
        text.insert(e + 1, "+");
      }
      return text;
    }
    default:
      return value.dump();
  }
}

// Merged lists hold items of one kind: all maps, all texts, all numbers, ...
errors::Status CheckSameKind(const json& original, const json& patch) {
  auto kind = [](const json& v) { return v.is_number() ? json::value_t::number_float : v.type(); };
  std::optional<json::value_t> first;
  for (const json* list : {&original, &patch}) {
    for (const json& item : *list) {
      if (!first) first = kind(item);
      if (kind(item) != *first) {
        return errors::Fail("list element types are not identical: [{} {}]", PlainText(original),
                            PlainText(patch));
      }
    }
  }
  return {};
}

// The items of a patch list that are not deletions must come in the order its
// $setElementOrder gives.
errors::Status CheckElementOrder(const json& list, const json& order, const std::string& key) {
  auto id = [&](const json& item) -> const json& {
    if (!key.empty() && item.is_object()) {
      if (auto it = item.find(key); it != item.end()) return *it;
    }
    return item;
  };
  size_t next = 0;
  for (const json& item : list) {
    if (IsDeleteItem(item) || IsDirectiveItem(item)) continue;
    size_t at = next;
    while (at < order.size() && id(order[at]) != id(item)) ++at;
    if (at == order.size()) {
      return errors::Fail("The order in patch list:\n{}\n doesn't match $setElementOrder list:\n{}",
                          PlainText(list), PlainText(order));
    }
    next = at + 1;
  }
  return {};
}

// The value a patch entry gives a field the original lacks: the entry merged into an empty
// value of its shape, so that its nulls and most directives take effect instead of being
// stored ("$retainKeys" is stored, as the API server does).
// `original` is moved from.
errors::Result<json> MergeValue(json* original, const json& patch, const FieldMeta& field) {
  if (patch.is_object()) {
    if (original && original->is_object())
      return MergeMap(std::move(*original), patch, field.value);
    return MergeMap(json::object(), patch, field.value, /*original_present=*/false);
  }
  if (patch.is_array() && field.merge) {
    const json base = original && original->is_array() ? *original : json::array();
    if (original && original->is_array()) {
      if (auto st = CheckSameKind(base, patch); !st) return std::unexpected(st.error());
    }
    auto merged = MergeList(base, patch, field, original && original->is_array());
    if (!merged || IsReplaceList(patch)) return merged;
    json order = json::array();
    for (const json& item : patch) {
      if (item.is_object() && item.contains(kPatchDirective)) continue;
      order.push_back(item);
    }
    return ApplyElementOrder(*merged, order, field.merge_key, base);
  }
  if (patch.is_array()) {
    // A replaced list: its items lose their directives.
    json out = json::array();
    for (const json& item : patch) {
      if (item.is_object()) {
        if (IsDirectiveItem(item)) continue;
        auto clean = MergeMap(json::object(), item, field.value);
        if (!clean) return clean;
        out.push_back(std::move(*clean));
      } else {
        out.push_back(item);
      }
    }
    return out;
  }
  return patch;
}

errors::Result<json> MergeMap(json original, const json& patch, const PatchMeta& meta,
                              bool original_present) {
  if (!patch.is_object()) return patch;
  if (!original.is_object()) original = json::object();
  if (auto directive = patch.find(kPatchDirective); directive != patch.end()) {
    if (!directive->is_string()) return errors::Fail("invalid patch: $patch must be a text");
    const std::string& d = directive->get_ref<const std::string&>();
    if (d == "replace") {
      json rest = patch;
      rest.erase(kPatchDirective);
      return MergeMap(json::object(), rest, meta);
    }
    if (d == "delete") return json::object();
    return errors::Fail("unknown patch type: {} in map: {}", d, PlainText(patch));
  }
  auto retain = patch.find(kRetainKeysDirective);
  if (retain != patch.end() && !original_present) {
    original[std::string(kRetainKeysDirective)] = *retain;
  } else if (retain != patch.end()) {
    constexpr std::string_view kBadRetainKeys = "invalid patch format of retainKeys";
    if (!retain->is_array()) return errors::Fail(kBadRetainKeys);
    std::vector<std::string> keep;
    for (const json& k : *retain) {
      if (!k.is_string()) return errors::Fail(kBadRetainKeys);
      keep.push_back(k.get<std::string>());
    }
    for (const auto& [key, value] : patch.items()) {
      if (IsDirectiveKey(key) || value.is_null()) continue;
      if (std::find(keep.begin(), keep.end(), key) == keep.end()) {
        return errors::Fail(kBadRetainKeys);
      }
    }
    for (auto it = original.begin(); it != original.end();) {
      if (std::find(keep.begin(), keep.end(), it.key()) == keep.end()) {
        it = original.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Values removed from primitive lists go first, so that the merge can add them back.
  for (const auto& [key, values] : patch.items()) {
    if (!key.starts_with(kDeleteFromPrimitiveListPrefix)) continue;
    std::string field = key.substr(kDeleteFromPrimitiveListPrefix.size());
    if (!values.is_array()) return errors::Fail("invalid patch: {} must be a list", key);
    auto it = original.find(field);
    if (it == original.end() || !it->is_array()) continue;
    json kept = json::array();
    for (const json& v : *it) {
      if (std::find(values.begin(), values.end(), v) == values.end()) kept.push_back(v);
    }
    *it = std::move(kept);
  }
  for (const auto& [key, order] : patch.items()) {
    if (!key.starts_with(kSetElementOrderPrefix) || !order.is_array()) continue;
    std::string field = key.substr(kSetElementOrderPrefix.size());
    auto list = patch.find(field);
    if (list == patch.end() || !list->is_array()) {
      // An order for a list that is empty before and after the patch orders nothing.
      auto current = original.find(field);
      if (list == patch.end() && current != original.end() && current->is_array() &&
          current->empty() && !order.empty()) {
        return errors::Fail("no elements in any of the given slices");
      }
      continue;
    }
    if (auto st = CheckElementOrder(*list, order, meta.LookupField(field).merge_key); !st) {
      return std::unexpected(st.error());
    }
  }
  // Lists as they were before the patch, for ordering. A patch list that deletes items orders
  // by the list without them and with the new items after the kept ones, so that new items the
  // order does not place follow the kept ones.
  std::map<std::string, json> before_lists;
  for (const auto& [key, order] : patch.items()) {
    if (!key.starts_with(kSetElementOrderPrefix)) continue;
    std::string field = key.substr(kSetElementOrderPrefix.size());
    auto it = original.find(field);
    if (it == original.end() || !it->is_array()) continue;
    before_lists[field] = *it;
    auto list = patch.find(field);
    if (list == patch.end() || !list->is_array() ||
        std::none_of(list->begin(), list->end(), IsDeleteItem)) {
      continue;
    }
    const std::string merge_key = meta.LookupField(field).merge_key;
    auto id = [&](const json& item) -> const json& {
      if (!merge_key.empty() && item.is_object()) {
        if (auto k = item.find(merge_key); k != item.end()) return *k;
      }
      return item;
    };
    auto has = [&](const json& items, const json& item) {
      return std::any_of(items.begin(), items.end(),
                         [&](const json& i) { return !IsDeleteItem(i) && id(i) == id(item); });
    };
    json kept = json::array();
    for (const json& item : *it) {
      bool deleted = std::any_of(list->begin(), list->end(), [&](const json& p) {
        return IsDeleteItem(p) && id(p) == id(item);
      });
      if (!deleted) kept.push_back(item);
    }
    for (const json& item : *list) {
      if (!IsDeleteItem(item) && !IsDirectiveItem(item) && !has(kept, item)) kept.push_back(item);
    }
    before_lists[field] = std::move(kept);
  }
  for (const auto& [key, value] : patch.items()) {
    if (IsDirectiveKey(key)) continue;
    if (value.is_null()) {
      original.erase(key);
      continue;
    }
    FieldMeta field = meta.LookupField(key);
    auto it = original.find(key);
    json* current = it == original.end() ? nullptr : &*it;
    // A map that replaces or deletes what the object lacks adds nothing.
    if (current == nullptr && value.is_object() && value.contains(kPatchDirective)) continue;
    if (current && current->type() != value.type() &&
        !(current->is_number() && value.is_number())) {
      current = nullptr;  // another shape: the patch's value replaces it
    }
    auto merged = MergeValue(current, value, field);
    if (!merged) return merged;
    original[key] = std::move(*merged);
  }
  // Orders last, over the merged lists: items keep the positions they had before the patch
  // relative to items the order does not name.
  for (const auto& [key, order] : patch.items()) {
    if (!key.starts_with(kSetElementOrderPrefix)) continue;
    std::string field = key.substr(kSetElementOrderPrefix.size());
    if (!order.is_array()) return errors::Fail("invalid patch: {} must be a list", key);
    auto it = original.find(field);
    if (it == original.end() || !it->is_array()) continue;
    auto before = before_lists.find(field);
    auto ordered = ApplyElementOrder(*it, order, meta.LookupField(field).merge_key,
                                     before == before_lists.end() ? *it : before->second);
    if (!ordered) return ordered;
    *it = std::move(*ordered);
  }
  return original;
}

}  // namespace

errors::Result<json> MergeList(const json& original, const json& patch, const FieldMeta& field,
                               bool original_present) {
  // A "$patch": "replace" item makes the other items the whole list.
  for (const json& item : patch) {
    if (item.is_object() && item.contains(kPatchDirective) && item[kPatchDirective] == "replace") {
      json rest = json::array();
      for (const json& i : patch) {
        if (&i != &item) rest.push_back(i);
      }
      FieldMeta replaced = field;
      return MergeList(json::array(), rest, replaced);
    }
  }
  json out = original;
  const std::string& key = field.merge_key;
  bool maps = !key.empty();
  for (const json& item : patch) {
    if (!maps || !item.is_object()) {
      if (item.is_object()) {
        if (IsDirectiveItem(item)) continue;
        auto clean = MergeMap(json::object(), item, field.value);
        if (!clean) return clean;
        if (std::find(out.begin(), out.end(), *clean) == out.end()) out.push_back(*clean);
        continue;
      }
      if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
      continue;
    }
    auto k = item.find(key);
    if (k == item.end()) {
      return errors::Fail("map: {} does not contain declared merge key: {}", item.dump(), key);
    }
    auto match = std::find_if(out.begin(), out.end(), [&](const json& o) {
      return o.is_object() && o.contains(key) && o[key] == *k;
    });
    if (auto d = item.find(kPatchDirective); d != item.end() && *d == "delete") {
      out.erase(std::remove_if(out.begin(), out.end(),
                               [&](const json& o) {
                                 return o.is_object() && o.contains(key) && o[key] == *k;
                               }),
                out.end());
      continue;
    }
    if (match != out.end()) {
      auto merged = MergeMap(*match, item, field.value);
      if (!merged) return merged;
      *match = std::move(*merged);
    } else if (original_present) {
      out.push_back(item);
    } else {
      auto merged = MergeMap(json::object(), item, field.value);
      if (!merged) return merged;
      out.push_back(std::move(*merged));
    }
  }
  return out;
}

bool IsReplaceList(const json& patch) {
  return std::any_of(patch.begin(), patch.end(), [](const json& item) {
    return item.is_object() && item.contains(kPatchDirective) && item[kPatchDirective] == "replace";
  });
}

errors::Result<json> ApplyElementOrder(const json& list, const json& order,
                                       const std::string& merge_key, const json& before) {
  auto id = [&](const json& item) -> const json& {
    if (!merge_key.empty() && item.is_object()) {
      if (auto it = item.find(merge_key); it != item.end()) return *it;
    }
    return item;
  };
  auto index_in = [&](const json& items, const json& item) -> long {
    const json& k = id(item);
    for (size_t i = 0; i < items.size(); ++i) {
      if (id(items[i]) == k) return static_cast<long>(i);
    }
    return -1;
  };
  // Items the order names, in its order; the others (items only the list had) in their
  // places. The two runs are interleaved by the positions items had before the patch; a named
  // item the list did not have before goes ahead of the others.
  struct Entry {
    const json* item;
    long key;     // position in the order, or in the list for unnamed items
    long before;  // position before the patch, -1 when new
  };
  std::vector<Entry> named, others;
  for (size_t i = 0; i < list.size(); ++i) {
    long p = index_in(order, list[i]);
    Entry e{&list[i], p, index_in(before, list[i])};
    if (p >= 0) {
      named.push_back(e);
    } else {
      e.key = static_cast<long>(i);
      others.push_back(e);
    }
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  json out = json::array();
  size_t a = 0, b = 0;
  while (a < named.size() && b < others.size()) {
    if (named[a].before < 0 || (others[b].before >= 0 && named[a].before < others[b].before)) {
      out.push_back(*named[a++].item);
    } else {
      out.push_back(*others[b++].item);
    }
  }
  for (; a < named.size(); ++a) out.push_back(*named[a].item);
  for (; b < others.size(); ++b) out.push_back(*others[b].item);
  return out;
}

errors::Result<json> StrategicMergePatch(const json& original, const json& patch,
                                         const PatchMeta& meta) {
  if (!original.is_object()) return errors::Fail("invalid JSON document: not an object");
  if (!patch.is_object()) return errors::Fail("invalid JSON patch: not an object");
  return MergeMap(original, patch, meta);
}

errors::Result<std::string> StrategicMergePatchText(std::string_view original,
                                                    std::string_view patch, const PatchMeta& meta) {
  json o = json::parse(original, nullptr, false);
  if (o.is_discarded()) return errors::Fail("invalid JSON document");
  json p = json::parse(patch, nullptr, false);
  if (p.is_discarded()) return errors::Fail("invalid JSON patch");
  auto out = StrategicMergePatch(o, p, meta);
  if (!out) return std::unexpected(out.error());
  return out->dump();
}

}  // namespace vuvedu::strategicpatch
