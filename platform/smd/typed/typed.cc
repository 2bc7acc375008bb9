/*
 * Reads JSON values against a schema type to validate them, list the paths they set, and compare,
 * merge or prune them. The methods of TypedValue are thin: they hand the value and its type to a
 * recursive walker such as Collect, CompareWalk, MergeWalk or RemoveWalk. Those walkers ask
 * ShapeOf how to treat a value and match list items by the string ItemElement builds. They expect
 * a non-null, resolved type and do no validation of their own; FromUnstructured runs Validate
 * before handing a value out. Values are held as shared const JSON, so merging and removing
 * produce a new value.
 */
#include "platform/smd/typed/typed.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace vuvedu::smd::typed {
namespace {

using nlohmann::json;
using schema::Atom;
using schema::ElementRelationship;
using schema::List;
using schema::Map;

// How a value is walked: as a whole, as a map of entries, or as a list of keyed items.
enum class Shape { kLeaf, kMap, kKeyedList };

// The type counts only where it has a form matching the value: a null, a scalar, or a map or list
// its type does not describe is a leaf. Structs (kNone) and separable maps are both walked by
// entry, while a list is walked only when associative.
Shape ShapeOf(const json& v, const Atom* t) {
  if (v.is_object() && t->map) {
    return t->map->relationship == ElementRelationship::kAtomic ? Shape::kLeaf : Shape::kMap;
  }
  if (v.is_array() && t->list && t->list->relationship == ElementRelationship::kAssociative) {
    return Shape::kKeyedList;
  }
  return Shape::kLeaf;
}

// A declared field wins over the type for arbitrary keys. Null means the type does not admit the
// key, so callers must test for it before walking on.
const Atom* EntryType(const Map& map, const std::string& key) {
  if (const schema::StructField* f = map.Field(key)) return f->type.resolved;
  return map.element_type ? map.element_type->resolved : nullptr;
}

// True when the text can stand between quotes unchanged. Control characters, quotes and
// backslashes need escaping; bytes from 0x7f up are left to the library, which checks UTF-8 as it
// writes.
bool Plain(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) return false;
  }
  return true;
}

void AppendString(std::string& out, const std::string& s) {
  if (!Plain(s)) {
    out += json(s).dump();
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// Appends the compact JSON of a value as json::dump writes it, without building a document for
// the common cases.
void AppendJSON(std::string& out, const json& v) {
  if (v.is_string()) {
    AppendString(out, v.get_ref<const std::string&>());
    return;
  }
  if (v.is_number_integer()) {
    // Signed and unsigned numbers both get here. One above the int64_t maximum is held unsigned,
    // and reading it as int64_t would print a negative number.
    out += v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                  : std::to_string(v.get<int64_t>());
    return;
  }
  out += v.dump();
}

// The path element of an item of a keyed or set list: "k:" and the key fields as a JSON object
// with sorted keys (a key field the item lacks takes its default). Fills `missing` with the
// first key field the item lacks and has no default for.
fieldpath::PathElement ItemElement(const json& item, const List& list, std::string* missing) {
  // Without key fields the item's whole value is its identity, as in a set of scalars. An item
  // that is not a map takes this way too, so an unchecked list can still be walked.
  if (list.keys.empty() || !item.is_object()) return fieldpath::Value(item);
  if (list.keys.size() > 8) {
    json key = json::object();
    for (const std::string& k : list.keys) {
      if (auto it = item.find(k); it != item.end()) key[k] = *it;
      else if (missing && missing->empty()) *missing = k;
    }
    return fieldpath::Key(key);
  }
  const Atom* item_type = list.element_type.resolved;
  // Keys are few: sort them by insertion.
  const std::string* names[8];
  size_t n = std::min<size_t>(list.keys.size(), 8);
  for (size_t i = 0; i < n; ++i) {
    size_t j = i;
    // With keys [protocol, port], the second round finds "protocol" greater than "port", shifts it
    // to slot 1 and leaves slot 0 for "port".
    while (j > 0 && *names[j - 1] > list.keys[i]) {
      names[j] = names[j - 1];
      --j;
    }
    names[j] = &list.keys[i];
  }
  // This text is the item's identity: items are matched by comparing these strings, so equal keys
  // must give the same bytes. Hence the fixed key order and no spaces, as in
  // k:{"port":80,"protocol":"TCP"}.
  std::string out = "k:{";
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    const std::string& k = *names[i];
    const json* value = nullptr;
    // Declared outside the branch that fills it because `value` may point at it until the append
    // below.
    json fallback;
    if (auto it = item.find(k); it != item.end()) {
      value = &*it;
    } else {
      const schema::StructField* f = item_type->map ? item_type->map->Field(k) : nullptr;
      if (f && !f->default_json.empty()) {
        fallback = json::parse(f->default_json);
        value = &fallback;
      } else {
        if (missing && missing->empty()) *missing = k;
        continue;
      }
    }
    if (!first) out += ',';
    first = false;
    AppendString(out, k);
    out += ':';
    AppendJSON(out, *value);
  }
  out += '}';
  return out;
}

// The path to a value, kept as a chain of frames on the stack and spelled out only for errors.
struct Frame {
  const Frame* parent;
  // A view, not a copy: the string behind it must outlive the frame and the walk below it.
  std::string_view element;  // a field name or an item element
  bool field;
};

// Frames link upwards, so the chain is gathered from the value to the root and written in reverse.
// Field b inside field a gives ".a.b"; a null frame, the root, gives ".".
std::string FramePath(const Frame* f) {
  std::vector<const Frame*> chain;
  for (; f; f = f->parent) chain.push_back(f);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->field) {
      out += ".";
      out += (*it)->element;
    } else {
      out += fieldpath::ElementString((*it)->element);
    }
  }
  return out.empty() ? "." : out;
}

// Walk returns on null before it asks for a name, so what is left at the end is a number.
std::string_view KindName(const json& v) {
  if (v.is_object()) return "map";
  if (v.is_array()) return "list";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  return "number";
}

// Forms are named in a fixed order, scalar first: a type that is a string or a list gives "string
// or list".
std::string Expected(const Atom* t) {
  std::string out;
  auto add = [&](std::string_view s) { out += out.empty() ? s : std::string(" or ") + std::string(s); };
  if (t->scalar) {
    switch (*t->scalar) {
      case schema::Scalar::kString: add("string"); break;
      case schema::Scalar::kNumeric: add("number"); break;
      case schema::Scalar::kBoolean: add("boolean"); break;
      case schema::Scalar::kUntyped: add("scalar"); break;
    }
  }
  if (t->list) add("list");
  if (t->map) add("map");
  return out;
}

struct Validator {
  std::vector<std::string> problems;

  void Problem(const Frame* at, std::string message) {
    // From the twentieth problem on the rest are dropped, though the walk continues. Paths are
    // spelled out only for problems that are kept.
    if (problems.size() < 20) problems.push_back(FramePath(at) + ": " + message);
  }

  void Walk(const json& v, const Atom* t, const Frame* at) {
    if (v.is_null()) return;
    if (v.is_object()) {
      if (!t->map) return Problem(at, "expected " + Expected(t) + ", got map");
      for (const auto& [k, child] : v.items()) {
        Frame f{at, k, true};
        const Atom* ct = EntryType(*t->map, k);
        if (!ct) {
          // Without a type nothing below the field can be checked, so one problem stands for the
          // whole subtree.
          Problem(&f, "field not declared in schema");
          continue;
        }
        Walk(child, ct, &f);
      }
      return;
    }
    if (v.is_array()) {
      if (!t->list) return Problem(at, "expected " + Expected(t) + ", got list");
      const List& list = *t->list;
      const Atom* et = list.element_type.resolved;
      bool keyed = list.relationship == ElementRelationship::kAssociative;
      // Elements met so far in this list. In a list without key fields they are made from whole
      // values, so a repeated scalar is a duplicate too.
      std::unordered_set<std::string> seen;
      for (size_t i = 0; i < v.size(); ++i) {
        const json& item = v[i];
        std::string index = fieldpath::Index(static_cast<int>(i));
        if (!keyed) {
          Frame f{at, index, false};
          Walk(item, et, &f);
          continue;
        }
        std::string missing;
        fieldpath::PathElement e = ItemElement(item, list, &missing);
        Frame f{at, e, false};
        if (!list.keys.empty() && !item.is_object()) {
          Frame fi{at, index, false};
          Problem(&fi, "an item of a keyed list must be a map");
          continue;
        }
        // Reported by index, since an element built without all its key fields would not tell
        // which item is meant.
        if (!missing.empty()) {
          Frame fi{at, index, false};
          Problem(&fi, fmt::format("an item of a keyed list omits its key field {:?}", missing));
          continue;
        }
        if (!seen.insert(e).second) {
          Problem(&f, "duplicate entries for key");
          continue;
        }
        Walk(item, et, &f);
      }
      return;
    }
    if (!t->scalar) return Problem(at, "expected " + Expected(t) + ", got " + std::string(KindName(v)));
    bool ok = true;
    switch (*t->scalar) {
      case schema::Scalar::kString: ok = v.is_string(); break;
      case schema::Scalar::kNumeric: ok = v.is_number(); break;
      case schema::Scalar::kBoolean: ok = v.is_boolean(); break;
      case schema::Scalar::kUntyped: break;
    }
    if (!ok) Problem(at, "expected " + Expected(t) + ", got " + std::string(KindName(v)));
  }
};

// Adds the paths `v` sets to `node`, the node of v's own path.
void Collect(const json& v, const Atom* t, fieldpath::Set& node, std::string& buf) {
  switch (ShapeOf(v, t)) {
    case Shape::kMap: {
      const Map& map = *t->map;
      // A map open to arbitrary keys is a path itself, so an empty one still shows in the set,
      // while an empty struct adds no member.
      if (map.element_type) node.set_member(true);
      for (const auto& [k, child] : v.items()) {
        const Atom* ct = EntryType(map, k);
        if (!ct) continue;
        // `buf` is one scratch string for the whole recursion, saving an allocation per field. The
        // child call overwrites it, so it must be filled anew for each entry and not read after
        // that call.
        buf.assign("f:").append(k);
        Collect(child, ct, node.Descend(buf), buf);
      }
      return;
    }
    case Shape::kKeyedList: {
      const List& list = *t->list;
      for (const json& item : v) {
        fieldpath::Set& child = node.Descend(ItemElement(item, list, nullptr));
        child.set_member(true);
        Collect(item, list.element_type.resolved, child, buf);
      }
      return;
    }
    // An explicit null ends here as well, whatever its type, and so counts as setting its path.
    case Shape::kLeaf: node.set_member(true); return;
  }
}

fieldpath::Set& NodeAt(fieldpath::Set& root, const fieldpath::Path& path) {
  fieldpath::Set* node = &root;
  for (const auto& e : path) node = &node->Descend(e);
  return *node;
}

// Records a subtree that only one side of a comparison has. `item` marks the starting node itself:
// Collect marks list items from the loop over their list, which is bypassed when the walk starts
// at the item.
void CollectAt(fieldpath::Set& root, const fieldpath::Path& path, const json& v, const Atom* t,
               bool item) {
  fieldpath::Set& node = NodeAt(root, path);
  if (item) node.set_member(true);
  std::string buf;
  Collect(v, t, node, buf);
}

// Pairs items with their elements in list order. The pointers lead into `list_value`, which must
// outlive the result.
std::vector<std::pair<fieldpath::PathElement, const json*>> Items(const json& list_value,
                                                                  const List& list) {
  std::vector<std::pair<fieldpath::PathElement, const json*>> out;
  out.reserve(list_value.size());
  for (const json& item : list_value) out.emplace_back(ItemElement(item, list, nullptr), &item);
  return out;
}

void CompareWalk(const json& l, const json& r, const Atom* t, fieldpath::Path& path,
                 Comparison& out) {
  Shape sl = ShapeOf(l, t), sr = ShapeOf(r, t);
  // Values of different shapes, such as a map against null, cannot be paired entry by entry, so
  // the path is reported as modified and nothing below it is listed.
  if (sl != sr || sl == Shape::kLeaf) {
    if (l != r) out.modified.Insert(path);
    return;
  }
  if (sl == Shape::kMap) {
    const Map& map = *t->map;
    auto li = l.begin(), ri = r.begin();
    while (li != l.end() || ri != r.end()) {
      // Both objects iterate in key order, so one pass pairs them: c tells which side holds the
      // smaller key, and a side that has run out counts as larger. For {a, b} against {b, c}, a is
      // removed, b compared and c added.
      int c = li == l.end() ? 1 : ri == r.end() ? -1 : li.key().compare(ri.key());
      const std::string& key = c <= 0 ? li.key() : ri.key();
      const Atom* ct = EntryType(map, key);
      path.push_back(fieldpath::Field(key));
      if (ct) {
        if (c < 0) {
          CollectAt(out.removed, path, li.value(), ct, false);
        } else if (c > 0) {
          CollectAt(out.added, path, ri.value(), ct, false);
        } else {
          CompareWalk(li.value(), ri.value(), ct, path, out);
        }
      }
      path.pop_back();
      if (c <= 0) ++li;
      if (c >= 0) ++ri;
    }
    return;
  }
  const List& list = *t->list;
  const Atom* et = list.element_type.resolved;
  auto litems = Items(l, list), ritems = Items(r, list);
  // Keys are views into the strings of `litems` and `ritems`, which must not change while the maps
  // are used. Items are looked up by element, not position, so a mere reordering is no difference.
  std::unordered_map<std::string_view, const json*> lmap, rmap;
  for (const auto& [e, v] : litems) lmap.emplace(e, v);
  for (const auto& [e, v] : ritems) rmap.emplace(e, v);
  for (const auto& [e, v] : litems) {
    path.push_back(e);
    if (auto it = rmap.find(e); it != rmap.end()) {
      CompareWalk(*v, *it->second, et, path, out);
    } else {
      CollectAt(out.removed, path, *v, et, true);
    }
    path.pop_back();
  }
  for (const auto& [e, v] : ritems) {
    if (lmap.contains(e)) continue;
    path.push_back(e);
    CollectAt(out.added, path, *v, et, true);
    path.pop_back();
  }
}

json MergeWalk(const json& l, const json& r, const Atom* t) {
  Shape sl = ShapeOf(l, t), sr = ShapeOf(r, t);
  // The right side wins whole when the shapes differ, so a null on the right replaces a map on the
  // left.
  if (sl != sr || sl == Shape::kLeaf) return r;
  if (sl == Shape::kMap) {
    // Starting from a copy of the left side keeps the keys that only it has.
    json out = l;
    for (const auto& [k, rv] : r.items()) {
      auto it = out.find(k);
      const Atom* ct = EntryType(*t->map, k);
      if (it == out.end() || !ct) {
        out[k] = rv;
      } else {
        *it = MergeWalk(*it, rv, ct);
      }
    }
    return out;
  }
  const List& list = *t->list;
  const Atom* et = list.element_type.resolved;
  auto litems = Items(l, list), ritems = Items(r, list);
  std::unordered_map<std::string_view, size_t> lindex, rindex;
  for (size_t i = 0; i < litems.size(); ++i) lindex.emplace(litems[i].first, i);
  for (size_t i = 0; i < ritems.size(); ++i) rindex.emplace(ritems[i].first, i);
  json out = json::array();
  size_t next = 0;  // the first item of r not yet written
  // Writes the items of r up to and including index `upto`, merged with their counterpart in l if
  // there is one. `next` only moves forward, so an item of r is written once and in r's order.
  auto emit_r = [&](size_t upto) {
    for (; next <= upto && next < ritems.size(); ++next) {
      const auto& [e, rv] = ritems[next];
      auto li = lindex.find(e);
      out.push_back(li == lindex.end() ? *rv : MergeWalk(*litems[li->second].second, *rv, et));
    }
  };
  // Shared items pull in the items of r that precede them; items only in l are written where they
  // are met. For l = [a, x, b] and r = [a, n, b] this gives [a, x, n, b]; for l = [a, b, c] and r
  // = [c, d, a] it gives [c, d, a, b], as c is already out when l reaches it.
  for (const auto& [e, lv] : litems) {
    auto ri = rindex.find(e);
    if (ri == rindex.end()) {
      out.push_back(*lv);
    } else {
      emit_r(ri->second);
    }
  }
  // Writes what is left of r, the items after its last shared one. The index is past the end, and
  // the loop's own bound stops it.
  emit_r(ritems.size());
  return out;
}

void RemoveWalk(json& v, const Atom* t, const fieldpath::Set& node) {
  switch (ShapeOf(v, t)) {
    case Shape::kMap: {
      for (size_t i = 0; i < node.child_count(); ++i) {
        const std::string& e = node.child_element(i);
        if (fieldpath::KindOf(e) != fieldpath::ElementKind::kField) continue;
        std::string key(fieldpath::Body(e));
        auto it = v.find(key);
        if (it == v.end()) continue;
        const fieldpath::Set& child = node.child(i);
        // A member takes its whole subtree along, even if the type does not declare the key; going
        // deeper needs the entry's type.
        if (child.member()) {
          v.erase(it);
        } else if (const Atom* ct = EntryType(*t->map, key)) {
          // Noted before the removal so that a map or list that was empty from the start is kept.
          bool had_contents = (it->is_object() || it->is_array()) && !it->empty();
          RemoveWalk(*it, ct, child);
          // A map or list emptied by the removal goes with its last entry.
          if (had_contents && it->empty()) v.erase(it);
        }
      }
      return;
    }
    case Shape::kKeyedList: {
      const List& list = *t->list;
      json out = json::array();
      for (json& item : v) {
        // The element is computed before the item is pruned or moved, since either could take away
        // the key fields it is built from.
        const fieldpath::Set* child = node.Child(ItemElement(item, list, nullptr));
        if (child && child->member()) continue;
        if (child) RemoveWalk(item, list.element_type.resolved, *child);
        out.push_back(std::move(item));
      }
      v = std::move(out);
      return;
    }
    // An atomic value cannot lose parts: paths in the set below it are ignored.
    case Shape::kLeaf: return;
  }
}

}  // namespace

std::string Comparison::String() const {
  std::string out;
  if (!removed.Empty()) out += "- Removed Fields:\n" + removed.String();
  if (!modified.Empty()) out += "- Modified Fields:\n" + modified.String();
  if (!added.Empty()) out += "- Added Fields:\n" + added.String();
  return out;
}

// `type` is a bare pointer that should lead into `schema`; holding the schema here is what keeps
// it valid.
TypedValue::TypedValue(std::shared_ptr<const json> value,
                       std::shared_ptr<const schema::Schema> schema, const schema::Atom* type)
    : value_(std::move(value)), schema_(std::move(schema)), type_(type) {}

errors::Status TypedValue::Validate() const {
  Validator v;
  v.Walk(*value_, type_, nullptr);
  if (v.problems.empty()) return {};
  std::string message;
  for (const std::string& p : v.problems) {
    if (!message.empty()) message += "\n";
    message += p;
  }
  // The message goes in as an argument, not as the format, because keys in it contain braces.
  return errors::Fail("{}", message);
}

fieldpath::Set TypedValue::ToFieldSet() const {
  fieldpath::Set set;
  std::string buf;
  Collect(*value_, type_, set, buf);
  // Collect marks the root when it is a leaf or an open map, but the empty path is not a field.
  set.set_member(false);
  return set;
}

Comparison TypedValue::Compare(const TypedValue& rhs) const {
  Comparison out;
  fieldpath::Path path;
  CompareWalk(*value_, *rhs.value_, type_, path, out);
  out.removed.set_member(false);
  out.added.set_member(false);
  out.modified.set_member(false);
  return out;
}

// The result takes this value's schema and type and is not validated again.
TypedValue TypedValue::Merge(const TypedValue& rhs) const {
  return TypedValue(std::make_shared<const json>(MergeWalk(*value_, *rhs.value_, type_)), schema_,
                    type_);
}

TypedValue TypedValue::RemoveItems(const fieldpath::Set& set) const {
  // The stored JSON may be shared with other holders and RemoveWalk edits in place, so it works on
  // a full copy.
  auto copy = std::make_shared<json>(*value_);
  RemoveWalk(*copy, type_, set);
  return TypedValue(std::move(copy), schema_, type_);
}

// Compares only the JSON, not the type or schema. List order counts here, unlike in Compare for
// keyed lists.
bool TypedValue::operator==(const TypedValue& other) const { return *value_ == *other.value_; }

errors::Result<TypedValue> ParseableType::FromUnstructured(json value) const {
  if (!IsValid()) return errors::Fail("no type to read the value with");
  // The value is moved in before it is checked, so on failure it is gone along with `out`.
  TypedValue out(std::make_shared<const json>(std::move(value)), schema, type);
  if (auto ok = out.Validate(); !ok) return std::unexpected(ok.error());
  return out;
}

ParseableType DeducedParseableType() {
  auto s = schema::DeducedOnly();
  return {s, s->Deduced()};
}

}  // namespace vuvedu::smd::typed
