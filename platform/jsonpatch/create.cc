#include "platform/jsonpatch/create.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace vuvedu::jsonpatch {

namespace {

using nlohmann::json;

json PatchOp(const char* op, const std::string& path) { return {{"op", op}, {"path", path}}; }

json PatchOp(const char* op, const std::string& path, const json& value) {
  return {{"op", op}, {"path", path}, {"value", value}};
}

bool IsContainer(const json& value) { return value.is_object() || value.is_array(); }

// The "name" of a list item that is a map with a non-empty text name, else null.
const json* NameOf(const json& item) {
  if (!item.is_object()) return nullptr;
  auto it = item.find("name");
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &*it;
}

// The name two versions of a list item share, else null.
const json* SameName(const json& a, const json& b) {
  const json* name = NameOf(a);
  const json* other = NameOf(b);
  return name && other && *name == *other ? name : nullptr;
}

// The test that the item at `path` is still the one read: by its name, else whole.
void TestItem(const std::string& path, const json& item, json& ops) {
  if (const json* name = NameOf(item)) {
    ops.push_back(PatchOp("test", path + "/name", *name));
  } else {
    ops.push_back(PatchOp("test", path, item));
  }
}

void DiffObjects(const json& a, const json& b, const std::string& path, json& ops);
void DiffArrays(const json& a, const json& b, const std::string& path, json& ops);

// A list item changed in place: member by member when both versions carry the same name,
// else replaced whole.
void DiffItem(const json& a, const json& b, const std::string& path, json& ops) {
  if (const json* name = SameName(a, b)) {
    ops.push_back(PatchOp("test", path + "/name", *name));
    DiffObjects(a, b, path, ops);
    return;
  }
  ops.push_back(PatchOp("test", path, a));
  ops.push_back(PatchOp("replace", path, b));
}

void DiffObjects(const json& a, const json& b, const std::string& path, json& ops) {
  // A map or list created here would replace one another writer created: the map must still be
  // the one read.
  for (const auto& [key, value] : b.items()) {
    auto it = a.find(key);
    if (IsContainer(value) && (it == a.end() || it->type() != value.type())) {
      ops.push_back(PatchOp("test", path, a));
      break;
    }
  }
  for (const auto& [key, value] : a.items()) {
    if (!b.contains(key)) ops.push_back(PatchOp("remove", path + "/" + EscapeToken(key)));
  }
  for (const auto& [key, value] : b.items()) {
    const std::string child = path + "/" + EscapeToken(key);
    auto it = a.find(key);
    if (it != a.end() && *it == value) continue;
    if (it != a.end() && it->is_object() && value.is_object()) {
      DiffObjects(*it, value, child, ops);
    } else if (it != a.end() && it->is_array() && value.is_array()) {
      DiffArrays(*it, value, child, ops);
    } else {
      ops.push_back(PatchOp("add", child, value));
    }
  }
}

void DiffArrays(const json& a, const json& b, const std::string& path, json& ops) {
  auto item = [&](size_t i) { return path + "/" + std::to_string(i); };
  if (b.size() < a.size()) {
    // Only removals: each item of `b` is the next of `a` that equals it or shares its name.
    std::vector<std::optional<size_t>> kept(a.size());
    size_t j = 0;
    for (size_t i = 0; i < a.size() && j < b.size(); ++i) {
      if (a[i] == b[j] || SameName(a[i], b[j])) kept[i] = j++;
    }
    if (j == b.size()) {
      // From the end, so that every position still names the item read there.
      for (size_t i = a.size(); i-- > 0;) {
        if (!kept[i]) {
          TestItem(item(i), a[i], ops);
          ops.push_back(PatchOp("remove", item(i)));
        } else if (a[i] != b[*kept[i]]) {
          DiffItem(a[i], b[*kept[i]], item(i), ops);
        }
      }
      return;
    }
  }
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) DiffItem(a[i], b[i], item(i), ops);
  }
  for (size_t i = a.size(); i-- > b.size();) {
    TestItem(item(i), a[i], ops);
    ops.push_back(PatchOp("remove", item(i)));
  }
  for (size_t i = a.size(); i < b.size(); ++i) ops.push_back(PatchOp("add", path + "/-", b[i]));
}

}  // namespace

std::string EscapeToken(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

json CreateJSONPatch(const json& original, const json& modified, std::string_view prefix) {
  json ops = json::array();
  const std::string path(prefix);
  if (original == modified) return ops;
  if (original.is_object() && modified.is_object()) {
    DiffObjects(original, modified, path, ops);
  } else if (original.is_array() && modified.is_array()) {
    DiffArrays(original, modified, path, ops);
  } else {
    ops.push_back(PatchOp("replace", path, modified));
  }
  return ops;
}

}  // namespace vuvedu::jsonpatch
