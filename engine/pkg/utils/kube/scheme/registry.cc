#include "engine/pkg/utils/kube/scheme/registry.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "engine/pkg/utils/kube/scheme/quantity.h"
#include "engine/pkg/utils/kube/scheme/scheme.h"
#include "util/base64/base64.h"

namespace vuvedu::engine::scheme {

namespace {

using nlohmann::json;

constexpr std::string_view kRefPrefix = "#/definitions/";
constexpr std::string_view kQuantity = "io.k8s.apimachinery.pkg.api.resource.Quantity";
constexpr std::string_view kMicroTime = "io.k8s.apimachinery.pkg.apis.meta.v1.MicroTime";

// The definition named by a `$ref`, with its name.
struct Resolved {
  const json* schema = nullptr;
  std::string_view name;
};

// Every `$ref` node of the built-in document, resolved once: walking an object against its
// definition then costs no lookups by name.
using RefIndex = std::unordered_map<const json*, Resolved>;

void IndexRefs(const json& defs, const json& node, RefIndex& index) {
  if (node.is_object()) {
    if (auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
      std::string_view text = ref->get_ref<const std::string&>();
      if (text.starts_with(kRefPrefix)) {
        auto it = defs.find(std::string(text.substr(kRefPrefix.size())));
        if (it != defs.end()) index.emplace(&node, Resolved{&*it, it.key()});
      }
    }
    for (const auto& child : node) IndexRefs(defs, child, index);
  } else if (node.is_array()) {
    for (const auto& child : node) IndexRefs(defs, child, index);
  }
}

const RefIndex& Refs() {
  static const RefIndex index = [] {
    RefIndex out;
    const json& defs = OpenAPIDocumentJSON()->at("definitions");
    IndexRefs(defs, defs, out);
    return out;
  }();
  return index;
}

Resolved Resolve(const json&, const json& schema) {
  Resolved out{&schema, {}};
  const RefIndex& refs = Refs();
  for (int depth = 0; depth < 16; ++depth) {
    auto it = refs.find(out.schema);
    if (it == refs.end()) return out;
    out = it->second;
  }
  return out;
}

// RFC 3339 date and time, written the way the typed API writes it: UTC, whole seconds (or
// microseconds for `micro`).
errors::Result<std::string> CanonicalTime(const std::string& text, bool micro) {
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return errors::Fail("parsing time {:?} as RFC 3339 failed", text);
  }
  std::string_view rest = std::string_view(text).substr(static_cast<size_t>(consumed));
  long micros = 0;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int n = 0;
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
      if (n < 6) micros = micros * 10 + (rest[0] - '0');
      ++n;
      rest.remove_prefix(1);
    }
    for (; n < 6; ++n) micros *= 10;
  }
  long offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int h = 0, m = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &h, &m) != 2) {
      return errors::Fail("parsing time {:?} as RFC 3339 failed", text);
    }
    offset = (rest[0] == '-' ? -1 : 1) * (h * 3600L + m * 60L);
  } else {
    return errors::Fail("parsing time {:?} as RFC 3339 failed", text);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t t = timegm(&tm) - offset;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = buf;
  if (micro) out += fmt::format(".{:06d}", micros);
  return out + "Z";
}

class Decoder {
 public:
  // With `build` false only the checks run and values come back null.
  Decoder(const json& defs, bool strict, bool build = true)
      : defs_(defs), strict_(strict), build_(build) {}

  errors::Result<json> Value(const json& value, const json& schema_in, const std::string& path) {
    Resolved r = Resolve(defs_, schema_in);
    const json& schema = *r.schema;
    if (value.is_null()) return value;
    if (r.name == kQuantity) {
      if (value.is_number()) {
        auto q = CanonicalQuantity(value.dump());
        if (!q) return errors::Fail("{}: {}", path, q.error().message());
        return json(std::move(*q));
      }
      if (!value.is_string()) return TypeError(path, value, "resource.Quantity");
      auto q = CanonicalQuantity(value.get_ref<const std::string&>());
      if (!q) return errors::Fail("{}: {}", path, q.error().message());
      return json(std::move(*q));
    }
    std::string type = schema.value("type", "");
    std::string format = schema.value("format", "");
    if (format == "int-or-string") {
      if (value.is_string()) return value;
      if (value.is_number_integer()) return value;
      if (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>()) {
        return json(static_cast<int64_t>(value.get<double>()));
      }
      return TypeError(path, value, "intstr.IntOrString");
    }
    if (type == "string") {
      if (!value.is_string()) return TypeError(path, value, "string");
      if (format == "byte") {
        // Bytes travel as standard base64 and are written back in that form.
        auto bytes = base64::Decode(value.get_ref<const std::string&>());
        if (!bytes) {
          return errors::Fail(
              "json: cannot unmarshal string into Go struct field {} of type "
              "[]byte: illegal base64 data",
              path);
        }
        return json(base64::Encode(*bytes));
      }
      if (format == "date-time") {
        auto t = CanonicalTime(value.get<std::string>(), r.name == kMicroTime);
        if (!t) return errors::Fail("{}: {}", path, t.error().message());
        return json(std::move(*t));
      }
      return value;
    }
    if (type == "integer") {
      if (value.is_number_integer()) return value;
      if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::trunc(d) == d && std::abs(d) < 9.2e18) return json(static_cast<int64_t>(d));
      }
      return TypeError(path, value, format.empty() ? "int64" : format);
    }
    if (type == "number") {
      if (!value.is_number()) return TypeError(path, value, "float64");
      return value;
    }
    if (type == "boolean") {
      if (!value.is_boolean()) return TypeError(path, value, "bool");
      return value;
    }
    if (type == "array") {
      if (!value.is_array()) return TypeError(path, value, "array");
      auto items = schema.find("items");
      if (items == schema.end()) return value;
      json out = build_ ? json::array() : json();
      for (size_t i = 0; i < value.size(); ++i) {
        auto item = Value(value[i], *items, build_ ? fmt::format("{}[{}]", path, i) : path);
        if (!item) return item;
        if (build_) out.push_back(std::move(*item));
      }
      return out;
    }
    auto props = schema.find("properties");
    auto extra = schema.find("additionalProperties");
    bool has_props = props != schema.end() && props->is_object();
    bool has_extra = extra != schema.end() && extra->is_object();
    if (type == "object" || has_props || has_extra) {
      if (!value.is_object()) return TypeError(path, value, "object");
      json out = build_ ? json::object() : json();
      for (const auto& [key, v] : value.items()) {
        std::string sub = !build_ ? path : path.empty() ? key : path + "." + key;
        const json* field = nullptr;
        if (has_props) {
          if (auto it = props->find(key); it != props->end()) field = &*it;
          // A declared field set to null is the typed record's empty value, which the typed
          // encoding leaves out.
          if (field && v.is_null()) continue;
        }
        if (!field && has_extra) field = &*extra;
        if (!field) {
          if (!has_props) {
            if (build_) out[key] = v;  // a free-form object
            continue;
          }
          if (strict_) return errors::Fail("unknown field \"{}\"", sub);
          continue;
        }
        auto decoded = Value(v, *field, sub);
        if (!decoded) return decoded;
        if (build_) out[key] = std::move(*decoded);
      }
      return out;
    }
    return value;  // no type: any value
  }

 private:
  static errors::Result<json> TypeError(const std::string& path, const json& value,
                                        std::string_view want) {
    return errors::Fail("json: cannot unmarshal {} into Go struct field {} of type {}",
                        value.type_name(), path.empty() ? "." : path, want);
  }

  const json& defs_;
  bool strict_;
  bool build_;
};

std::optional<std::string> DefinitionOf(const vuvedu::kube::GroupVersionKind& gvk) {
  const auto& gvks = StaticParser()->gvks();
  auto it = gvks.find(gvk);
  if (it == gvks.end()) return std::nullopt;
  return it->second;
}

errors::Result<json> DecodeWith(const json& object, bool strict, bool build = true) {
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(object);
  auto name = DefinitionOf(gvk);
  if (!name) return errors::Fail("no kind {} is registered", gvk.String());
  const json& defs = OpenAPIDocumentJSON()->at("definitions");
  Decoder decoder(defs, strict, build);
  return decoder.Value(object, defs.at(*name), "");
}

}  // namespace

bool IsKnownKind(const vuvedu::kube::GroupVersionKind& gvk) {
  return DefinitionOf(gvk).has_value();
}

std::optional<strategicpatch::PatchMeta> PatchMetaFor(const vuvedu::kube::GroupVersionKind& gvk) {
  auto name = DefinitionOf(gvk);
  if (!name) return std::nullopt;
  return strategicpatch::PatchMeta::FromOpenAPI(OpenAPIDocumentJSON(), *name);
}

errors::Result<json> DecodeStrict(const json& object) { return DecodeWith(object, true); }

errors::Result<json> Decode(const json& object) { return DecodeWith(object, false); }

errors::Status CheckDecodes(const json& object) {
  auto out = DecodeWith(object, false, /*build=*/false);
  if (!out) return std::unexpected(out.error());
  return {};
}

errors::Result<json> ConvertToVersion(const json& object, const std::string& version) {
  vuvedu::kube::GroupVersionKind from = vuvedu::kube::GroupVersionKindOf(object);
  if (from.version == version) return object;
  vuvedu::kube::GroupVersionKind to = from;
  to.version = version;
  auto source = DefinitionOf(from);
  auto target = DefinitionOf(to);
  if (!source || !target) {
    return errors::Fail("converting ({}) to ({}): no conversion between these versions",
                        from.String(), to.String());
  }
  json out = object;
  out["apiVersion"] = to.APIVersion();
  // The object must fit the target version's definition.
  const json& defs = OpenAPIDocumentJSON()->at("definitions");
  Decoder decoder(defs, true);
  auto decoded = decoder.Value(out, defs.at(*target), "");
  if (!decoded) {
    return errors::Fail(
        errors::Wrap(decoded.error(), "converting ({}) to ({})", from.String(), to.String()));
  }
  return out;
}

}  // namespace vuvedu::engine::scheme
