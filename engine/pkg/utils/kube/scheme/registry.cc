/*
 * Checks unstructured Kubernetes objects against the built-in OpenAPI definitions and rewrites
 * them into canonical form. An object's group/version/kind is first mapped to a definition name
 * through the static parser's table; the object and that definition are then walked side by side,
 * following `$ref` nodes through an index built once. One walker template serves both purposes:
 * the rewriting form edits the JSON in place, the checking form only reports the first error. The
 * index is keyed by node address, so schemas given to the walk must come from the one shared
 * parsed document, not from a copy of it.
 */
#include "engine/pkg/utils/kube/scheme/registry.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "engine/pkg/utils/kube/scheme/omit_empty.h"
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
  // Both members point into the shared document, which its function static keeps alive; nothing
  // here is owned.
  const json* schema = nullptr;
  std::string_view name;
};

// Every `$ref` node of the built-in document, resolved once: walking an object against its
// definition then costs no lookups by name.
using RefIndex = std::unordered_map<const json*, Resolved>;

// Visits the whole document depth first. A reference with another prefix, or to a name that is not
// among the definitions, gets no entry, and Resolve then hands back the referring node itself.
void IndexRefs(const json& defs, const json& node, RefIndex& index) {
  if (node.is_object()) {
    // The string test matters where a definition has a property that is itself called `$ref`: its
    // value is a schema object, not a reference, and is only walked into.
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
    // The shared pointer returned here is a temporary, but the document's own static holds another
    // owner, so `defs` and the addresses stored in the index stay valid.
    const json& defs = OpenAPIDocumentJSON()->at("definitions");
    IndexRefs(defs, defs, out);
    return out;
  }();
  return index;
}

// Follows references until a node has none. The name is that of the last definition reached, and
// stays empty when `schema` is not a reference at all, as with the definition a walk starts from.
Resolved Resolve(const json&, const json& schema) {
  Resolved out{&schema, {}};
  const RefIndex& refs = Refs();
  // The bound ends the loop should references form a cycle.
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
  // `%n` stores the number of characters read but is not counted in the result, hence six
  // conversions and not seven.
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
      // Six digits are kept and later ones are read but ignored: ".1234567" gives 123456. The loop
      // after this one pads short fractions, so ".25" becomes 25 and then 250000.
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
    // Seconds ahead of UTC, subtracted below: "+02:00" gives 7200, which turns 05:04:05 into
    // 03:04:05.
    offset = (rest[0] == '-' ? -1 : 1) * (h * 3600L + m * 60L);
  } else {
    return errors::Fail("parsing time {:?} as RFC 3339 failed", text);
  }
  // `std::tm` counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  std::time_t t = timegm(&tm) - offset;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = buf;
  if (micro) out += fmt::format(".{:06d}", micros);
  return out + "Z";
}

// Where a value sits in the object, rendered only for an error message: "spec.containers[0]".
struct FieldPath {
  // Each node lives in the stack frame of the Value call that made it and points to its caller's
  // node, so a walk without errors builds no path strings. A null parent marks the root.
  const FieldPath* parent = nullptr;
  std::string_view key;  // empty: an array index
  size_t index = 0;

  std::string String() const {
    if (parent == nullptr) return "";
    std::string base = parent->String();
    if (key.empty()) return fmt::format("{}[{}]", base, index);
    // The first key gets no leading dot, since the root renders as "".
    return base.empty() ? std::string(key) : base + "." + std::string(key);
  }
};

// Walks an object against its definition. With `kRewrite`, the walk turns the object in place
// into the typed API's canonical encoding (dropping what the typed record would not keep);
// without, it only checks.
template <bool kRewrite>
class Decoder {
 public:
  using Ref = std::conditional_t<kRewrite, json&, const json&>;

  // `top` names the definition the walk starts from.
  Decoder(const json& defs, bool strict, std::string_view top = {})
      : defs_(defs), strict_(strict), top_(top) {}

  // Picks the rule by definition name first, then by `format`, then by `type`, and calls itself
  // for list items and object fields. The first failure ends the walk, so a rewriting walk that
  // fails can leave `value` partly changed.
  errors::Status Value(Ref value, const json& schema_in, const FieldPath& path) {
    Resolved r = Resolve(defs_, schema_in);
    const json& schema = *r.schema;
    // Null passes for every type. Null in a declared field of an object is dealt with by the
    // object branch below before it gets here.
    if (value.is_null()) return {};
    // Tested before `type`, because a quantity may also be a bare JSON number: 0.5 is dumped as
    // "0.5" and stored as the string "500m".
    if (r.name == kQuantity) {
      if (value.is_number()) {
        auto q = CanonicalQuantity(value.dump());
        if (!q) return errors::Fail("{}: {}", path.String(), q.error().message());
        if constexpr (kRewrite) value = std::move(*q);
        return {};
      }
      if (!value.is_string()) return TypeError(path, value, "resource.Quantity");
      auto q = CanonicalQuantity(value.template get_ref<const std::string&>());
      if (!q) return errors::Fail("{}: {}", path.String(), q.error().message());
      if constexpr (kRewrite) value.template get_ref<std::string&>() = std::move(*q);
      return {};
    }
    auto type_it = schema.find("type");
    std::string_view type = type_it != schema.end() && type_it->is_string()
                                ? std::string_view(type_it->template get_ref<const std::string&>())
                                : std::string_view();
    auto format_it = schema.find("format");
    std::string_view format =
        format_it != schema.end() && format_it->is_string()
            ? std::string_view(format_it->template get_ref<const std::string&>())
            : std::string_view();
    // Also ahead of `type`, since either a string or an integer is accepted. A float without a
    // fraction counts as an integer: 80.0 becomes 80, while 80.5 is refused.
    if (format == "int-or-string") {
      if (value.is_string() || value.is_number_integer()) return {};
      if (value.is_number_float() &&
          std::trunc(value.template get<double>()) == value.template get<double>()) {
        if constexpr (kRewrite) value = static_cast<int64_t>(value.template get<double>());
        return {};
      }
      return TypeError(path, value, "intstr.IntOrString");
    }
    if (type == "string") {
      if (!value.is_string()) return TypeError(path, value, "string");
      if (format == "byte") {
        // Bytes travel as standard base64 and are written back in that form.
        auto bytes = base64::Decode(value.template get_ref<const std::string&>());
        if (!bytes) {
          return errors::Fail(
              "json: cannot unmarshal string into Go struct field {} of type "
              "[]byte: illegal base64 data",
              path.String());
        }
        if constexpr (kRewrite) value = base64::Encode(*bytes);
        return {};
      }
      if (format == "date-time") {
        auto t = CanonicalTime(value.template get_ref<const std::string&>(), r.name == kMicroTime);
        if (!t) return errors::Fail("{}: {}", path.String(), t.error().message());
        if constexpr (kRewrite) value = std::move(*t);
        return {};
      }
      return {};
    }
    if (type == "integer") {
      if (value.is_number_integer()) return {};
      if (value.is_number_float()) {
        double d = value.template get<double>();
        // 3.0 is accepted and rewritten to 3; 3.5 fails. The bound stays below the int64 limit of
        // about 9.223e18, past which the cast would be undefined.
        if (std::trunc(d) == d && std::abs(d) < 9.2e18) {
          if constexpr (kRewrite) value = static_cast<int64_t>(d);
          return {};
        }
      }
      return TypeError(path, value, format.empty() ? "int64" : format);
    }
    if (type == "number") {
      if (!value.is_number()) return TypeError(path, value, "float64");
      return {};
    }
    if (type == "boolean") {
      if (!value.is_boolean()) return TypeError(path, value, "bool");
      return {};
    }
    if (type == "array") {
      if (!value.is_array()) return TypeError(path, value, "array");
      auto items = schema.find("items");
      if (items == schema.end()) return {};
      // Items are rewritten in place and never removed, so indexes stay true for error paths.
      for (size_t i = 0; i < value.size(); ++i) {
        FieldPath sub{&path, {}, i};
        if (auto st = Value(value[i], *items, sub); !st) return st;
      }
      return {};
    }
    auto props = schema.find("properties");
    auto extra = schema.find("additionalProperties");
    bool has_props = props != schema.end() && props->is_object();
    bool has_extra = extra != schema.end() && extra->is_object();
    if (type == "object" || has_props || has_extra) {
      if (!value.is_object()) return TypeError(path, value, "object");
      if (!has_props && !has_extra) return {};  // a free-form object
      // The iterator is advanced by hand because erasing an entry returns the next one. `key` and
      // the view of it in `sub` refer to the entry, so neither may be used once it is erased.
      for (auto it = value.begin(); it != value.end();) {
        const std::string& key = it.key();
        FieldPath sub{&path, key, 0};
        const json* field = nullptr;
        bool drop = false;
        if (has_props) {
          if (auto p = props->find(key); p != props->end()) field = &*p;
          // A declared field set to null is the typed record's empty value, which the typed
          // encoding leaves out (apart from the times it writes as null).
          if (field && it->is_null()) {
            // At the root the schema was not reached through a reference, so `r.name` is empty and
            // `top_` supplies the definition's name.
            if (WrittenWhenNull(path.parent == nullptr ? top_ : r.name, key)) {
              ++it;
              continue;
            }
            drop = true;
          }
        }
        // A declared property takes precedence; `additionalProperties` describes only the keys
        // that have no declaration.
        if (!drop && !field && has_extra) field = &*extra;
        if (!drop && !field) {
          if (strict_) return errors::Fail("unknown field \"{}\"", sub.String());
          drop = true;
        }
        // The checking form passes over a dropped field without looking at its value.
        if (drop) {
          if constexpr (kRewrite) {
            it = value.erase(it);
          } else {
            ++it;
          }
          continue;
        }
        // The child goes first, so that the emptiness test below sees it rewritten: an object
        // whose fields were all dropped counts as empty.
        if (auto st = Value(*it, *field, sub); !st) return st;
        if constexpr (kRewrite) {
          // Entries matched through `additionalProperties` are data of a map and stay even when
          // empty, such as a label with the value "".
          if (!(has_extra && field == &*extra) &&
              OmitsEmpty(path.parent == nullptr ? top_ : r.name, schema, key, *it, *field)) {
            it = value.erase(it);
            continue;
          }
        }
        ++it;
      }
      return {};
    }
    return {};  // no type: any value
  }

 private:
  // `at` is empty only for the root, which is shown as ".".
  static errors::Status TypeError(const FieldPath& path, const json& value, std::string_view want) {
    std::string at = path.String();
    return errors::Fail("json: cannot unmarshal {} into Go struct field {} of type {}",
                        value.type_name(), at.empty() ? "." : at, want);
  }

  // Whether the typed encoding leaves out declared field `key` of `schema` (definition
  // `definition`) with its value `value`.
  bool OmitsEmpty(std::string_view definition, const json& schema, const std::string& key,
                  const json& value, const json& field_schema) {
    // Nulls and floats are never left out here.
    if (!value.is_array() && !value.is_object() && !value.is_string() && !value.is_boolean() &&
        !value.is_number_integer()) {
      return false;
    }
    // Resolved first, because `additionalProperties` and `format` may stand in the definition that
    // the field refers to.
    const json& field = *Resolve(defs_, field_schema).schema;
    // Keeps an int-or-string of 0 or "".
    if (auto f = field.find("format"); f != field.end() && *f == "int-or-string") return false;
    bool map = field.contains("additionalProperties") && !field.contains("properties");
    bool required = false;
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      required = std::find(req->begin(), req->end(), key) != req->end();
    }
    return OmittedWhenEmpty(definition, key, value, map, required);
  }

  // Borrowed, like `top_` below: the document and the name must outlive the walk.
  const json& defs_;
  bool strict_;
  std::string_view top_;
};

// `gvks` stays valid after the temporary pointer is gone, because the parser's static keeps the
// table alive.
std::optional<std::string> DefinitionOf(const vuvedu::kube::GroupVersionKind& gvk) {
  const auto& gvks = StaticParser()->gvks();
  auto it = gvks.find(gvk);
  if (it == gvks.end()) return std::nullopt;
  return it->second;
}

// Works on a copy, so a failure leaves the caller's object as it was.
errors::Result<json> DecodeWith(const json& object, bool strict) {
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(object);
  auto name = DefinitionOf(gvk);
  if (!name) return errors::Fail("no kind {} is registered", gvk.String());
  const json& defs = OpenAPIDocumentJSON()->at("definitions");
  json out = object;
  if (auto st = Decoder<true>(defs, strict, *name).Value(out, defs.at(*name), FieldPath{}); !st) {
    return errors::Fail(st.error());
  }
  return out;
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

errors::Status DecodeStrictInPlace(json& object) {
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(object);
  auto name = DefinitionOf(gvk);
  if (!name) return errors::Fail("no kind {} is registered", gvk.String());
  const json& defs = OpenAPIDocumentJSON()->at("definitions");
  const json& schema = defs.at(*name);
  // Checked first, so that a failure changes nothing; the rewrite then meets the same checks.
  if (auto st = Decoder<false>(defs, true).Value(object, schema, FieldPath{}); !st) return st;
  // Only this pass is given the name: it decides which empty fields are kept or erased, and the
  // checking pass erases none.
  return Decoder<true>(defs, true, *name).Value(object, schema, FieldPath{});
}

errors::Result<json> Decode(const json& object) { return DecodeWith(object, false); }

errors::Status CheckDecodes(const json& object) {
  vuvedu::kube::GroupVersionKind gvk = vuvedu::kube::GroupVersionKindOf(object);
  auto name = DefinitionOf(gvk);
  if (!name) return errors::Fail("no kind {} is registered", gvk.String());
  const json& defs = OpenAPIDocumentJSON()->at("definitions");
  return Decoder<false>(defs, false).Value(object, defs.at(*name), FieldPath{});
}

// Asking for the version the object already has returns it as is, without checking that the kind
// is known.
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
  // Strict, so a field that only the source version has makes the conversion fail instead of being
  // lost. The checking form leaves values as written: apart from `apiVersion`, the result equals
  // the input.
  auto decoded = Decoder<false>(defs, true).Value(out, defs.at(*target), FieldPath{});
  if (!decoded) {
    return errors::Fail(errors::Wrap(
        decoded.error(), "converting ({}) to ({}): no conversion between these versions",
        from.String(), to.String()));
  }
  return out;
}

}  // namespace vuvedu::engine::scheme
