/*
 * Builds, checks and prints path elements, each a string of one kind letter, a colon and a body.
 * The builders write that form, KindOf and Body take it apart, and PathString joins the readable
 * form of each element. Text from outside has to pass ValidateElement first, because Body cuts two
 * characters off without checking the length.
 */
#include "platform/smd/fieldpath/path.h"

#include <nlohmann/json.hpp>

namespace vuvedu::smd::fieldpath {

using nlohmann::json;

PathElement Field(std::string_view name) {
  PathElement e;
  e.reserve(name.size() + 2);
  e.append("f:").append(name);
  return e;
}

// dump() writes object keys sorted and without spaces, so the same key fields give the same
// element in whatever order they were set.
PathElement Key(const json& key) { return "k:" + key.dump(); }

PathElement Value(const json& value) { return "v:" + value.dump(); }

PathElement Index(int index) { return "i:" + std::to_string(index); }

ElementKind KindOf(std::string_view element) {
  // An empty element counts as a field, which also keeps element[0] from being read when there is
  // none.
  switch (element.empty() ? 'f' : element[0]) {
    case 'k': return ElementKind::kKey;
    case 'v': return ElementKind::kValue;
    case 'i': return ElementKind::kIndex;
    default: return ElementKind::kField;
  }
}

errors::Status ValidateElement(std::string_view element) {
  auto bad = [&] { return errors::Fail("invalid path element {:?}", element); };
  // The length test comes first so that element[1] and substr(2) are in range. A bare "f:" passes,
  // as a field with an empty name.
  if (element.size() < 2 || element[1] != ':') return bad();
  std::string_view body = element.substr(2);
  switch (element[0]) {
    case 'f': return {};
    case 'k': {
      json key = json::parse(body, nullptr, false);
      // With exceptions off, bad JSON comes back as a discarded value, which is not an object
      // either, so this one test covers both.
      if (!key.is_object() || key.empty()) return bad();
      return {};
    }
    case 'v': {
      json value = json::parse(body, nullptr, false);
      if (value.is_discarded()) return bad();
      return {};
    }
    case 'i': {
      if (body.empty()) return bad();
      for (char c : body) {
        if (c < '0' || c > '9') return bad();
      }
      return {};
    }
    default: return bad();
  }
}

json ParseBody(std::string_view element) {
  json v = json::parse(Body(element), nullptr, false);
  return v.is_discarded() ? json() : v;
}

std::string ElementString(std::string_view element) {
  switch (KindOf(element)) {
    case ElementKind::kField: return "." + std::string(Body(element));
    case ElementKind::kIndex: return "[" + std::string(Body(element)) + "]";
    case ElementKind::kValue: return "[=" + std::string(Body(element)) + "]";
    case ElementKind::kKey: {
      json key = ParseBody(element);
      std::string out = "[";
      bool first = true;
      if (key.is_object()) {
        // String values keep their JSON quotes: k:{"name":"web"} prints as [name="web"].
        for (const auto& [k, v] : key.items()) {
          if (!first) out += ",";
          first = false;
          out += k + "=" + v.dump();
        }
      }
      return out + "]";
    }
  }
  return std::string(element);
}

std::string PathString(const Path& path) {
  std::string out;
  for (const PathElement& e : path) out += ElementString(e);
  return out;
}

}  // namespace vuvedu::smd::fieldpath
