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

errors::Result<json> MergeMap(json original, const json& patch, const PatchMeta& meta);
errors::Result<json> MergeList(json original, const json& patch, const FieldMeta& field);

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

bool IsReplaceItem(const json& item) {
  if (!item.is_object()) return false;
  auto d = item.find(kPatchDirective);
  return d != item.end() && *d == "replace";
}

bool HasPatchDirective(const json& item) {
  return item.is_object() && item.contains(kPatchDirective);
}

// The directives a map of a patch may carry beside its fields. Other keys that start with "$"
// are fields like any other.
bool IsMapDirective(std::string_view key) {
  return key == kPatchDirective || key == kRetainKeysDirective ||
         key.starts_with(kSetElementOrderPrefix) || key.starts_with(kDeleteFromPrimitiveListPrefix);
}

// The value a patch gives a field the object lacks (or holds in another shape): nulls are
// dropped, and a map holding "$patch" (whatever it asks) adds nothing, in a list as well as in a
// field. Nothing else is merged: lists keep their items as written, repeated keys and values
// included, and the other directives ("$retainKeys", "$setElementOrder/...", ...) are stored as
// ordinary fields. None when the value adds nothing.
std::optional<json> NewValue(const json& patch) {
  if (patch.is_object()) {
    if (patch.contains(kPatchDirective)) return std::nullopt;
    json out = json::object();
    for (const auto& [key, value] : patch.items()) {
      if (value.is_null()) continue;
      if (auto v = NewValue(value)) out[key] = std::move(*v);
    }
    return out;
  }
  if (patch.is_array()) {
    json out = json::array();
    for (const json& item : patch) {
      if (HasPatchDirective(item)) continue;
      out.push_back(item.is_structured() ? *NewValue(item) : item);
    }
    return out;
  }
  return patch;
}

// The items of a merged list, as the patch writes them, without its directive items: the
// value of a list the object lacks when the patch also orders it ($setElementOrder).
json OrderedNewList(const json& patch) {
  json out = json::array();
  for (const json& item : patch) {
    if (!HasPatchDirective(item)) out.push_back(item);
  }
  return out;
}

// How many items the storage of a list of `n` items read from JSON holds: kubectl appends the
// values a patch adds to a list of values in that storage when they fit, so what it does to the
// list there shows in the list it started from (see MergeValues). Measured with kubectl, from
// the largest list that still took its added values in place; past the last size measured,
// storage grows by a quarter.
size_t DecodedListRoom(size_t n) {
  static constexpr size_t kRooms[] = {0,     1,     2,     4,     8,     16,    32,   71,   143,
                                      303,   591,   1023,  1535,  2560,  3584,  5120, 6656, 8704,
                                      11264, 14336, 18432, 23552, 29696, 37376, 47104};
  for (size_t room : kRooms) {
    if (room >= n) return room;
  }
  size_t room = kRooms[std::size(kRooms) - 1];
  while (room < n) room += room / 4;
  return room;
}

// A list of values merged with the values of a patch, and the object's list as the order step
// reads it afterwards.
struct MergedValues {
  json list;
  json before;
};

// kubectl's merge of a list of values: the patch's values go after the object's, then each
// repeated value is removed by moving the last item into its place, item by item from the
// front. When the object's list had room for the added values (`room` items, see
// DecodedListRoom), all of this happens in the object's own list, which the order step then
// reads as the list before the patch: a repeat in the object's list leaves an added value (or
// a later item of its own) at its position there, so that value is ordered as if it had stood
// there. Without repeats in the object's list, nothing it holds is moved.
MergedValues MergeValues(const json& original, const json& values, size_t room) {
  const size_t n = original.size();
  std::vector<const json*> slots;
  slots.reserve(n + values.size());
  for (const json& v : original) slots.push_back(&v);
  for (const json& v : values) slots.push_back(&v);
  size_t len = slots.size();
  for (size_t i = 0; i < len; ++i) {
    for (size_t j = i + 1; j < len;) {
      if (*slots[j] == *slots[i]) {
        slots[j] = slots[--len];
      } else {
        ++j;
      }
    }
  }
  MergedValues out{json::array(), json::array()};
  for (size_t i = 0; i < len; ++i) out.list.push_back(*slots[i]);
  if (n + values.size() <= room) {
    for (size_t i = 0; i < n; ++i) out.before.push_back(*slots[i]);
  } else {
    out.before = original;
  }
  return out;
}

// The value of merged list `key` of a map: the patch list merged into the object's list, in the
// order of the patch for the items it names. A list of values is ordered by `order` instead
// when the map orders it ($setElementOrder); `room` is the storage of the object's list (see
// DecodedListRoom).
errors::Result<json> MergeListField(json original, const json& patch, const FieldMeta& field,
                                    size_t room, const json* order) {
  if (auto st = CheckSameKind(original, patch); !st) return std::unexpected(st.error());
  if (std::any_of(patch.begin(), patch.end(), IsReplaceItem)) {
    // The items as written, those that share a key together.
    auto replaced = MergeList(std::move(original), patch, field);
    if (!replaced) return replaced;
    return ApplyElementOrder(*replaced, *replaced, field.merge_key, json::array());
  }
  json names = json::array();
  for (const json& item : patch) {
    if (!HasPatchDirective(item)) names.push_back(item);
  }
  if (field.merge_key.empty()) {
    json values = json::array();
    for (const json& item : patch) {
      if (!item.is_object()) {
        values.push_back(item);
      } else if (!IsDirectiveItem(item)) {
        if (auto v = NewValue(item)) values.push_back(std::move(*v));
      }
    }
    MergedValues merged = MergeValues(original, values, room);
    return ApplyElementOrder(merged.list, order ? *order : names, "", merged.before);
  }
  // The order places the items the list kept among those the patch names; an item the patch
  // deletes and names again counts as new.
  json before = json::array();
  for (const json& item : original) {
    bool deleted = item.is_object() && std::any_of(patch.begin(), patch.end(), [&](const json& p) {
                     return IsDeleteItem(p) && item.contains(field.merge_key) &&
                            p.contains(field.merge_key) &&
                            p[field.merge_key] == item[field.merge_key];
                   });
    if (!deleted) before.push_back(item);
  }
  auto merged = MergeList(std::move(original), patch, field);
  if (!merged) return merged;
  return ApplyElementOrder(*merged, names, field.merge_key, before);
}

// `list` without the values of `values`.
json WithoutValues(const json& list, const json& values) {
  json kept = json::array();
  for (const json& v : list) {
    if (std::find(values.begin(), values.end(), v) == values.end()) kept.push_back(v);
  }
  return kept;
}

errors::Result<json> MergeMap(json original, const json& patch, const PatchMeta& meta) {
  if (!patch.is_object()) return patch;
  if (!original.is_object()) original = json::object();
  if (auto directive = patch.find(kPatchDirective); directive != patch.end()) {
    if (!directive->is_string()) return errors::Fail("invalid patch: $patch must be a text");
    const std::string& d = directive->get_ref<const std::string&>();
    if (d == "replace") {
      // The rest of the patch is the map, as written.
      json rest = patch;
      rest.erase(kPatchDirective);
      return rest;
    }
    if (d == "delete") return json::object();
    return errors::Fail("unknown patch type: {} in map: {}", d, PlainText(patch));
  }
  if (auto retain = patch.find(kRetainKeysDirective); retain != patch.end()) {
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
  // Values removed from primitive lists go first, so that the merge can add them back, unless
  // the map also orders the list: then they go last, from the merged and ordered list. A list
  // the object lacks has nothing to remove first. A list that lost values first is a copy with
  // room for its old length (see DecodedListRoom).
  std::map<std::string, size_t> rooms;
  std::vector<std::pair<std::string, const json*>> removed_last;
  for (const auto& [key, values] : patch.items()) {
    if (!key.starts_with(kDeleteFromPrimitiveListPrefix)) continue;
    std::string field = key.substr(kDeleteFromPrimitiveListPrefix.size());
    if (patch.contains(std::string(kSetElementOrderPrefix) + field)) {
      if (!values.is_array()) return errors::Fail("invalid patch: {} must be a list", key);
      removed_last.emplace_back(field, &values);
      continue;
    }
    auto it = original.find(field);
    if (it == original.end()) continue;
    if (!values.is_array()) return errors::Fail("invalid patch: {} must be a list", key);
    if (!it->is_array()) continue;
    rooms[field] = it->size();
    *it = WithoutValues(*it, values);
  }
  for (const auto& [key, order] : patch.items()) {
    if (!key.starts_with(kSetElementOrderPrefix) || !order.is_array()) continue;
    std::string field = key.substr(kSetElementOrderPrefix.size());
    auto list = patch.find(field);
    auto current = original.find(field);
    // An order for a list that is empty before and after the patch has nothing to order.
    bool patch_empty = list == patch.end() || (list->is_array() && list->empty());
    bool current_empty = current == original.end() || (current->is_array() && current->empty());
    if (patch_empty && current_empty && !order.empty() &&
        (list != patch.end() || current != original.end())) {
      return errors::Fail("no elements in any of the given slices");
    }
    if (list == patch.end() || !list->is_array()) continue;
    if (auto st = CheckElementOrder(*list, order, meta.LookupField(field).merge_key); !st) {
      return std::unexpected(st.error());
    }
  }
  // Lists as they were before the patch, for ordering. A patch list that deletes items of the
  // list orders by the list without them and with the new items after the kept ones, so that
  // new items the order does not place follow the kept ones.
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
    if (kept.size() == it->size()) continue;  // deletions of items the list lacks change nothing
    for (const json& item : *list) {
      if (!IsDeleteItem(item) && !IsDirectiveItem(item) && !has(kept, item)) kept.push_back(item);
    }
    before_lists[field] = std::move(kept);
  }
  std::vector<std::string> ordered_values;
  for (const auto& [key, value] : patch.items()) {
    if (IsMapDirective(key)) continue;
    if (value.is_null()) {
      original.erase(key);
      continue;
    }
    auto it = original.find(key);
    if (it == original.end() ||
        (it->type() != value.type() && !(it->is_number() && value.is_number()))) {
      // A value the object lacks (or holds in another shape). A list the patch also orders is
      // merged into an empty list: its items are stored as the patch writes them.
      if (value.is_array() && patch.contains(std::string(kSetElementOrderPrefix) + key)) {
        original[key] = OrderedNewList(value);
      } else if (auto v = NewValue(value)) {
        original[key] = std::move(*v);
      } else {
        original.erase(key);
      }
      continue;
    }
    if (value.is_object()) {
      auto merged = MergeMap(std::move(*it), value, meta.LookupField(key).value);
      if (!merged) return merged;
      *it = std::move(*merged);
    } else if (value.is_array()) {
      FieldMeta field = meta.LookupField(key);
      if (!field.merge) {
        *it = value;  // replaced whole, as written
        continue;
      }
      auto room = rooms.find(key);
      const json* order = nullptr;
      if (field.merge_key.empty()) {
        if (auto o = patch.find(std::string(kSetElementOrderPrefix) + key); o != patch.end()) {
          order = &*o;
          ordered_values.push_back(key);
        }
      }
      auto merged =
          MergeListField(std::move(*it), value, field,
                         room == rooms.end() ? DecodedListRoom(it->size()) : room->second, order);
      if (!merged) return merged;
      *it = std::move(*merged);
    } else {
      *it = value;
    }
  }
  // Orders last, over the merged lists: items keep the positions they had before the patch
  // relative to items the order does not name. Lists of values that merged were ordered by
  // their merge.
  for (const auto& [key, order] : patch.items()) {
    if (!key.starts_with(kSetElementOrderPrefix)) continue;
    std::string field = key.substr(kSetElementOrderPrefix.size());
    if (!order.is_array()) return errors::Fail("invalid patch: {} must be a list", key);
    auto it = original.find(field);
    if (it == original.end() || !it->is_array()) continue;
    if (std::find(ordered_values.begin(), ordered_values.end(), field) != ordered_values.end()) {
      continue;
    }
    auto before = before_lists.find(field);
    auto ordered = ApplyElementOrder(*it, order, meta.LookupField(field).merge_key,
                                     before == before_lists.end() ? *it : before->second);
    if (!ordered) return ordered;
    *it = std::move(*ordered);
  }
  for (const auto& [field, values] : removed_last) {
    auto it = original.find(field);
    if (it != original.end() && it->is_array()) *it = WithoutValues(*it, *values);
  }
  return original;
}

// Merges a patch list into a list the object has, with the "merge" strategy. A "$patch":
// "replace" item makes the other items the list, as written. Otherwise the deletions go first,
// wherever they stand, then the other items in order: each merges into the first item of its
// key, or, when there is none (the object lacked it, or the patch deleted it), is stored as the
// patch writes it, directives and nulls included; a later item of the same key merges into
// that one. (Lists of values merge in MergeValues.)
errors::Result<json> MergeList(json original, const json& patch, const FieldMeta& field) {
  if (std::any_of(patch.begin(), patch.end(), IsReplaceItem)) {
    json rest = json::array();
    for (const json& item : patch) {
      if (!HasPatchDirective(item)) rest.push_back(item);
    }
    return rest;
  }
  const std::string& key = field.merge_key;
  for (const json& item : patch) {
    if (!item.is_object()) continue;
    if (auto d = item.find(kPatchDirective); d != item.end() && *d != "delete") {
      if (*d == "merge") return errors::Fail("merging lists cannot yet be specified in the patch");
      return errors::Fail("unknown patch type: {} in map: {}",
                          d->is_string() ? d->get<std::string>() : PlainText(*d), PlainText(item));
    }
    if (!item.contains(key)) {
      return errors::Fail("map: {} does not contain declared merge key: {}", PlainText(item), key);
    }
  }
  auto matches = [&](const json& o, const json& k) {
    if (!o.is_object()) return false;
    auto ok = o.find(key);
    return ok != o.end() && *ok == k;
  };
  for (const json& item : patch) {
    if (!IsDeleteItem(item)) continue;
    const json& k = item[key];
    original.erase(std::remove_if(original.begin(), original.end(),
                                  [&](const json& o) { return matches(o, k); }),
                   original.end());
  }
  for (const json& item : patch) {
    if (!item.is_object()) {
      original.push_back(item);
      continue;
    }
    if (IsDeleteItem(item)) continue;
    const json& k = item[key];
    auto match = std::find_if(original.begin(), original.end(),
                              [&](const json& o) { return matches(o, k); });
    if (match == original.end()) {
      original.push_back(item);
      continue;
    }
    auto merged = MergeMap(std::move(*match), item, field.value);
    if (!merged) return merged;
    *match = std::move(*merged);
  }
  return original;
}

}  // namespace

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
  // item the list did not have before goes ahead of the others. Deletion items ({"$patch":
  // "delete"}, stored as a patch wrote them) follow the other items of their run, as they
  // stand in the list, and are interleaved by the position of their key.
  struct Entry {
    const json* item;
    long key;     // position in the order, or in the list for unnamed items
    long before;  // position before the patch, -1 when new
  };
  std::vector<Entry> named, others, named_deletions, other_deletions;
  for (size_t i = 0; i < list.size(); ++i) {
    long p = index_in(order, list[i]);
    Entry e{&list[i], p, index_in(before, list[i])};
    bool deletion = IsDeleteItem(list[i]);
    if (p >= 0) {
      (deletion ? named_deletions : named).push_back(e);
    } else {
      e.key = static_cast<long>(i);
      (deletion ? other_deletions : others).push_back(e);
    }
  }
  std::stable_sort(named.begin(), named.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // The others by where their key stood before (items sharing a key together), new ones last.
  std::stable_sort(others.begin(), others.end(), [](const Entry& a, const Entry& b) {
    return a.before >= 0 && (b.before < 0 || a.before < b.before);
  });
  named.insert(named.end(), named_deletions.begin(), named_deletions.end());
  others.insert(others.end(), other_deletions.begin(), other_deletions.end());
  json out = json::array();
  size_t a = 0, b = 0;
  while (a < named.size() && b < others.size()) {
    if (named[a].before < 0 || others[b].before < 0 || named[a].before < others[b].before) {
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
