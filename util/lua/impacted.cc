// The objects an action returns.
#include <algorithm>

#include "util/lua/lua.h"
#include "util/lua/scripts.h"

namespace vuvedu::lua {

namespace {

// Elements pair up by position, up to the shorter length, so those the script appended stay as
// returned. After a reordering, an element is compared with whatever stood at its index before.
void CleanReturnedArray(Json& new_list, const Json& old_list) {
  size_t n = std::min(new_list.size(), old_list.size());
  for (size_t i = 0; i < n; ++i) {
    Json& item = new_list[i];
    const Json& old_item = old_list[i];
    if (item.is_object() && old_item.is_object()) {
      CleanReturnedObj(item, old_item);
    } else if (item.is_array() && old_item.is_array()) {
      CleanReturnedArray(item, old_item);
    }
  }
}

errors::Result<K8SOperation> DecodeOperation(const Json& value) {
  // Comparing the dumped text covers values that are not strings as well: the number 5 fails with
  // "unsupported operation: 5". For strings the quotes are part of the text.
  std::string raw = value.dump();
  if (raw == "\"patch\"") return K8SOperation::kPatch;
  if (raw == "\"create\"") return K8SOperation::kCreate;
  return errors::Fail("unsupported operation: {}", raw);
}

}  // namespace

// All or nothing: the first bad item fails the whole list, so a caller never gets part of an
// action's changes.
errors::Result<std::vector<ImpactedResource>> DecodeImpacted(const Json& list) {
  if (list.is_null()) return std::vector<ImpactedResource>{};
  if (!list.is_array()) {
    return errors::Fail("cannot decode a JSON {} as a list of impacted resources",
                        list.type_name());
  }
  std::vector<ImpactedResource> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_object()) {
      return errors::Fail("cannot decode a JSON {} as an impacted resource", item.type_name());
    }
    ImpactedResource impacted;
    auto operation = item.find("operation");
    if (operation == item.end()) return errors::Fail("impacted resource without an operation");
    auto op = DecodeOperation(*operation);
    if (!op) return std::unexpected(op.error());
    impacted.operation = *op;
    auto resource = item.find("resource");
    if (resource == item.end() || !resource->is_object()) {
      return errors::Fail("impacted resource without a resource object");
    }
    // A copy, so the result does not depend on the lifetime of `list`.
    impacted.unstructured_obj = std::make_shared<Json>(*resource);
    out.push_back(std::move(impacted));
  }
  return out;
}

errors::Result<std::vector<ImpactedResource>> UnmarshalToImpactedResources(std::string_view text) {
  // Empty text has to be caught here, since the parser would reject it as invalid JSON.
  if (text.empty() || text == "null") return std::vector<ImpactedResource>{};
  // The last argument turns exceptions off; a syntax error then shows as a discarded value.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return errors::Fail("invalid JSON in impacted resources");
  return DecodeImpacted(parsed);
}

void CleanReturnedObj(Json& new_obj, const Json& old_obj) {
  if (!new_obj.is_object() || !old_obj.is_object()) return;
  // Walks the old keys, so members the script added are left alone and members it removed are not
  // put back.
  for (auto it = old_obj.begin(); it != old_obj.end(); ++it) {
    auto jt = new_obj.find(it.key());
    if (jt == new_obj.end()) continue;
    if (jt->is_object() && it->is_object()) {
      CleanReturnedObj(*jt, *it);
    } else if (jt->is_array()) {
      // Only an empty list can be a table that lost its kind. A list with elements, such as [1],
      // is kept even where an object stood.
      if (it->is_object() && jt->empty()) {
        *jt = Json::object();
      } else if (it->is_array()) {
        CleanReturnedArray(*jt, *it);
      }
    }
  }
}

}  // namespace vuvedu::lua
